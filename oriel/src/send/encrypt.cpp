#include "send/encrypt.hpp"

#include <exception>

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

// One chunk as a task of the runtime: its encryptions in turn. Chunks run in parallel on
// the runtime's workers. (A chunk held on a blocking-pool thread could wait for store work
// queued behind it on that same pool: with as many chunks as pool threads, nothing moved.)
asio::awaitable<ChunkResult> run_chunk(ChunkItems items, std::shared_ptr<const std::vector<std::uint8_t>> plaintext,
                                       std::shared_ptr<signal_store::SessionAdapter> sessions,
                                       std::shared_ptr<signal_store::IdentityAdapter> identities) {
  // A task spawned from a worker starts on the spawning thread and runs there until it
  // first suspends, and a chunk over cached sessions never does: without this hand-off to
  // the chunk's own executor the chunks ran one after another inside the spawning loop.
  auto ex = co_await asio::this_coro::executor;
  co_await asio::post(ex, asio::use_awaitable);
  ChunkResult out;
  out.reserve(items.size());
  co_await encrypt_items(items, plaintext, SendStores{*sessions, *identities}, out);
  co_return out;
}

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
    oriel_core::sync::JoinSet<ChunkResult> chunks(rt);
    for (std::size_t c = 1; c < k; ++c) {
      auto sessions = std::shared_ptr<signal_store::SessionAdapter>(stores.sessions.clone_box());
      auto identities = std::shared_ptr<signal_store::IdentityAdapter>(stores.identities.clone_box());
      chunks.spawn(run_chunk(chunk_items(c), plaintext, std::move(sessions), std::move(identities)));
    }
    // The first chunk runs in this task while the others run on the other workers: one
    // hand-off fewer, and the caller's thread does its share instead of waiting.
    {
      const ChunkItems own_items = chunk_items(0);
      ChunkResult own;
      own.reserve(own_items.size());
      co_await encrypt_items(own_items, plaintext, stores, own);
      for (auto& r : own) {
        push_raw_result(std::move(r.first), std::move(r.second), out.encrypted, out.any_pkmsg, out.deferred_error);
      }
    }
    while (auto done = co_await chunks.join_next()) {
      if (!*done) {
        log()->warn("Encrypt chunk did not deliver a result; up to ~{} device(s) skipped this send.", (n + k - 1) / k);
        if (!out.deferred_error) out.deferred_error = std::make_shared<const SpawnCanceled>();
        continue;
      }
      for (auto& [device, outcome] : **done) {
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
