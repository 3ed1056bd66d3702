/*
 * Turns a peer's retry receipt into decisions about the re-send. The receipt is first resolved
 * into a chat and a requesting device, and validation then sorts that pair into a retransmission
 * class or refuses it with a reason. Group membership and session recreation are separate
 * questions with no state of their own. The one shared state is the set of keys in progress:
 * try_begin enters a key under the mutex, and the guard it returns takes the key out again when it
 * is destroyed or overwritten.
 */
#include "retry/retry_handling.hpp"

#include <fmt/format.h>

#include "oriel_binary/attrs.hpp"
#include "oriel_core/log.hpp"

namespace oriel::retry {

using oriel_binary::AttrParserRef;
using oriel_binary::Jid;
using oriel_binary::NodeRef;
using oriel_binary::Server;

namespace {

// Used for requester and chat alike. Group, broadcast and newsletter addresses fail it, which is
// what lets validate_retransmission send a chat that passes straight to the Direct class.
bool is_user_device_server(Server s) {
  return s == Server::Pn || s == Server::Lid || s == Server::Hosted || s == Server::HostedLid || s == Server::Bot;
}

}  // namespace

std::optional<RetryChatInfo> resolve_retry_chat_info(const events::Receipt& receipt, const NodeRef& node,
                                                     const std::optional<Jid>& own_pn,
                                                     const std::optional<Jid>& own_lid) {
  AttrParserRef attrs(node);
  const Jid& f = receipt.source.chat;
  RetryChatInfo info;
  info.recipient = attrs.optional_jid("recipient");
  info.from = f;
  // For group-like chats the chat address names no device, so the requester comes from
  // "participant", or from the receipt's sender when that is absent. The own-account and recipient
  // handling further down is not reached.
  if (f.server == Server::Group || f.server == Server::Broadcast) {
    auto participant = attrs.optional_jid("participant");
    info.requester = participant ? *participant : receipt.source.sender;
    info.chat = f;
    info.requester_is_bot = info.requester.is_bot();
    // Needs an explicit "participant" on the bot server with device 0, in a group. A requester
    // taken from the sender fallback does not count, nor does one in a broadcast chat.
    info.requester_is_bot_primary =
        f.server == Server::Group && participant && participant->server == Server::Bot && participant->device == 0;
    return info;
  }
  const bool bot = f.is_bot();
  // Compares the user part alone, so each device of the account matches under either address. An
  // own address that is not known matches nothing.
  const bool own_user = (own_pn && f.user == own_pn->user) || (own_lid && f.user == own_lid->user);
  // Points at the address that names the conversation. A retry from own device 5 with recipient R
  // concerns the chat with R, while one from a peer's device 3 concerns the chat with that peer.
  const Jid* c = &f;
  if (own_user) {
    if (!info.recipient) {
      static const auto log = oriel_core::log::logger("oriel::retry");
      log->warn("Ignoring peer device retry without recipient attr");
      return std::nullopt;
    }
    c = &*info.recipient;
  } else if (bot && info.recipient) {
    c = &*info.recipient;
  }
  info.chat = c->to_non_ad();
  info.requester = (f.device != 0 || f.agent != 0) ? f : info.chat;
  info.requester_is_bot = bot;
  info.requester_is_bot_primary = f.server == Server::Bot && f.device == 0;
  return info;
}

std::expected<RetransmissionClass, InvalidRetransmission> validate_retransmission(
    const Jid& chat, const Jid& requester, std::string_view message_id, std::uint8_t retry_count,
    const std::optional<Jid>& recipient) {
  auto fail = [](std::string text) { return std::unexpected(InvalidRetransmission(std::move(text))); };
  if (chat.user.view().empty() || requester.user.view().empty()) return fail("retransmission JIDs must not be empty");
  if (message_id.empty()) return fail("retransmission message ID must not be empty");
  // The upper bound is exclusive: with kMaxRetryCount at 5, a count of 4 passes and 5 is refused,
  // as is 0.
  if (retry_count < 1 || retry_count >= kMaxRetryCount) {
    return fail(fmt::format("retry count must be in 1..{}", kMaxRetryCount));
  }
  if (!is_user_device_server(requester.server)) return fail("retransmission requester must be a user device JID");
  const bool pn_or_lid = requester.server == Server::Pn || requester.server == Server::Lid;
  if (is_user_device_server(chat.server)) {
    // The recipient is optional for a direct chat, but one that is given needs a user and a
    // user-device server.
    if (recipient && (recipient->user.view().empty() || !is_user_device_server(recipient->server))) {
      return fail("retransmission recipient must be a user JID");
    }
    return RetransmissionClass::Direct;
  }
  if (chat.server == Server::Group) {
    if (recipient) return fail("recipient is only valid for direct retransmissions");
    return RetransmissionClass::Group;
  }
  if (chat.server == Server::Broadcast) {
    const bool status = chat.user.view() == "status";
    // Stricter than the group branch: bot and hosted requesters got through the user-device check
    // above but are refused for status and broadcast lists.
    if (!pn_or_lid) {
      return fail(status ? "status retransmission requester must be a PN or LID device"
                         : "broadcast retransmission requester must be a PN or LID device");
    }
    if (recipient) return fail("recipient is only valid for direct retransmissions");
    return status ? RetransmissionClass::Status : RetransmissionClass::Broadcast;
  }
  // Reached by the remaining servers, a newsletter chat for example.
  return fail("unsupported retransmission chat class");
}

// The same text shape as the retry counter's key.
std::string build_retry_processing_key(const Jid& chat, std::string_view message_id, const Jid& requester) {
  return make_retry_cache_key(chat, message_id, requester);
}

// Devices play no part, only users. With requester LID user 555 mapped to phone user 1234, a
// participant listed as either 555 or 1234 makes this true. Without a mapping only the direct
// comparison is left.
bool is_group_member(const cache_store::GroupInfo& group, const Jid& requester) {
  const std::string_view user = requester.user.view();
  if (user.empty()) return false;
  // The requester's user in the other namespace, when the group's table knows it.
  std::optional<std::string> other;
  if (requester.server == Server::Lid || requester.server == Server::HostedLid) {
    if (auto pn = group.phone_jid_for_lid_user(user)) other = std::string(pn->user.view());
  } else {
    other = group.lid_user_for_phone_user(user);
  }
  for (const auto& p : group.participants) {
    const std::string_view pu = p.user.view();
    if (pu == user || (other && pu == *other)) return true;
  }
  return false;
}

// A missing session is reported at any count. With a session, count 1 gives none; count 2 gives
// the stale reason when no recreation is recorded or the last was 60 minutes ago or more, and none
// at 59 minutes.
std::optional<std::string_view> should_recreate_session_at(bool has_session, std::uint8_t retry_count,
                                                           std::optional<oriel_core::time::Instant> last_recreation,
                                                           oriel_core::time::Instant now) {
  if (!has_session) return kRecreateNoSession;
  if (retry_count < 2) return std::nullopt;
  if (!last_recreation || now.saturating_nanos_since(*last_recreation) >= kRecreateIntervalNanos) {
    return kRecreateStale;
  }
  return std::nullopt;
}

// The key already held is released before the new one is taken over, or it would stay marked with
// no guard to remove it. Moving leaves the source's pointer null, so its destructor does not
// finish the key a second time.
RetryInProgressSet::Guard& RetryInProgressSet::Guard::operator=(Guard&& o) noexcept {
  if (this != &o) {
    if (set_) set_->finish(key_);
    set_ = std::move(o.set_);
    key_ = std::move(o.key_);
  }
  return *this;
}

// Takes the set's mutex through finish, so a guard must not be destroyed while that mutex is held.
RetryInProgressSet::Guard::~Guard() {
  if (set_) set_->finish(key_);
}

RetryInProgressSet::Guard RetryInProgressSet::try_begin(std::string key) {
  {
    std::lock_guard lock(mutex_);
    // Inserts a copy, because the guard needs the string as well. A duplicate returns an empty
    // guard, which removes nothing when destroyed and so leaves the first holder's mark in place.
    if (!keys_.insert(key).second) return {};
  }
  // Needs the set to be owned by a shared_ptr; otherwise shared_from_this throws
  // std::bad_weak_ptr.
  return Guard(shared_from_this(), std::move(key));
}

bool RetryInProgressSet::contains(std::string_view key) const {
  std::lock_guard lock(mutex_);
  return keys_.contains(std::string(key));
}

// A count for the moment of the call; other threads may change it as soon as the lock is released.
std::size_t RetryInProgressSet::size() const {
  std::lock_guard lock(mutex_);
  return keys_.size();
}

void RetryInProgressSet::finish(const std::string& key) {
  std::lock_guard lock(mutex_);
  keys_.erase(key);
}

}  // namespace oriel::retry
