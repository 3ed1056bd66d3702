#pragma once

// LidPort: what the LID mapping asks of the server and the login's properties, and what
// linking asks of it: the server's LIDs for phone-number JIDs (the reconcile's query), the
// server's A/B properties (the migration latch), the account's own mapping recorded
// after a link, and a pair a notification teaches.

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "oriel/request/iq_error.hpp"
#include "usync/device_list.hpp"
#include "oriel_binary/jid.hpp"
#include "oriel_core/store/ab_props.hpp"
#include "oriel_core/error.hpp"
#include "oriel_core/types/lid_pn.hpp"

namespace oriel::lid_pn_cache {

class LidPort {
 public:
  using LidAnswer = std::expected<std::vector<usync::UsyncLidMapping>, request::IqError>;

  virtual ~LidPort() = default;

  // The LIDs the server gives for these phone-number JIDs.
  virtual boost::asio::awaitable<LidAnswer> query_lids(std::vector<oriel_binary::Jid> jids) = 0;
  // The server's A/B properties as last fetched.
  virtual std::shared_ptr<const oriel_core::store::AbPropsCache> ab_props() = 0;
  // Records the account's own LID to phone-number mapping (users only, learning source
  // "pairing"); an error text when it was not stored.
  virtual boost::asio::awaitable<std::optional<std::string>> add_pairing_mapping(std::string lid_user,
                                                                                 std::string pn_user) = 0;
  // Learns one LID to phone-number pair (users only) from `source`, stored before it
  // returns; the store write's error otherwise.
  virtual boost::asio::awaitable<std::expected<void, oriel_core::Error>> add_lid_pn_mapping(
      std::string lid_user, std::string pn_user, oriel_core::types::lid_pn::LearningSource source) = 0;
};


}  // namespace oriel::lid_pn_cache
