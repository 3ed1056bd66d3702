#pragma once

// Fetching peer bundles through the client: the account identities that the companions'
// ADV check falls back on, loaded at most 16 at a time, then one fetch IQ.

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "oriel/prekeys/prekey_fetch.hpp"
#include "prekeys/prekey_iq.hpp"
#include "oriel_core/error.hpp"
#include "oriel_core/runtime.hpp"

namespace oriel::prekeys {

// Loads the stored identity key of one Signal address text (through the Signal store
// cache): the bytes, none when nothing is stored, or the store's failure.
using IdentityLoader = std::function<boost::asio::awaitable<
    std::expected<std::optional<std::vector<std::uint8_t>>, oriel_core::Error>>(std::string address)>;

// Loads concurrently in flight.
inline constexpr std::size_t kAccountIdentityLoadsInFlight = 16;

// For each companion (device not 0) of `jids`: the stored identity of its primary device
// when it is 32 bytes. Load failures are logged at debug level and leave the device out.
// At most 16 loads run at once, as tasks of `rt` that end with the returned awaitable.
boost::asio::awaitable<AccountIdentities> collect_account_identities(std::shared_ptr<oriel_core::runtime::Runtime> rt,
                                                                     std::vector<oriel_binary::Jid> jids,
                                                                     IdentityLoader load);

// The bundles of `jids` in one IQ, with the account identities loaded first. Every failure
// of the exchange is the IqError (an answer that does not parse: its ParseError).
boost::asio::awaitable<std::expected<PreKeyFetchOutcome, request::IqError>> fetch_pre_keys(
    std::shared_ptr<oriel_core::runtime::Runtime> rt, std::shared_ptr<PreKeyIqChannel> channel,
    std::vector<oriel_binary::Jid> jids, std::optional<PreKeyFetchReason> reason, IdentityLoader load);

}  // namespace oriel::prekeys
