#pragma once

// Pair-code linking, around LinkingService::pair_with_code (stage one): the claim guard of
// a running request, the phone's hello and the server's refresh (stage two), the 60-second
// watchdog of an accepted hello and the companion-registration refresh.
//
// Every function runs on the client's runtime; its caller keeps the client (and so the
// service) alive while it runs. The detached tasks they start (stage two, the watchdog, a
// claim release) hold the client and what else they need by value. Stale work is stopped
// by identity checks under the pair-code lock (claim, pairing ref and attempt count), never
// by cancellation. Log target "Client/PairCode"
// ("Client/PairRefresh" for the companion-registration refresh); the code is never logged.

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "oriel/service/client_context.hpp"
#include "pair/code/pair_error.hpp"
#include "pair/linking_service.hpp"

namespace oriel::pair_code {

using oriel_core::pair_code::PairCodeClaim;

inline constexpr oriel_core::Duration kPairCodeIqTimeout = oriel_core::Duration::from_secs(30);
inline constexpr oriel_core::Duration kPairSuccessWatchdog = oriel_core::Duration::from_secs(60);
inline constexpr std::uint32_t kMaxPrimaryHellos = 3;

// Owns a stage-one claim while armed. Dropped armed (stage one abandoned at an await), it
// starts a detached task that returns the state to Idle if the claim still holds it.
class ClaimGuard {
 public:
  ClaimGuard(pair::LinkingService& linking, PairCodeClaim claim)
      : alive_(linking.context().keep_alive()), linking_(linking), claim_(claim), armed_(true) {}
  ~ClaimGuard();
  ClaimGuard(const ClaimGuard&) = delete;
  ClaimGuard& operator=(const ClaimGuard&) = delete;

  // Disarms, then sets Idle if the state is still Claimed with this claim.
  boost::asio::awaitable<void> release_now();
  // Disarms without touching the state.
  void disarm() { armed_ = false; }

 private:
  std::shared_ptr<const void> alive_;  // the client, which owns the service
  pair::LinkingService& linking_;
  PairCodeClaim claim_;
  bool armed_;
};

// A pair-code stanza as built by PairCodeUtils (companion_hello or companion_finish) as
// the request that goes out: namespace "md", type set, to the user server, `request_id`,
// the built node's children as content, 30 s. Sent in the one form of every IQ
// (RequestUtils::build_iq_node).
request::InfoQuery link_code_query(oriel_binary::Node built, std::string request_id);

// The phone's primary_hello, from its "link_code_companion_reg" element.
struct PrimaryHello {
  std::array<std::uint8_t, 80> wrapped{};           // its wrapped ephemeral public key
  std::array<std::uint8_t, 32> primary_identity{};  // its identity public key
  std::vector<std::uint8_t> pairing_ref;            // the pairing ref it answers (maybe empty)
};

// The hello's three byte children, the first two of exactly 80 and 32 bytes; else the
// warning that names the first one missing or of the wrong size.
std::expected<PrimaryHello, std::string_view> read_primary_hello(const oriel_binary::NodeRef& reg);

// A "link_code_companion_reg" notification: the server's refresh_code or the phone's
// primary_hello; anything else is logged and ignored. The caller has checked the sender.
boost::asio::awaitable<void> handle_pair_code_notification(pair::LinkingService& linking,
                                                           pair::SharedNode notification);

// Stage two of one accepted hello: under the pair-code lock, which the companion_finish
// send releases once the node is on the wire, unwraps the phone's ephemeral key (blocking
// pool), builds the key bundle, installs the derived ADV secret and sends companion_finish.
// Runs detached: `alive` keeps the client that owns `linking`.
boost::asio::awaitable<void> run_stage_two(std::shared_ptr<const void> alive, pair::LinkingService& linking,
                                           std::vector<std::uint8_t> pairing_ref, std::string phone_digits,
                                           std::string code, oriel_signal::KeyPair ephemeral,
                                           std::array<std::uint8_t, 80> wrapped,
                                           std::array<std::uint8_t, 32> primary_identity, std::uint32_t attempt);

// Starts the detached watchdog: after 60 s it retires the attempt if it still owns the
// state, then logs and raises PairCodeRefresh { false }.
void start_pair_success_timeout(pair::LinkingService& linking, std::vector<std::uint8_t> pairing_ref,
                                std::uint32_t attempt);

// Under the lock: when the state is Waiting with `pairing_ref` and `attempt` accepted
// hellos, sets Idle, installs a fresh ADV secret and asks the QR rotation for a new code;
// true then, false otherwise.
boost::asio::awaitable<bool> retire_stage_two_flow(pair::LinkingService& linking,
                                                   std::vector<std::uint8_t> pairing_ref, std::uint32_t attempt);

// Installs 32 fresh random bytes as the device's ADV secret.
boost::asio::awaitable<void> replace_adv_secret_key(client::ClientContext& ctx);

// Raises PairCodeFailed for `error` when the attempt still owned the state (and retires it).
boost::asio::awaitable<void> report_stage_two_failure(pair::LinkingService& linking,
                                                      std::vector<std::uint8_t> pairing_ref, std::uint32_t attempt,
                                                      PairError error);

// A "companion_reg_refresh" notification: retires the ADV secret and refreshes the QR code,
// unless a stage two depends on the current secret. The caller has checked the sender.
boost::asio::awaitable<void> handle_companion_reg_refresh(pair::LinkingService& linking,
                                                          pair::SharedNode notification);

// Raises PairCodeFailed for `error`: its text, the rejection kind (ordinal) and the
// server's error code, each -1 when absent.
void raise_pair_code_failure(const client::ClientContext& ctx, const PairError& error);

}  // namespace oriel::pair_code
