#include "oriel/lid_pn_cache/lid_pn_learning.hpp"

#include <algorithm>
#include <unordered_map>

#include <fmt/format.h>

#include "oriel_core/log.hpp"
#include "oriel_core/time.hpp"
#include "oriel_proto/codec/history.hpp"

namespace oriel::lid_pn_cache {

namespace {

std::shared_ptr<spdlog::logger> client_log() { return oriel_core::log::logger("oriel::client::lid_pn"); }

// A pair naming no LID or no phone number (a bare server address) maps nothing.
bool names_both_users(std::string_view lid, std::string_view phone) { return !lid.empty() && !phone.empty(); }

}  // namespace

LidPnEntry mapping_to_entry(store::LidPnMappingEntry row) {
  const LearningSource source = LearningSource::parse(row.learning_source);
  return LidPnEntry::with_timestamp(std::move(row.lid), std::move(row.phone_number), row.created_at, source);
}

store::LidPnMappingEntry entry_to_mapping(const LidPnEntry& entry) {
  return store::LidPnMappingEntry{std::string(entry.lid_view()), std::string(entry.phone_view()), entry.created_at,
                                  std::string(entry.learning_source.as_str()), entry.created_at};
}

std::vector<store::LidPnMappingEntry> entries_to_mappings(std::vector<LidPnEntry> entries) {
  std::vector<store::LidPnMappingEntry> rows;
  rows.reserve(entries.size());
  for (const auto& e : entries) rows.push_back(entry_to_mapping(e));
  return rows;
}

boost::asio::awaitable<LidPnRecordOutcome> record_lid_pn_in_memory_guarded(std::shared_ptr<LidPnCache> cache,
                                                                           std::string lid, std::string phone,
                                                                           LearningSource source,
                                                                           const MutationGuard& guard) {
  // No frame of its own: the caller's guard keeps the cache alive until the rule is done.
  return cache->record_guarded(std::move(lid), std::move(phone), source, guard);
}

boost::asio::awaitable<LidPnRecordOutcome> record_lid_pn_in_memory(std::shared_ptr<LidPnCache> cache, std::string lid,
                                                                   std::string phone, LearningSource source) {
  auto guard = co_await cache->lock_mutation();
  co_return co_await record_lid_pn_in_memory_guarded(cache, std::move(lid), std::move(phone), source, guard);
}

boost::asio::awaitable<LidPnBatchRecord> record_lid_pn_batch_in_memory_guarded(std::shared_ptr<LidPnCache> cache,
                                                                               std::vector<LidPnPair> pairs,
                                                                               LearningSource source,
                                                                               const MutationGuard& guard) {
  LidPnBatchRecord out;
  // An answer that repeats pairs already known and stored (the usual case) changes
  // nothing: one batch check over the pairs as given, before any collapsing. Two pairs of
  // one number cannot both be known unless they are the same pair.
  {
    std::vector<std::pair<std::string_view, std::string_view>> given;
    given.reserve(pairs.size());
    for (const auto& p : pairs) {
      if (names_both_users(p.lid, p.pn)) given.emplace_back(p.lid, p.pn);
    }
    const std::vector<bool> known = co_await cache->can_skip_relearn_many(given);
    if (std::find(known.begin(), known.end(), false) == known.end()) co_return out;
  }
  std::unordered_map<std::string, std::string> by_phone;
  by_phone.reserve(pairs.size());
  for (auto& p : pairs) {
    if (names_both_users(p.lid, p.pn)) by_phone.insert_or_assign(std::move(p.pn), std::move(p.lid));
  }
  out.entries.reserve(by_phone.size());
  out.migrate_flags.reserve(by_phone.size());
  // Pairs known and stored change nothing; they are found for the whole batch at once.
  // That finding holds until a pair is recorded (the lock keeps other writers out); the
  // pairs after it go through the rule one by one.
  std::vector<std::pair<std::string_view, std::string_view>> checks;
  checks.reserve(by_phone.size());
  for (const auto& [phone, lid] : by_phone) checks.emplace_back(lid, phone);
  const std::vector<bool> known = co_await cache->can_skip_relearn_many(checks);
  bool known_holds = true;
  std::size_t at = 0;
  for (auto& [phone, lid] : by_phone) {
    const bool skip = known_holds && known[at];
    ++at;
    if (skip) continue;
    auto outcome = co_await record_lid_pn_in_memory_guarded(cache, lid, phone, source, guard);
    if (outcome.kind == LidPnRecordOutcome::Kind::Recorded) known_holds = false;
    switch (outcome.kind) {
      case LidPnRecordOutcome::Kind::Recorded:
        out.entries.push_back(std::move(*outcome.entry));
        out.migrate_flags.push_back(outcome.migrate);
        break;
      case LidPnRecordOutcome::Kind::NeedsReconcile:
        out.reconcile_phones.push_back(phone);
        break;
      case LidPnRecordOutcome::Kind::Unchanged:
        break;
    }
  }
  co_return out;
}

boost::asio::awaitable<LidPnBatchRecord> record_lid_pn_batch_in_memory(std::shared_ptr<LidPnCache> cache,
                                                                       std::vector<LidPnPair> pairs,
                                                                       LearningSource source) {
  auto guard = co_await cache->lock_mutation();
  co_return co_await record_lid_pn_batch_in_memory_guarded(cache, std::move(pairs), source, guard);
}

std::optional<LearnedPair> fast_learning_pair(const oriel_binary::Jid& sender,
                                              const std::optional<oriel_binary::Jid>& alternate) {
  using oriel_binary::Server;
  if (!alternate || !names_both_users(sender.user_view(), alternate->user_view())) return std::nullopt;
  auto is_lid = [](Server s) { return s == Server::Lid || s == Server::HostedLid; };
  auto is_pn = [](Server s) { return s == Server::Pn || s == Server::Hosted; };
  if (is_lid(sender.server) && is_pn(alternate->server)) {
    return LearnedPair{{std::string(sender.user_view()), std::string(alternate->user_view())},
                       LearningSource::PeerLidMessage};
  }
  if (is_pn(sender.server) && is_lid(alternate->server)) {
    return LearnedPair{{std::string(alternate->user_view()), std::string(sender.user_view())},
                       LearningSource::PeerPnMessage};
  }
  return std::nullopt;
}

boost::asio::awaitable<std::expected<std::vector<store::LidPnMappingEntry>, oriel_core::Error>> persist_lid_pn_batch(
    std::shared_ptr<LidPnCache> cache, std::shared_ptr<store::ProtocolStore> backend, std::vector<LidPnEntry> entries) {
  auto rows = entries_to_mappings(std::move(entries));
  auto written = co_await backend->put_lid_mappings(rows);
  if (!written) {
    co_return std::unexpected(
        oriel_core::Error(fmt::format("persisting LID-PN mapping batch: {}", written.error()), written.error()));
  }
  for (const auto& row : rows) co_await cache->mark_persisted(row.phone_number, row.lid);
  co_return rows;
}

boost::asio::awaitable<std::expected<void, oriel_core::Error>> persist_lid_pn(std::shared_ptr<LidPnCache> cache,
                                                                              std::shared_ptr<store::ProtocolStore> backend,
                                                                              LidPnEntry entry) {
  auto written = co_await backend->put_lid_mapping(entry_to_mapping(entry));
  if (!written) {
    co_return std::unexpected(
        oriel_core::Error(fmt::format("persisting LID-PN mapping: {}", written.error()), written.error()));
  }
  co_await cache->mark_persisted(entry.phone_view(), entry.lid_view());
  co_return std::expected<void, oriel_core::Error>();
}

boost::asio::awaitable<std::expected<void, store::StoreError>> warm_up_lid_pn_cache(
    std::shared_ptr<LidPnCache> cache, std::shared_ptr<store::ProtocolStore> backend) {
  auto rows = co_await backend->get_all_lid_mappings();
  if (!rows) co_return std::unexpected(std::move(rows).error());
  if (rows->empty()) {
    client_log()->debug("LID-PN cache warm-up: no entries found in storage");
    co_return std::expected<void, store::StoreError>();
  }
  std::vector<LidPnEntry> entries;
  entries.reserve(rows->size());
  for (auto& row : *rows) entries.push_back(mapping_to_entry(std::move(row)));
  co_await cache->warm_up(std::move(entries));
  co_return std::expected<void, store::StoreError>();
}

boost::asio::awaitable<std::expected<std::optional<LidPnEntry>, store::StoreError>> get_lid_pn_entry_by_user(
    std::shared_ptr<LidPnCache> cache, std::shared_ptr<store::ProtocolStore> backend, oriel_binary::Jid jid) {
  using Out = std::expected<std::optional<LidPnEntry>, store::StoreError>;
  const bool is_lid = jid.server == oriel_binary::Server::Lid;
  if (!is_lid && jid.server != oriel_binary::Server::Pn) co_return Out(std::nullopt);
  const std::string user(jid.user_view());
  // (No co_await inside a conditional expression: g++ 12 miscompiles it.)
  std::optional<LidPnEntry> hit;
  if (is_lid) {
    hit = co_await cache->get_entry_by_lid(user);
  } else {
    hit = co_await cache->get_entry_by_phone(user);
  }
  if (hit) co_return Out(std::move(hit));
  store::StoreResult<std::optional<store::LidPnMappingEntry>> row;
  if (is_lid) {
    row = co_await backend->get_lid_mapping(user);
  } else {
    row = co_await backend->get_pn_mapping(user);
  }
  if (!row) co_return std::unexpected(std::move(row).error());
  if (!*row) co_return Out(std::nullopt);
  auto entry = mapping_to_entry(std::move(**row));
  co_await cache->add(entry);
  co_return Out(std::move(entry));
}

std::optional<std::vector<LidPnPair>> migration_sync_pairs(const std::optional<std::vector<std::uint8_t>>& payload) {
  if (!payload) {
    client_log()->warn("lid_migration_mapping_sync without payload");
    return std::nullopt;
  }
  auto decoded = oriel_proto::codec::lid_migration_mapping_sync_payload_decode(*payload);
  if (!decoded) {
    client_log()->warn("Failed to decode LID migration mapping payload: {}", decoded.error().message());
    return std::nullopt;
  }
  std::vector<LidPnPair> pairs;
  pairs.reserve(decoded->mappings.size());
  for (const auto& m : decoded->mappings) {
    const std::uint64_t lid = m.latest_lid && *m.latest_lid != 0 ? *m.latest_lid : m.assigned_lid;
    if (m.pn == 0 || lid == 0) {
      client_log()->warn("Skipping migration mapping with zero pn/lid");
      continue;
    }
    pairs.push_back(LidPnPair{std::to_string(lid), std::to_string(m.pn)});
  }
  return pairs;
}

}  // namespace oriel::lid_pn_cache
