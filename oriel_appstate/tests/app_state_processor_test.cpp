// The processor over an in-memory store: call orders, atomic steps, failures part way,
// blob inlining, key lookups and the key cache.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "oriel/testing/faulty_backend.hpp"
#include "oriel/testing/in_memory_backend.hpp"
#include "oriel_appstate/app_state_processor.hpp"
#include "oriel_appstate/external_blob.hpp"
#include "oriel_appstate/testing/collection_builder.hpp"
#include "oriel_core/runtime/async_runtime.hpp"
#include "oriel_core/store/error.hpp"
#include "oriel_proto/runtime.hpp"

namespace oriel_appstate {
namespace {

namespace store = oriel::store;
using oriel::testing::FaultyBackend;
using oriel::testing::InMemoryBackend;
using testing::CollectionBuilder;
using testing::Operation;
using testing::TestKey;

// Records the app-state calls that reach the store, with the step's version.
class RecordingBackend final : public FaultyBackend {
 public:
  using FaultyBackend::FaultyBackend;
  // Calls are logged in order of arrival and before they are forwarded, so one that the faulty
  // backend then fails is in the log too. Entries are built before the arguments are moved on.
  std::vector<std::string> log;

  store::StoreTask<store::HashState> get_version(std::string c) override {
    log.push_back("get_version");
    return FaultyBackend::get_version(std::move(c));
  }
  store::StoreTask<void> set_version(std::string c, store::HashState s) override {
    log.push_back("set_version " + std::to_string(s.version));
    return FaultyBackend::set_version(std::move(c), std::move(s));
  }
  store::StoreTask<void> clear_mutation_macs(std::string c) override {
    log.push_back("clear_mutation_macs");
    return FaultyBackend::clear_mutation_macs(std::move(c));
  }
  store::StoreTask<std::vector<std::pair<Bytes, Bytes>>> get_mutation_macs(std::string c, std::vector<Bytes> i) override {
    log.push_back("get_mutation_macs " + std::to_string(i.size()));
    return FaultyBackend::get_mutation_macs(std::move(c), std::move(i));
  }
  store::StoreTask<void> apply_app_state_step(std::string c, store::AppStateStep s) override {
    // Reads "step clear 5" for a step that also wipes the older MAC rows, and "step 6" for one
    // that does not.
    log.push_back(std::string("step ") + (s.clear_all ? "clear " : "") + std::to_string(s.macs_version));
    return FaultyBackend::apply_app_state_step(std::move(c), std::move(s));
  }
};

// Joins a processor to a builder that acts as the other device. The processor reaches the store
// through the recording backend, while the checks read the memory store behind it directly, so
// they neither add to the log nor use up an injected fault. The runtime is declared first and so
// outlives the processor holding its handle.
struct Harness {
  oriel_core::runtime::CurrentThreadRuntime rt{1};
  std::shared_ptr<InMemoryBackend> memory = std::make_shared<InMemoryBackend>();
  std::shared_ptr<RecordingBackend> backend = std::make_shared<RecordingBackend>(memory);
  TestKey key{Bytes{0, 0, 0, 0, 0x2a, 0x01}, Bytes(32, 0x5c)};
  CollectionBuilder b{"regular_high", key};
  std::shared_ptr<AppStateProcessor> processor;

