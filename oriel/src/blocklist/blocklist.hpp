#pragma once

// The blocklist exchange: a "get" in "blocklist" to the user server, answered with the
// account's blocked contacts. Pure request builder and answer reader; safe from any thread.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "oriel/request/info_query.hpp"
#include "oriel/request/iq_error.hpp"
#include "oriel_binary/jid.hpp"
#include "oriel_binary/node.hpp"
#include "oriel_core/error.hpp"

namespace oriel::blocklist {

// One blocked contact; `timestamp` is the item's `t` in seconds, as sent.
struct BlocklistEntry {
  oriel_binary::Jid jid;
  std::optional<std::uint64_t> timestamp;

  // An <item jid [t]>: "expected <item>, got <{tag}>" for another tag, "missing required
  // attribute 'jid'" without a usable `jid`; a `t` that is not an unsigned number is left out.
  static std::expected<BlocklistEntry, oriel_core::Error> try_from_node_ref(const oriel_binary::NodeRef& node);
  friend bool operator==(const BlocklistEntry&, const BlocklistEntry&) = default;
};

struct GetBlocklistSpec {
  using Response = std::vector<BlocklistEntry>;
  request::InfoQuery build_iq() const;
  // The "item" children of the first "list" child (of the answer itself without one); an
  // unreadable item is logged ("Failed to parse blocklist entry: {}") and skipped. Never fails.
  std::expected<Response, oriel_core::Error> parse_response(const oriel_binary::NodeRef& root) const;
};

class BlockingError : public oriel_core::Error {
 public:
  enum class Kind : std::uint8_t { Iq, InvalidJid, Internal };

  static BlockingError iq(request::IqError e);
  Kind kind() const noexcept { return kind_; }
  // "Iq(<the IQ error's debug form>)".
  std::string debug() const;

 private:
  BlockingError(Kind kind, std::string message, std::shared_ptr<const oriel_core::Error> cause)
      : oriel_core::Error(std::move(message), std::move(cause)), kind_(kind) {}
  Kind kind_;
};

}  // namespace oriel::blocklist
