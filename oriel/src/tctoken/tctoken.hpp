#pragma once

// Trusted-contact (privacy) tokens: the timing rules, the issue IQ, the privacy-token
// notification reader, the <tctoken>/<cstoken> nodes, and the pure decisions the client's
// token flows make from a stored row, the timing config, the flags and the LID mapping.
// Everything here is pure except the functions named for the current time, which read the
// process-wide wall clock. Safe from any thread.

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "oriel/request/info_query.hpp"
#include "oriel/request/iq_error.hpp"
#include "oriel/store/records.hpp"
#include "oriel_binary/jid.hpp"
#include "oriel_binary/node.hpp"
#include "oriel_core/error.hpp"
#include "oriel_core/store/error.hpp"

namespace oriel::tctoken {

// Server prop codes of the timing config and the three feature flags.
inline constexpr std::uint32_t kPropDuration = 865;
inline constexpr std::uint32_t kPropNumBuckets = 909;
inline constexpr std::uint32_t kPropDurationSender = 996;
inline constexpr std::uint32_t kPropNumBucketsSender = 997;
inline constexpr std::uint32_t kFlagIssueToLid = 14303;          // "lid_trusted_token_issue_to_lid"
inline constexpr std::uint32_t kFlagSendOnAllOneToOne = 10518;   // "privacy_token_sending_on_all_1_on_1_messages"
inline constexpr std::uint32_t kFlagCsTokenSend = 24941;         // "dz_nct_token_send_enabled"

inline constexpr std::int64_t kMaxBucketDuration = 15552000;  // 180 days

// Bucket lengths (seconds) and counts of received tokens and of our issuances.
struct TcTokenConfig {
  std::int64_t duration = 604800;
  std::int64_t num_buckets = 4;
  std::int64_t duration_sender = 604800;
  std::int64_t num_buckets_sender = 4;

  // Durations into [1, 180 days], counts at least 1. Every rule below clamps by itself.
  TcTokenConfig clamped() const noexcept;
  friend bool operator==(const TcTokenConfig&, const TcTokenConfig&) = default;
};

// The wall clock in whole seconds (milliseconds truncated).
std::int64_t now_secs();

// First valid second: d * (now_s / d - n + 1) over the received or the sender pair.
std::int64_t tc_token_expiration_cutoff_at(const TcTokenConfig& config, std::int64_t now_s) noexcept;
std::int64_t sender_tc_token_expiration_cutoff_at(const TcTokenConfig& config, std::int64_t now_s) noexcept;
std::int64_t tc_token_expiration_cutoff_with(const TcTokenConfig& config);
std::int64_t sender_tc_token_expiration_cutoff_with(const TcTokenConfig& config);
bool is_tc_token_expired_with_at(std::int64_t token_ts, const TcTokenConfig& config, std::int64_t now_s) noexcept;
bool is_tc_token_expired_with(std::int64_t token_ts, const TcTokenConfig& config);
bool is_sender_tc_token_expired_at(std::int64_t issued_ts, const TcTokenConfig& config, std::int64_t now_s) noexcept;
bool is_sender_tc_token_expired(std::int64_t issued_ts, const TcTokenConfig& config);
// True without an issuance, or when the sender bucket of now is later than the issuance's.
bool should_send_new_tc_token_with_at(std::optional<std::int64_t> issued_ts, const TcTokenConfig& config,
                                      std::int64_t now_s) noexcept;

// A parse failure of the issue answer or the notification, with its message.
class TcTokenParseError : public oriel_core::Error {
 public:
  using oriel_core::Error::Error;
};

struct ReceivedTcToken {
  oriel_binary::Jid jid;
  std::int64_t timestamp = 0;
  std::vector<std::uint8_t> token;
  friend bool operator==(const ReceivedTcToken&, const ReceivedTcToken&) = default;
};

struct IssuePrivacyTokensResponse {
  std::vector<ReceivedTcToken> tokens;
};

// Issues our token to each contact: a "set" in "privacy" to the user server with one
// <token jid t type="trusted_contact"/> per contact, in order.
struct IssuePrivacyTokensSpec {
  using Response = IssuePrivacyTokensResponse;
  std::vector<oriel_binary::Jid> jids;
  std::int64_t timestamp = 0;

  // Stamped with the current time.
  static IssuePrivacyTokensSpec new_(std::span<const oriel_binary::Jid> jids);
  static IssuePrivacyTokensSpec with_timestamp(std::span<const oriel_binary::Jid> jids, std::int64_t timestamp);

