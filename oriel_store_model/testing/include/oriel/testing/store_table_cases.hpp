#pragma once

// One table of cases for the app-state, protocol and message-secret operations of the
// store interfaces, run against every Backend (the in-memory one and the SQLite store), so
// that both answer alike. Each case is a function of GoogleTest expectations over a fresh,
// empty backend, awaiting each operation with the given runtime's block_on (call it from
// the test's thread, outside any task); include this only from test sources.
//
// A case needs, beyond the interfaces, a way to leave rows as a damaged database would
// hold them: DamagedRows, implemented by each backend's test.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <memory>
#include <ostream>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "oriel/store/traits.hpp"
#include "oriel_core/runtime/async_runtime.hpp"

namespace oriel::testing::store_cases {

using store::Bytes;
using Kind = oriel_core::store::StoreError::Kind;

class DamagedRows {
 public:
  virtual ~DamagedRows() = default;
  // Stores `blob` as the collection's hash state without decoding it.
  virtual void put_hash_state_blob(const std::string& collection, Bytes blob) = 0;
  // Leaves the user's stored device list in a form that does not decode.
  virtual void break_device_list(const std::string& user) = 0;
};

using BackendPtr = std::shared_ptr<store::Backend>;
using RowsPtr = std::shared_ptr<DamagedRows>;
using Runtime = oriel_core::runtime::AsyncRuntime;

struct Case {
  const char* name;
  void (*run)(BackendPtr, RowsPtr, Runtime&);
};
inline void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

inline Bytes mac_of(std::uint32_t i, std::uint8_t tag = 0) {
  Bytes b(32, tag);
  for (int k = 0; k < 4; ++k) b[static_cast<std::size_t>(k)] = static_cast<std::uint8_t>(i >> (8 * k));
  return b;
}

inline store::AppStateSyncKey sync_key(std::size_t key_len, std::uint8_t fill, std::int64_t ts) {
  store::AppStateSyncKey k;
  k.key_data = Bytes(key_len, fill);
  k.fingerprint = Bytes{1, 2, 3};
  k.timestamp = ts;
  return k;
}

// ---- app-state keys and versions ----

inline void app_state_keys_and_versions(BackendPtr b, RowsPtr rows, Runtime& rt) {
  const auto run = [&rt](auto task) { return rt.block_on(std::move(task)); };
  auto fresh = run(b->get_version("regular"));
  EXPECT_EQ(fresh.value(), store::HashState{});
  store::HashState hs;
  hs.version = 9;
  hs.hash.fill(7);
  hs.mac_map["idx"] = Bytes{1};
  EXPECT_TRUE(run(b->set_version("regular", hs)));
  EXPECT_EQ(run(b->get_version("regular")).value(), hs);
  EXPECT_EQ(run(b->get_version("Regular")).value(), store::HashState{});  // names compare exactly

  // A well-formed state whose hash is 127 bytes long reads as a collection never synced.
  Bytes bad = {0x08, 0x05, 0x12, 127};
  bad.resize(bad.size() + 127, 0xaa);
  rows->put_hash_state_blob("regular", bad);
  EXPECT_EQ(run(b->get_version("regular")).value(), store::HashState{});
  EXPECT_TRUE(run(b->set_version("regular", hs)));
  EXPECT_EQ(run(b->get_version("regular")).value(), hs);

  EXPECT_FALSE(run(b->get_latest_sync_key_id()).value());
  EXPECT_FALSE(run(b->get_sync_key(Bytes{0, 1})).value());
  EXPECT_TRUE(run(b->set_sync_key(Bytes{0, 1}, sync_key(32, 1, 5))));
  EXPECT_TRUE(run(b->set_sync_key(Bytes{0, 2}, sync_key(32, 9, 9))));
  EXPECT_TRUE(run(b->set_sync_key(Bytes{0, 2}, sync_key(32, 2, 1))));  // the second one stays
  EXPECT_EQ(run(b->get_sync_key(Bytes{0, 2})).value(), sync_key(32, 2, 1));
  EXPECT_EQ(run(b->get_latest_sync_key_id()).value(), (Bytes{0, 2}));
  // A key of 31 bytes is stored, then reads as absent and is passed over as the latest.
  EXPECT_TRUE(run(b->set_sync_key(Bytes{0, 2}, sync_key(31, 2, 1))));
  EXPECT_FALSE(run(b->get_sync_key(Bytes{0, 2})).value());
  EXPECT_EQ(run(b->get_latest_sync_key_id()).value(), (Bytes{0, 1}));
  // BLOB order: the longer of two ids that share a prefix is the greater; timestamps count for nothing.
  EXPECT_TRUE(run(b->set_sync_key(Bytes{1}, sync_key(32, 3, 100))));
  EXPECT_TRUE(run(b->set_sync_key(Bytes{1, 0}, sync_key(32, 4, 0))));
  EXPECT_EQ(run(b->get_latest_sync_key_id()).value(), (Bytes{1, 0}));
  EXPECT_TRUE(run(b->set_sync_key(Bytes{}, sync_key(32, 5, 0))));  // an empty id is an id
  EXPECT_EQ(run(b->get_sync_key(Bytes{})).value(), sync_key(32, 5, 0));
}

// ---- mutation MACs ----

inline void mutation_macs(BackendPtr b, RowsPtr, Runtime& rt) {
  const auto run = [&rt](auto task) { return rt.block_on(std::move(task)); };
  EXPECT_TRUE(run(b->put_mutation_macs("c", 1, {})));
  EXPECT_TRUE(run(b->delete_mutation_macs("c", {})));
  EXPECT_TRUE(run(b->get_mutation_macs("c", {})).value().empty());

  std::vector<store::AppStateMutationMAC> many;
  for (std::uint32_t i = 0; i < 250; ++i) many.push_back({mac_of(i), Bytes{static_cast<std::uint8_t>(i)}});
  many.push_back({mac_of(3), Bytes{0xee}});  // the later pair of one index MAC wins
  EXPECT_TRUE(run(b->put_mutation_macs("c", 7, many)));
  EXPECT_EQ(run(b->get_mutation_mac("c", mac_of(3))).value(), (Bytes{0xee}));
  EXPECT_EQ(run(b->get_mutation_mac("c", mac_of(249))).value(), (Bytes{249}));
  EXPECT_FALSE(run(b->get_mutation_mac("other", mac_of(3))).value());

  std::vector<store::AppStateMutationMAC> again{{mac_of(4), Bytes{0x44}}};
  EXPECT_TRUE(run(b->put_mutation_macs("c", 8, again)));
  EXPECT_EQ(run(b->get_mutation_mac("c", mac_of(4))).value(), (Bytes{0x44}));
  EXPECT_TRUE(run(b->put_mutation_macs("other", 1, again)));

  // 1,001 asked for, two found, one of them asked twice.
  std::vector<Bytes> ask;
  for (std::uint32_t i = 0; i < 999; ++i) ask.push_back(mac_of(i, 0x55));
  ask.push_back(mac_of(4));
  ask.insert(ask.begin() + 500, mac_of(4));
  ask.push_back(mac_of(249));
  auto got = run(b->get_mutation_macs("c", ask)).value();
  std::sort(got.begin(), got.end());
  std::vector<std::pair<Bytes, Bytes>> want{{mac_of(4), Bytes{0x44}}, {mac_of(249), Bytes{249}}};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(got, want);

  // A very long list is cut into statements the database accepts.
  std::vector<Bytes> huge;
  huge.reserve(100'000);
  for (std::uint32_t i = 0; i < 100'000; ++i) huge.push_back(mac_of(i));
  EXPECT_EQ(run(b->get_mutation_macs("c", huge)).value().size(), 250u);
  EXPECT_TRUE(run(b->delete_mutation_macs("c", std::vector<Bytes>(huge.begin(), huge.begin() + 100))));
  EXPECT_FALSE(run(b->get_mutation_mac("c", mac_of(99))).value());
  EXPECT_TRUE(run(b->get_mutation_mac("c", mac_of(100))).value());
  EXPECT_TRUE(run(b->delete_mutation_macs("c", {mac_of(0, 0x77)})));  // never stored

  EXPECT_TRUE(run(b->clear_mutation_macs("c")));
  EXPECT_TRUE(run(b->get_mutation_macs("c", huge)).value().empty());
  EXPECT_EQ(run(b->get_mutation_mac("other", mac_of(4))).value(), (Bytes{0x44}));
}

// ---- atomic app-state steps and pending mutations ----

inline store::PendingAppStateMutation pending_row(std::uint64_t version, std::uint32_t position, Bytes record) {
  return store::PendingAppStateMutation{version, position, 0, false, std::move(record)};
}

inline void app_state_steps(BackendPtr b, RowsPtr, Runtime& rt) {
  const auto run = [&rt](auto task) { return rt.block_on(std::move(task)); };
  EXPECT_TRUE(run(b->put_mutation_macs("c", 1, {{mac_of(1), Bytes{1}}, {mac_of(2), Bytes{2}}})));
  EXPECT_TRUE(run(b->put_mutation_macs("other", 1, {{mac_of(1), Bytes{9}}})));

  // A patch step: removals, additions under the step's version, the state, its records.
  store::AppStateStep patch;
  patch.removed_index_macs = {mac_of(1)};
  patch.added_macs = {{mac_of(3), Bytes{3}}, {mac_of(2), Bytes{0x22}}};
  patch.macs_version = 6;
  patch.state = store::HashState{};
  patch.state->version = 6;
  patch.state->hash.fill(6);
  patch.records = {pending_row(6, 1, Bytes{0xb}), pending_row(6, 0, Bytes{0xa})};
  EXPECT_TRUE(run(b->apply_app_state_step("c", patch)));
  EXPECT_FALSE(run(b->get_mutation_mac("c", mac_of(1))).value());
  EXPECT_EQ(run(b->get_mutation_mac("c", mac_of(2))).value(), (Bytes{0x22}));
  EXPECT_EQ(run(b->get_mutation_mac("c", mac_of(3))).value(), (Bytes{3}));
  EXPECT_EQ(run(b->get_version("c")).value(), *patch.state);
  EXPECT_EQ(run(b->get_mutation_mac("other", mac_of(1))).value(), (Bytes{9}));

  // A snapshot step clears the collection first; a step without a state keeps the stored one.
  store::AppStateStep snap;
  snap.clear_all = true;
  snap.added_macs = {{mac_of(7), Bytes{7}}};
  snap.macs_version = 7;
  snap.records = {store::PendingAppStateMutation{7, 0, 0, true, Bytes{0xc}}};
  EXPECT_TRUE(run(b->apply_app_state_step("c", snap)));
  EXPECT_FALSE(run(b->get_mutation_mac("c", mac_of(2))).value());
  EXPECT_EQ(run(b->get_mutation_mac("c", mac_of(7))).value(), (Bytes{7}));
  EXPECT_EQ(run(b->get_version("c")).value().version, 6u);

  // Pending records come back by version and position; an ack drops up to its version.
  auto pending = run(b->pending_app_state_mutations("c")).value();
  ASSERT_EQ(pending.size(), 3u);
  EXPECT_EQ(pending[0], pending_row(6, 0, Bytes{0xa}));
  EXPECT_EQ(pending[1], pending_row(6, 1, Bytes{0xb}));
  EXPECT_EQ(pending[2], snap.records[0]);
  EXPECT_TRUE(run(b->pending_app_state_mutations("other")).value().empty());
  EXPECT_TRUE(run(b->ack_app_state_dispatch("c", 6)));
  pending = run(b->pending_app_state_mutations("c")).value();
  ASSERT_EQ(pending.size(), 1u);
  EXPECT_EQ(pending[0].version, 7u);
  EXPECT_TRUE(pending[0].from_snapshot);

  // Steps of more rows than one statement holds land whole.
  store::AppStateStep big;
  for (std::uint32_t i = 0; i < 250; ++i) {
    big.added_macs.push_back({mac_of(1000 + i), Bytes{1}});
    big.records.push_back(pending_row(8, i, Bytes{2}));
  }
  for (std::uint32_t i = 0; i < 700; ++i) big.removed_index_macs.push_back(mac_of(5000 + i));
  big.macs_version = 8;
  EXPECT_TRUE(run(b->apply_app_state_step("c", big)));
  EXPECT_EQ(run(b->pending_app_state_mutations("c")).value().size(), 251u);
  EXPECT_TRUE(run(b->get_mutation_mac("c", mac_of(1249))).value());
  EXPECT_TRUE(run(b->apply_app_state_step("c", store::AppStateStep{})));  // empty: nothing changes
  EXPECT_EQ(run(b->pending_app_state_mutations("c")).value().size(), 251u);
}

// ---- trusted-contact tokens ----

inline void tc_tokens(BackendPtr b, RowsPtr, Runtime& rt) {
  const auto run = [&rt](auto task) { return rt.block_on(std::move(task)); };
  using store::TcTokenEntry;
  EXPECT_FALSE(run(b->get_tc_token("a")).value());
  EXPECT_TRUE(run(b->get_all_tc_token_jids()).value().empty());

  // A new contact's token has no sender timestamp; an older token is refused silently.
  EXPECT_TRUE(run(b->store_received_tc_token("a", Bytes{1}, 1000)));
  EXPECT_EQ(run(b->get_tc_token("a")).value(), (TcTokenEntry{Bytes{1}, 1000, std::nullopt}));
  const struct {
    std::int64_t ts;
    std::uint8_t token;
    std::uint8_t kept;
  } received[] = {{999, 2, 1}, {1000, 3, 3}, {1001, 4, 4}};
  for (const auto& r : received) {
    EXPECT_TRUE(run(b->store_received_tc_token("a", Bytes{r.token}, r.ts)));
    EXPECT_EQ(run(b->get_tc_token("a")).value()->token, Bytes{r.kept}) << r.ts;
  }

  // A placeholder row, then a token of any age fills it and keeps the sender timestamp.
  EXPECT_TRUE(run(b->touch_tc_token_sender_timestamp("p", 5000)));
  EXPECT_EQ(run(b->get_tc_token("p")).value(), (TcTokenEntry{Bytes{}, 5000, 5000}));
  EXPECT_TRUE(run(b->store_received_tc_token("p", Bytes{9}, 10)));
  EXPECT_EQ(run(b->get_tc_token("p")).value(), (TcTokenEntry{Bytes{9}, 10, 5000}));

  // The sender timestamp only moves forward and never touches the token.
  EXPECT_TRUE(run(b->put_tc_token("s", TcTokenEntry{Bytes{4}, 40, 500})));
  const struct {
    std::int64_t touch;
    std::int64_t after;
  } touches[] = {{300, 500}, {700, 700}};
  for (const auto& t : touches) {
    EXPECT_TRUE(run(b->touch_tc_token_sender_timestamp("s", t.touch)));
    EXPECT_EQ(run(b->get_tc_token("s")).value(), (TcTokenEntry{Bytes{4}, 40, t.after})) << t.touch;
  }
  EXPECT_TRUE(run(b->put_tc_token("s", TcTokenEntry{Bytes{4}, 40, std::nullopt})));  // clears it
  EXPECT_EQ(run(b->get_tc_token("s")).value()->sender_timestamp, std::nullopt);
  EXPECT_TRUE(run(b->touch_tc_token_sender_timestamp("s", 60)));
  EXPECT_EQ(run(b->get_tc_token("s")).value(), (TcTokenEntry{Bytes{4}, 40, 60}));

  // Expiry with cutoffs (200, 200): both halves must be stale, comparisons strict.
  EXPECT_TRUE(run(b->put_tc_token("old", TcTokenEntry{Bytes{1}, 100, std::nullopt})));
  EXPECT_TRUE(run(b->put_tc_token("sent-recently", TcTokenEntry{Bytes{1}, 100, 300})));
  EXPECT_TRUE(run(b->put_tc_token("at-cutoff", TcTokenEntry{Bytes{1}, 200, std::nullopt})));
  EXPECT_TRUE(run(b->touch_tc_token_sender_timestamp("placeholder", 100)));
  EXPECT_TRUE(run(b->delete_tc_token("a")));
  EXPECT_TRUE(run(b->delete_tc_token("a")));  // no row: still a success
  EXPECT_TRUE(run(b->delete_tc_token("p")));
  // Left: s (40, 60), old, sent-recently, at-cutoff, placeholder.
  EXPECT_EQ(run(b->delete_expired_tc_tokens(200, 200)).value(), 3u);  // s, old, placeholder
  auto jids = run(b->get_all_tc_token_jids()).value();
  std::sort(jids.begin(), jids.end());
  EXPECT_EQ(jids, (std::vector<std::string>{"at-cutoff", "sent-recently"}));
}

// ---- base keys ----

inline void base_keys(BackendPtr b, RowsPtr, Runtime& rt) {
  const auto run = [&rt](auto task) { return rt.block_on(std::move(task)); };
  const Bytes k{1, 2, 3}, l{4, 5};
  EXPECT_FALSE(run(b->has_same_base_key("A", "M", k)).value());
  EXPECT_TRUE(run(b->save_base_key("A", "M", k)));
  const struct {
    const char* message;
    Bytes key;
    bool same;
  } probes[] = {{"M", k, true}, {"M", Bytes{1, 2, 4}, false}, {"M", Bytes{1, 2, 3, 0}, false},
                {"M", Bytes{1, 2}, false}, {"N", k, false}, {"M", Bytes{}, false}};
  for (const auto& p : probes)
    EXPECT_EQ(run(b->has_same_base_key("A", p.message, p.key)).value(), p.same) << p.message << p.key.size();
  EXPECT_TRUE(run(b->save_base_key("A", "M", l)));
  EXPECT_TRUE(run(b->has_same_base_key("A", "M", l)).value());
  EXPECT_FALSE(run(b->has_same_base_key("A", "M", k)).value());
  EXPECT_TRUE(run(b->save_base_key("E", "", Bytes{})));  // only an empty key equals an empty key
  EXPECT_TRUE(run(b->has_same_base_key("E", "", Bytes{})).value());
  EXPECT_TRUE(run(b->delete_base_key("A", "M")));
  EXPECT_TRUE(run(b->delete_base_key("A", "M")));
  EXPECT_FALSE(run(b->has_same_base_key("A", "M", l)).value());
}

// ---- pending inbound messages ----

inline void pending_inbound(BackendPtr b, RowsPtr, Runtime& rt) {
  const auto run = [&rt](auto task) { return rt.block_on(std::move(task)); };
  using store::PendingInboundKey;
  using store::PendingInboundRow;
  const Bytes probe{'p', 'r', 'o', 'b', 'e'};
  EXPECT_FALSE(run(b->get_pending_inbound("c", "s", "1")).value());
  EXPECT_TRUE(run(b->store_pending_inbound("0@s.dezuzuvu.net", "0@s.dezuzuvu.net", "probe-1", probe)));
  EXPECT_EQ(run(b->get_pending_inbound("0@s.dezuzuvu.net", "0@s.dezuzuvu.net", "probe-1")).value(), probe);
  EXPECT_TRUE(run(b->delete_pending_inbound("0@s.dezuzuvu.net", "0@s.dezuzuvu.net", "probe-1")));
  EXPECT_FALSE(run(b->get_pending_inbound("0@s.dezuzuvu.net", "0@s.dezuzuvu.net", "probe-1")).value());

  // Keyed by chat, sender and id together; a second store replaces the message.
  EXPECT_TRUE(run(b->store_pending_inbound("c1", "s", "1", Bytes{1})));
  EXPECT_TRUE(run(b->store_pending_inbound("c2", "s", "1", Bytes{2})));
  EXPECT_TRUE(run(b->store_pending_inbound("c1", "t", "1", Bytes{3})));
  EXPECT_TRUE(run(b->store_pending_inbound("c1", "s", "1", Bytes{4})));
  EXPECT_TRUE(run(b->delete_pending_inbound("c2", "s", "1")));
  EXPECT_EQ(run(b->get_pending_inbound("c1", "s", "1")).value(), Bytes{4});
  EXPECT_EQ(run(b->get_pending_inbound("c1", "t", "1")).value(), Bytes{3});
  EXPECT_FALSE(run(b->get_pending_inbound("c2", "s", "1")).value());
  EXPECT_TRUE(run(b->store_pending_inbound("", "", "", Bytes{})));  // nothing is validated
  EXPECT_EQ(run(b->get_pending_inbound("", "", "")).value(), Bytes{});

  // A batch: empty succeeds; the later entry of one key wins.
  EXPECT_TRUE(run(b->store_pending_inbound_batch({})));
  EXPECT_TRUE(run(b->delete_pending_inbound_batch({})));
  std::vector<PendingInboundRow> batch;
  for (int i = 0; i < 500; ++i) batch.push_back({"chat", "s", std::to_string(i), Bytes(64, static_cast<std::uint8_t>(i))});
  batch.push_back({"chat", "s", "7", Bytes{0x77}});
  EXPECT_TRUE(run(b->store_pending_inbound_batch(batch)));
  EXPECT_EQ(run(b->get_pending_inbound("chat", "s", "7")).value(), Bytes{0x77});
  EXPECT_EQ(run(b->get_pending_inbound("chat", "s", "499")).value(), Bytes(64, 499 % 256));
  std::vector<PendingInboundKey> keys;
  for (int i = 0; i < 499; ++i) keys.push_back({"chat", "s", std::to_string(i)});
  keys.push_back({"chat", "s", "never"});
  EXPECT_TRUE(run(b->delete_pending_inbound_batch(keys)));
  EXPECT_FALSE(run(b->get_pending_inbound("chat", "s", "7")).value());
  EXPECT_TRUE(run(b->get_pending_inbound("chat", "s", "499")).value());

  // The sweep's cutoff is the caller's: nothing is older than 0, everything older than the end of time.
  EXPECT_EQ(run(b->delete_expired_pending_inbound(0)).value(), 0u);
  EXPECT_EQ(run(b->delete_expired_pending_inbound(std::numeric_limits<std::int64_t>::max())).value(), 4u);
  EXPECT_FALSE(run(b->get_pending_inbound("c1", "s", "1")).value());
}

// ---- sent messages ----

inline void sent_messages(BackendPtr b, RowsPtr, Runtime& rt) {
  const auto run = [&rt](auto task) { return rt.block_on(std::move(task)); };
  EXPECT_FALSE(run(b->take_sent_message("c", "m")).value());
  EXPECT_TRUE(run(b->store_sent_message("c", "m", Bytes{1})));
  EXPECT_TRUE(run(b->store_sent_message("c", "m", Bytes{2})));
  EXPECT_TRUE(run(b->store_sent_message("d", "m", Bytes{3})));
  EXPECT_EQ(run(b->take_sent_message("c", "m")).value(), Bytes{2});
  EXPECT_FALSE(run(b->take_sent_message("c", "m")).value());  // handed out once
  EXPECT_EQ(run(b->take_sent_message("d", "m")).value(), Bytes{3});
  EXPECT_TRUE(run(b->store_sent_message("", "", Bytes{})));
  EXPECT_TRUE(run(b->store_sent_message("e", "m", Bytes{5})));
  EXPECT_EQ(run(b->delete_expired_sent_messages(0)).value(), 0u);
  EXPECT_EQ(run(b->delete_expired_sent_messages(std::numeric_limits<std::int64_t>::max())).value(), 2u);
  EXPECT_FALSE(run(b->take_sent_message("e", "m")).value());
}

// ---- message secrets ----

inline store::MsgSecretEntry secret_entry(const std::string& id, std::int64_t expires_at, std::int64_t message_ts,
                                          std::uint8_t fill = 0x5e) {
  store::MsgSecretEntry e;
  e.chat = std::make_shared<const std::string>("chat@g.dz");
  e.sender = std::make_shared<const std::string>("15550001111@s.dezuzuvu.net");
  e.secret = oriel_core::SharedBytes::from_vector(Bytes(32, fill));
  e.msg_id = id;
  e.expires_at = expires_at;
  e.message_ts = message_ts;
  return e;
}

inline void msg_secrets(BackendPtr b, RowsPtr, Runtime& rt) {
  const auto run = [&rt](auto task) { return rt.block_on(std::move(task)); };
  const std::string chat = "chat@g.dz", sender = "15550001111@s.dezuzuvu.net";
  EXPECT_EQ(run(b->put_msg_secrets({})).value(), 0u);
  EXPECT_FALSE(run(b->get_msg_secret(chat, sender, "x")).value());

  // The expiry merge: the later of two, and 0 (never) wins for good; the message time only grows.
  const struct {
    std::int64_t expires_at;
    std::int64_t message_ts;
    std::int64_t expires_after;
    std::int64_t ts_after;
  } writes[] = {{100, 50, 100, 50}, {200, 40, 200, 50}, {50, 60, 200, 60}, {0, 0, 0, 60}, {300, 0, 0, 60}};
  std::uint8_t fill = 1;
  for (const auto& w : writes) {
    std::vector<store::MsgSecretEntry> one;
    one.push_back(secret_entry("m", w.expires_at, w.message_ts, fill));
    EXPECT_EQ(run(b->put_msg_secrets(std::move(one))).value(), 1u);
    auto got = run(b->get_msg_secret_with_ts(chat, sender, "m")).value();
    EXPECT_EQ(got, std::make_optional(std::make_pair(Bytes(32, fill), w.ts_after))) << w.expires_at;
    ++fill;
    // The expiry shows in the sweep: a row that never expires survives any time.
    EXPECT_EQ(run(b->delete_expired_msg_secrets(w.expires_after == 0 ? 1'000'000 : w.expires_after - 1)).value(),
              0u);
  }

  // 250 entries in one call, two of them the same key: each entry counts, one row per key.
  std::vector<store::MsgSecretEntry> many;
  for (int i = 0; i < 249; ++i) many.push_back(secret_entry("b" + std::to_string(i), 1 + i % 101, 0));
  many.push_back(secret_entry("b0", 1, 7));
  EXPECT_EQ(run(b->put_msg_secrets(std::move(many))).value(), 250u);
  EXPECT_EQ(run(b->get_msg_secret_with_ts(chat, sender, "b0")).value()->second, 7);

  // put_msg_secret never expires and has no message time.
  EXPECT_TRUE(run(b->put_msg_secret(chat, sender, Bytes(32, 0xab), "single")));
  EXPECT_EQ(run(b->get_msg_secret_with_ts(chat, sender, "single")).value(),
            std::make_optional(std::make_pair(Bytes(32, 0xab), std::int64_t{0})));
  EXPECT_FALSE(run(b->get_msg_secret(sender, chat, "single")).value());  // texts compare exactly

  // Sweep at 100: expiries 1..100 go (all b-rows but those with 101), 0 stays.
  EXPECT_TRUE(run(b->get_msg_secret(chat, sender, "b100")).value());  // a past expiry still reads
  const std::uint32_t expected = 249 - 2;                                      // b100 and b201 have 101
  EXPECT_EQ(run(b->delete_expired_msg_secrets(100)).value(), expected);
  EXPECT_TRUE(run(b->get_msg_secret(chat, sender, "b100")).value());
  EXPECT_FALSE(run(b->get_msg_secret(chat, sender, "b99")).value());
  EXPECT_TRUE(run(b->get_msg_secret(chat, sender, "single")).value());
  EXPECT_TRUE(run(b->get_msg_secret(chat, sender, "m")).value());
}

// ---- LID and phone-number mapping ----

inline void lid_mappings(BackendPtr b, RowsPtr, Runtime& rt) {
  const auto run = [&rt](auto task) { return rt.block_on(std::move(task)); };
  using E = store::LidPnMappingEntry;
  EXPECT_FALSE(run(b->get_lid_mapping("100")).value());
  EXPECT_FALSE(run(b->get_pn_mapping("155")).value());
  EXPECT_TRUE(run(b->get_all_lid_mappings()).value().empty());
  EXPECT_TRUE(run(b->put_lid_mappings({})));

  EXPECT_TRUE(run(b->put_lid_mapping(E{"100", "155", 10, "usync", 10})));
  EXPECT_TRUE(run(b->put_lid_mapping(E{"100", "166", 20, "pairing", 20})));
  EXPECT_EQ(run(b->get_lid_mapping("100")).value(), (E{"100", "166", 10, "pairing", 20}));
  // The store applies no recency test: an older write still replaces.
  EXPECT_TRUE(run(b->put_lid_mapping(E{"100", "177", 30, "other", 5})));
  EXPECT_EQ(run(b->get_lid_mapping("100")).value(), (E{"100", "177", 10, "other", 5}));

  // Two LIDs of one number: the later update answers the reverse lookup, in either write order.
  std::vector<E> batch{E{"300", "199", 1, "usync", 200}, E{"200", "199", 1, "usync", 100}};
  EXPECT_TRUE(run(b->put_lid_mappings(batch)));
  EXPECT_EQ(run(b->get_pn_mapping("199")).value()->lid, "300");
  std::vector<E> swapped{E{"300", "199", 1, "usync", 100}, E{"200", "199", 1, "usync", 200}};
  EXPECT_TRUE(run(b->put_lid_mappings(swapped)));
  EXPECT_EQ(run(b->get_pn_mapping("199")).value()->lid, "200");

  auto all = run(b->get_all_lid_mappings()).value();
  std::sort(all.begin(), all.end(), [](const E& x, const E& y) { return x.lid < y.lid; });
  EXPECT_EQ(all, (std::vector<E>{E{"100", "177", 10, "other", 5}, E{"200", "199", 1, "usync", 200},
                                 E{"300", "199", 1, "usync", 100}}));
}

// ---- sender-key devices ----

inline void sender_key_devices(BackendPtr b, RowsPtr, Runtime& rt) {
  const auto run = [&rt](auto task) { return rt.block_on(std::move(task)); };
  using Rows = std::vector<std::pair<std::string, bool>>;
  const auto sorted = [](Rows r) {
    std::sort(r.begin(), r.end());
    return r;
  };
  EXPECT_TRUE(run(b->get_sender_key_devices("g")).value().empty());
  EXPECT_TRUE(run(b->set_sender_key_status("g", {})));
  EXPECT_TRUE(run(b->delete_sender_key_device_rows({})));

  EXPECT_TRUE(run(b->set_sender_key_status("g", Rows{{"a:1", true}})));
  EXPECT_TRUE(run(b->set_sender_key_status("g", Rows{{"a:1", false}, {"b:2", true}, {"b:2", false}})));
  EXPECT_EQ(sorted(run(b->get_sender_key_devices("g")).value()), (Rows{{"a:1", false}, {"b:2", false}}));

  // 191 devices in one call; the device listed at both ends keeps its later value.
  Rows big;
  for (int i = 0; i < 190; ++i) big.emplace_back("d:" + std::to_string(i), true);
  big.emplace_back("d:0", false);
  EXPECT_TRUE(run(b->set_sender_key_status("h", big)));
  auto h = run(b->get_sender_key_devices("h")).value();
  EXPECT_EQ(h.size(), 190u);
  EXPECT_EQ(std::count(h.begin(), h.end(), std::make_pair(std::string("d:0"), false)), 1);
  EXPECT_TRUE(run(b->set_sender_key_status("g", Rows{{"d:5", true}})));

  // Deleting devices reaches every group; 400 names, most of them unknown.
  std::vector<std::string> gone;
  for (int i = 0; i < 400; ++i) gone.push_back("d:" + std::to_string(i * 2));
  EXPECT_TRUE(run(b->delete_sender_key_device_rows(gone)));
  EXPECT_EQ(run(b->get_sender_key_devices("h")).value().size(), 95u);
  EXPECT_EQ(sorted(run(b->get_sender_key_devices("g")).value()),
            (Rows{{"a:1", false}, {"b:2", false}, {"d:5", true}}));

  EXPECT_TRUE(run(b->clear_sender_key_devices("h")));
  EXPECT_TRUE(run(b->get_sender_key_devices("h")).value().empty());
  EXPECT_EQ(run(b->get_sender_key_devices("g")).value().size(), 3u);
  EXPECT_TRUE(run(b->clear_all_sender_key_devices()));
  EXPECT_TRUE(run(b->get_sender_key_devices("g")).value().empty());
}

// ---- device registry ----

inline void device_registry(BackendPtr b, RowsPtr rows, Runtime& rt) {
  const auto run = [&rt](auto task) { return rt.block_on(std::move(task)); };
  using store::DeviceInfo;
  using store::DeviceListRecord;
  EXPECT_FALSE(run(b->get_devices("u")).value());
  EXPECT_TRUE(run(b->update_device_lists({})));

  const DeviceListRecord first{"u", {{0, std::nullopt, false}, {3, 7, true}}, 1'700'000'000, "2:abc", 4'000'000'000u};
  EXPECT_TRUE(run(b->update_device_list(first)));
  EXPECT_EQ(run(b->get_devices("u")).value(), first);
  // A later record without hash or raw id clears both; an empty list stays empty.
  const DeviceListRecord second{"u", {}, 1'700'000'001, std::nullopt, std::nullopt};
  EXPECT_TRUE(run(b->update_device_list(second)));
  EXPECT_EQ(run(b->get_devices("u")).value(), second);

  // Timestamps past 2038 and before 1970 come back as they went in.
  for (std::int64_t ts : {std::int64_t{1} << 40, std::int64_t{-5}, std::numeric_limits<std::int64_t>::max()}) {
    const DeviceListRecord r{"t", {{1, 0, false}}, ts, std::nullopt, 0u};
    EXPECT_TRUE(run(b->update_device_list(r)));
    EXPECT_EQ(run(b->get_devices("t")).value(), r) << ts;
  }

  // A row that does not decode is an error, not an empty list, until it is written again.
  rows->break_device_list("u");
  auto broken = run(b->get_devices("u"));
  EXPECT_FALSE(broken.has_value());
  if (!broken) {
    EXPECT_EQ(broken.error().kind(), Kind::Serialization);
  }
  std::vector<DeviceListRecord> batch{first, DeviceListRecord{"v", {{2, 1, false}}, 5, "h", 9u}, second};
  EXPECT_TRUE(run(b->update_device_lists(batch)));
  EXPECT_EQ(run(b->get_devices("u")).value(), second);  // the later record of one user
  EXPECT_EQ(run(b->get_devices("v")).value(), batch[1]);

  EXPECT_TRUE(run(b->delete_devices("v")));
  EXPECT_TRUE(run(b->delete_devices("v")));
  EXPECT_FALSE(run(b->get_devices("v")).value());
  EXPECT_TRUE(run(b->get_devices("u")).value());

  // A batch delete drops each listed user, including one that does not decode, and no other.
  EXPECT_TRUE(run(b->update_device_lists(batch)));
  rows->break_device_list("v");
  const DeviceListRecord keep{"t", {{1, 0, false}}, 9, std::nullopt, 0u};
  EXPECT_TRUE(run(b->update_device_list(keep)));
  EXPECT_TRUE(run(b->delete_devices_batch({"u", "v", "absent"})));
  EXPECT_TRUE(run(b->delete_devices_batch({})));
  EXPECT_FALSE(run(b->get_devices("u")).value());
  EXPECT_FALSE(run(b->get_devices("v")).value());
  EXPECT_EQ(run(b->get_devices("t")).value(), keep);
}

// ---- group metadata ----

inline void group_metadata(BackendPtr b, RowsPtr, Runtime& rt) {
  const auto run = [&rt](auto task) { return rt.block_on(std::move(task)); };
  EXPECT_FALSE(run(b->get_group_metadata("g@g.dz")).value());
  const std::string json = R"({"participants":[],"addressing_mode":"lid","lid_to_pn_map":{}})";
  EXPECT_TRUE(run(b->put_group_metadata("g@g.dz", Bytes{1, 2})));
  EXPECT_TRUE(run(b->put_group_metadata("g@g.dz", Bytes(json.begin(), json.end()))));
  EXPECT_EQ(run(b->get_group_metadata("g@g.dz")).value(), Bytes(json.begin(), json.end()));
  EXPECT_TRUE(run(b->put_group_metadata("", Bytes{})));
  EXPECT_EQ(run(b->get_group_metadata("")).value(), Bytes{});
  EXPECT_TRUE(run(b->delete_group_metadata("g@g.dz")));
  EXPECT_TRUE(run(b->delete_group_metadata("g@g.dz")));
  EXPECT_FALSE(run(b->get_group_metadata("g@g.dz")).value());
}

// ---- pending history-sync notifications ----

inline void pending_history_syncs(BackendPtr b, RowsPtr, Runtime& rt) {
  const auto run = [&rt](auto task) { return rt.block_on(std::move(task)); };
  using Row = store::PendingHistorySync;
  using Ids = std::vector<std::string>;
  EXPECT_EQ(run(b->pending_history_sync_ids()).value(), Ids{});
  EXPECT_EQ(run(b->count_pending_history_syncs()).value(), 0u);
  EXPECT_FALSE(run(b->get_pending_history_sync("HS1")).value());

  // An inline blob, none, and an empty one are kept apart.
  const Row inline_blob{"HS1", Bytes{1, 2, 3}, Bytes(70'000, 0x5a), 200, 0, false};
  const Row downloaded{"HS2", Bytes{4}, std::nullopt, 100, 0, false};
  const Row empty_blob{"HS0", Bytes{}, Bytes{}, 100, 3, true};
  for (const auto& r : {inline_blob, downloaded, empty_blob}) EXPECT_TRUE(run(b->put_pending_history_sync(r)).value());
  EXPECT_EQ(run(b->get_pending_history_sync("HS1")).value(), inline_blob);
  EXPECT_EQ(run(b->get_pending_history_sync("HS2")).value(), downloaded);
  EXPECT_EQ(run(b->get_pending_history_sync("HS0")).value(), empty_blob);
  // Oldest accepted first, then by id.
  EXPECT_EQ(run(b->pending_history_sync_ids()).value(), (Ids{"HS0", "HS2", "HS1"}));
  EXPECT_EQ(run(b->count_pending_history_syncs()).value(), 3u);

  // The same id again keeps the row as it is, runs and receipt mark included.
  EXPECT_TRUE(run(b->update_pending_history_sync("HS1", 2, true, 555)));
  EXPECT_FALSE(run(b->put_pending_history_sync(Row{"HS1", Bytes{9}, std::nullopt, 999, 0, false})).value());
  Row updated = inline_blob;
  updated.attempts = 2;
  updated.receipt_sent = true;
  updated.refused_at = 555;
  EXPECT_EQ(run(b->get_pending_history_sync("HS1")).value(), updated);
  EXPECT_TRUE(run(b->update_pending_history_sync("absent", 1, true, 0)));
  EXPECT_FALSE(run(b->get_pending_history_sync("absent")).value());

  EXPECT_TRUE(run(b->delete_pending_history_sync("HS2")));
  EXPECT_TRUE(run(b->delete_pending_history_sync("HS2")));
  EXPECT_EQ(run(b->pending_history_sync_ids()).value(), (Ids{"HS0", "HS1"}));
  EXPECT_EQ(run(b->count_pending_history_syncs()).value(), 2u);
}

// A pending row marked applied leaves a record found by its id or its blob's hash, which
// the pending rows' ids and count leave out; the newest `keep` are kept, and the old ones
// purged by their time.
inline void applied_history_syncs(BackendPtr b, RowsPtr, Runtime& rt) {
  const auto run = [&rt](auto task) { return rt.block_on(std::move(task)); };
  using Row = store::PendingHistorySync;
  using Applied = store::AppliedHistorySync;
  const Bytes sha(32, 0x11), other_sha(32, 0x22);
  const auto pending_ids = [&] {
    auto ids = run(b->pending_history_sync_ids()).value();
    return std::set<std::string>(ids.begin(), ids.end());
  };
  const std::uint64_t pending_before = run(b->count_pending_history_syncs()).value();
  EXPECT_FALSE(run(b->history_sync_applied("AH1", sha)).value());
  EXPECT_TRUE(run(b->put_pending_history_sync(Row{"AH1", Bytes{1}, std::nullopt, 100, 1, true})).value());
  EXPECT_TRUE(run(b->put_pending_history_sync(Row{"AH2", Bytes{2}, Bytes{7}, 100, 0, false})).value());
  EXPECT_EQ(run(b->count_pending_history_syncs()).value(), pending_before + 2);
  EXPECT_TRUE(run(b->mark_history_sync_applied(Applied{"AH1", sha, 150}, 8)));
  EXPECT_TRUE(run(b->mark_history_sync_applied(Applied{"AH2", Bytes{}, 160}, 8)));
  EXPECT_FALSE(run(b->get_pending_history_sync("AH1")).value());
  EXPECT_FALSE(pending_ids().contains("AH1"));
  EXPECT_FALSE(pending_ids().contains("AH2"));
  EXPECT_EQ(run(b->count_pending_history_syncs()).value(), pending_before);
  // By id, or by the blob's hash under another id; an empty hash matches no record by hash.
  EXPECT_TRUE(run(b->history_sync_applied("AH1", Bytes{})).value());
  EXPECT_TRUE(run(b->history_sync_applied("AH9", sha)).value());
  EXPECT_TRUE(run(b->history_sync_applied("AH2", other_sha)).value());
  EXPECT_FALSE(run(b->history_sync_applied("AH9", other_sha)).value());
  EXPECT_FALSE(run(b->history_sync_applied("AH9", Bytes{})).value());
  // A record without a pending row is stored all the same; past `keep` the oldest go.
  EXPECT_TRUE(run(b->mark_history_sync_applied(Applied{"AH3", other_sha, 170}, 2)));
  EXPECT_FALSE(run(b->history_sync_applied("AH1", sha)).value());
  EXPECT_TRUE(run(b->history_sync_applied("AH2", Bytes{})).value());
  EXPECT_TRUE(run(b->history_sync_applied("AH9", other_sha)).value());
  // Purged by time: before the cutoff only.
  EXPECT_EQ(run(b->delete_applied_history_syncs_before(170)).value(), 1u);
  EXPECT_FALSE(run(b->history_sync_applied("AH2", Bytes{})).value());
  EXPECT_TRUE(run(b->history_sync_applied("AH3", Bytes{})).value());
  EXPECT_EQ(run(b->delete_applied_history_syncs_before(171)).value(), 1u);
  EXPECT_FALSE(run(b->history_sync_applied("AH3", other_sha)).value());
}

inline const std::vector<Case>& cases() {
  static const std::vector<Case> all{
      {"AppStateKeysAndVersions", app_state_keys_and_versions},
      {"MutationMacs", mutation_macs},
      {"AppStateSteps", app_state_steps},
      {"TrustedContactTokens", tc_tokens},
      {"BaseKeys", base_keys},
      {"PendingInbound", pending_inbound},
      {"SentMessages", sent_messages},
      {"MessageSecrets", msg_secrets},
      {"LidMappings", lid_mappings},
      {"SenderKeyDevices", sender_key_devices},
      {"DeviceRegistry", device_registry},
      {"GroupMetadata", group_metadata},
      {"PendingHistorySyncs", pending_history_syncs},
      {"AppliedHistorySyncs", applied_history_syncs},
  };
  return all;
}

}  // namespace oriel::testing::store_cases
