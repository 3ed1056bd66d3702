#include "send/encrypt.hpp"

#include <atomic>
#include <exception>
#include <mutex>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "prekeys/session_establishment.hpp"
#include "send/classify.hpp"
#include "oriel_binary/jid_forms.hpp"
#include "oriel_core/log.hpp"
#include "oriel_core/sync/join_set.hpp"
#include "oriel_core/sync/notify.hpp"
#include "oriel_signal/crypto/primitives.hpp"
#include "oriel_signal/protocol/error.hpp"
#include "oriel_signal/protocol/session.hpp"
#include "oriel_signal/protocol/session_cipher.hpp"
#include "send/send_log.hpp"

namespace oriel::send {

namespace asio = boost::asio;
using oriel_binary::Jid;
using oriel_binary::ObservedJid;
using oriel_binary::Server;
using oriel_core::Error;
using oriel_signal::ProtocolAddress;

namespace {

std::shared_ptr<spdlog::logger> log() { return oriel_core::log::logger("oriel::send::encrypt"); }

ProtocolAddress address_of(const Jid& jid) { return oriel_binary::to_protocol_address<ProtocolAddress>(jid); }

Jid lid_device(std::string_view lid_user, const Jid& device) {
  Jid out(lid_user, Server::Lid);
  out.device = device.device;
  return out;
}

// An error's text for a log line: the Signal layer's texts of a missing session, an
// untrusted identity or a bad registration id name the raw address, so those causes are
// given by kind only; our own layers name devices in their observed form.
std::string loggable(const Error& e) {
  using Kind = oriel_signal::SignalProtocolError::Kind;
  const auto* signal = oriel_core::find_cause<oriel_signal::SignalProtocolError>(e);
  if (!signal) return e.chain_text();
  switch (signal->kind()) {
    case Kind::SessionNotFound:
      return e.message() + ": session not found";
    case Kind::UntrustedIdentity:
      return e.message() + ": untrusted identity";
    case Kind::InvalidRegistrationId:
      return e.message() + ": invalid registration id";
    default:
      return e.chain_text();
  }
}

// One session task: the bundle of `device` installed under `target`'s address. Reports
// the target when a different stored identity was replaced.
using SessionTaskResult = std::expected<std::optional<Jid>, Error>;

asio::awaitable<SessionTaskResult> session_task(Jid target, Jid device,
                                                std::shared_ptr<const client::PreKeyBundles> bundles,
                                                std::shared_ptr<signal_store::SessionAdapter> sessions,
                                                std::shared_ptr<signal_store::IdentityAdapter> identities) {
  const ProtocolAddress address = address_of(target);
  auto it = bundles->find(device);
  if (it == bundles->end()) {
    log()->debug("No pre-key bundle returned for device {}. This device will be skipped for encryption.",
                 shown(target));
    co_return std::optional<Jid>{};
  }
  oriel_signal::crypto::OsRandom rng;
  auto change = co_await oriel_signal::protocol::session::process_prekey_bundle(address, *sessions, *identities,
                                                                                it->second, rng);
  if (!change) {
    co_return std::unexpected(
        Error(fmt::format("failed to process pre-key bundle for {}", shown(target)), std::move(change.error())));
  }
  if (*change == oriel_signal::protocol::IdentityChange::ReplacedExisting) co_return std::optional<Jid>(target);
  co_return std::optional<Jid>{};
}

using ChunkItems = std::vector<std::pair<Jid, Jid>>;  // (session JID, device as given)
using ChunkResult = std::vector<std::pair<Jid, EncryptOutcome>>;

asio::awaitable<void> encrypt_items(const ChunkItems& items, std::shared_ptr<const std::vector<std::uint8_t>> plaintext,
                                    SendStores stores, ChunkResult& out) {
  for (const auto& [target, device] : items) {
    auto outcome = co_await encrypt_one_device(target, plaintext, stores);
    out.emplace_back(device, std::move(outcome));
  }
}

// The chunks of one encryption, claimed one at a time from a shared counter by the calling
// task and by helper tasks. Each helper, once it runs, starts another while chunks are
// left, so the caller pays two spawns rather than one per chunk and the other hand-offs
// and wake-ups happen on the workers, in parallel with the encryption.
struct ChunkCrew {
  std::shared_ptr<oriel_core::runtime::Runtime> rt;
  std::vector<ChunkItems> items;  // per chunk
  std::shared_ptr<const std::vector<std::uint8_t>> plaintext;
  std::unique_ptr<signal_store::SessionAdapter> sessions;  // cloned again for each helper
  std::unique_ptr<signal_store::IdentityAdapter> identities;
  // Slot c is written once, by whoever claimed chunk c; read by the caller once no helper
  // is live.
  std::vector<std::optional<ChunkResult>> results;
  std::atomic<std::size_t> next{0};

