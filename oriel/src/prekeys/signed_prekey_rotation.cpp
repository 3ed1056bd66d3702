// Signed pre-key rotation and the post-login task that runs the login upload and it.

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "prekeys/prekey_maintenance.hpp"
#include "oriel_core/log.hpp"
#include "oriel_core/time.hpp"
#include "oriel_proto/codec/signal.hpp"
#include "oriel_signal/core/curve.hpp"
#include "oriel_signal/crypto/primitives.hpp"
#include "oriel_signal/protocol/state/prekey.hpp"

namespace oriel::prekeys {

namespace {

using request::IqError;
using RotationResult = std::expected<void, SignalMaintenanceError>;

const auto& rotate_log() {
  static const auto logger = oriel_core::log::logger("oriel::features::rotate_key");
  return logger;
}
const auto& task_log() {
  static const auto logger = oriel_core::log::logger("oriel::client::node_io");
  return logger;
}

// At least 7 days between two rotations.
constexpr std::int64_t kRotationIntervalMs = 604'800'000;

// Clamps at the limit on the side of the overflow instead of wrapping: INT64_MAX - (-1) stays
// INT64_MAX and INT64_MIN - 1 stays INT64_MIN. An extreme saved time therefore cannot flip the
// sign in the interval check.
std::int64_t saturating_sub(std::int64_t a, std::int64_t b) {
  std::int64_t out;
  if (__builtin_sub_overflow(a, b, &out)) {
    return b < 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
  }
  return out;
}

struct SignedKey {
  oriel_signal::KeyPair pair;
  oriel_signal::Signature signature{};
};

// A staged record read back as stored, or CorruptKey naming the first problem.
std::expected<SignedKey, SignalMaintenanceError> staged_key(const oriel_proto::SignedPreKeyRecordStructure& r) {
  const auto corrupt = [](std::string text) { return std::unexpected(SignalMaintenanceError::corrupt_key(std::move(text))); };
  if (!r.public_key) return corrupt("staged record missing public");
  auto pub = oriel_signal::PublicKey::from_key_bytes(*r.public_key);
  if (!pub) return corrupt(fmt::format("staged record public key: {}", pub.error().message()));
  if (!r.private_key) return corrupt("staged record missing private");
  auto priv = oriel_signal::PrivateKey::deserialize(*r.private_key);
  if (!priv) return corrupt(fmt::format("staged record private key: {}", priv.error().message()));
  if (!r.signature) return corrupt("staged record missing signature");
  // The copy below has no bound of its own, so the length must be settled before it runs.
  if (r.signature->size() != 64) return corrupt("staged signature must be 64 bytes");
  SignedKey key{oriel_signal::KeyPair{*pub, *priv}, {}};
  std::copy(r.signature->begin(), r.signature->end(), key.signature.begin());
  return key;
}

std::vector<std::uint8_t> record_bytes(std::uint32_t id, std::int64_t now_ms, const oriel_signal::KeyPair& pair,
                                       const oriel_signal::Signature& signature) {
  const oriel_signal::protocol::state::SignedPreKeyRecord record(id, static_cast<std::uint64_t>(now_ms), pair, signature);
  return oriel_proto::codec::signed_pre_key_record_to_vec(record.structure());
}

}  // namespace

// Starts again at 1 after kMaxPreKeyId, so 0 is not handed out. The result depends on the current
// id alone, which lets a repeated rotation find the key staged by an earlier one.
std::uint32_t next_signed_pre_key_id(std::uint32_t id) noexcept { return id >= kMaxPreKeyId ? 1 : id + 1; }

std::vector<std::uint32_t> signed_pre_keys_to_prune(std::vector<std::uint32_t> stored, std::uint32_t current) {
  // Distance back from the current id over the 24-bit id space; the current id itself is
  // not a retained key and is left alone.
  std::erase(stored, current);
  // Unsigned subtraction and the mask count backwards across the wrap. With current 2, id 1 is 1
  // back, 16777215 is 3 back and 16777214 is 4 back, so of these three 16777214 is pruned. An id
  // just ahead of the current one gets the largest distance.
  const auto back = [current](std::uint32_t id) { return (current - id) & 0xFFFFFFu; };
  std::sort(stored.begin(), stored.end(), [&](std::uint32_t a, std::uint32_t b) { return back(a) < back(b); });
  // Two keys before the current one are kept, since messages built on them may still arrive. The
  // check also keeps begin() + 2 within the vector.
  if (stored.size() <= 2) return {};
  return {stored.begin() + 2, stored.end()};
}

boost::asio::awaitable<RotationResult> maybe_rotate_signed_pre_key(Ctx ctx) {
  // Does not wait: a caller that finds the lock taken returns success at once. The guard lives to
  // the end of the coroutine and so covers the whole rotation.
  auto guard = ctx->rotation_lock->try_lock();
  if (!guard) co_return RotationResult{};  // another rotation is running
  const std::int64_t last = ctx->persistence->get_device_snapshot()->device.last_signed_pre_key_rotation_ms;
  const std::int64_t now = oriel_core::time::time_provider().now_millis();
  // Zero counts as no rotation time saved yet. The current time becomes the baseline and the
  // present key stays, so the first rotation comes due a full interval later.
  if (last == 0) {
    store::DeviceCommand cmd = store::DeviceCommand::SetSignedPreKeyRotationTime{now};
    co_await ctx->persistence->process_command(std::move(cmd));
    if (auto saved = co_await ctx->persistence->flush(); !saved) {
      co_return std::unexpected(storage_err("failed to flush rotation baseline", std::move(saved).error()));
    }
    co_return RotationResult{};
  }
  if (saturating_sub(now, last) < kRotationIntervalMs) co_return RotationResult{};
  co_return co_await rotate_signed_pre_key_inner(ctx);
}

// Stages the new key and retains the old one before the server hears of the new id, and switches
// the device only after the server accepts. A run broken off before the install leaves the old id
// in place, so the next run derives the same new_id and resends the staged key. Takes no lock
// itself; maybe_rotate_signed_pre_key holds rotation_lock around it.
boost::asio::awaitable<RotationResult> rotate_signed_pre_key_inner(Ctx ctx) {
  const auto snapshot = ctx->persistence->get_device_snapshot();
  const store::Device& device = snapshot->device;
  const std::shared_ptr<store::Backend> backend = snapshot->backend;
  const std::int64_t rotation_ms = oriel_core::time::time_provider().now_millis();
  const std::uint32_t old_id = device.signed_pre_key_id;
  const std::uint32_t new_id = next_signed_pre_key_id(old_id);

  auto staged = co_await backend->load_signed_prekey(new_id);
  if (!staged) co_return std::unexpected(storage_err("failed to load staged signed pre-key", std::move(staged).error()));

  std::optional<SignedKey> key;
  // A staged record is left from an earlier attempt, and the server may already hold its public
  // key, so the same pair is sent again. A record that decodes but has bad or missing fields ends
  // the rotation instead of being replaced.
  if (*staged) {
    auto decoded = oriel_proto::codec::signed_pre_key_record_decode(**staged);
    if (decoded) {
      auto got = staged_key(*decoded);
      if (!got) co_return std::unexpected(std::move(got).error());
      key = std::move(*got);
    } else {
      // A record that does not decode was never sent (only a decodable one can have been),
      // so its key is lost anyway: drop it and mint a new one under the same id.
      rotate_log()->warn("discarding undecodable staged signed pre-key {}: {}", new_id, decoded.error().message());
      if (auto removed = co_await backend->remove_signed_prekey(new_id); !removed) {
        co_return std::unexpected(
            storage_err(fmt::format("failed to drop undecodable staged signed pre-key {}", new_id), std::move(removed).error()));
      }
    }
  }
  if (!key) {
    const oriel_signal::PrivateKey identity = device.identity_key.private_key;
    // Runs on the blocking pool with its own copy of the identity key. The signature covers the
    // serialize() form of the public key, while the upload sends public_key_bytes().
    auto mint = [identity] {
      oriel_signal::crypto::OsRandom random;
      SignedKey k{oriel_signal::KeyPair::generate(random), {}};
      const auto serialized = k.pair.public_key.serialize();
      k.signature = identity.calculate_signature(serialized, random);
      return k;
    };
    key = co_await oriel_core::runtime::blocking(*ctx->runtime, std::move(mint));
    const auto now = oriel_core::time::time_provider().now_millis();
    // Must succeed before the upload; otherwise the server could hand out a public key whose
    // private half was lost with the process.
    if (auto stored = co_await backend->store_signed_prekey(new_id, record_bytes(new_id, now, key->pair, key->signature));
        !stored) {
      co_return std::unexpected(storage_err("failed to stage new signed pre-key", std::move(stored).error()));
    }
  }

  const auto now = oriel_core::time::time_provider().now_millis();
  // The install below replaces the signed key held on the device, so the old pair is first saved
  // under its own id. A repeated attempt simply writes it again.
  if (auto kept = co_await backend->store_signed_prekey(
          old_id, record_bytes(old_id, now, device.signed_pre_key, device.signed_pre_key_signature));
      !kept) {
    co_return std::unexpected(storage_err("failed to retain old signed pre-key", std::move(kept).error()));
  }

  RotateSignedPreKeySpec spec;
  spec.signature.assign(key->signature.begin(), key->signature.end());
  spec.public_key = key->pair.public_key.public_key_bytes();
  spec.id = new_id;
  auto answer = co_await execute(*ctx->channel, std::move(spec));
  if (!answer) {
    IqError e = std::move(answer).error();
    if (const auto* server = e.server_error_code()) {
      // These two codes count as a refusal of the key itself, so it is dropped and the next
      // attempt mints another under the same id. After any other failure it stays staged, because
      // with a lost answer the server may have taken it. Either way the rotation time is
      // unchanged.
      if (server->code() == 406 || server->code() == 409) {
        if (auto removed = co_await backend->remove_signed_prekey(new_id); !removed) {
          co_return std::unexpected(storage_err(fmt::format("failed to drop rejected staged signed pre-key {}", new_id),
                                                std::move(removed).error()));
        }
        rotate_log()->warn(
            "signed pre-key rotation rejected (code={}, text='{}'); discarded the rejected key, will remint on a later "
            "connect",
            server->code(), server->text());
      } else {
        rotate_log()->warn(
            "signed pre-key rotation upload rejected (code={}, text='{}'); keeping the staged key, will retry on a "
            "later connect",
            server->code(), server->text());
      }
    } else {
      rotate_log()->warn(
          "signed pre-key rotation upload failed: {}; keeping the staged key, will retry on a later connect",
          e.debug());
    }
    co_return std::unexpected(SignalMaintenanceError::iq(std::move(e)));
  }

  store::DeviceCommand install = store::DeviceCommand::RotateSignedPreKey{key->pair, new_id, key->signature, rotation_ms};
  co_await ctx->persistence->process_command(std::move(install));
  if (auto saved = co_await ctx->persistence->flush(); !saved) {
    co_return std::unexpected(storage_err("failed to flush rotated signed pre-key", std::move(saved).error()));
  }
  // Waits for the flush, since until then the staged record is the saved copy of the new key. A
  // failure is only logged: pruning skips the current id, and the next rotation overwrites the
  // leftover when it retains this key.
  if (auto removed = co_await backend->remove_signed_prekey(new_id); !removed) {
    rotate_log()->warn("failed to drop staged signed pre-key {}: {:#}", new_id, removed.error());
  }
  auto all = co_await backend->load_all_signed_prekeys();
  if (!all) co_return std::unexpected(storage_err("failed to load retained signed pre-keys", std::move(all).error()));
  std::vector<std::uint32_t> ids;
  ids.reserve(all->size());
  for (const auto& entry : *all) ids.push_back(entry.first);
  for (std::uint32_t id : signed_pre_keys_to_prune(std::move(ids), new_id)) {
    if (auto removed = co_await backend->remove_signed_prekey(id); !removed) {
      rotate_log()->warn("failed to prune retained signed pre-key {}: {:#}", id, removed.error());
    }
  }
  co_return RotationResult{};
}

// Runs the two jobs one after the other, so this task's rotation cannot replace the signed key in
// the middle of its upload. A failed upload does not hold back the rotation. generation_current is
// asked before each job, not during it.
boost::asio::awaitable<void> run_post_login_prekey_maintenance(Ctx ctx, std::function<bool()> generation_current) {
  if (!generation_current()) co_return;
  if (auto up = co_await upload_pre_keys_at_login(ctx); !up && ctx->channel->reports_failures()) {
    task_log()->warn("Failed to upload pre-keys during startup: {:#}", up.error());
  }
  if (!generation_current()) co_return;
  if (auto rotated = co_await maybe_rotate_signed_pre_key(ctx); !rotated && ctx->channel->reports_failures()) {
    task_log()->warn("Signed pre-key rotation check failed: {}", rotated.error().debug());
  }
}

}  // namespace oriel::prekeys
