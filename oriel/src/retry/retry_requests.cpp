// Asking a sender again for a message the client could not decrypt: the undecryptable event
// (once per message), the retry counter (five attempts, then the phone), the retry receipt
// with a fresh key bundle from the second attempt, and the one-time pre-key it hands out.

#include <algorithm>
#include "receipt/receipt_port.hpp"
#include "tctoken/tctoken_port.hpp"
#include "prekeys/prekey_port.hpp"
#include "prekeys/offline_delivery_port.hpp"
#include "prekeys/session_port.hpp"
#include "oriel/device_registry/device_port.hpp"
#include "sender_key_device_cache/sender_key_device_port.hpp"
#include "send/peer_send_port.hpp"
#include "message/recovered_message_port.hpp"
#include "groups/group_info_port.hpp"

#include <fmt/format.h>

#include "retry/retry_service.hpp"

#include "lid_pn_cache/lid_mapping_port.hpp"
#include "oriel/service/client_context.hpp"
#include "oriel/store/persistence_manager.hpp"
#include "prekeys/session_service.hpp"
#include "retry/client_state.hpp"
#include "prekeys/upload_plan.hpp"
#include "retry/retry_receipt.hpp"
#include "oriel_binary/jid_forms.hpp"
#include "oriel_core/log.hpp"
#include "oriel_proto/codec/device.hpp"
#include "oriel_proto/codec/signal.hpp"
#include "retry/retry_log.hpp"

