// Placeholder resend through the account's own phone: the request (age limit, one request
// per message and day, one in flight, rolled back when it cannot be sent) and the phone's
// answer, whose messages go to the receive pipeline through the recovered-message port.

#include <fmt/format.h>
#include "receipt/receipt_port.hpp"
#include "tctoken/tctoken_port.hpp"
#include "prekeys/prekey_port.hpp"
#include "prekeys/offline_delivery_port.hpp"
#include "oriel/device_registry/device_port.hpp"
#include "sender_key_device_cache/sender_key_device_port.hpp"
#include "groups/group_info_port.hpp"

#include "retry/retry_service.hpp"

#include "lid_pn_cache/lid_mapping_port.hpp"
#include "message/recovered_message_port.hpp"
#include "oriel/service/client_context.hpp"
#include "oriel/store/persistence_manager.hpp"
#include "pdo/pdo.hpp"
#include "prekeys/session_port.hpp"
#include "retry/client_state.hpp"
#include "send/peer_send_port.hpp"
#include "oriel_binary/jid_forms.hpp"
#include "oriel_core/log.hpp"
#include "oriel_core/messages/proto_helpers.hpp"
#include "oriel_proto/codec/history.hpp"
#include "retry/retry_log.hpp"

namespace oriel::retry {

namespace asio = boost::asio;
using oriel_binary::Jid;
using oriel_binary::Server;
using oriel_core::Error;
using oriel_core::types::MessageInfo;

namespace {

auto pdo_log() { return oriel_core::log::logger("oriel::pdo"); }

// An awaitable's body starts when it is awaited, so the flag turns true only if the cache really
// runs this initializer. The flag is shared because the coroutine keeps its own copy of the
// pointer.
asio::awaitable<bool> mark_ran(std::shared_ptr<bool> ran) {
  *ran = true;
  co_return true;
}

}  // namespace

// False means that a request was tried and failed. True also covers a message past the age limit,
// a request already made and one still pending, so it does not prove that something was sent now.
asio::awaitable<bool> RetryService::run_pdo_request(SharedInfo info) {
  auto alive = ctx_.keep_alive();
  const std::int64_t now = oriel_core::time::now_secs();
  const std::int64_t age = pdo::message_age_secs(*info, now);
  if (pdo::too_old_to_request(*info, now)) {
    pdo_log()->debug("PDO request skipped for message {} (age {}s exceeds {}s limit)", info->id, age,
                     pdo::kMaxRequestAgeSecs);
    co_return true;
  }
  auto sent = co_await send_pdo_placeholder_resend_request(info);
  if (!sent) {
    pdo_log()->warn("Failed to send PDO request for message {} from {}: {}", info->id, observed(info->source.sender),
                    sent.error().chain_text());
    co_return false;
  }
  co_return true;
}

// Marks the message in both caches before anything goes out, so that a second call arriving during
// the awaits below finds the marks and returns success without sending. A failure takes both marks
// back.
asio::awaitable<std::expected<void, Error>> RetryService::send_pdo_placeholder_resend_request(SharedInfo info) {
  auto alive = ctx_.keep_alive();
  auto snapshot = ctx_.persistence_manager()->get_device_snapshot();
  auto target = pdo::self_peer_target(snapshot->device);
  // The target has been worked out, so the snapshot is let go before the first await instead of
  // being held through the whole send.
  snapshot.reset();
  if (!target) co_return std::unexpected(Error(target.error().message()));

  Jid chat = co_await needs_.lids->resolve_encryption_jid(info->source.chat);
  Jid sender = info->source.sender;
  // The sender is resolved just for keys that carry a participant; otherwise the address from the
  // info is passed on as it is.
  if (pdo::pdo_key_needs_participant(*info)) sender = co_await needs_.lids->resolve_encryption_jid(info->source.sender);
  const pdo::PdoMessageKey key = pdo::build_pdo_message_key(*info, chat, sender);
  // The answer carries the request's own key back, so both caches use it.
  const events::ChatMessageId cache_key = pdo::pdo_cache_key(chat, info->id);
  auto& state = *state_;

  auto ran = std::make_shared<bool>(false);
  auto init = mark_ran(ran);
  // This decides which of several callers sends: the one whose initializer ran goes on, and the
  // others see the flag still false. The entry stays after the phone's answer, so an answered
  // message is not requested again while it lasts.
  co_await state.pdo_requested.get_with(cache_key, std::move(init));
  if (!*ran) {
    pdo_log()->debug("PDO request already sent for message {} from {}; not re-requesting", info->id,
                     observed(info->source.sender));
    co_return std::expected<void, Error>();
  }
  if (co_await state.pdo_pending.get(cache_key)) {
    pdo_log()->debug("PDO request already pending for message {} from {}", info->id, observed(info->source.sender));
    co_return std::expected<void, Error>();
  }
  // The pending entry keeps the original message info and the start time for
  // handle_placeholder_resend_response. It goes in before the send, because the answer may arrive
  // before send_peer returns.
  pdo::PendingPdoRequest pending{info, oriel_core::time::Instant::now()};
  co_await state.pdo_pending.insert(cache_key, std::move(pending));

  oriel_proto::Message request = pdo::build_pdo_request_message(key);
  pdo_log()->info("Sending PDO placeholder resend request for message {} from {} in {} to {}", info->id,
                  observed(info->source.sender), observed(info->source.chat), observed(*target));

  // Both steps that can fail report through this one variable, so the rollback below is written
  // once and covers a failed session setup as well as a failed send.
  std::optional<Error> failure;
  std::vector<Jid> devices;
  devices.push_back(*target);
  auto sessions = co_await needs_.sessions->ensure_sessions(std::move(devices));
  if (!sessions) {
    failure.emplace(std::move(sessions.error()));
  } else {
    auto sent = co_await needs_.peer_sends->send_peer(*target, std::move(request));
    if (!sent) failure.emplace(std::move(sent.error()));
  }
  if (!failure) {
    pdo_log()->debug("PDO request sent successfully for message {}", info->id);
    co_return std::expected<void, Error>();
  }
  // Both entries must go. With pdo_requested left behind, the next call would report success
  // without sending; with pdo_pending left behind, it would take the failed request for one in
  // flight.
  co_await state.pdo_pending.invalidate(cache_key);
  co_await state.pdo_requested.invalidate(cache_key);
  pdo_log()->warn("Failed to send PDO request for message {}: {}", info->id, failure->chain_text());
  co_return std::unexpected(std::move(*failure));
}

// Answers are taken from a sender that accepts_pdo_answer_from approves; others are dropped before
// their content is looked at. One response may hold several results, and each placeholder result
// is handled to its end before the next.
asio::awaitable<void> RetryService::handle_pdo_response(SharedInfo info,
                                                  oriel_proto::PeerDataOperationRequestResponseMessage response) {
  auto alive = ctx_.keep_alive();
  if (!pdo::accepts_pdo_answer_from(info->source.sender)) {
    pdo_log()->debug("Ignoring PDO response from non-primary device {}", observed(info->source.sender));
    co_return;
  }
  std::string request_id = response.request_id.value_or("");
  pdo_log()->debug("Received PDO response (request_id={}) with {} results", request_id,
                   response.peer_data_operation_result.size());
  for (auto& result : response.peer_data_operation_result) {
    if (!result.placeholder_message_resend_response) continue;
    // The result is moved out of the response, which is this coroutine's own copy and is not read
    // again for that element.
    co_await handle_placeholder_resend_response(request_id, std::move(result));
  }
}

// Finds the request that belongs to the answer, or rebuilds the message info from the answer
// itself, then passes the message to the receive pipeline. An answer that cannot be used is logged
// and dropped; nothing is reported to the caller.
asio::awaitable<void> RetryService::handle_placeholder_resend_response(
    std::string request_id, oriel_proto::PeerDataOperationRequestResponseMessage::PeerDataOperationResult result) {
  auto alive = ctx_.keep_alive();
  const auto& answer = *result.placeholder_message_resend_response;
  if (!answer.web_message_info_bytes) {
    pdo_log()->warn("PDO placeholder response missing webMessageInfoBytes");
    co_return;
  }
  auto decoded = oriel_proto::codec::web_message_info_decode(*answer.web_message_info_bytes);
  if (!decoded) {
    pdo_log()->warn("Failed to decode WebMessageInfo from PDO response: {}", decoded.error().message());
    co_return;
  }
  auto& web = *decoded;
  if (!web.key) {
    pdo_log()->warn("PDO response WebMessageInfo missing key");
    co_return;
  }
  const auto& key = *web.key;
  const std::string remote = key.remote_jid.value_or("");
  auto chat = Jid::from_str(remote);
  if (!chat) {
    pdo_log()->warn("PDO response has unparseable remote_jid: {}", remote);
    co_return;
  }
  const std::string id = key.id.value_or("");
  // Removing the entry, not just reading it, lets one answer use it up: a repeated answer takes
  // the rebuild path below. It is removed even if the answer turns out to have no message content.
  auto pending = co_await state_->pdo_pending.remove(pdo::pdo_cache_key(*chat, id));
  // Whole milliseconds, rounded down: 2,500,000 ns gives 2. Without a pending entry the start is
  // unknown and 0 is logged.
  const std::uint64_t elapsed_ms =
      pending ? oriel_core::time::Instant::now().saturating_nanos_since(pending->requested_at) / 1'000'000 : 0;
  pdo_log()->info("Received PDO placeholder response for message {} (took {}ms)", id, elapsed_ms);

  std::shared_ptr<const MessageInfo> info;
  if (pending) {
    // The info saved with the request is preferred, since it is the one the message first came
    // with.
    info = pending->message_info;
  } else {
    // No entry is held, for instance because it expired or was already used. The info is then
    // rebuilt from the answer's key, timestamp and push name, with the account's own number as
    // context.
    pdo::RecoveredMessage recovered;
    recovered.has_key = true;
    recovered.remote_jid = key.remote_jid;
    recovered.from_me = key.from_me;
    recovered.id = key.id;
    recovered.participant = key.participant;
    recovered.timestamp_secs = web.message_timestamp;
    recovered.push_name = web.push_name;
    auto rebuilt = pdo::rebuild_message_info(recovered, ctx_.pn(), oriel_core::time::now_utc());
    if (!rebuilt) {
      pdo_log()->warn("Failed to reconstruct MessageInfo from PDO response: {}", rebuilt.error().message());
      co_return;
    }
    info = std::make_shared<const MessageInfo>(std::move(*rebuilt));
  }
  if (!web.message) {
    pdo_log()->info("PDO response WebMessageInfo missing message content");
    co_return;
  }
  {
    // The message came again through the phone: its expiration from the content when the
    // info has none, and the request that brought it (on a copy: the info is shared).
    using oriel_core::proto_helpers::MessageExt;
    auto copy = std::make_shared<MessageInfo>(*info);
    // An absent expiration and an explicit 0 are treated alike. This has to read web.message
    // before it is moved into the inbound message below.
    if (copy->ephemeral_expiration.value_or(0) == 0) {
      copy->ephemeral_expiration = MessageExt::get_ephemeral_expiration(MessageExt::get_base_message(*web.message));
    }
    // Copied, not moved, because the log line and the dispatch still need the id.
    copy->placeholder_resend_request_id = request_id;
    info = std::move(copy);
  }
  pdo_log()->info("Dispatching PDO-recovered message {} from {} via phone (request_id={})", info->id,
                  observed(info->source.sender), request_id);
  events::InboundMessage message{std::make_shared<const oriel_proto::Message>(std::move(*web.message)), std::move(info)};
  // The local copy of the port handle is held across the await.
  auto recovered = needs_.recovered_messages;
  co_await recovered->dispatch_recovered_message(std::move(message), std::move(request_id));
}

}  // namespace oriel::retry
