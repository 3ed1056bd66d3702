// PortableCache: expiry in virtual time, first-insertion-order eviction, entry order, key
// forms, and a random operation mix checked against a plain model.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cache_test_support.hpp"
#include "oriel/portable_cache/portable_cache.hpp"
#include "oriel_binary/jid.hpp"
#include "oriel_core/runtime/manual_clock_runtime.hpp"
#include "oriel_core/runtime_impl.hpp"

namespace cache_portable_test {
namespace {

using namespace std::chrono_literals;
using oriel::portable_cache::PortableCache;
using oriel::portable_cache::SharedString;
using oriel_core::Duration;
using oriel_core::runtime::ManualClockRuntime;
using boost::asio::awaitable;
using StrCache = PortableCache<std::string, int>;

bool accept_non_negative(const int& v) { return v >= 0; }

// ---- Expiry, in virtual time ----

struct Step {
  Duration advance;     // virtual time that passes before the step
  std::optional<int> insert;  // insert this value, or else read
  std::optional<int> expect;  // what a read gives
};

struct ExpiryCase {
  const char* name;
  std::optional<Duration> ttl;
  std::optional<Duration> tti;
  std::vector<Step> steps;
};

TEST(CachePortable, ExpiryTable) {
  const Duration s1 = 1s, s2 = 2s, s5 = 5s, s8 = 8s, s10 = 10s;
  const Duration almost = Duration(0, 999'999'999);
  const Duration ns1 = Duration(0, 1);
  const ExpiryCase cases[] = {
      {"ttl 1s: live 1ns before the limit, expired at it", 1s, {}, {{{}, 1, {}}, {almost, {}, 1}, {ns1, {}, {}}}},
      {"ttl 10s: 9.999999999s live, 10s expired", 10s, {}, {{{}, 1, {}}, {Duration(9, 999'999'999), {}, 1}, {ns1, {}, {}}}},
      {"ttl 0 expires at once", Duration(), {}, {{{}, 1, {}}, {{}, {}, {}}}},
      {"tti 0 expires at once", {}, Duration(), {{{}, 1, {}}, {{}, {}, {}}}},
      {"ttl: hits do not extend", 10s, {}, {{{}, 1, {}}, {s5, {}, 1}, {s5, {}, {}}}},
      {"tti 10s read every 5s stays live", {}, 10s, {{{}, 1, {}}, {s5, {}, 1}, {s5, {}, 1}, {s5, {}, 1}, {s5, {}, 1}}},
      {"tti 10s left unread for 10s expires", {}, 10s, {{{}, 1, {}}, {s5, {}, 1}, {s10, {}, {}}}},
      {"ttl 10s + tti 4s read every 2s ends at 10s",
       10s,
       4s,
       {{{}, 1, {}}, {s2, {}, 1}, {s2, {}, 1}, {s2, {}, 1}, {s2, {}, 1}, {s2, {}, {}}}},
      {"re-insert refreshes the age", 10s, {}, {{{}, 1, {}}, {s8, 2, {}}, {s8, {}, 2}, {s2, {}, {}}}},
      {"no limit never expires", {}, {}, {{{}, 1, {}}, {Duration::from_secs(1'000'000'000), {}, 1}}},
      {"ttl 1s re-read after expiry stays gone", 1s, {}, {{{}, 1, {}}, {s1, {}, {}}, {{}, {}, {}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ManualClockRuntime rt;
    auto b = StrCache::builder();
    if (c.ttl) b.time_to_live(*c.ttl);
    if (c.tti) b.time_to_idle(*c.tti);
    auto cache = b.build();
    for (const auto& step : c.steps) {
      rt.advance(step.advance);
      if (step.insert) {
        rt.block_on(cache.insert("k", *step.insert));
      } else {
        EXPECT_EQ(rt.block_on(cache.get("k")), step.expect);
      }
    }
    // An expired entry met by the last read is gone from both maps.
    if (!c.steps.back().insert && !c.steps.back().expect) {
      EXPECT_TRUE(cache_test::inner_of(cache).entries.empty());
      EXPECT_TRUE(cache_test::inner_of(cache).order.empty());
    }
  }
}

TEST(CachePortable, RemoveAndSnapshotAndStamps) {
  ManualClockRuntime rt;
  auto cache = StrCache::builder().time_to_live(10s).build();
  rt.block_on(cache.insert("old", 1));
  rt.advance(10s);
  rt.block_on(cache.insert("new", 2));
  // The expired entry is still stored and shows in a snapshot; no stamp moves.
  auto snap = rt.block_on(cache.snapshot());
  ASSERT_EQ(snap.size(), 2u);
  EXPECT_EQ(cache_test::inner_of(cache).entries.at("old").inserted_at.nanos(), 0u);
  EXPECT_EQ(rt.block_on(cache.remove("old")), std::nullopt);  // expired: gives none, still removed
  EXPECT_EQ(rt.block_on(cache.remove("new")), 2);
  EXPECT_EQ(rt.block_on(cache.remove("missing")), std::nullopt);
  EXPECT_TRUE(cache_test::inner_of(cache).entries.empty());
  EXPECT_EQ(cache_test::inner_of(cache).next_seq, 2u);
}

TEST(CachePortable, CacheWithoutLimitsNeverReadsTheClock) {
  ManualClockRuntime rt;
  rt.advance(5s);
  auto cache = StrCache::builder().max_capacity(4).build();
  rt.block_on(cache.insert("a", 1));
  const auto& e = cache_test::inner_of(cache).entries.at("a");
  EXPECT_EQ(e.inserted_at.nanos(), 0u);
  EXPECT_EQ(e.last_accessed.nanos(), 0u);
}

awaitable<void> get_into(StrCache cache, std::string key, std::optional<int>* out) { *out = co_await cache.get(key); }
awaitable<void> insert_task(StrCache cache, std::string key, int v) { co_await cache.insert(std::move(key), v); }

// A read that finds an expired entry under the read lock decides again under the write
// lock: an insert that landed in between stays.
TEST(CachePortable, ExpiredReadDoesNotUndoAnInsertInBetween) {
  ManualClockRuntime rt;
  auto cache = StrCache::builder().time_to_live(10s).build();
  rt.block_on(cache.insert("k", 1));
  rt.advance(10s);
  // Hold a read so that both of the following queue on the lock: first the insert, then
  // the read, which still gets a shared read because no writer has been admitted yet.
  auto held = rt.block_on(cache_test::Probe<std::string, int>::lock(cache).read_slow());
  std::optional<int> got = 7;
  {
    auto enter = rt.enter();
    oriel_core::runtime_impl::DefaultRuntime def;
    def.spawn_detached(insert_task(cache, "k", 2));
    rt.run_until_idle();
    def.spawn_detached(get_into(cache, "k", &got));
    rt.run_until_idle();
  }
  held.unlock();
  rt.run_until_idle();
  EXPECT_EQ(got, std::nullopt);
  EXPECT_EQ(rt.block_on(cache.get("k")), 2);
}

// ---- Capacity eviction and entry order ----

struct Op {
  enum Kind { Insert, Get } kind;
  const char* key;
  int value = 0;
};

struct EvictionCase {
  const char* name;
  std::optional<std::uint64_t> capacity;
  bool predicate;  // when set, negative values refuse eviction
  std::vector<Op> ops;
  std::vector<std::string> remaining;  // oldest first
};

TEST(CachePortable, EvictionTable) {
  using O = Op;
  const EvictionCase cases[] = {
      {"fifo at capacity 3", 3, false, {{O::Insert, "A"}, {O::Insert, "B"}, {O::Insert, "C"}, {O::Insert, "D"}}, {"B", "C", "D"}},
      {"replacing or reading A does not save it",
       3,
       false,
       {{O::Insert, "A"}, {O::Insert, "B"}, {O::Insert, "C"}, {O::Insert, "A", 5}, {O::Get, "A"}, {O::Insert, "D"}},
       {"B", "C", "D"}},
      {"capacity 1", 1, false, {{O::Insert, "A"}, {O::Insert, "A", 2}, {O::Insert, "B"}}, {"B"}},
      {"predicate refuses A", 3, true, {{O::Insert, "A", -1}, {O::Insert, "B"}, {O::Insert, "C"}, {O::Insert, "D"}}, {"A", "C", "D"}},
      {"predicate refuses everything: grows past capacity",
       3,
       true,
       {{O::Insert, "A", -1}, {O::Insert, "B", -1}, {O::Insert, "C", -1}, {O::Insert, "D", -1}, {O::Insert, "E", -1}},
       {"A", "B", "C", "D", "E"}},
      {"released entries go, several in one insertion",
       2,
       true,
       {{O::Insert, "A", -1}, {O::Insert, "B", -1}, {O::Insert, "C"}, {O::Insert, "A", 1}, {O::Insert, "B", 1}, {O::Insert, "D"}},
       {"C", "D"}},
      {"capacity 0 stores nothing", 0, false, {{O::Insert, "A"}, {O::Insert, "B"}}, {}},
      {"updating a present key never evicts",
       2,
       false,
       {{O::Insert, "A"}, {O::Insert, "B"}, {O::Insert, "A", 3}, {O::Insert, "B", 4}},
       {"A", "B"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ManualClockRuntime rt;
    auto b = StrCache::builder();
    if (c.capacity) b.max_capacity(*c.capacity);
    if (c.predicate) b.eviction_predicate(&accept_non_negative);
    auto cache = b.build();
    for (const auto& op : c.ops) {
      if (op.kind == Op::Insert) {
        rt.block_on(cache.insert(op.key, op.value));
      } else {
        (void)rt.block_on(cache.get(op.key));
      }
    }
    EXPECT_EQ(cache_test::keys_in_order(cache), c.remaining);
    if (c.capacity && *c.capacity == 0) {
      EXPECT_EQ(rt.block_on(cache.get("A")), std::nullopt);
    }
  }
}

TEST(CachePortable, SequenceNumbersAndCounters) {
  ManualClockRuntime rt;
  auto cache = StrCache::builder().max_capacity(2).eviction_predicate(&accept_non_negative).build();
  auto& in = cache_test::inner_of(cache);
  rt.block_on(cache.insert("A", 1));
  rt.block_on(cache.insert("B", -1));
  EXPECT_EQ(in.entries.at("A").seq, 0u);
  EXPECT_EQ(in.entries.at("B").seq, 1u);
  EXPECT_EQ(in.next_seq, 2u);
  rt.block_on(cache.insert("A", 2));  // replace: seq and counter unchanged
  EXPECT_EQ(in.entries.at("A").seq, 0u);
  EXPECT_EQ(in.next_seq, 2u);
  (void)rt.block_on(cache.remove("A"));
  rt.block_on(cache.insert("A", 3));  // back as the newest
  EXPECT_EQ(in.entries.at("A").seq, 2u);
  EXPECT_EQ((cache_test::keys_in_order(cache)), (std::vector<std::string>{"B", "A"}));
  rt.block_on(cache.insert("C", -1));  // evicts A (B is refused)
  rt.block_on(cache.insert("D", 1));   // everything refused: blocked, grows to 3
  EXPECT_EQ(in.evictions, 1u);
  EXPECT_EQ(in.blocked_evictions, 1u);
  rt.block_on(cache.clear());
  EXPECT_TRUE(in.entries.empty());
  EXPECT_TRUE(in.order.empty());
  EXPECT_EQ(in.next_seq, 5u);
  EXPECT_EQ(in.evictions, 1u);
  rt.block_on(cache.insert("E", 1));
  EXPECT_EQ(in.entries.at("E").seq, 5u);
}

TEST(CachePortable, UnboundedCacheNeverEvicts) {
  ManualClockRuntime rt;
  auto cache = PortableCache<std::uint32_t, int>::builder().build();
  auto fill = [](PortableCache<std::uint32_t, int> c) -> awaitable<void> {
    for (std::uint32_t i = 0; i < 5000; ++i) co_await c.insert(i, 1);
  };
  rt.block_on(fill(cache));
  EXPECT_EQ(cache_test::inner_of(cache).entries.size(), 5000u);
}

TEST(CachePortable, KeyForms) {
  using oriel_binary::Jid;
  using oriel_binary::Server;
  ManualClockRuntime rt;
  // Jid keys that differ only in the agent are one key on agentless servers; the first
  // form stays the stored key.
  auto jids = PortableCache<Jid, int>::builder().build();
  Jid first("123", Server::Pn);
  Jid second = first;
  second.agent = 1;
  rt.block_on(jids.insert(first, 1));
  rt.block_on(jids.insert(second, 2));
  EXPECT_EQ(rt.block_on(jids.get(first)), 2);
  auto stored = PortableCache<Jid, int>::find_key(cache_test::inner_of(jids), second);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->agent, 0);
  Jid g1("123-456", Server::Group), g2 = g1;
  g2.agent = 1;
  rt.block_on(jids.insert(g1, 3));
  rt.block_on(jids.insert(g2, 4));
  EXPECT_EQ(cache_test::inner_of(jids).entries.size(), 3u);

  // Shared-text keys are looked up by slice; the cache holds one reference.
  auto shared = PortableCache<SharedString, int>::builder().build();
  SharedString k = oriel::portable_cache::make_shared_string("lid-user");
  rt.block_on(shared.insert(k, 9));
  EXPECT_EQ(rt.block_on(shared.get(std::string_view("lid-user"))), 9);
  EXPECT_EQ(k.use_count(), 2);
  (void)rt.block_on(shared.remove(std::string_view("lid-user")));
  EXPECT_EQ(k.use_count(), 1);

  // Two caches built from equal builders are independent.
  auto builder = StrCache::builder().max_capacity(3);
  auto one = builder.build(), two = builder.build();
  rt.block_on(one.insert("x", 1));
  EXPECT_EQ(rt.block_on(two.get("x")), std::nullopt);
}

// ---- Random operation mix against a model ----

struct ModelEntry {
  std::string key;
  int value;
  std::uint64_t inserted_at, last_accessed, seq;
};

// The cache's rules written as plainly as possible.
struct Model {
  std::optional<std::uint64_t> capacity;
  std::optional<std::uint64_t> ttl, tti;  // nanoseconds
  bool predicate = false;
  std::vector<ModelEntry> entries;  // in first-insertion order
  std::uint64_t next_seq = 0;

  bool timed() const { return ttl || tti; }
  bool expired(const ModelEntry& e, std::uint64_t now) const {
    auto since = [&](std::uint64_t t) { return now > t ? now - t : 0; };
    return (ttl && since(e.inserted_at) >= *ttl) || (tti && since(e.last_accessed) >= *tti);
  }
  std::vector<ModelEntry>::iterator find(const std::string& k) {
    return std::find_if(entries.begin(), entries.end(), [&](const ModelEntry& e) { return e.key == k; });
  }
  std::optional<int> get(const std::string& k, std::uint64_t now) {
    auto it = find(k);
    if (it == entries.end()) return std::nullopt;
    if (timed() && expired(*it, now)) {
      entries.erase(it);
      return std::nullopt;
    }
    if (tti) it->last_accessed = now;
    return it->value;
  }
  int insert(const std::string& k, int v, std::uint64_t now) {
    if (!timed()) now = 0;
    auto it = find(k);
    if (it != entries.end()) {
      it->value = v;
      it->inserted_at = it->last_accessed = now;
      return v;
    }
    if (capacity && *capacity == 0) return v;
    while (capacity && entries.size() >= *capacity) {
      auto victim = predicate ? std::find_if(entries.begin(), entries.end(), [](const ModelEntry& e) { return e.value >= 0; })
                              : entries.begin();
      if (victim == entries.end()) break;
      entries.erase(victim);
    }
    entries.push_back({k, v, now, now, next_seq++});
    return v;
  }
  std::optional<int> remove(const std::string& k, std::uint64_t now) {
    auto it = find(k);
    if (it == entries.end()) return std::nullopt;
    ModelEntry e = *it;
    entries.erase(it);
    if (timed() && expired(e, now)) return std::nullopt;
    return e.value;
  }
};

struct MixConfig {
  const char* name;
  std::optional<std::uint64_t> capacity;
  std::optional<Duration> ttl, tti;
  bool predicate;
};

awaitable<int> ready(int v) { co_return v; }

// With `batches`, three more operations: get_many, insert_many and invalidate_many of one
// to four keys (repeats possible), each checked against the model's single operations in
// order at one instant.
awaitable<void> run_mix(StrCache cache, Model* model, ManualClockRuntime* rt, unsigned seed, int* checked,
                        bool batches = false) {
  std::mt19937 gen(seed);
  auto pick = [&](int n) { return static_cast<int>(gen() % static_cast<unsigned>(n)); };
  auto& in = cache_test::inner_of(cache);
  for (int i = 0; i < 3000; ++i) {
    const std::string key = "k" + std::to_string(pick(8));
    const int value = pick(12) - 2;  // some values refuse eviction
    const std::uint64_t now = rt->clock().now_nanos();
    const int op = pick(batches ? 10 : 7);
    std::vector<std::string> keys;
    if (op >= 7) {
      const int n = 1 + pick(4);
      for (int k = 0; k < n; ++k) keys.push_back("k" + std::to_string(pick(8)));
    }
    switch (op) {
      case 7: {
        std::vector<std::string_view> views(keys.begin(), keys.end());
        auto got = co_await cache.get_many(views);
        EXPECT_EQ(got.size(), keys.size());
        for (std::size_t k = 0; k < keys.size() && k < got.size(); ++k) {
          EXPECT_EQ(got[k], model->get(keys[k], now)) << "get_many " << keys[k] << " at op " << i;
        }
        break;
      }
      case 8: {
        std::vector<std::pair<std::string, int>> items;
        for (const auto& k : keys) items.emplace_back(k, pick(12) - 2);
        for (const auto& [k, v] : items) model->insert(k, v, now);
        co_await cache.insert_many(std::move(items));
        break;
      }
      case 9:
        co_await cache.invalidate_many(keys);
        for (const auto& k : keys) model->remove(k, now);
        break;
      case 0:
      case 1:
        co_await cache.insert(key, value);
        model->insert(key, value, now);
        break;
      case 2:
      case 3: {
        auto got = co_await cache.get(key);
        EXPECT_EQ(got, model->get(key, now)) << "get " << key << " at op " << i;
        break;
      }
      case 4: {
        auto got = co_await cache.remove(key);
        EXPECT_EQ(got, model->remove(key, now)) << "remove " << key << " at op " << i;
        break;
      }
      case 5: {
        auto expect = model->get(key, now);
        if (!expect) expect = model->insert(key, value, now);
        auto got = co_await cache.get_with(key, ready(value));
        EXPECT_EQ(got, *expect) << "get_with " << key << " at op " << i;
        break;
      }
      case 6:
        rt->clock().advance(Duration::from_millis(250u * static_cast<unsigned>(pick(6))));
        break;
    }
    // Same entries, values, stamps and order as the model; both maps agree.
    auto order = cache_test::keys_in_order(cache);
    EXPECT_EQ(order.size(), model->entries.size()) << "at op " << i;
    for (std::size_t j = 0; j < order.size() && j < model->entries.size(); ++j) {
      const auto& m = model->entries[j];
      const auto& e = in.entries.at(order[j]);
      EXPECT_EQ(order[j], m.key);
      EXPECT_EQ(e.value, m.value);
      EXPECT_EQ(e.seq, m.seq);
      EXPECT_EQ(e.inserted_at.nanos(), m.inserted_at);
      if (model->tti) {
      EXPECT_EQ(e.last_accessed.nanos(), m.last_accessed);
    }
    }
    EXPECT_EQ(in.next_seq, model->next_seq);
    auto locks = cache.init_locks()->try_size();
    EXPECT_EQ(locks, std::optional<std::size_t>(0));
    ++*checked;
  }
}

// Runs the mix on a cache of each configuration, seeds counting up from `seed`.
void run_mix_configs(std::span<const MixConfig> configs, unsigned seed, bool batches) {
  for (const auto& c : configs) {
    SCOPED_TRACE(c.name);
    ManualClockRuntime rt;
    auto b = StrCache::builder();
    Model model;
    if (c.capacity) b.max_capacity(*c.capacity), model.capacity = c.capacity;
    if (c.ttl) b.time_to_live(*c.ttl), model.ttl = c.ttl->as_nanos_saturating();
    if (c.tti) b.time_to_idle(*c.tti), model.tti = c.tti->as_nanos_saturating();
    if (c.predicate) b.eviction_predicate(&accept_non_negative), model.predicate = true;
    int checked = 0;
    rt.block_on(run_mix(b.build(), &model, &rt, seed++, &checked, batches));
    EXPECT_EQ(checked, 3000);
  }
}

TEST(CachePortable, RandomMixMatchesModel) {
  const MixConfig configs[] = {
      {"unbounded, no limits", {}, {}, {}, false},
      {"capacity 4", 4, {}, {}, false},
      {"capacity 4 with predicate", 4, {}, {}, true},
      {"capacity 0", 0, {}, {}, false},
      {"capacity 3, ttl 2s", 3, 2s, {}, false},
      {"capacity 5, tti 1.5s", 5, {}, 1500ms, false},
      {"capacity 4, predicate, ttl 2s, tti 1s", 4, 2s, 1s, true},
      {"ttl 0", {}, Duration(), {}, false},
  };
  run_mix_configs(configs, 1, false);
}

TEST(CachePortable, RandomMixWithBatchesMatchesModel) {
  const MixConfig configs[] = {
      {"unbounded, no limits", {}, {}, {}, false},
      {"capacity 4 with predicate", 4, {}, {}, true},
      {"capacity 0", 0, {}, {}, false},
      {"capacity 3, ttl 2s", 3, 2s, {}, false},
      {"capacity 5, tti 1.5s", 5, {}, 1500ms, false},
      {"capacity 4, predicate, ttl 2s, tti 1s", 4, 2s, 1s, true},
  };
  run_mix_configs(configs, 101, true);
}

}  // namespace
}  // namespace cache_portable_test