  std::mutex m;
  std::vector<oriel_core::runtime::AbortHandle> helpers;  // under m
  std::size_t started = 0;                                 // under m
  std::size_t live = 0;                                    // under m; helper frames not yet gone
  bool closed = false;                                     // under m; no helper starts once set
  oriel_core::sync::Notify idle;                           // notified when `live` drops to 0

  // The index of an unclaimed chunk, or none.
  std::optional<std::size_t> claim() {
    const std::size_t c = next.fetch_add(1, std::memory_order_relaxed);
    if (c >= items.size()) return std::nullopt;
    return c;
  }
};

// Counts one helper as live for as long as its frame exists, run or not.
class LiveHelper {
 public:
  explicit LiveHelper(std::shared_ptr<ChunkCrew> crew) : crew_(std::move(crew)) {}
  LiveHelper(LiveHelper&& o) noexcept = default;
  LiveHelper& operator=(LiveHelper&&) = delete;
  ~LiveHelper() {
    if (!crew_) return;
    bool last;
    {
      std::lock_guard lk(crew_->m);
      last = --crew_->live == 0;
    }
    if (last) crew_->idle.notify_waiters();
  }
  ChunkCrew& crew() const { return *crew_; }
  const std::shared_ptr<ChunkCrew>& shared() const { return crew_; }

