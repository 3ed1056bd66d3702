// The router: the tag table.

#include "oriel/service/stanza_router.hpp"

#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>


namespace oriel::client {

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
  return nullptr;
}

StanzaHandler* StanzaRouter::find_handler(std::string_view tag) const {
  const Entry* e = entry(tag);
  return e != nullptr ? e->handler.get() : nullptr;
}

}  // namespace oriel::client
