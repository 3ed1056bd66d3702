// The router: the tag table and its one default.

#include "oriel/service/stanza_router.hpp"

#include <array>
#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "oriel_core/log.hpp"

namespace oriel::client {

namespace asio = boost::asio;

namespace {

void log_unprocessed(const oriel_binary::NodeRef& root) {
  static const auto log = oriel_core::log::logger("oriel::client::router");
  if (log->should_log(spdlog::level::debug)) log->debug("<{}> stanza left unprocessed", root.tag.view());
}

// The tags of the protocol no subsystem handles yet: logged and reported handled, so the
// intake's ack rule applies. Any other unregistered tag is unknown (the intake nacks it).
constexpr std::array<std::string_view, 3> kAwaitedTags{"chatstate", "call", "presence"};

class UnprocessedHandler final : public StanzaHandler {
 public:
  std::string_view tag() const override { return {}; }
  asio::awaitable<bool> handle(ClientContext&, SharedNode node, bool*) override {
    log_unprocessed(node->root());
    co_return true;
  }
  std::optional<bool> handle_at_once(ClientContext&, const SharedNode& node, bool*) override {
    log_unprocessed(node->root());
    return true;
  }
};

}  // namespace

bool StanzaRouter::register_handler(std::shared_ptr<StanzaHandler> handler) {
  std::string tag(handler->tag());
  if (const Entry* e = entry(tag)) {
    if (e->override) return true;
    // A fixed set of handlers is registered at assembly; a second one for a tag is a fault
    // of the program.
    std::fputs(fmt::format("Handler for tag '{}' already registered\n", tag).c_str(), stderr);
    std::abort();
  }
  handlers_.push_back(Entry{std::move(tag), std::move(handler), false});
  return true;
}

void StanzaRouter::register_override(std::shared_ptr<StanzaHandler> handler) {
  std::string tag(handler->tag());
  if (entry(tag)) {
    std::fputs(fmt::format("Handler for tag '{}' already registered\n", tag).c_str(), stderr);
    std::abort();
  }
  handlers_.push_back(Entry{std::move(tag), std::move(handler), true});
}

const StanzaRouter::Entry* StanzaRouter::entry(std::string_view tag) const {
  for (const Entry& e : handlers_) {
    // The length, the first and the last byte first: most tags differ there, and no compare
    // call is made for them.
    if (e.tag.size() != tag.size()) continue;
    if (tag.empty()) return &e;
    if (e.tag.front() == tag.front() && e.tag.back() == tag.back() && e.tag == tag) return &e;
  }
  return nullptr;
}

std::shared_ptr<StanzaHandler> StanzaRouter::find(std::string_view tag) const {
  if (const Entry* e = entry(tag)) return e->handler;
  for (std::string_view awaited : kAwaitedTags) {
    if (awaited == tag) {
      static const auto unprocessed = std::make_shared<UnprocessedHandler>();
      return unprocessed;
    }
  }
  return nullptr;
}

StanzaHandler* StanzaRouter::find_handler(std::string_view tag) const {
  if (const Entry* e = entry(tag)) return e->handler.get();
  return find(tag).get();
}

}  // namespace oriel::client