 private:
  std::shared_ptr<ChunkCrew> crew_;
};

void start_helper(const std::shared_ptr<ChunkCrew>& crew);

asio::awaitable<void> chunk_helper(LiveHelper live) {
  // A task spawned from a worker starts on the spawning thread and runs there until it
  // first suspends: the hand-off to its own executor lets the spawner go on at once.
  auto ex = co_await asio::this_coro::executor;
  co_await asio::post(ex, asio::use_awaitable);
  ChunkCrew& crew = live.crew();
  start_helper(live.shared());
  const std::shared_ptr<signal_store::SessionAdapter> sessions(crew.sessions->clone_box());
  const std::shared_ptr<signal_store::IdentityAdapter> identities(crew.identities->clone_box());
  while (auto c = crew.claim()) {
    ChunkResult out;
    out.reserve(crew.items[*c].size());
    co_await encrypt_items(crew.items[*c], crew.plaintext, SendStores{*sessions, *identities}, out);
    crew.results[*c] = std::move(out);
  }
}

// Starts one more helper unless the crew is closed, every chunk is claimed, or there is a
// helper for every chunk but the caller's first. A spawn that fails leaves the chunks to
// the others (the caller claims until none is left).
void start_helper(const std::shared_ptr<ChunkCrew>& crew) {
  {
    std::lock_guard lk(crew->m);
    if (crew->closed || crew->started + 1 >= crew->items.size() ||
        crew->next.load(std::memory_order_relaxed) >= crew->items.size())
      return;
    ++crew->started;
    ++crew->live;
  }
  oriel_core::runtime::AbortHandle h;
  try {
    h = crew->rt->spawn(chunk_helper(LiveHelper(crew)));
  } catch (const std::exception& e) {
    log()->warn("Starting an encrypt chunk helper failed: {}", e.what());
    return;
  }
  {
    std::lock_guard lk(crew->m);
    if (!crew->closed) {
      crew->helpers.push_back(std::move(h));
      return;
    }
  }
  // The crew closed meanwhile: `h` aborts the helper as it goes, outside the lock.
}

// Closes the crew when the caller's frame ends (done or dropped): helpers still running are
// aborted, none starts any more.
struct CloseCrew {
  std::shared_ptr<ChunkCrew> crew;
  ~CloseCrew() {
    std::vector<oriel_core::runtime::AbortHandle> helpers;
    {
      std::lock_guard lk(crew->m);
      crew->closed = true;
      helpers.swap(crew->helpers);
    }
  }
};

}  // namespace

void record_encryption_override(std::vector<std::optional<Jid>>& overrides, std::size_t device_count, std::size_t index,
                                Jid jid) {
  if (overrides.empty()) overrides.resize(device_count);
  overrides[index] = std::move(jid);
}

bool is_device_unregistered_error(const Error& error) { return prekeys::is_device_unregistered(error); }

asio::awaitable<std::expected<SessionPlan, Error>> ensure_sessions_for_devices(
    std::shared_ptr<oriel_core::runtime::Runtime> rt, std::shared_ptr<client::SendContextResolver> resolver,
    std::vector<Jid> devices, SendStores stores) {
  SessionPlan plan;
  plan.device_count = devices.size();
  std::vector<std::size_t> need;
  for (std::size_t i = 0; i < devices.size(); ++i) {
    const Jid& device = devices[i];
    std::optional<std::string> lid_user;
    if (device.server == Server::Pn) {
      lid_user = co_await resolver->get_lid_for_phone(std::string(device.user_view()));
      if (lid_user) {
        Jid lid = lid_device(*lid_user, device);
        auto has = co_await stores.sessions.has_session(address_of(lid));
        if (!has) co_return std::unexpected(Error("session check failed", std::move(has.error())));
        if (*has) {
          log()->debug("Using LID session {} for PN {} (LID-first lookup)", shown(lid), shown(device));
          record_encryption_override(plan.encryption_overrides, plan.device_count, i, std::move(lid));
          continue;
        }
      }
    }
    auto has = co_await stores.sessions.has_session(address_of(device));
    if (!has) co_return std::unexpected(Error("session check failed", std::move(has.error())));
    if (*has) continue;
    if (lid_user) {
      Jid lid = lid_device(*lid_user, device);
      log()->debug("Will create LID session {} for PN {} (no existing session)", shown(lid), shown(device));
      record_encryption_override(plan.encryption_overrides, plan.device_count, i, std::move(lid));
    }
    need.push_back(i);
  }
  if (need.empty()) co_return plan;

  log()->debug("Fetching prekeys for {} devices without sessions", need.size());
  std::vector<Jid> request;
  request.reserve(need.size());
  for (std::size_t i : need) request.push_back(devices[i]);
  auto fetched = co_await resolver->fetch_prekeys_for_identity_check(request);
  auto bundles = std::make_shared<client::PreKeyBundles>();
  if (!fetched) {
    if (!is_device_unregistered_error(fetched.error())) co_return std::unexpected(std::move(fetched.error()));
    log()->debug("Prekey fetch returned 406 for {} device(s); skipping them this round", request.size());
    plan.unregistered_seen = true;
    plan.deferred_error = std::make_shared<const Error>(std::move(fetched.error()));
  } else {
    for (auto& rejected : fetched->rejected) {
      if (rejected.code == 406) plan.unregistered_devices.push_back(rejected.jid);
    }
    if (!plan.unregistered_devices.empty()) {
      log()->debug("prekey fetch rejected {} of {} device(s) by name", plan.unregistered_devices.size(),
                   request.size());
      plan.unregistered_seen = true;
    }
    *bundles = std::move(fetched->bundles);
  }
  std::shared_ptr<const client::PreKeyBundles> shared_bundles = std::move(bundles);

  oriel_core::sync::JoinSet<SessionTaskResult> tasks(rt);
  std::size_t next = 0;
  const auto start_next = [&] {
    const std::size_t i = need[next++];
    Jid target = plan.encryption_overrides.empty() || !plan.encryption_overrides[i] ? devices[i]
                                                                                    : *plan.encryption_overrides[i];
    auto sessions = std::shared_ptr<signal_store::SessionAdapter>(stores.sessions.clone_box());
    auto identities = std::shared_ptr<signal_store::IdentityAdapter>(stores.identities.clone_box());
    tasks.spawn(session_task(std::move(target), devices[i], shared_bundles, std::move(sessions), std::move(identities)));
  };
  while (next < need.size() && tasks.len() < kMaxSessionTasks) start_next();
  while (auto done = co_await tasks.join_next()) {
    if (!*done) {
      log()->warn("Session-establishment task did not deliver a result; skipping device.");
      if (!plan.deferred_error) plan.deferred_error = std::make_shared<const SpawnCanceled>();
    } else if (!**done) {
      log()->warn("Group session setup failed for a device, skipping it: {}", loggable((**done).error()));
      if (!plan.deferred_error) plan.deferred_error = std::make_shared<const Error>(std::move((**done).error()));
    } else if (auto& changed = ***done) {
      resolver->on_local_identity_change(std::move(*changed));
    }
    if (next < need.size()) start_next();
  }
  co_return plan;
}

asio::awaitable<EncryptOutcome> encrypt_one_device(Jid target,
                                                   std::shared_ptr<const std::vector<std::uint8_t>> plaintext,
                                                   SendStores stores) {
  const ProtocolAddress address = address_of(target);
  auto sent = co_await oriel_signal::protocol::session_cipher::message_encrypt(*plaintext, address, stores.sessions,
                                                                               stores.identities);
  if (!sent) {
    co_return std::unexpected(
        Error(fmt::format("failed to encrypt for {}", shown(target)), std::move(sent.error())));
  }
  auto extracted = classify::extract_ciphertext(std::move(*sent));
  if (!extracted) co_return std::optional<EncryptOneResult>{};
  co_return std::optional<EncryptOneResult>(
      EncryptOneResult{std::move(extracted->bytes), extracted->enc_type, extracted->is_prekey});
}

void push_raw_result(Jid device, EncryptOutcome outcome, std::vector<EncryptedDevice>& encrypted, bool& any_pkmsg,
                     std::shared_ptr<const Error>& deferred_error) {
  if (!outcome) {
    log()->warn("Failed to encrypt for device: {}. Skipping.", loggable(outcome.error()));
    if (!deferred_error) deferred_error = std::make_shared<const Error>(std::move(outcome.error()));
    return;
  }
  if (!*outcome) return;
  EncryptOneResult& r = **outcome;
  if (r.is_pkmsg) any_pkmsg = true;
  encrypted.push_back(EncryptedDevice{std::move(r.ciphertext), std::move(device), r.enc_type, r.is_pkmsg});
}

std::pair<std::size_t, std::size_t> chunk_bounds(std::size_t n, std::size_t k, std::size_t c) noexcept {
  return {n * c / k, n * (c + 1) / k};
}

asio::awaitable<RawEncryptionResult> encrypt_for_devices_with_sessions_raw_detailed(
    SessionPlan plan, std::shared_ptr<oriel_core::runtime::Runtime> rt, SendStores stores, std::vector<Jid> devices,
    std::shared_ptr<const std::vector<std::uint8_t>> plaintext) {
  RawEncryptionResult out;
  const std::size_t n = devices.size();
  out.encrypted.reserve(n);
  out.deferred_error = plan.deferred_error;
  const auto target_of = [&](std::size_t j) -> const Jid& {
    if (!plan.encryption_overrides.empty() && plan.encryption_overrides[j]) return *plan.encryption_overrides[j];
    return devices[j];
  };
  if (n == 1) {
    auto outcome = co_await encrypt_one_device(target_of(0), plaintext, stores);
    push_raw_result(devices[0], std::move(outcome), out.encrypted, out.any_pkmsg, out.deferred_error);
  } else if (n > 1) {
    const std::size_t k = std::min(kMaxEncryptChunks, (n + kMinChunkDevices - 1) / kMinChunkDevices);
    const auto chunk_items = [&](std::size_t c) {
      const auto bounds = chunk_bounds(n, k, c);
      ChunkItems items;
      items.reserve(bounds.second - bounds.first);
      for (std::size_t j = bounds.first; j < bounds.second; ++j) items.emplace_back(target_of(j), devices[j]);
      return items;
    };
    auto crew = std::make_shared<ChunkCrew>();
    crew->rt = rt;
    crew->items.reserve(k);
    for (std::size_t c = 0; c < k; ++c) crew->items.push_back(chunk_items(c));
    crew->plaintext = plaintext;
    crew->sessions = stores.sessions.clone_box();
    crew->identities = stores.identities.clone_box();
    crew->results.resize(k);
    CloseCrew close{crew};
    // Two helpers from here, one more from each helper as it starts: the workers wake in a
    // widening cascade rather than one after another.
    start_helper(crew);
    start_helper(crew);
    // This task claims chunks as well, with the caller's stores: its thread does its share
    // instead of waiting, and does every chunk when no helper gets to run.
    while (auto c = crew->claim()) {
      ChunkResult own;
      own.reserve(crew->items[*c].size());
      co_await encrypt_items(crew->items[*c], plaintext, stores, own);
      crew->results[*c] = std::move(own);
    }
    for (;;) {
      auto listener = crew->idle.listen();
      {
        std::lock_guard lk(crew->m);
        if (crew->live == 0) break;
      }
      co_await listener.wait();
    }
    for (auto& chunk : crew->results) {
      if (!chunk) {
        log()->warn("Encrypt chunk did not deliver a result; up to ~{} device(s) skipped this send.", (n + k - 1) / k);
        if (!out.deferred_error) out.deferred_error = std::make_shared<const SpawnCanceled>();
        continue;
      }
      for (auto& [device, outcome] : *chunk) {
        push_raw_result(std::move(device), std::move(outcome), out.encrypted, out.any_pkmsg, out.deferred_error);
      }
    }
  }
  out.unregistered_devices = std::move(plan.unregistered_devices);
  out.unregistered_seen = plan.unregistered_seen;
  co_return out;
}

asio::awaitable<std::expected<std::pair<bool, bool>, Error>> encrypt_for_devices_into(
    std::optional<std::string_view> media_type, std::shared_ptr<oriel_core::runtime::Runtime> rt,
    std::shared_ptr<client::SendContextResolver> resolver, std::vector<Jid> devices,
    std::shared_ptr<const std::vector<std::uint8_t>> plaintext, SendStores stores, std::vector<oriel_binary::Node>& nodes,
    bool hide_decrypt_fail) {
  auto plan = co_await ensure_sessions_for_devices(rt, resolver, devices, stores);
  if (!plan) co_return std::unexpected(std::move(plan.error()));
  auto raw = co_await encrypt_for_devices_with_sessions_raw_detailed(std::move(*plan), rt, stores, std::move(devices),
                                                                    std::move(plaintext));
  nodes.reserve(nodes.size() + raw.encrypted.size());
  for (auto& device : raw.encrypted) {
    nodes.push_back(encrypted_device_to_participant_node(std::move(device), media_type, hide_decrypt_fail));
  }
  co_return std::pair<bool, bool>{raw.any_pkmsg, raw.unregistered_seen};
}

}  // namespace oriel::send
