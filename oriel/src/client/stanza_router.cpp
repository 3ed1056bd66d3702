// The router: the tag table, its one default, and the "notification" handler that asks the
// services' notification routes in turn.

#include "oriel/service/stanza_router.hpp"

#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "client/notification_dispatch.hpp"
#include "oriel_core/log.hpp"

namespace oriel::client {

namespace asio = boost::asio;

namespace {

void log_unprocessed(const oriel_binary::NodeRef& root) {
  static const auto log = oriel_core::log::logger("oriel::client::router");
  if (log->should_log(spdlog::level::debug)) log->debug("<{}> stanza left unprocessed", root.tag.view());
}

// Each route is entered only for its own notifications: most notifications pass by all of
// them, and a route's call is a task step with its own references.
class NotificationDispatch final : public StanzaHandler {
 public:
  explicit NotificationDispatch(const StanzaRouter& router) : router_(router) {}
  std::string_view tag() const override { return "notification"; }
  asio::awaitable<bool> handle(ClientContext&, SharedNode node, bool*) override {
    const oriel_binary::NodeRef& root = node->root();
    const oriel_binary::ValueRef* type = root.get_attr("type");
    std::string scratch;
    const std::string kind(type ? type->as_str(scratch) : std::string_view());
    for (const auto& route : router_.notification_routes()) {
      if (route->takes(root, kind) && co_await route->handle(node)) co_return true;
    }
    log_unprocessed(root);
    co_return true;
  }
  // A notification no route takes is only logged.
  std::optional<bool> handle_at_once(ClientContext&, const SharedNode& node, bool*) override {
    const oriel_binary::NodeRef& root = node->root();
    // The type is read once for every route's check.
    const oriel_binary::ValueRef* type = root.get_attr("type");
    std::string scratch;
    const std::string_view kind = type ? type->as_str(scratch) : std::string_view();
    for (const auto& route : router_.notification_routes()) {
      if (route->takes(root, kind)) return std::nullopt;
    }
    log_unprocessed(root);
    return true;
  }

 private:
  const StanzaRouter& router_;
};

}  // namespace

std::shared_ptr<StanzaHandler> make_notification_dispatch(const StanzaRouter& router) {
  return std::make_shared<NotificationDispatch>(router);
}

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

void StanzaRouter::add_notification_route(std::shared_ptr<NotificationRoute> route) {
  routes_.push_back(std::move(route));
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
  return nullptr;
}

StanzaHandler* StanzaRouter::find_handler(std::string_view tag) const {
  if (const Entry* e = entry(tag)) return e->handler.get();
  return find(tag).get();
}

}  // namespace oriel::client
