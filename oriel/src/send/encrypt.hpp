#pragma once

// Sessions and per-device encryption for one plaintext sent to a set of devices: the
// session plan (LID sessions reused for phone-number devices, one pre-key fetch for the
// devices without a session, sessions built in at most 16 tasks at once), the encryption
// (min(16, ceil(n / 4)) chunks run in parallel: the first in the calling task, the others
// as tasks of the runtime) and the participant nodes of the stanza. A device that cannot
// be served is logged and left out; only failures that concern the whole set fail a call.
//
// Lifetimes: the stores passed by reference must outlive the awaitables; tasks started
// here own boxed clones of them and a shared copy of what they read. Dropping an
// unfinished call drops its Spawned values, which abort their tasks (a chunk's encryption
// under way ends at its next suspension; its result is discarded).
// Log target "oriel::send::encrypt"; devices are logged in their log-safe form.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "oriel/send/send_context.hpp"
#include "send/dm.hpp"
#include "oriel/signal_store/adapters.hpp"
#include "oriel_binary/jid.hpp"
#include "oriel_binary/node.hpp"
#include "oriel_core/error.hpp"
#include "oriel_core/runtime.hpp"
#include "oriel_core/sync/oneshot.hpp"

namespace oriel::send {

// A spawned task ended without a result (it threw, was aborted, or its runtime stopped).
class SpawnCanceled : public oriel_core::Error {
 public:
  SpawnCanceled() : oriel_core::Error("spawned task did not produce a result (panic or runtime shutdown)") {}
};

// The result of one task started by spawn_oneshot. Dropping it while the task still runs
// aborts the task; once a result (or its absence) was taken the task is left alone.
template <class T>
class Spawned {
 public:
  Spawned(oriel_core::runtime::AbortHandle handle, oriel_core::sync::oneshot::Receiver<T> rx)
      : handle_(std::move(handle)), rx_(std::move(rx)) {}
  Spawned(Spawned&&) noexcept = default;
  Spawned& operator=(Spawned&&) noexcept = default;

  // The task's value, or SpawnCanceled. Call once.
  boost::asio::awaitable<std::expected<T, SpawnCanceled>> wait() {
    auto got = co_await rx_.recv();
    if (handle_) std::move(*handle_).detach();
    handle_.reset();
    if (!got) co_return std::unexpected(SpawnCanceled());
    co_return std::move(*got);
  }

