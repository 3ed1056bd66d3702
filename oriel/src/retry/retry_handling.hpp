// The pure steps of answering a peer's retry receipt: which chat and device it concerns,
// whether it describes a re-send the client can make (and of which class), the key under
// which it is marked in progress, whether the requester may receive the message at all,
// and when a session is recreated. Plain values and functions; any thread, except where a
// type says otherwise.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>

#include "oriel/cache_store/cached_values.hpp"
#include "oriel/events/event.hpp"
#include "retry/retry_receipt.hpp"
#include "oriel_binary/jid.hpp"
#include "oriel_binary/node.hpp"
#include "oriel_core/error.hpp"
#include "oriel_core/time.hpp"

namespace oriel::retry {

struct RetryChatInfo {
  std::optional<oriel_binary::Jid> recipient;  // the stanza's "recipient"
  oriel_binary::Jid chat;                      // the chat whose message is re-sent
  oriel_binary::Jid requester;                 // the device that asked
  oriel_binary::Jid from;                      // the receipt's chat address, device included
  bool requester_is_bot = false;
  bool requester_is_bot_primary = false;
  friend bool operator==(const RetryChatInfo&, const RetryChatInfo&) = default;
};

// None: ignore the retry (a retry from an own device without "recipient"; the warning has
// been logged under "oriel::retry"). Reads only "participant" and "recipient" of `node`.
std::optional<RetryChatInfo> resolve_retry_chat_info(const events::Receipt& receipt, const oriel_binary::NodeRef& node,
                                                     const std::optional<oriel_binary::Jid>& own_pn,
                                                     const std::optional<oriel_binary::Jid>& own_lid);

enum class RetransmissionClass : std::uint8_t { Direct = 0, Group = 1, Status = 2, Broadcast = 3 };

// A retry that cannot be carried out; its text reads "invalid send request: {reason}".
class InvalidRetransmission : public oriel_core::Error {
 public:
  explicit InvalidRetransmission(std::string reason)
      : oriel_core::Error("invalid send request: " + reason), reason_(std::move(reason)) {}
  const std::string& reason() const noexcept { return reason_; }

 private:
  std::string reason_;
};

// Checks, in order: non-empty users, a message id, a count of 1 to 4, a user-device
// requester, then the chat's class and its recipient rule.
std::expected<RetransmissionClass, InvalidRetransmission> validate_retransmission(
    const oriel_binary::Jid& chat, const oriel_binary::Jid& requester, std::string_view message_id,
    std::uint8_t retry_count, const std::optional<oriel_binary::Jid>& recipient);

// "{chat}:{message id}:{requester}".
std::string build_retry_processing_key(const oriel_binary::Jid& chat, std::string_view message_id,
                                       const oriel_binary::Jid& requester);

// Whether a group member may be sent the message again: the requester's user is a
// participant, directly or through the group's LID-to-phone table (either direction).
// A retry from anyone else gets the sender-key rotation and no re-send.
bool is_group_member(const cache_store::GroupInfo& group, const oriel_binary::Jid& requester);

// Why a session with a retrying device is recreated, or none. `last_recreation` is the
// recorded instant of the device's previous recreation, if the cache still holds it.
inline constexpr std::string_view kRecreateNoSession = "we don't have a Signal session with them";
inline constexpr std::string_view kRecreateStale = "retry count > 1 and over an hour since last recreation";
inline constexpr std::uint64_t kRecreateIntervalNanos = 3'600'000'000'000;
std::optional<std::string_view> should_recreate_session_at(bool has_session, std::uint8_t retry_count,
                                                           std::optional<oriel_core::time::Instant> last_recreation,
                                                           oriel_core::time::Instant now);

// An optional policy that may drop group-like retries from other accounts. Called directly
// on the retry task; must not block.
class RetryAdmission {
 public:
  virtual ~RetryAdmission() = default;
  virtual bool admit(const oriel_binary::Jid& chat, const oriel_binary::Jid& requester, std::uint8_t retry_count) = 0;
};

// The processing keys of retries being handled. The mutex is held only to insert or
// remove. Share it by shared_ptr: a guard keeps the set alive and removes its key when
// destroyed, whichever way the handling ends (a cancelled task destroys its frame too).
class RetryInProgressSet : public std::enable_shared_from_this<RetryInProgressSet> {
 public:
  class Guard {
   public:
    Guard() = default;
    Guard(Guard&&) noexcept = default;
    Guard& operator=(Guard&&) noexcept;
    ~Guard();
    explicit operator bool() const noexcept { return set_ != nullptr; }

   private:
    friend class RetryInProgressSet;
    Guard(std::shared_ptr<RetryInProgressSet> set, std::string key) : set_(std::move(set)), key_(std::move(key)) {}
    std::shared_ptr<RetryInProgressSet> set_;
    std::string key_;
  };

  // A guard holding `key`, or an empty guard when a retry with that key is in progress.
  Guard try_begin(std::string key);
  bool contains(std::string_view key) const;
  std::size_t size() const;

 private:
  void finish(const std::string& key);
  mutable std::mutex mutex_;
  std::unordered_set<std::string> keys_;
};

}  // namespace oriel::retry
