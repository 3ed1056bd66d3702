// One-time pre-key uploads, the count check with its retries, and the digest check.

#include <algorithm>
#include <numeric>
#include <set>

#include <fmt/format.h>

#include "prekeys/key_bundle_digest.hpp"
#include "prekeys/prekey_maintenance.hpp"
#include "prekeys/upload_backoff.hpp"
#include "prekeys_log.hpp"
#include "oriel_core/text/hex.hpp"
#include "oriel_proto/codec/signal.hpp"
#include "oriel_signal/core/curve.hpp"

namespace oriel::prekeys {

namespace {

using request::ClientError;
using request::IqError;

using detail::prekeys_log;

// Minimum stock on the server before an unforced check uploads.
constexpr std::uint64_t kMinServerPreKeys = 5;

template <class E>
std::unexpected<ClientError> internal(E&& e) {
  return std::unexpected(ClientError::internal(std::forward<E>(e)));
}
std::unexpected<ClientError> internal_text(std::string text) { return internal(PreKeyError(std::move(text))); }
template <class E>
std::unexpected<ClientError> internal_over(std::string text, E&& cause) {
  return internal(oriel_core::Error(std::move(text), std::forward<E>(cause)));
}

// Hands both watermarks to persistence in one command, so they change together; saving them is
// left to the caller's flush.
boost::asio::awaitable<void> set_counters(const Ctx& ctx, std::uint32_t next, std::uint32_t first_unupload) {
  store::DeviceCommand cmd = store::DeviceCommand::SetPreKeyCounters{next, first_unupload};
  co_await ctx->persistence->process_command(std::move(cmd));
}

// The reused keys that read back, in ascending id order; unreadable ones are skipped.
std::vector<UploadPreKey> decode_reused(std::vector<std::pair<std::uint32_t, std::vector<std::uint8_t>>>& loaded) {
  // The caller depends on ascending order: fresh ids are appended after these, and list.back()
  // must be the highest id of the batch.
  std::sort(loaded.begin(), loaded.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<UploadPreKey> out;
  out.reserve(loaded.size());
  for (const auto& [id, bytes] : loaded) {
    auto record = oriel_proto::codec::pre_key_record_decode(bytes);
    std::string problem;
    if (!record) {
      problem = record.error().message();
    } else if (!record->public_key) {
      problem = "record missing public key";
    } else if (record->public_key->size() != 32) {
      problem = oriel_signal::CurveError::bad_key_length(oriel_signal::KeyType::Djb, record->public_key->size()).message();
    }
    if (!problem.empty()) {
      prekeys_log()->warn("skipping undecodable prekey record {}: {}", id, problem);
      continue;
    }
    UploadPreKey key;
    key.id = id;
    std::copy(record->public_key->begin(), record->public_key->end(), key.public_key.begin());
    out.push_back(key);
  }
  return out;
}

}  // namespace

// Stores fresh keys first and gives up the batch's ids before sending them. With the window [10,
// 12) and a count of 5 it reuses 10 and 11, mints 12 to 14, saves the window as [10, 15), then as
// [15, 15), and sends five keys. Takes no lock itself: upload_pre_keys_at_login and
// validate_digest_key hold upload_lock around it. allow_regenerate permits one second pass.
boost::asio::awaitable<UploadResult> upload_pre_keys_pass(Ctx ctx, std::size_t count, bool allow_regenerate) {
  // The identity, signed key and registration id sent below all come from this one read, so a
  // batch does not mix values from two. A second pass reads again and so sees the collapsed
  // window.
  const auto snapshot = ctx->persistence->get_device_snapshot();
  const store::Device& device = snapshot->device;
  const std::shared_ptr<store::Backend> backend = snapshot->backend;

  // Also meets the planner's precondition of at least one key: a count of 0 becomes 5.
  const std::size_t clamped = clamp_pre_key_count(count);
  if (clamped != count) prekeys_log()->warn("wanted_pre_key_count {} out of range, clamped to {}", count, clamped);

  auto max_id = co_await backend->get_max_prekey_id();
  if (!max_id) co_return internal(std::move(max_id).error());
  if (device.first_unupload_pre_key_id == 0) {
    prekeys_log()->info("Initialising prekey upload window (legacy counter = {}, MAX(key_id) = {})",
                        device.next_pre_key_id, *max_id);
  }
  const PreKeyUploadPlan plan =
      plan_prekey_upload(device.first_unupload_pre_key_id, device.next_pre_key_id, *max_id, clamped);

  // Fresh keys are stored before the watermarks move past them.
  GeneratedPreKeys fresh;
  if (plan.fresh > 0) {
    fresh = co_await generate_pre_keys_blocking(*ctx->runtime, plan.fresh_start, plan.fresh);
    // If this fails, the counters are untouched and the next pass plans the same ids again. Moving
    // the counters first would leave ids in the window with no record behind them.
    auto stored = co_await backend->store_prekeys_batch(fresh.records_for_store(), false);
    if (!stored) co_return internal(std::move(stored).error());
  }
  // The window now covers the fresh keys too, as none has been sent yet. A pass that fails before
  // the counters move again leaves them there for reuse.
  co_await set_counters(ctx, plan.next, plan.start);
  if (auto saved = co_await ctx->persistence->flush(); !saved) {
    co_return internal_over("failed to flush prekey watermarks", std::move(saved).error());
  }

  std::vector<std::pair<std::uint32_t, std::vector<std::uint8_t>>> loaded;
  if (plan.reused > 0) {
    std::vector<std::uint32_t> ids(plan.reused);
    std::iota(ids.begin(), ids.end(), plan.start);
    auto got = co_await backend->load_prekeys_batch(std::move(ids));
    if (!got) co_return internal(std::move(got).error());
    loaded = std::move(*got);
  }
  // Applies when the whole batch was to come from the window and none of its records came back.
  // Setting both counters to next empties the window, so the second pass plans only fresh keys. It
  // runs with allow_regenerate false, which limits the recursion to one level.
  if (plan.fresh == 0 && loaded.empty()) {
    co_await set_counters(ctx, plan.next, plan.next);
    if (!allow_regenerate) co_return internal_text("no prekey available to upload");
    prekeys_log()->warn("prekey window [{}, {}) fully missing; collapsed, regenerating", plan.start, plan.next);
    co_return co_await upload_pre_keys_pass(ctx, clamped, false);
  }

  std::vector<UploadPreKey> list = decode_reused(loaded);
  list.insert(list.end(), fresh.public_keys.begin(), fresh.public_keys.end());
  if (list.empty()) co_return internal_text("no decodable prekey available to upload");

  // From here on no id of this batch is offered again, whatever the server answers.
  const std::uint32_t abandon = std::max(plan.start, list.back().id + 1);
  // A lost answer leaves it unknown whether the server took the keys, and a one-time key must not
  // be offered twice. With the window [10, 20) and a count of 5 the batch is 10 to 14, so the
  // window becomes [15, 20) and the rest stays usable.
  co_await set_counters(ctx, plan.next, abandon);
  // Sending waits for this save, or a restart could bring back the old window and offer the same
  // ids again.
  if (auto saved = co_await ctx->persistence->flush(); !saved) {
    co_return internal_over("failed to flush abandon watermark", std::move(saved).error());
  }

  std::vector<std::uint32_t> sent_ids;
  sent_ids.reserve(list.size());
  for (const UploadPreKey& k : list) sent_ids.push_back(k.id);
  const std::size_t sent = list.size();

  PreKeyUploadSpec spec;
  spec.signed_pre_key_signature.assign(device.signed_pre_key_signature.begin(), device.signed_pre_key_signature.end());
  spec.pre_keys = std::move(list);
  spec.identity_key = device.identity_key.public_key.public_key_bytes();
  spec.signed_pre_key_public = device.signed_pre_key.public_key.public_key_bytes();
  spec.registration_id = device.registration_id;
  spec.signed_pre_key_id = device.signed_pre_key_id;
  auto answer = co_await execute(*ctx->channel, std::move(spec));
  if (!answer) co_return std::unexpected(ClientError::iq(std::move(answer).error()));

  // The server already has the keys, so a failure here is only logged; returning it would make the
  // retry loop treat a finished upload as failed.
  if (auto marked = co_await backend->mark_prekeys_uploaded(std::move(sent_ids)); !marked) {
    prekeys_log()->warn("Failed to mark prekeys as uploaded: {:#}", marked.error());
  }
  // upload_pre_keys_at_login skips its upload when this flag is set, so it changes only after the
  // server has accepted a batch.
  auto note = [](store::Device& d) { d.server_has_prekeys = true; };
  co_await ctx->persistence->modify_device(std::move(note));
  prekeys_log()->debug("Successfully uploaded {} pre-keys ({} reused from the window) starting from {}.", sent,
                       plan.reused, plan.start);
  co_return UploadResult{};
}

boost::asio::awaitable<UploadResult> upload_pre_keys_at_login(Ctx ctx) {
  if (ctx->persistence->get_device_snapshot()->device.server_has_prekeys) {
    prekeys_log()->debug("Server has prekeys (persisted flag), skipping login upload.");
    co_return UploadResult{};
  }
  // Waits its turn, unlike the rotation's try_lock, because the upload is still needed if the one
  // ahead failed.
  auto guard = co_await ctx->upload_lock->lock();
  // Another trigger may have uploaded while this one waited.
  if (ctx->persistence->get_device_snapshot()->device.server_has_prekeys) co_return UploadResult{};
  prekeys_log()->info("Server missing prekeys (persisted flag), uploading.");
  co_return co_await upload_pre_keys_pass(ctx, ctx->wanted_pre_key_count, true);
}

// With force the count query is skipped and the upload starts at once. Otherwise a server count of
// 5 or more ends in success without an upload, and 4 or fewer uploads. Without a count the
// context's wanted_pre_key_count applies.
boost::asio::awaitable<UploadResult> upload_pre_keys_with_count(Ctx ctx, bool force, std::optional<std::size_t> count) {
  if (!force) {
    PreKeyCountSpec spec;
    auto n = co_await execute(*ctx->channel, std::move(spec));
    if (!n) co_return std::unexpected(ClientError::iq(std::move(n).error()));
    if (*n >= kMinServerPreKeys) {
      prekeys_log()->debug("Server has {} pre-keys, no upload needed.", *n);
      co_return UploadResult{};
    }
    prekeys_log()->debug("Server has {} pre-keys, uploading.", *n);
  }
  co_return co_await upload_pre_keys_pass(ctx, count.value_or(ctx->wanted_pre_key_count), true);
}

// Ends on success or on a lost connection, with no limit on attempts. The delay is read before
// advance(), so the first wait is 1 second. An unforced attempt asks for the server's count again,
// so keys that arrived despite a lost answer can end the loop without another batch.
boost::asio::awaitable<UploadResult> upload_pre_keys_with_retry_count(Ctx ctx, bool force,
                                                                      std::optional<std::size_t> count) {
  UploadBackoff backoff;
  for (;;) {
    auto attempt = co_await upload_pre_keys_with_count(ctx, force, count);
    if (attempt) {
      prekeys_log()->info("Pre-key upload succeeded");
      co_return attempt;
    }
    const std::uint64_t delay = backoff.delay_secs();
    prekeys_log()->warn("Pre-key upload failed, retrying in {}s: {:#}", delay, attempt.error());
    co_await ctx->runtime->sleep(oriel_core::Duration::from_secs(delay));
    // Asked after the sleep, so a connection lost during the wait ends the loop before another
    // attempt.
    if (!ctx->channel->is_connected()) co_return internal_text("Connection lost during pre-key upload retry");
    backoff.advance();
  }
}

// Recomputes the digest from local keys and returns either the first obstacle or the outcome of
// the comparison. Each listed id needs a record, since the hash cannot be rebuilt with a key left
// out.
DigestCheck check_key_bundle_digest(const DigestKeyBundleResponse& answer, const store::Device& device,
                                    const std::map<std::uint32_t, std::vector<std::uint8_t>>& records) {
  // A repeated id counts once: for the list 7, 7, 8 with only 7 stored, found is 1 of 2 and one
  // key is reported missing.
  const std::set<std::uint32_t> distinct(answer.pre_key_ids.begin(), answer.pre_key_ids.end());
  std::size_t found = 0;
  for (std::uint32_t id : distinct) found += records.contains(id) ? 1 : 0;
  if (found < distinct.size()) {
    prekeys_log()->warn("digestKey: missing {} local prekeys, skipping", distinct.size() - found);
    return DigestCheck::MissingRecords;
  }
  // Gathered in the order of the server's list, repeats included, not in the sorted order of the
  // set.
  std::vector<std::span<const std::uint8_t>> keys;
  keys.reserve(answer.pre_key_ids.size());
  for (std::uint32_t id : answer.pre_key_ids) {
    auto it = records.find(id);
    if (it == records.end()) {
      prekeys_log()->warn("digestKey: missing local prekey {}, skipping", id);
      return DigestCheck::MissingRecord;
    }
    auto key = extract_prekey_public_key(it->second);
    if (!key) {
      prekeys_log()->warn("digestKey: prekey {} has no public key, skipping", id);
      return DigestCheck::NoPublicKey;
    }
    keys.push_back(*key);
  }
  const auto local = compute_key_bundle_digest(device.identity_key.public_key.public_key_bytes(),
                                               device.signed_pre_key.public_key.public_key_bytes(),
                                               device.signed_pre_key_signature, keys);
  if (local == answer.hash) {
    prekeys_log()->debug("digestKey: key bundle validation successful");
    return DigestCheck::Match;
  }
  prekeys_log()->warn("digestKey: hash mismatch (server={}, local={}), skipping",
                      oriel_core::text::hex_lower(answer.hash), oriel_core::text::hex_lower(local));
  return DigestCheck::HashMismatch;
}

// Only a 404 answer leads to an upload; other failures and mismatches are at most logged and
// returned as success. upload_lock stays held throughout, including the sleeps between retries.
// The retry path takes no lock of its own, so it does not wait on the one held here.
boost::asio::awaitable<UploadResult> validate_digest_key(Ctx ctx) {
  auto guard = co_await ctx->upload_lock->lock();
  DigestKeyBundleSpec spec;
  auto answer = co_await execute(*ctx->channel, std::move(spec));
  if (!answer) {
    const IqError& e = answer.error();
    const auto* server = e.server_error_code();
    if (server != nullptr && server->code() == 404) {
      prekeys_log()->warn("digestKey: no record found for current user, re-uploading");
      co_return co_await upload_pre_keys_with_retry_count(ctx, true, std::nullopt);
    }
    if (server != nullptr && server->code() == 406) {
      prekeys_log()->warn("digestKey: malformed request");
    } else if (server != nullptr && server->code() == 503) {
      prekeys_log()->warn("digestKey: service unavailable");
    } else if (e.kind() == IqError::Kind::ParseError) {
      prekeys_log()->debug("digestKey: unparseable digest response ({}), skipping",
                           e.cause() ? e.cause()->message() : "");
    } else if (ctx->channel->reports_failures()) {
      prekeys_log()->warn("digestKey: server error: {}", e.debug());
    }
    co_return UploadResult{};
  }

  const auto snapshot = ctx->persistence->get_device_snapshot();
  const store::Device& device = snapshot->device;
  if (answer->registration_id != device.registration_id) {
    prekeys_log()->warn("digestKey: registration ID mismatch (server={}, local={}), skipping", answer->registration_id,
                        device.registration_id);
    co_return UploadResult{};
  }
  auto loaded = co_await snapshot->backend->load_prekeys_batch(answer->pre_key_ids);
  if (!loaded) {
    prekeys_log()->warn("digestKey: failed to batch-load prekeys: {:#}, skipping", loaded.error());
    co_return UploadResult{};
  }
  std::map<std::uint32_t, std::vector<std::uint8_t>> records;
  for (auto& [id, bytes] : *loaded) records.insert_or_assign(id, std::move(bytes));
  // The outcome is only logged; a mismatch does not start an upload.
  check_key_bundle_digest(*answer, device, records);
  co_return UploadResult{};
}

}  // namespace oriel::prekeys