  request::InfoQuery build_iq() const;
  // Empty without <tokens>; fails on an entry without a usable `jid` or `t`. Entries whose
  // content is not bytes are skipped with a warning.
  std::expected<Response, TcTokenParseError> parse_response(const oriel_binary::NodeRef& root) const;
};

// One trusted-contact token of a privacy-token notification (the contact is its sender).
struct ParsedTokenData {
  std::vector<std::uint8_t> token;
  std::int64_t timestamp = 0;
  friend bool operator==(const ParsedTokenData&, const ParsedTokenData&) = default;
};

std::expected<std::vector<ParsedTokenData>, TcTokenParseError> parse_privacy_token_notification(
    const oriel_binary::NodeRef& notification);

// HMAC-SHA256 of `message` under `key`.
std::array<std::uint8_t, 32> compute_cs_token(std::span<const std::uint8_t> key, std::span<const std::uint8_t> message);
oriel_binary::Node build_tc_token_node(std::span<const std::uint8_t> token);
oriel_binary::Node build_cs_token_node(std::span<const std::uint8_t> token);

enum class PrivacyTokenChoice : std::uint8_t { TcToken, CsToken, None };
// "TcToken", "CsToken", "None".
std::string_view debug_text(PrivacyTokenChoice c) noexcept;

// The error of the token feature module: an IQ failure or a store failure. Its message is
// the variant name with the inner error's debug form in parentheses; the inner error is
// the cause.
class TcTokenError : public oriel_core::Error {
 public:
  enum class Kind : std::uint8_t { Iq, Store };
  static TcTokenError iq(request::IqError e);
  static TcTokenError store(oriel_core::store::StoreError e);
  Kind kind() const noexcept { return kind_; }

 private:
  TcTokenError(Kind k, std::string message, std::shared_ptr<const oriel_core::Error> cause)
      : oriel_core::Error(std::move(message), std::move(cause)), kind_(k) {}
  Kind kind_;
};

// --- Decisions of the client flows, with their inputs passed in ---

// The row key of a contact: the LID user when the JID is on the LID server or its LID is
// known (`known_lid_user`), else the JID's user.
std::string tc_token_key(const oriel_binary::Jid& jid, std::optional<std::string_view> known_lid_user);

// Where our token goes. `lid_user_for_pn`: the LID user known for a phone-number JID's
// user; `pn_for_lid`: the phone number known for a LID JID's user.
oriel_binary::Jid tc_token_issuance_jid(const oriel_binary::Jid& jid, bool issue_to_lid,
                                        std::optional<std::string_view> lid_user_for_pn,
                                        std::optional<std::string_view> pn_for_lid);

// Own JID, bots and the status broadcast carry no token and request no issuance.
bool tc_token_skips_recipient(const oriel_binary::Jid& recipient, bool is_own_jid) noexcept;

struct TcTokenInputs {
  const store::TcTokenEntry* row = nullptr;  // absent row (or a failed read)
  TcTokenConfig config;
  std::int64_t now_s = 0;
  std::optional<std::string_view> lid_user;  // the recipient's LID user, when known
  std::optional<std::span<const std::uint8_t>> nct_salt;
  bool send_tc_token_flag = false;  // kFlagSendOnAllOneToOne
  bool send_cs_token_flag = false;  // kFlagCsTokenSend
};

struct TcTokenDecision {
  PrivacyTokenChoice choice = PrivacyTokenChoice::None;
  std::optional<oriel_binary::Node> node;  // to append to the stanza's extra children
  bool issue_after_send = false;
};

// The stanza's privacy token and whether to issue ours after the send, for a recipient
// that tc_token_skips_recipient let through.
TcTokenDecision decide_privacy_token(const TcTokenInputs& in);

// The issuance time to renew after an identity change, or none when there is no row, no
// issuance, or the issuance fell behind the sender cutoff.
std::optional<std::int64_t> tc_token_reissue_timestamp(const store::TcTokenEntry* row, const TcTokenConfig& config,
                                                       std::int64_t now_s) noexcept;

// The rows an identity-change re-issue answer writes: (user key, row) for every token
// with content, in answer order.
std::vector<std::pair<std::string, store::TcTokenEntry>> reissued_tc_token_rows(
    std::span<const ReceivedTcToken> tokens, std::int64_t sender_timestamp);

}  // namespace oriel::tctoken