 private:
  std::optional<oriel_core::runtime::AbortHandle> handle_;
  oriel_core::sync::oneshot::Receiver<T> rx_;
};

// Starts `task` on `rt` (abortable) and returns its Spawned.
template <class T>
Spawned<T> spawn_oneshot(oriel_core::runtime::Runtime& rt, boost::asio::awaitable<T> task) {
  auto ch = oriel_core::sync::oneshot::channel<T>();
  auto body = [](boost::asio::awaitable<T> t, oriel_core::sync::oneshot::Sender<T> tx) -> oriel_core::runtime::Task {
    T value = co_await std::move(t);
    (void)tx.send(std::move(value));
  }(std::move(task), std::move(ch.first));
  auto handle = rt.spawn(std::move(body));
  return Spawned<T>(std::move(handle), std::move(ch.second));
}

// The Signal stores of one send. Both adapters hand out boxed clones over the same
// underlying cache for spawned tasks.
struct SendStores {
  signal_store::SessionAdapter& sessions;
  signal_store::IdentityAdapter& identities;
};

inline constexpr std::size_t kMaxSessionTasks = 16;
inline constexpr std::size_t kMaxEncryptChunks = 16;
// A chunk on another worker pays a hand-off and a wake-up, about the cost of one
// encryption: fewer devices than this per chunk run faster in the calling task alone.
inline constexpr std::size_t kMinChunkDevices = 4;

// What ensure_sessions_for_devices learned, for the encryption of the same device list.
struct SessionPlan {
  // Empty, or one entry per device: the JID whose session serves it (its LID JID).
  std::vector<std::optional<oriel_binary::Jid>> encryption_overrides;
  std::vector<oriel_binary::Jid> unregistered_devices;  // rejected by the fetch with 406
  std::size_t device_count = 0;
  std::shared_ptr<const oriel_core::Error> deferred_error;  // the first per-device problem
  bool unregistered_seen = false;
};

// Sets entry `index` (below `device_count`), filling an empty list with absent entries first.
void record_encryption_override(std::vector<std::optional<oriel_binary::Jid>>& overrides, std::size_t device_count,
                                std::size_t index, oriel_binary::Jid jid);

// Whether the error's chain holds a server refusal with code 406.
bool is_device_unregistered_error(const oriel_core::Error& error);

// The plan for `devices`: fails when a session check fails or the pre-key fetch fails with
// anything but 406; every other problem goes into the plan.
boost::asio::awaitable<std::expected<SessionPlan, oriel_core::Error>> ensure_sessions_for_devices(
    std::shared_ptr<oriel_core::runtime::Runtime> rt, std::shared_ptr<client::SendContextResolver> resolver,
    std::vector<oriel_binary::Jid> devices, SendStores stores);

struct EncryptOneResult {
  std::vector<std::uint8_t> ciphertext;
  std::string_view enc_type;  // "msg" or "pkmsg"
  bool is_pkmsg = false;
};
// An error ("failed to encrypt for {device}" over the Signal error, the device in its
// log-safe form), nothing (an unexpected ciphertext kind), or the result.
using EncryptOutcome = std::expected<std::optional<EncryptOneResult>, oriel_core::Error>;

// Encrypts with the session of `target` (the device's session JID).
boost::asio::awaitable<EncryptOutcome> encrypt_one_device(oriel_binary::Jid target,
                                                          std::shared_ptr<const std::vector<std::uint8_t>> plaintext,
                                                          SendStores stores);

struct RawEncryptionResult {
  std::vector<EncryptedDevice> encrypted;  // chunk completion order, device order within
  std::vector<oriel_binary::Jid> unregistered_devices;
  bool any_pkmsg = false;
  bool unregistered_seen = false;
  std::shared_ptr<const oriel_core::Error> deferred_error;
};

// Files one device's outcome: an error is logged and kept as the deferred error when none
// is kept yet; nothing drops the device; a result is appended.
void push_raw_result(oriel_binary::Jid device, EncryptOutcome outcome, std::vector<EncryptedDevice>& encrypted,
                     bool& any_pkmsg, std::shared_ptr<const oriel_core::Error>& deferred_error);

// Chunk c of k over n devices: [floor(n*c/k), floor(n*(c+1)/k)).
std::pair<std::size_t, std::size_t> chunk_bounds(std::size_t n, std::size_t k, std::size_t c) noexcept;

// Encrypts `plaintext` for every device of `plan` (made over the same `devices`). Never
// fails as a whole.
boost::asio::awaitable<RawEncryptionResult> encrypt_for_devices_with_sessions_raw_detailed(
    SessionPlan plan, std::shared_ptr<oriel_core::runtime::Runtime> rt, SendStores stores,
    std::vector<oriel_binary::Jid> devices, std::shared_ptr<const std::vector<std::uint8_t>> plaintext);

// Sessions, encryption, then one <to> node per encrypted device appended to `nodes` (which
// must outlive the awaitable). Returns (any pkmsg, unregistered seen) or the session
// step's error.
boost::asio::awaitable<std::expected<std::pair<bool, bool>, oriel_core::Error>> encrypt_for_devices_into(
    std::optional<std::string_view> media_type, std::shared_ptr<oriel_core::runtime::Runtime> rt,
    std::shared_ptr<client::SendContextResolver> resolver, std::vector<oriel_binary::Jid> devices,
    std::shared_ptr<const std::vector<std::uint8_t>> plaintext, SendStores stores,
    std::vector<oriel_binary::Node>& nodes, bool hide_decrypt_fail);

}  // namespace oriel::send
