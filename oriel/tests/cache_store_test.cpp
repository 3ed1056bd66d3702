// TypedCache over an external CacheStore: key texts, JSON values, time limits passed
// through, namespaces, and a bad store or bad bytes read as misses with one warning.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "oriel/testing/log_capture.hpp"
#include "cache_test_support.hpp"
#include "oriel/cache_store/cached_values.hpp"
#include "cache_store/memory_cache_store.hpp"
#include "oriel/cache_store/typed_cache.hpp"
#include "oriel_core/runtime/manual_clock_runtime.hpp"
#include "oriel_core/text/redaction.hpp"

namespace cache_store_test {
namespace {

using namespace std::chrono_literals;
using oriel::cache_store::Bytes;
using oriel::cache_store::DeviceInfo;
using oriel::cache_store::DeviceListRecord;
using oriel::cache_store::GroupInfo;
using oriel::cache_store::LidPnEntry;
using oriel_core::types::lid_pn::LearningSource;
using oriel::cache_store::MemoryCacheStore;
using oriel::cache_store::TypedCache;
using oriel::portable_cache::PortableCache;
using oriel::portable_cache::SharedString;
using oriel_binary::Jid;
using oriel_core::Duration;
using oriel_core::runtime::ManualClockRuntime;
using Fault = MemoryCacheStore::Fault;

using LidCache = TypedCache<SharedString, std::shared_ptr<const LidPnEntry>>;
using DeviceCache = TypedCache<std::string, std::shared_ptr<const DeviceListRecord>>;
using GroupCache = TypedCache<Jid, std::shared_ptr<const GroupInfo>>;
using HashCache = TypedCache<std::uint32_t, SharedString>;

Bytes bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }
std::string text(const Bytes& b) { return std::string(b.begin(), b.end()); }

const std::string kPhone = "15550001111";

struct Fixture : ::testing::Test {
  ManualClockRuntime rt;
  std::shared_ptr<MemoryCacheStore> store = std::make_shared<MemoryCacheStore>();
  oriel::testing::LogCapture log{"oriel::cache_store"};
};

using CacheStoreTest = Fixture;

TEST_F(CacheStoreTest, KeyTextsAndJsonValues) {
  // Numbers in decimal; a shared-string value is one JSON string with its quote escaped.
  HashCache hashes = HashCache::external(store, "hashes", std::nullopt);
  rt.block_on(hashes.insert(0u, oriel::portable_cache::make_shared_string("a\"b")));
  rt.block_on(hashes.insert(4294967295u, oriel::portable_cache::make_shared_string("x")));
  ASSERT_TRUE(store->raw("hashes", "0"));
  EXPECT_EQ(text(*store->raw("hashes", "0")), "\"a\\\"b\"");
  EXPECT_EQ(store->raw("hashes", "0")->size(), 6u);
  EXPECT_TRUE(store->raw("hashes", "4294967295"));
  EXPECT_EQ(*rt.block_on(hashes.get(0u)).value(), "a\"b");

  // A LID-PN entry in its member order, compact; read back equal.
  LidCache by_lid = LidCache::external(store, "lid_pn_by_lid", std::nullopt);
  auto entry = std::make_shared<const LidPnEntry>(LidPnEntry::with_timestamp("100200", kPhone, 1700000000, LearningSource::Usync));
  rt.block_on(by_lid.insert(oriel::portable_cache::make_shared_string("100200"), entry));
  EXPECT_EQ(text(*store->raw("lid_pn_by_lid", "100200")),
            R"({"lid":"100200","phone_number":"15550001111","created_at":1700000000,"learning_source":"usync"})");
  auto back = rt.block_on(by_lid.get("100200"));
  ASSERT_TRUE(back);
  EXPECT_EQ(**back, *entry);
  EXPECT_NE(back->get(), entry.get());  // a new value on every read

  // A group JID key is stored under its text form.
  GroupCache groups = GroupCache::external(store, "group", 3600s);
  GroupInfo info;
  info.participants = {Jid::pn(kPhone), Jid::lid("100200")};
  info.addressing_mode = oriel::cache_store::AddressingMode::Lid;
  info.lid_to_pn_map.emplace("100200", Jid::pn(kPhone));
  const Jid group = Jid::group("120363-1");
  rt.block_on(groups.insert(group, std::make_shared<const GroupInfo>(info)));
  EXPECT_TRUE(store->raw("group", group.to_string()));
  EXPECT_EQ(**rt.block_on(groups.get(group)), info);

  // A device list keeps its member order, with phash null and no raw_id when absent.
  DeviceCache devices = DeviceCache::external(store, "device_registry", 3600s);
  DeviceListRecord rec{kPhone, {DeviceInfo{0, std::nullopt, false}, DeviceInfo{3, 7, true}}, 42, std::nullopt, std::nullopt};
  rt.block_on(devices.insert(kPhone, std::make_shared<const DeviceListRecord>(rec)));
  EXPECT_EQ(text(*store->raw("device_registry", kPhone)),
            R"({"user":"15550001111","devices":[{"device_id":0,"key_index":null,"is_hosted":false},)"
            R"({"device_id":3,"key_index":7,"is_hosted":true}],"timestamp":42,"phash":null})");
  EXPECT_EQ(**rt.block_on(devices.get(kPhone)), rec);
  EXPECT_TRUE(log.lines().empty());
}

TEST_F(CacheStoreTest, TimeLimitsAndNamespacesPassThrough) {
  DeviceCache devices = DeviceCache::external(store, "device_registry", 3600s);
  LidCache by_pn = LidCache::external(store, "lid_pn_by_pn", std::nullopt);
  LidCache by_lid = LidCache::external(store, "lid_pn_by_lid", std::nullopt);
  DeviceListRecord rec{"u", {}, 1, std::nullopt, std::nullopt};
  rt.block_on(devices.insert("u", std::make_shared<const DeviceListRecord>(rec)));
  auto e1 = std::make_shared<const LidPnEntry>(LidPnEntry::with_timestamp("1", "2", 0, LearningSource::Usync));
  auto e2 = std::make_shared<const LidPnEntry>(LidPnEntry::with_timestamp("3", "4", 0, LearningSource::Pairing));
  rt.block_on(by_pn.insert(oriel::portable_cache::make_shared_string("k"), e1));
  rt.block_on(by_lid.insert(oriel::portable_cache::make_shared_string("k"), e2));
  auto calls = store->calls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0], (MemoryCacheStore::Call{"set", "device_registry", "u", Duration(3600, 0)}));
  EXPECT_EQ(calls[1], (MemoryCacheStore::Call{"set", "lid_pn_by_pn", "k", std::nullopt}));
  // One key in two namespaces of one store: two entries.
  EXPECT_EQ(**rt.block_on(by_pn.get("k")), *e1);
  EXPECT_EQ(**rt.block_on(by_lid.get("k")), *e2);
  // The store drops entries past their ttl; the typed cache tests no expiry of its own.
  rt.advance(3600s);
  EXPECT_EQ(rt.block_on(devices.get("u")), std::nullopt);
  EXPECT_TRUE(log.lines().empty());
}

