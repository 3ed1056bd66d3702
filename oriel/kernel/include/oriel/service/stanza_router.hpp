#pragma once

// The table from a top-level stanza tag to its handler: each service registers its own at
// assembly (ClientParts' handlers first, which win for their tags); a tag nobody registered
// is unknown (the intake nacks it).

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "oriel_binary/node.hpp"

namespace oriel::client {

class ClientContext;
using SharedNode = std::shared_ptr<const oriel_binary::OwnedNodeRef>;

// One handler per tag, holding the service it feeds (made at assembly). `handle` runs in the
// intake's task, on the connection's context, while the client is alive; `ack_suppressed`
// is the intake's flag for this stanza, alive until the awaitable completes: the handler
// sets it when it answered the stanza itself (an ack of its own or a nack). Returns
// whether it handled the stanza (false: the intake logs it as unknown and nacks it).
class StanzaHandler {
 public:
  virtual ~StanzaHandler() = default;
  virtual std::string_view tag() const = 0;
  virtual boost::asio::awaitable<bool> handle(ClientContext& ctx, SharedNode node, bool* ack_suppressed) = 0;
  // The stanza handled at once, when that needs no wait: what `handle` would return; none
  // when `handle` must run instead (then nothing was done). Same contract as `handle`. The
  // intake calls it first, so most stanzas need no task step of their own.
  virtual std::optional<bool> handle_at_once(ClientContext&, const SharedNode&, bool*) { return std::nullopt; }
};

class StanzaRouter {
 public:
  // Registration happens at assembly only; a second handler for a tag stops the program
  // with "Handler for tag '{}' already registered". Returns true.
  bool register_handler(std::shared_ptr<StanzaHandler> handler);
  // A replacement registered before the services' own (ClientParts' handlers): it wins, and
  // the service's handler for its tag is then left out.
  void register_override(std::shared_ptr<StanzaHandler> handler);
  // The handler of `tag`, or null.
  std::shared_ptr<StanzaHandler> find(std::string_view tag) const;
  // As `find`, without taking a reference: valid while the router lives.
  StanzaHandler* find_handler(std::string_view tag) const;
  std::size_t size() const { return handlers_.size(); }

 private:
  struct Entry {
    std::string tag;
    std::shared_ptr<StanzaHandler> handler;
    bool override = false;
  };
  const Entry* entry(std::string_view tag) const;
  // A dozen tags, looked up once per stanza: a scan that compares lengths first beats a
  // tree of string compares.
  std::vector<Entry> handlers_;
};

}  // namespace oriel::client