  explicit Harness(PatchAuthentication auth = PatchAuthentication::Required) {
    store::AppStateSyncKey k;
    k.key_data = key.data;
    // The processor looks keys up by id in the store, so the builder's key has to be there before
    // a list is processed.
    EXPECT_TRUE(rt.block_on(memory->set_sync_key(key.id, k)));
    processor = std::make_shared<AppStateProcessor>(backend, rt.handle(), auth);
  }
  PatchList list(std::optional<oriel_proto::SyncdSnapshot> snapshot, std::vector<oriel_proto::SyncdPatch> patches) {
    PatchList l;
    // Has to name the same collection as the builder, since the snapshot and patch MACs cover the
    // name.
    l.name = PatchName::RegularHigh;
    l.snapshot = std::move(snapshot);
    l.patches = std::move(patches);
    return l;
  }
  AppStateProcessor::Result process(PatchList l) { return rt.block_on(processor->process_patch_list(std::move(l), true)); }
  store::HashState stored() { return rt.block_on(memory->get_version("regular_high")).value(); }
  // The stored MAC rows of the model's live records, and none other of its index MACs.
  void expect_store_matches_model() {
    std::vector<Bytes> idx;
    for (const auto& [i, v] : b.live()) idx.push_back(i);
    auto rows = rt.block_on(memory->get_mutation_macs("regular_high", idx)).value();
    // The model's map is sorted by index MAC and the rows are asked for in that order, so this
    // compares order as well as content.
    EXPECT_EQ(rows, (std::vector<std::pair<Bytes, Bytes>>(b.live().begin(), b.live().end())));
    EXPECT_EQ(stored().hash, b.hash());
    EXPECT_EQ(stored().version, b.version());
    // The stored LTHash is the sum of the stored value MACs' expansions.
    std::array<std::uint8_t, 128> sum{};
    // Rebuilds the hash from nothing, so a hash that was copied over correctly but disagrees with
    // the stored rows would still show.
    for (const auto& [i, v] : rows) CollectionBuilder::apply(sum, v, false);
    EXPECT_EQ(stored().hash, sum);
  }
  // Advances the builder's version and hash even when the returned patch is dropped; several tests
  // use that to reach a later version.
  oriel_proto::SyncdPatch next_patch(const std::string& index, std::int64_t ts = 1) {
    return b.patch({b.mutation(Operation::SET, index, ts)});
  }
};

TEST(AppStateProcessor, SnapshotThenPatchesStoreEachStepInOrder) {
  Harness h;
  // The five patches are thrown away. Only the model matters here, which now stands at v5 with
  // five live records for the snapshot.
  for (int v = 1; v <= 5; ++v) h.next_patch("[\"s" + std::to_string(v) + "\"]");
  auto snapshot = h.b.snapshot();
  auto p6 = h.next_patch(R"(["s1"])", 6);
  // Version 7 removes one live index and adds a new one, so the model ends with five live records:
  // s1, s3, s4, s5 and n.
  auto p7 = h.b.patch({h.b.mutation(Operation::REMOVE, R"(["s2"])"), h.b.mutation(Operation::SET, R"(["n"])")});
  auto r = h.process(h.list(snapshot, {p6, p7}));
  ASSERT_TRUE(r) << r.error().error.message();
  // The snapshot step clears the old rows and needs no lookup of previous MACs. Each patch looks
  // up the indexes it touches, one and then two, before its own step, and the version is read once
  // for the whole list.
  EXPECT_EQ(h.backend->log, (std::vector<std::string>{"get_version", "step clear 5", "get_mutation_macs 1", "step 6",
                                                      "get_mutation_macs 2", "step 7"}));
  EXPECT_EQ(r->mutations.size(), 5u + 1u + 2u);
  // Mutations come back in order of application: 0 to 4 from the snapshot, 5 from patch 6, then 6
  // and 7 from patch 7.
  EXPECT_EQ(r->mutations[5].action_value->timestamp, 6);
  EXPECT_EQ(r->state, h.stored());
  EXPECT_EQ(r->list.patches.size(), 2u);
  EXPECT_TRUE(r->list.snapshot);
  h.expect_store_matches_model();
  // Every applied record waits for its dispatch, as received.
  auto pending = h.rt.block_on(h.memory->pending_app_state_mutations("regular_high")).value();
  ASSERT_EQ(pending.size(), 5u + 1u + 2u);
  EXPECT_TRUE(pending[0].from_snapshot);
  EXPECT_EQ(pending[6].version, 7u);
  // The REMOVE of s2, the first mutation of patch 7, kept with its operation number.
  EXPECT_EQ(pending[6].operation, 1);
  EXPECT_EQ(pending[6].record, oriel_proto::encode(*p7.mutations[0].record));
}

TEST(AppStateProcessor, StaleSnapshotsAndGenesisRules) {
  {  // Persisted v9, snapshot v8: skipped, the state written once.
    Harness h;
    for (int v = 1; v <= 9; ++v) h.next_patch("[\"k" + std::to_string(v) + "\"]");
    ASSERT_TRUE(h.process(h.list(std::nullopt, {})));  // fresh, no patches
    store::HashState nine;
    nine.version = 9;
    nine.hash = h.b.hash();
    // Written straight to the memory store, past the log, to stand for a collection that had
    // already reached v9.
    ASSERT_TRUE(h.rt.block_on(h.memory->set_version("regular_high", nine)));
    oriel_proto::SyncdSnapshot stale;
    // Has a version but no MAC, key id or records, so success here also shows that a stale
    // snapshot is skipped before its contents are needed.
    stale.version.emplace().version = 8;
    // Drops the calls made by the first, empty list.
    h.backend->log.clear();
    auto r = h.process(h.list(stale, {}));
    ASSERT_TRUE(r);
    EXPECT_EQ(h.backend->log, (std::vector<std::string>{"get_version", "set_version 9"}));
    // A skipped snapshot still stays in the list handed back.
    EXPECT_TRUE(r->list.snapshot);
  }
  {  // Empty state, no snapshot, no patches: the MACs are cleared, no version written.
    Harness h;
    auto r = h.process(h.list(std::nullopt, {}));
    ASSERT_TRUE(r);
    EXPECT_EQ(h.backend->log, (std::vector<std::string>{"get_version", "clear_mutation_macs"}));
    EXPECT_EQ(r->state, store::HashState{});
  }
  {  // Empty state and first patch v1: the clear goes with it.
    Harness h;
    auto p1 = h.next_patch(R"(["a"])");
    auto r = h.process(h.list(std::nullopt, {p1}));
    ASSERT_TRUE(r) << r.error().error.message();
    // The clear is part of the step that writes v1 and not a call of its own, so the old rows go
    // only if the patch is stored as well.
    EXPECT_EQ(h.backend->log, (std::vector<std::string>{"get_version", "get_mutation_macs 1", "step clear 1"}));
    h.expect_store_matches_model();
  }
  {  // Empty state and first patch v3: refetch, nothing written, patches kept.
    Harness h;
    h.next_patch(R"(["a"])");
    h.next_patch(R"(["b"])");
    // Its MACs cover a hash that includes a and b, which an empty state cannot reproduce.
    auto p3 = h.next_patch(R"(["c"])");
    auto r = h.process(h.list(std::nullopt, {p3}));
    ASSERT_TRUE(r);
    EXPECT_EQ(h.backend->log, (std::vector<std::string>{"get_version"}));
    // The call itself succeeds. The need to refetch is reported in the list's error, so a caller
    // has to look there too.
    ASSERT_TRUE(r->list.error);
    EXPECT_EQ(*r->list.error, (CollectionSyncError{CollectionSyncError::Retryable{0, "empty lthash"}}));
    EXPECT_EQ(r->list.patches.size(), 1u);
  }
}

// Runs a good first patch and a second one that fails in one of three ways, then checks that the
// store stands exactly at version 1.
TEST(AppStateProcessor, AFailedStepLeavesEveryEarlierStepAndNothingOfItself) {
  enum class Fault { Tampered, StoreFails, UnsignedPatch };
  for (Fault fault : {Fault::Tampered, Fault::StoreFails, Fault::UnsignedPatch}) {
    Harness h;
    auto p1 = h.next_patch(R"(["a"])", 1);
    // A full copy of the model at v1, taken before the second patch moves the builder on to v2.
    const auto after_first = h.b;
    auto p2 = h.b.patch({h.b.mutation(Operation::REMOVE, R"(["a"])"), h.b.mutation(Operation::SET, R"(["b"])")});
    std::string text;
    if (fault == Fault::Tampered) {
      // One flipped bit in the patch MAC leaves the records and the snapshot MAC intact, so the
      // patch MAC check is what has to fail.
      p2.patch_mac->back() ^= 1;
      text = "patch MAC mismatch";
    } else if (fault == Fault::UnsignedPatch) {
      p2.key_id.reset();
      text = "missing key ID in record";
    } else {
      // The first step stores patch 1, so failing the second call hits patch 2 after its checks
      // have passed.
      h.backend->fail_nth("apply_app_state_step", 2, oriel_core::store::StoreError::database(oriel_core::Error("disk")));
      text = "database error";
    }
    auto r = h.process(h.list(std::nullopt, {p1, p2}));
    ASSERT_FALSE(r);
    if (fault == Fault::StoreFails) {
      // A store failure stays reachable as a typed cause, whereas the other two faults carry a
      // fixed text and no cause.
      EXPECT_NE(oriel_core::find_cause<oriel_core::store::StoreError>(r.error().error), nullptr);
    } else {
      EXPECT_EQ(r.error().error.message(), text);
      EXPECT_EQ(r.error().error.cause(), nullptr);
    }
    // The first patch stays, with its mutation handed back beside the error.
    ASSERT_EQ(r.error().mutations.size(), 1u);
    EXPECT_EQ(r.error().state.version, 1u);
    // Puts the model back to v1 for the comparison. Index a has to be live again, as the REMOVE in
    // the failed patch must not have reached the store.
    h.b = after_first;
    h.expect_store_matches_model();
    EXPECT_EQ(h.rt.block_on(h.memory->pending_app_state_mutations("regular_high")).value().size(), 1u);
  }
}

TEST(AppStateProcessor, UnauthenticatedPatchesOnlyWithTheSetting) {
  Harness lenient(PatchAuthentication::AsPeersAccept);
  auto p1 = lenient.next_patch(R"(["a"])");
  auto p2 = lenient.next_patch(R"(["b"])");
  // Only the patch MAC goes; the snapshot MAC, the key id and the records' own MACs are still
  // there.
  p2.patch_mac.reset();
  auto r = lenient.process(lenient.list(std::nullopt, {p1, p2}));
  ASSERT_TRUE(r) << r.error().error.message();
  // Both patches have to be stored: the model is at v2 with a and b live.
  lenient.expect_store_matches_model();
}

TEST(AppStateProcessor, UniqueIndexMacs) {
  const Bytes a(32, 0xa), b(32, 0xb), short_mac(31, 0xc);
  auto m = [](const Bytes& idx) {
    oriel_proto::SyncdMutation x;
    x.record.emplace().index.emplace().index_mac = idx;
    return x;
  };
  // Of five mutations, the repeated b, the 31-byte MAC and the mutation without a record drop out,
  // and the rest keep the order in which they first appeared.
  EXPECT_EQ(collect_unique_index_macs(std::vector{m(b), m(a), m(b), m(short_mac), oriel_proto::SyncdMutation{}}),
            (std::vector<Bytes>{b, a}));
  // With 62 empty mutations in front the list has 65 entries, and the result comes back sorted, a
  // before b, although b was seen first. Callers cannot count on first-seen order for long lists.
  std::vector<oriel_proto::SyncdMutation> many(62);
  many.push_back(m(b));
  many.push_back(m(a));
  many.push_back(m(b));
  EXPECT_EQ(collect_unique_index_macs(many), (std::vector<Bytes>{a, b}));
}

TEST(AppStateProcessor, ExternalBlobsAreInlined) {
  Harness h;
  auto p1 = h.next_patch(R"(["a"])");
  oriel_proto::SyncdMutations outside;
  outside.mutations = p1.mutations;
  std::vector<std::string> fetched;
  // Notes each path before answering, so failed fetches are counted too. It captures by reference:
  // "/snap" serves the builder's state at the time of the fetch, not at this line.
  FetchBlob fetch = [&](const oriel_proto::ExternalBlobReference& ref) -> std::expected<Bytes, oriel_core::Error> {
    fetched.push_back(*ref.direct_path);
    if (*ref.direct_path == "/gone") return std::unexpected(oriel_core::Error("404"));
    if (*ref.direct_path == "/snap") return oriel_proto::encode(h.b.snapshot());
    return oriel_proto::encode(outside);
  };
  oriel_proto::ExternalBlobReference ref;
  ref.direct_path = "/m";
  ref.media_key = Bytes{1};
  ExternalBlobDownloadable view(ref);
  EXPECT_EQ(view.app_info(), oriel_core::download::MediaType::AppState);
  EXPECT_TRUE(view.is_encrypted());
  EXPECT_EQ(*view.direct_path(), "/m");

  PatchList list = h.list(std::nullopt, {p1});
  // Building a mutation does not apply it, so the model stays at v1. This one has to disappear,
  // because the fetched mutations replace the inline ones and are not appended to them.
  list.patches[0].mutations = {h.b.mutation(Operation::SET, R"(["inline"])")};
  list.patches[0].external_mutations = ref;
  list.snapshot = oriel_proto::SyncdSnapshot{};
  list.snapshot_ref.emplace().direct_path = "/snap";  // a snapshot already there is not fetched
  ASSERT_TRUE(download_external_blobs(list, fetch));
  EXPECT_EQ(fetched, (std::vector<std::string>{"/m"}));
  EXPECT_EQ(list.patches[0].mutations, outside.mutations);

  // A failure at the second patch keeps the first one's replacement.
  auto p2 = h.next_patch(R"(["b"])");
  // A version unlike the patch's place in the list shows that the error text takes its number from
  // the patch itself.
  p2.version->version = 12;
  p2.external_mutations.emplace().direct_path = "/gone";
  PatchList failing = h.list(std::nullopt, {p1, p2});
  failing.patches[0].mutations.clear();
  failing.patches[0].external_mutations = ref;
  auto r = download_external_blobs(failing, fetch);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "download external mutations for RegularHigh v12");
  // message() gives the outer context alone, and chain_text() adds the cause from the fetch.
  EXPECT_EQ(r.error().chain_text(), "download external mutations for RegularHigh v12: 404");
  EXPECT_EQ(failing.patches[0].mutations, outside.mutations);