struct FailureCase {
  const char* name;
  Fault fault;
  std::optional<std::string> stored;  // bytes put in the store before the read
  const char* op;                     // "get", "set" or "delete"
  std::string line;                   // the warning, "" for none
};

TEST_F(CacheStoreTest, FailuresAreLoggedAndReadAsMisses) {
  const std::string key = kPhone;
  const std::string tok = oriel_core::text::phone_token(kPhone);
  const FailureCase cases[] = {
      {"never written", Fault::None, std::nullopt, "get", ""},
      {"empty object", Fault::None, "{}", "get",
       "warning TypedCache[lid_pn_by_pn]: deserialise failed for " + tok + ": missing field `lid`"},
      {"not JSON", Fault::None, "15550001111 is not json", "get",
       "warning TypedCache[lid_pn_by_pn]: deserialise failed for " + tok + ": syntax error at byte 13"},
      {"wrong member type", Fault::None, R"({"lid":1,"phone_number":"2","created_at":0,"learning_source":"x"})", "get",
       "warning TypedCache[lid_pn_by_pn]: deserialise failed for " + tok + ": invalid type: integer, expected a string"},
      {"store error", Fault::Fail, std::nullopt, "get",
       "warning TypedCache[lid_pn_by_pn]: get(" + tok + ") error: store unavailable"},
      {"store throws", Fault::Throw, std::nullopt, "get",
       "warning TypedCache[lid_pn_by_pn]: get(" + tok + ") error: store crashed"},
      {"store stalls", Fault::Stall, std::nullopt, "get",
       "warning TypedCache[lid_pn_by_pn]: get(" + tok + ") error: no answer within 5s"},
      {"write fails", Fault::Fail, std::nullopt, "set",
       "warning TypedCache[lid_pn_by_pn]: set(" + tok + ") error: store unavailable"},
      {"write stalls", Fault::Stall, std::nullopt, "set",
       "warning TypedCache[lid_pn_by_pn]: set(" + tok + ") error: no answer within 5s"},
      {"delete fails", Fault::Fail, std::nullopt, "delete",
       "warning TypedCache[lid_pn_by_pn]: delete(" + tok + ") error: store unavailable"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ManualClockRuntime local;
    auto s = std::make_shared<MemoryCacheStore>();
    oriel::testing::LogCapture capture("oriel::cache_store");
    LidCache cache = LidCache::external(s, "lid_pn_by_pn", std::nullopt);
    if (c.stored) s->put_raw("lid_pn_by_pn", key, bytes(*c.stored));
    s->set_fault(c.fault);
    const std::string op = c.op;
    if (op == "get") {
      EXPECT_EQ(local.block_on(cache.get(key)), std::nullopt);
    } else if (op == "set") {
      auto e = std::make_shared<const LidPnEntry>(LidPnEntry::with_timestamp("1", kPhone, 0, LearningSource::Usync));
      local.block_on(cache.insert(oriel::portable_cache::make_shared_string(key), e));
      s->set_fault(Fault::None);
      EXPECT_EQ(local.block_on(cache.get(key)), std::nullopt);  // asks the store again
      EXPECT_EQ(s->calls().back().op, "get");
    } else {
      local.block_on(cache.invalidate(key));
    }
    auto lines = capture.lines();
    if (c.line.empty()) {
      EXPECT_TRUE(lines.empty());
    } else {
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_EQ(lines[0], c.line);
      EXPECT_EQ(lines[0].find(kPhone), std::string::npos);  // neither key nor value in clear
    }
    if (c.stored) {  // a bad entry stays
      EXPECT_TRUE(s->raw("lid_pn_by_pn", key));
    }
  }
}

TEST_F(CacheStoreTest, InvalidateBothForms) {
  // External: delete is called even for an absent key.
  LidCache ext = LidCache::external(store, "lid_pn_by_lid", std::nullopt);
  rt.block_on(ext.invalidate("absent"));
  EXPECT_EQ(store->calls().back(), (MemoryCacheStore::Call{"delete", "lid_pn_by_lid", "absent", std::nullopt}));
  // In memory: an expired entry that is still stored is removed like a live one.
  auto mem_cache = PortableCache<SharedString, std::shared_ptr<const LidPnEntry>>::builder().time_to_live(10s).build();
  LidCache mem = LidCache::in_memory(mem_cache);
  auto e = std::make_shared<const LidPnEntry>(LidPnEntry::with_timestamp("1", "2", 0, LearningSource::Usync));
  rt.block_on(mem.insert(oriel::portable_cache::make_shared_string("a"), e));
  rt.block_on(mem.insert(oriel::portable_cache::make_shared_string("b"), e));
  rt.advance(10s);
  rt.block_on(mem.invalidate("a"));
  rt.block_on(mem.invalidate("absent"));
  auto& inner = cache_test::inner_of(mem_cache);
  EXPECT_EQ(inner.entries.size(), 1u);
  EXPECT_EQ(inner.entries.count("b"), 1u);
  EXPECT_FALSE(mem.is_external());
  EXPECT_EQ(rt.block_on(mem.get("b")), std::nullopt);  // expired
}

}  // namespace
}  // namespace cache_store_test
