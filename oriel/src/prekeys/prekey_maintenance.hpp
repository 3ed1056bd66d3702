#pragma once

// Keeping this device's key bundle on the server: one-time pre-key upload passes, the
// login upload, the count check with its retry loop, the key-bundle digest check, and the
// signed pre-key rotation with the post-login task that runs both. Each routine takes the
// client's collaborators as one shared context, so it runs the same under the client and
// in tests.
//
// Locks: every upload pass runs under the context's upload lock (taken by the routines
// that say so, else by their caller); the rotation only try-locks the rotation lock.
// Device record changes go through the persistence manager. Log target "oriel::prekeys"
// (rotation: "oriel::features::rotate_key"; the post-login summaries "oriel::client::node_io").

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "prekeys/prekey_iq.hpp"
#include "prekeys/prekey_specs.hpp"
#include "oriel/signal_store/maintenance_error.hpp"
#include "prekeys/upload_plan.hpp"
#include "oriel/request/iq_error.hpp"
#include "oriel/store/persistence_manager.hpp"
#include "oriel_core/runtime.hpp"
#include "oriel_core/sync/mutex.hpp"

namespace oriel::prekeys {

using signal_store::SignalMaintenanceError;
using signal_store::storage_err;

struct PreKeyContext {
  std::shared_ptr<store::PersistenceManager> persistence;
  std::shared_ptr<oriel_core::runtime::Runtime> runtime;
  std::shared_ptr<PreKeyIqChannel> channel;
  // The client's pre-key upload lock and signed pre-key rotation lock.
  std::shared_ptr<oriel_core::sync::Mutex> upload_lock = std::make_shared<oriel_core::sync::Mutex>();
  std::shared_ptr<oriel_core::sync::Mutex> rotation_lock = std::make_shared<oriel_core::sync::Mutex>();
  std::size_t wanted_pre_key_count = kWantedPreKeyCount;
};

using Ctx = std::shared_ptr<const PreKeyContext>;
using UploadResult = std::expected<void, request::ClientError>;

// One complete upload of `count` keys (clamped to 5..65,535): plan from the device
// record's window, mint and store fresh keys, save the watermarks, read back the reused
// keys, save the abandon watermark (no id of the batch is offered again, whatever the IQ
// answers), send, mark the keys uploaded and note that the server has keys. A window
// found wholly missing collapses and, with `allow_regenerate`, is replaced by fresh keys
// in one more pass. The caller holds the upload lock.
boost::asio::awaitable<UploadResult> upload_pre_keys_pass(Ctx ctx, std::size_t count, bool allow_regenerate);

// The login trigger: nothing while the record says the server has keys; otherwise a pass
// of wanted_pre_key_count under the upload lock (the flag is checked again under it).
boost::asio::awaitable<UploadResult> upload_pre_keys_at_login(Ctx ctx);

// Unless `force`, asks the server's count and uploads only when it holds fewer than 5;
// then a pass of `count` (else wanted_pre_key_count). The caller holds the upload lock.
boost::asio::awaitable<UploadResult> upload_pre_keys_with_count(Ctx ctx, bool force, std::optional<std::size_t> count);

// upload_pre_keys_with_count until it succeeds, waiting 1, 2, 3, 5, ... s (at most 610 s)
// after each failure; ends with "Connection lost during pre-key upload retry" when the
// channel is not connected after a wait. The caller holds the upload lock.
boost::asio::awaitable<UploadResult> upload_pre_keys_with_retry_count(Ctx ctx, bool force,
                                                                      std::optional<std::size_t> count);

// What comparing the server's digest with the local key material found.
enum class DigestCheck { Match, MissingRecords, MissingRecord, NoPublicKey, HashMismatch };

// The comparison of a parsed digest answer (whose registration id matched) with
// `device`'s keys and the stored records of the answer's ids (`records`, as loaded): the
// local digest covers each listed id's key in the answer's order, duplicates included.
// Logs its finding (warn, or debug for a match).
DigestCheck check_key_bundle_digest(const DigestKeyBundleResponse& answer, const store::Device& device,
                                    const std::map<std::uint32_t, std::vector<std::uint8_t>>& records);

// The digest check under the upload lock: a 404 forces a re-upload with retry (its
// connection-lost error is the only error returned); every other outcome is logged.
boost::asio::awaitable<UploadResult> validate_digest_key(Ctx ctx);

// The rotation check: try-locks the rotation lock (held: success at once); records a
// baseline when none is set; rotates when at least 7 days have passed.
boost::asio::awaitable<std::expected<void, SignalMaintenanceError>> maybe_rotate_signed_pre_key(Ctx ctx);

// One rotation attempt: reuse or mint the staged key under the next id, keep the outgoing
// key, send it, and on acceptance install it, drop the staged copy and keep the two
// retained keys nearest below the new id (counting back over the id wrap).
boost::asio::awaitable<std::expected<void, SignalMaintenanceError>> rotate_signed_pre_key_inner(Ctx ctx);

// The post-login task: the login upload, then the rotation check, stopping between them
// when `generation_current()` turns false; failures are logged while the channel reports
// them.
boost::asio::awaitable<void> run_post_login_prekey_maintenance(Ctx ctx, std::function<bool()> generation_current);

// The id after `id`: id + 1, and 1 after kMaxPreKeyId.
std::uint32_t next_signed_pre_key_id(std::uint32_t id) noexcept;

// The ids to prune after installing `current`: all but the two nearest below it counting
// back modulo 2^24 (the newest retained keys, also across the wrap).
std::vector<std::uint32_t> signed_pre_keys_to_prune(std::vector<std::uint32_t> stored, std::uint32_t current);

}  // namespace oriel::prekeys