namespace oriel::retry {

namespace asio = boost::asio;
using oriel_binary::Jid;
using oriel_binary::Server;
using oriel_core::types::MessageInfo;

namespace {

// The request flow and the event log to this target, while send_retry_receipt and
// take_retry_pre_key use retry_log(). Following one message through the logs takes both.
auto message_retry_log() { return oriel_core::log::logger("oriel::message::retry"); }

// Ids of the stored window read at once when a bundle key is chosen; a window larger than
// this is treated as consumed past its head.
constexpr std::uint32_t kWindowReadLimit = 1024;

RetryRequestError internal(std::string text) { return RetryRequestError(RetryRequestError::Kind::Internal, std::move(text)); }

// Wraps from kMaxPreKeyId to 1, so 0 is not handed out: 41 gives 42, and the maximum gives 1.
std::uint32_t next_id_after(std::uint32_t id) {
  return id >= prekeys::kMaxPreKeyId ? 1 : id + 1;
}

}  // namespace

RetryService::RetryService(client::ClientContext& ctx, const cache_config::CacheConfig& config, Needs needs)
    : ctx_(ctx), needs_(std::move(needs)), state_(std::make_shared<ClientRetryState>(config)) {}

RetryService::~RetryService() = default;

// `acknowledge` false: the stanza stays unacknowledged whatever is sent (a message decrypted
// once and lost before it was stored must come again). `alive` holds the client, and so
// this service, while the detached answer runs.
asio::awaitable<void> RetryService::answer_decrypt_failure([[maybe_unused]] std::shared_ptr<const void> alive, SharedInfo info,
                                                          RetryReason reason, bool acknowledge) {
  // Refers into *info, so it must not be used once `info` has been moved into a call below.
  const auto& src = info->source;
  // A copy of the account's own message gets no retry receipt. It is settled with a delivery
  // receipt or, when it must come again, with a request to the phone. Messages without an id,
  // newsletter messages and bot messages in ordinary chats take the retry path instead.
  if (src.is_self_fanout() && !src.is_bot_authored_non_bot_chat() && !info->id.empty() &&
      src.chat.server != Server::Newsletter) {
    if (!acknowledge) {
      // An own device's copy: the phone sends it again; a delivery receipt would drop it.
      (void)co_await run_pdo_request(std::move(info));
      co_return;
    }
    co_await needs_.receipts->send_delivery_receipt_now(std::move(info));
    co_return;
  }
  // Passed as a copy because `info` is still needed for the log line and the acknowledgement.
  auto done = co_await request_retry_for_info(info, reason);
  if (!done) {
    message_retry_log()->error("Failed to send retry receipt for message {} [{}]: {}", info->id,
                               debug_name(reason), done.error().chain_text());
    // Returns before the acknowledgement, so a message whose retry receipt could not be sent stays
    // unacknowledged.
    co_return;
  }
  // Sent after the retry request has ended without error, which includes the skipped and
  // placeholder outcomes.
  if (acknowledge) needs_.receipts->send_message_transport_ack(std::move(info));
}

// The event is awaited first and the answer then runs detached, so the caller waits for neither
// the network nor the pre-key lock. An already dispatched event does not stop the answer: each
// failed delivery still counts as an attempt.
asio::awaitable<void> RetryService::handle_decrypt_failure(SharedInfo info, RetryReason reason, bool hide) {
  auto alive = ctx_.keep_alive();
  (void)co_await dispatch_undecryptable_event(info, 0, false, hide);
  // Tracked: a flushing disconnect waits for the answer; a closed scope drops it.
  ctx_.spawn_tracked(answer_decrypt_failure(ctx_.keep_alive(), std::move(info), reason, true));
}

asio::awaitable<void> RetryService::request_resend_unacknowledged(SharedInfo info) {
  auto alive = ctx_.keep_alive();
  (void)co_await dispatch_undecryptable_event(info, 0, false, false);
  // UnknownError makes the receipt carry no "error" attribute, which fits a message that did
  // decrypt. The final false keeps the answer from acknowledging the stanza.
  ctx_.spawn_tracked(answer_decrypt_failure(ctx_.keep_alive(), std::move(info), RetryReason::UnknownError, false));
}

asio::awaitable<bool> RetryService::dispatch_undecryptable_event(SharedInfo info, std::uint8_t unavailable_type,
                                                           bool is_unavailable, bool hide) {
  auto alive = ctx_.keep_alive();
  // The sender is not part of the key: two failures with the same id in the same chat raise one
  // event, whoever sent them. The id is marked before the event goes out, so a second call
  // arriving meanwhile sees it as taken.
  events::ChatMessageId key{info->source.chat, info->id};
  const bool first = co_await state_->undecryptable.first_dispatch(std::move(key));
  if (!first) {
    message_retry_log()->debug("[msg:{}] UndecryptableMessage already dispatched for this id; skipping duplicate event",
                               info->id);
    co_return false;
  }
  ctx_.event_bus().dispatch(events::UndecryptableMessage{std::move(info), unavailable_type, is_unavailable, hide});
  co_return true;
}

asio::awaitable<std::string> RetryService::make_retry_cache_key(SharedInfo info) {
  auto alive = ctx_.keep_alive();
  // Both addresses are resolved to the ones used for encryption, so that a peer seen first by
  // phone number and later by LID goes on with the same count instead of starting a new one.
  Jid chat = co_await needs_.lids->resolve_encryption_jid(info->source.chat);
  Jid sender = co_await needs_.lids->resolve_encryption_jid(info->source.sender);
  // The namespace is spelled out because this member has the same name as the free function and
  // would hide it.
  co_return retry::make_retry_cache_key(chat, info->id, sender);
}

// The counter moves before anything is sent, so an attempt whose receipt fails is still used up.
// Attempt 1 sends the receipt and also asks the phone, later attempts send the receipt alone, and
// once the counter gives no number only the phone is asked.
asio::awaitable<RetryService::RetryRequestResult> RetryService::request_retry_for_info(SharedInfo info, RetryReason reason) {
  auto alive = ctx_.keep_alive();
  std::string key = co_await make_retry_cache_key(info);
  auto count = co_await state_->counter.advance(std::move(key), reason);
  const auto reason_name = debug_name(reason);
  if (!count) {
    message_retry_log()->debug("Max retries ({}) reached for message {} from {} [{}]. Requesting PDO fallback.",
                               kMaxRetryCount, info->id, observed(info->source.sender), reason_name);
    (void)co_await run_pdo_request(info);
    // Reported as a success even if the phone request was not sent, since its result is dropped.
    // The caller therefore goes on to acknowledge the message when it was told to.
    co_return std::pair(RetryReceiptSendOutcome::PlaceholderRequested, kMaxRetryCount);
  }
  if (*count >= 4) {
    message_retry_log()->warn("High retry count ({}) for message {} in chat {} from {} [{}]", *count, info->id,
                              observed(info->source.chat), observed(info->source.sender), reason_name);
  }
  auto sent = co_await send_retry_receipt(info, *count, reason);
  // Placed before the check of `sent`, so the phone is asked on the first attempt even when the
  // receipt failed. The result is dropped because the receipt decides how the attempt ended.
  if (*count == 1) (void)co_await run_pdo_request(info);
  if (!sent) co_return std::unexpected(std::move(sent.error()));
  if (*sent != RetryReceiptSendOutcome::Skipped) {
    message_retry_log()->debug("Sent retry receipt #{} for message {} in chat {} from {} [{}]", *count, info->id,
                               observed(info->source.chat), observed(info->source.sender), reason_name);
  }
  co_return std::pair(*sent, *count);
}

asio::awaitable<std::expected<RetryReceiptSendOutcome, RetryRequestError>> RetryService::send_retry_receipt(
    SharedInfo info, std::uint8_t count, RetryReason reason) {
  auto alive = ctx_.keep_alive();
  auto snapshot = ctx_.persistence_manager()->get_device_snapshot();
  const auto& device = snapshot->device;
  const auto& src = info->source;
  // Checked before any key is taken, so a skipped receipt uses up no one-time pre-key. The count
  // has already moved on by then.
  if (src.is_bot_authored_non_bot_chat()) {
    retry_log()->debug("Skipping retry receipt for message {} from bot {} in non-bot chat {}", info->id,
                       observed(src.sender), observed(src.chat));
    co_return RetryReceiptSendOutcome::Skipped;
  }
  retry_log()->debug("Sending retry receipt #{} for message {} in chat {} from {} (reason: {})", count, info->id,
                     observed(src.chat), observed(src.sender), debug_name(reason));
  // The same choice of target as in build_retry_receipt_node; the two must agree, or the keys
  // would be decided for another address than the one the receipt goes to.
  const Jid& to = src.is_group ? src.chat : src.sender;
  std::optional<oriel_binary::Node> keys;
  if (retry_receipt_needs_keys(count, to)) {
    // The bundle must carry the signed device identity, so without account info the whole receipt
    // fails. An attempt that needs no keys does not come here and is sent regardless.
    if (!device.account) co_return std::unexpected(internal("Missing device account info for retry receipt"));
    RetryKeys k;
    k.device_identity = oriel_proto::codec::adv_signed_device_identity_to_vec(*device.account);
    k.identity_public = device.identity_key.public_key.public_key_bytes();
    k.signed_prekey_id = device.signed_pre_key_id;
    k.signed_prekey_public = device.signed_pre_key.public_key.public_key_bytes();
    k.signed_prekey_signature.assign(device.signed_pre_key_signature.begin(), device.signed_pre_key_signature.end());
    // `device` refers into this snapshot and must not be used from here on; the fields above were
    // copied for that reason. Letting go of it also avoids holding old device state while waiting
    // for the pre-key lock.
    snapshot.reset();
    auto prekey = co_await take_retry_pre_key();
    if (!prekey) co_return std::unexpected(std::move(prekey.error()));
    k.prekey_id = prekey->id;
    // The copy below writes into a fixed 32-byte array, so a key of another length has to be
    // stopped here.
    if (prekey->public_key.size() != k.prekey_public.size()) co_return std::unexpected(internal("stored pre-key has a bad key"));
    std::copy(prekey->public_key.begin(), prekey->public_key.end(), k.prekey_public.begin());
    keys.emplace(build_retry_keys_node(k));
    // Taken anew because choosing the pre-key waits and may change the device record; the own
    // addresses and registration id are then read from the current state.
    snapshot = ctx_.persistence_manager()->get_device_snapshot();
  }
  OwnAddresses own{snapshot->device.pn, snapshot->device.lid};
  const std::uint32_t registration = snapshot->device.registration_id;
  snapshot.reset();
  const bool with_keys = keys.has_value();
  auto node = build_retry_receipt_node(*info, count, reason, registration, own, std::move(keys));
  auto sent = co_await ctx_.send_node(std::move(node));
  // A failed send does not give the pre-key back: its id is already marked as used, and the next
  // attempt takes another.
  if (!sent) co_return std::unexpected(RetryRequestError(RetryRequestError::Kind::Client, sent.error().message()));
  co_return with_keys ? RetryReceiptSendOutcome::SentWithKeys : RetryReceiptSendOutcome::SentWithoutKeys;
}

// Picks one key, stores it if it is new, and moves the window [first not uploaded, next) past it
// before returning. The id is thus recorded as used before a peer sees it, and a failure on the
// way returns an error instead of a key.
asio::awaitable<std::expected<prekeys::OneTimePreKeyNode, RetryRequestError>> RetryService::take_retry_pre_key() {
  auto alive = ctx_.keep_alive();
  auto upload_lock = needs_.prekeys->upload_lock();
  // Held until the function returns. The counters are read, compared and written across several
  // waits, and another holder of this lock could otherwise pick the same id in between.
  auto lock = co_await upload_lock->lock();
  auto pm = ctx_.persistence_manager();
  auto backend = pm->backend();
  const store::Device device = pm->get_device_snapshot()->device;
  const std::uint32_t start = device.first_unupload_pre_key_id;
  const std::uint32_t next = device.next_pre_key_id;

  auto max_id = co_await backend->get_max_prekey_id();
  if (!max_id) co_return std::unexpected(internal(fmt::format("failed to read pre-key ids: {}", max_id.error().message())));
  const auto plan = prekeys::plan_prekey_upload(start, next, *max_id, 1);

  std::optional<std::pair<std::uint32_t, std::vector<std::uint8_t>>> chosen;
  std::optional<std::uint32_t> fresh_id;
  std::uint32_t first_unuploaded_after = plan.start;
  if (plan.reused > 0) {
    std::vector<std::uint32_t> ids;
    // Lists the ids the window should contain, at most kWindowReadLimit of them. For a window of
    // [10, 5000) these are 10 to 1033.
    for (std::uint32_t id = start; id < next && ids.size() < kWindowReadLimit; ++id) ids.push_back(id);
    auto stored = co_await backend->load_prekeys_batch(std::move(ids));
    if (!stored) co_return std::unexpected(internal(fmt::format("failed to load pre-keys: {}", stored.error().message())));
    // The smallest id has to come first, since the front entry is taken as the new window head and
    // the code does not count on the store's order.
    std::sort(stored->begin(), stored->end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    if (stored->empty()) {
      retry_log()->warn("prekey window [{}, {}) fully consumed; generating fresh", start, next);
      // Worked out in 64 bits so that adding one cannot wrap. The new id lies past both the old
      // head and the window: with start 10 and next 15 it is 15. An id above kMaxPreKeyId starts
      // over at 1.
      const std::uint64_t after = std::min<std::uint64_t>(std::uint64_t{start} + 1, 0xFFFF'FFFFu);
      std::uint64_t id = std::max<std::uint64_t>(next, after);
      if (id > prekeys::kMaxPreKeyId) id = 1;
      fresh_id = static_cast<std::uint32_t>(id);
      // Makes the new key the head of the window, so the marking step at the end finds it there.
      // In the example the counters become next 16 and first 15, and marking then moves first to
      // 16.
      first_unuploaded_after = *fresh_id;
    } else {
      // The head can be gone while later keys remain. With start 10 and stored ids 12 and 13, the
      // head moves to 12 and 12 is chosen; without that move the comparison at the end would see
      // 10 and leave 12 unmarked.
      if (stored->front().first != start) {
        retry_log()->warn("prekey window head {} missing from store; advancing to {}", start, stored->front().first);
        store::DeviceCommand advance(store::DeviceCommand::SetPreKeyCounters{next, stored->front().first});
        co_await pm->process_command(std::move(advance));
      }
      chosen.emplace(std::move(stored->front()));
    }
  } else {
    fresh_id = plan.fresh_start;
  }

  if (fresh_id) {
    auto generated = prekeys::generate_pre_keys(*fresh_id, 1);
    auto records = generated.records_for_store();
    if (records.empty()) co_return std::unexpected(internal("failed to generate a pre-key"));
    // The private record is stored before the counters move and before the id is handed out, so a
    // peer is not given a key the client has no record of.
    auto put = co_await backend->store_prekey(*fresh_id, records.front().second, false);
    if (!put) co_return std::unexpected(internal(fmt::format("failed to store pre-key: {}", put.error().message())));
    store::DeviceCommand counters(store::DeviceCommand::SetPreKeyCounters{next_id_after(*fresh_id), first_unuploaded_after});
    co_await pm->process_command(std::move(counters));
    // Command and flush are separate steps: the command changes the counters, the flush saves
    // them. If saving fails the key is not handed out.
    auto saved = co_await pm->flush();
    if (!saved) co_return std::unexpected(internal("failed to flush prekey watermarks"));
    // From here a new key and a stored one take the same path through decoding and marking.
    chosen.emplace(records.front());
  }

  auto record = oriel_proto::codec::pre_key_record_decode(chosen->second);
  if (!record || !record->public_key) co_return std::unexpected(internal("stored pre-key record does not decode"));
  prekeys::OneTimePreKeyNode out;
  out.id = chosen->first;
  out.public_key = *record->public_key;
  // A stored public key may carry the key-type byte in front.
  if (out.public_key.size() == 33) out.public_key.erase(out.public_key.begin());

  // Read again because the commands above may have moved the counters since `device` was copied.
  const store::Device now = pm->get_device_snapshot()->device;
  // Moves the head only when it is the chosen key; a head at another id is left as it is. After
  // taking 12 from a window that starts at 12, the next call starts at 13.
  if (now.first_unupload_pre_key_id == out.id) {
    const std::uint32_t first = next_id_after(out.id);
    std::uint32_t next_id = now.next_pre_key_id;
    // At the top of the range both counters wrap together: once kMaxPreKeyId is used, first
    // becomes 1, and a next id beyond the maximum must become 1 too, or the window would stretch
    // over the whole range.
    if (out.id >= prekeys::kMaxPreKeyId && next_id > prekeys::kMaxPreKeyId) next_id = 1;
    store::DeviceCommand marked(store::DeviceCommand::SetPreKeyCounters{next_id, first});
    co_await pm->process_command(std::move(marked));
    auto saved = co_await pm->flush();
    if (!saved) co_return std::unexpected(internal("failed to flush prekey watermark after mark"));
  }
  co_return out;
}

}  // namespace oriel::retry