  // Through process_one_patch_list: the collection is marked for refetch, nothing applied.
  auto one = h.rt.block_on(h.processor->process_one_patch_list(h.list(std::nullopt, {p2}), fetch, true));
  ASSERT_TRUE(one);
  // A failed download becomes a retryable error on the collection while the call succeeds. Its
  // text is the outer message, without the "404" behind it.
  EXPECT_EQ(*one->list.error,
            (CollectionSyncError{CollectionSyncError::Retryable{0, "download external mutations for RegularHigh v12"}}));
  EXPECT_EQ(one->state, store::HashState{});
  // A collection with a server error fetches nothing.
  fetched.clear();
  PatchList with_error = h.list(std::nullopt, {p2});
  // The patch still refers to "/gone", so a fetch would be noted in the list that was just
  // emptied.
  with_error.error = CollectionSyncError{CollectionSyncError::Fatal{404, ""}};
  ASSERT_TRUE(h.rt.block_on(h.processor->process_one_patch_list(std::move(with_error), fetch, true)));
  EXPECT_TRUE(fetched.empty());
  // A snapshot that arrives only as a reference is fetched, decoded and applied.
  PatchList by_ref = h.list(std::nullopt, {});
  by_ref.snapshot_ref.emplace().direct_path = "/snap";
  auto applied = h.rt.block_on(h.processor->process_one_patch_list(std::move(by_ref), fetch, true));
  ASSERT_TRUE(applied) << applied.error().error.message();
  // Nothing was stored by the calls above, so the snapshot meets an empty state. The builder made
  // two patches, which puts it at v2; the 12 was written into the patch alone.
  EXPECT_EQ(applied->state.version, h.b.version());
}

TEST(AppStateProcessor, MissingKeysAndTheKeyCache) {
  Harness h;
  auto p1 = h.next_patch(R"(["a"])");
  p1.mutations.push_back(p1.mutations[0]);
  p1.mutations[1].record->key_id->id = Bytes{7};
  // The unknown key 7 now appears on two records, next to one record with the stored key.
  p1.mutations.push_back(p1.mutations[1]);
  PatchList list = h.list(std::nullopt, {p1});
  list.patches[0].key_id->id = Bytes{8};
  auto missing = h.rt.block_on(h.processor->get_missing_key_ids(list));
  ASSERT_TRUE(missing);
  // The patch's own key comes before its records' keys, the repeated one is listed once, and the
  // key found in the store is left out.
  EXPECT_EQ(*missing, (std::vector<Bytes>{Bytes{8}, Bytes{7}}));
  h.backend->fail_nth("get_sync_key", 2, oriel_core::store::StoreError::database(oriel_core::Error("disk")));
  // A store that fails during a lookup fails the whole call; the key is not reported as missing.
  EXPECT_FALSE(h.rt.block_on(h.processor->get_missing_key_ids(list)));
  // Base64 of the id: six bytes give eight characters and need no padding.
  EXPECT_EQ(key_id_text(Bytes{0, 0, 0, 0, 0x2a, 0x01}), "AAAAACoB");

  // Keys are read once per connection: again only after the cache is cleared.
  auto p = h.list(std::nullopt, {p1});
  p.patches[0].mutations.resize(1);
  // Signed after the extra records are cut off, because the patch MAC covers the value MAC of each
  // record left. The builder's hash is still the one for v1.
  h.b.sign(p.patches[0], h.b.hash());
  // The lookups for missing keys above have already read from the store, so the test counts from
  // here.
  const auto reads = h.backend->calls("get_sync_key");
  ASSERT_TRUE(h.process(p));
  // One read, although the patch and its record both name the key.
  EXPECT_EQ(h.backend->calls("get_sync_key"), reads + 1);
  auto p2 = h.next_patch(R"(["b"])");
  ASSERT_TRUE(h.process(h.list(std::nullopt, {p2})));
  EXPECT_EQ(h.backend->calls("get_sync_key"), reads + 1);
  h.processor->clear_key_cache();
  auto p3 = h.next_patch(R"(["c"])");
  ASSERT_TRUE(h.process(h.list(std::nullopt, {p3})));
  // The cleared cache costs exactly one more read, as the same key serves the whole patch again.
  EXPECT_EQ(h.backend->calls("get_sync_key"), reads + 2);
}

}  // namespace
}  // namespace oriel_appstate
