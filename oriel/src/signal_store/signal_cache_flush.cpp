// The write-back of SignalStoreCache: four phases (sessions, deferred pre-key removals,
// identities, sender keys), each under its kind's lock for the whole phase. Marks are
// consumed only after every store call of the phase succeeded; pre_wire is the exception:
// a key leaves it as soon as the write that covers it succeeded.

#include <fmt/format.h>

#include "oriel/signal_store/signal_cache.hpp"
#include "oriel_core/text/redaction.hpp"
#include "signal_store/boxed_error.hpp"

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace oriel::signal_store {

boost::asio::awaitable<CacheResult<void>> SignalStoreCache::flush(std::shared_ptr<store::SignalStore> backend) {
  auto sessions = co_await flush_sessions(backend);
  if (!sessions) co_return sessions;
  auto identities = co_await flush_identities(backend);
  if (!identities) co_return identities;
  co_return co_await flush_sender_keys(backend);
}

// Phases 1 and 2: both under the sessions lock.
boost::asio::awaitable<CacheResult<void>> SignalStoreCache::flush_sessions(std::shared_ptr<store::SignalStore> backend) {
  auto g = co_await lock_sessions();
  const StoreIncarnation incarnation = g->store_incarnation;
  std::vector<Key> dirty(g->dirty.begin(), g->dirty.end());
  std::vector<Key> deleted(g->deleted.begin(), g->deleted.end());

  std::vector<std::pair<std::string, store::Bytes>> batch;
  std::vector<Key> batched;
  for (const Key& key : dirty) {
    auto it = g->entries.find(std::string_view(*key));
    if (it == g->entries.end() || it->second.kind != SessionEntry::Kind::Present) continue;
    store::Bytes bytes;
    it->second.record->serialize_into_for_store(bytes, incarnation);
    batch.emplace_back(*key, std::move(bytes));
    batched.push_back(key);
  }
  if (!batch.empty()) {
    auto put = co_await backend->put_sessions_batch(std::move(batch));
    if (!put) co_return std::unexpected(box(std::move(put.error())));
    for (const Key& key : batched) g->pre_wire.erase(key);
  }
  for (const Key& key : deleted) {
    auto del = co_await backend->delete_session(*key);
    if (!del) co_return std::unexpected(box(std::move(del.error())));
    g->pre_wire.erase(key);
  }
  for (const Key& key : dirty) {
    auto it = g->entries.find(std::string_view(*key));
    // A checked-out entry stays dirty: its record comes back later and is written then.
    if (it != g->entries.end() && it->second.kind == SessionEntry::Kind::CheckedOut) continue;
    g->dirty.erase(key);
  }
  for (const Key& key : deleted) g->deleted.erase(key);
  g->evict_if_needed(max_entries_);

  // Phase 2: a consumed one-time pre-key goes once the session it set up is durable.
  auto d = co_await deferred_mutex_.lock();
  if (deferred_.empty()) co_return CacheResult<void>{};
  std::vector<std::uint32_t> chosen;
  for (const auto& [id, address] : deferred_) {
    auto it = g->entries.find(std::string_view(address));
    if (it != g->entries.end()) {
      if (it->second.kind == SessionEntry::Kind::Present) {
        chosen.push_back(id);
        continue;
      }
      if (it->second.kind == SessionEntry::Kind::CheckedOut) continue;
    }
    auto stored = co_await backend->get_session(address);
    if (!stored) co_return std::unexpected(box(std::move(stored.error())));
    if (*stored && decode_stored_session(address, **stored, g->store_incarnation)) chosen.push_back(id);
  }
  for (std::uint32_t id : chosen) {
    auto removed = co_await backend->remove_prekey(id);
    if (!removed) co_return std::unexpected(box(std::move(removed.error())));
  }
  for (std::uint32_t id : chosen) deferred_.erase(id);
  co_return CacheResult<void>{};
}

boost::asio::awaitable<CacheResult<void>> SignalStoreCache::flush_identities(
    std::shared_ptr<store::SignalStore> backend) {
  auto g = co_await identities_mutex_.lock();
  std::vector<Key> dirty(identities_.dirty.begin(), identities_.dirty.end());
  std::vector<Key> deleted(identities_.deleted.begin(), identities_.deleted.end());
  std::vector<std::pair<std::string, store::IdentityKeyBytes>> batch;
  for (const Key& key : dirty) {
    auto it = identities_.entries.find(std::string_view(*key));
    if (it == identities_.entries.end() || !it->second) continue;
    const auto& bytes = *it->second;
    if (bytes.size() != 32) {
      // The address is redacted: its user part may be a phone number.
      co_return std::unexpected(std::make_shared<const oriel_core::Error>(
          fmt::format("Corrupted identity key for addr#{:016x}: expected 32 bytes, got {}",
                      oriel_core::text::observe_token(*key), bytes.size())));
    }
    store::IdentityKeyBytes out{};
    std::copy(bytes.begin(), bytes.end(), out.begin());
    batch.emplace_back(*key, out);
  }
  if (!batch.empty()) {
    auto put = co_await backend->put_identities_batch(std::move(batch));
    if (!put) co_return std::unexpected(box(std::move(put.error())));
  }
  for (const Key& key : deleted) {
    auto del = co_await backend->delete_identity(*key);
    if (!del) co_return std::unexpected(box(std::move(del.error())));
  }
  for (const Key& key : dirty) identities_.dirty.erase(key);
  for (const Key& key : deleted) identities_.deleted.erase(key);
  identities_.evict_if_needed(max_entries_);
  co_return CacheResult<void>{};
}

boost::asio::awaitable<CacheResult<void>> SignalStoreCache::flush_sender_keys(
    std::shared_ptr<store::SignalStore> backend) {
  auto g = co_await sender_keys_mutex_.lock();
  const StoreIncarnation incarnation = sender_keys_.store_incarnation;
  std::vector<Key> dirty(sender_keys_.dirty.begin(), sender_keys_.dirty.end());
  std::vector<std::pair<std::string, store::Bytes>> batch;
  std::vector<Key> batched;
  for (const Key& key : dirty) {
    auto it = sender_keys_.entries.find(std::string_view(*key));
    if (it == sender_keys_.entries.end()) continue;
    if (it->second) {
      // Serialising a sender-key record cannot fail in this layer.
      batch.emplace_back(*key, it->second->serialize_for_store(incarnation));
      batched.push_back(key);
    } else {
      auto del = co_await backend->delete_sender_key(*key);
      if (!del) co_return std::unexpected(box(std::move(del.error())));
      sender_keys_.pre_wire.erase(key);
    }
  }
  if (!batch.empty()) {
    auto put = co_await backend->put_sender_keys_batch(std::move(batch));
    if (!put) co_return std::unexpected(box(std::move(put.error())));
    for (const Key& key : batched) sender_keys_.pre_wire.erase(key);
  }
  for (const Key& key : dirty) sender_keys_.dirty.erase(key);
  sender_keys_.evict_if_needed(max_entries_);
  co_return CacheResult<void>{};
}

}  // namespace oriel::signal_store
