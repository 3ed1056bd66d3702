// Record decoding and snapshot and patch processing over collections built as another
// device would build them.

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <string>

#include "oriel_appstate/processor.hpp"
#include "oriel_appstate/testing/collection_builder.hpp"

namespace oriel_appstate {
namespace {

using testing::CollectionBuilder;
using testing::Operation;
using testing::TestKey;
using Kind = AppStateError::Kind;

// Joins a model collection, which plays the sending device, with the key and value lookups that
// the processor calls. Both lookups capture this, so a copied Fixture would still read the
// original's members; to share a starting point, copy b and stored into a new Fixture instead. The
// key must be declared first, because b and expanded are initialised from it.
struct Fixture {
  TestKey key{Bytes{1, 2, 3, 4, 5, 6}, Bytes(32, 7)};
  CollectionBuilder b{"regular", key};
  SharedKeys expanded = std::make_shared<const ExpandedAppStateKeys>(keys::expand_app_state_keys(key.data));
  // Knows exactly one key id. The tests provoke KeyNotFound by putting Bytes{9} in its place.
  KeyLookup keys = [this](ByteView id) -> std::expected<SharedKeys, AppStateError> {
    if (Bytes(id.begin(), id.end()) != key.id) return std::unexpected(AppStateError(Kind::KeyNotFound));
    return expanded;
  };
  // The model's live records as the store would hold them.
  std::map<Bytes, Bytes> stored;
  // Maps an index MAC to the value MAC stored for it. The processor subtracts that value when a
  // patch replaces or removes the record; nullopt means there is nothing to subtract. Nothing here
  // updates stored after a patch, so each test fills it itself.
  PreviousValueLookup previous = [this](ByteView idx) -> std::optional<Bytes> {
    auto it = stored.find(Bytes(idx.begin(), idx.end()));
    if (it == stored.end()) return std::nullopt;
    return it->second;
  };
  // Copies the model's current version and hash. Building a patch advances the model, so take this
  // state before building the patch that is to be applied to it.
  HashState state_of_model() const {
    HashState s;
    s.version = b.version();
    s.hash = b.hash();
    return s;
  }
  // Applies `patch` to the model's state as the client would, taking the stored values.
  std::expected<PatchProcessingResult, AppStateError> apply(const oriel_proto::SyncdPatch& patch, HashState state,
                                                            PatchAuthentication auth = PatchAuthentication::Required,
                                                            bool validate = true) {
    // The state comes in by value, so a test can apply several patches to the same starting state.
    return processor::process_patch(patch, state, keys, previous, validate, "regular", auth);
  }
};

TEST(AppStateProcessing, SnapshotAndPatchesFollowTheModel) {
  Fixture f;
  // The first patch only moves the model to version 1 with two live records; the client side never
  // sees it and starts from the snapshot instead.
  f.b.patch({f.b.mutation(Operation::SET, R"(["mute","a@s.dezuzuvu.net"])", 10),
             f.b.mutation(Operation::SET, R"(["pin_v1","b"])", 11)});
  const auto snapshot = f.b.snapshot();
  HashState fresh;
  auto snap = processor::process_snapshot(snapshot, fresh, f.keys, true, "regular");
  ASSERT_TRUE(snap) << snap.error().message();
  EXPECT_EQ(snap->state.hash, f.b.hash());
  EXPECT_EQ(snap->state.version, 1u);
  ASSERT_EQ(snap->mutations.size(), 2u);
  ASSERT_EQ(snap->mutation_macs.size(), 2u);
  // Plays the store's part between the two steps. Without these entries the next patch would find
  // no old values to subtract, and its hash would drift from the model's.
  for (const auto& m : snap->mutation_macs) f.stored[m.index_mac] = m.value_mac;
  // Collected in a set, so the check does not depend on the order in which the snapshot lists its
  // records.
  std::set<std::vector<std::string>> indexes;
  for (const auto& m : snap->mutations) indexes.insert(m.index);
  EXPECT_TRUE(indexes.contains(std::vector<std::string>{"mute", "a@s.dezuzuvu.net"}));

  // A patch replacing one record and removing the other.
  const auto patch = f.b.patch({f.b.mutation(Operation::SET, R"(["mute","a@s.dezuzuvu.net"])", 12),
                                f.b.mutation(Operation::REMOVE, R"(["pin_v1","b"])", 13)});
  auto r = f.apply(patch, snap->state);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->state.hash, f.b.hash());
  EXPECT_EQ(r->state.version, 2u);
  EXPECT_FALSE(r->state.has_missing_remove);
  // The replaced "mute" record counts only as added: its old value leaves the hash, but its index
  // is not listed as removed. The only removed index is that of "pin_v1".
  EXPECT_EQ(r->added_macs.size(), 1u);
  EXPECT_EQ(r->removed_index_macs.size(), 1u);
  ASSERT_EQ(r->mutations.size(), 2u);
  // Mutations keep the patch's order: the SET with timestamp 12 comes first, the REMOVE second.
  EXPECT_EQ(r->mutations[1].operation, Operation::REMOVE);
  EXPECT_EQ(r->mutations[0].action_value->timestamp, 12);
}

TEST(AppStateProcessing, BadRecordsFailInTheirOrder) {
  Fixture f;
  auto good = f.b.record(R"(["star","x"])", oriel_proto::SyncActionValue{});
  struct Case {
    // One way of spoiling a good record, with the error kind it must give. The validate flag is
    // passed on to decode_record and decides whether MACs are compared.
    const char* name;
    std::function<void(oriel_proto::SyncdRecord&)> change;
    bool validate;
    std::optional<Kind> error;  // none: decodes
    // Compared only when the record decodes, so the failing cases can leave the default in place.
    std::vector<std::string> index = {"star", "x"};
  };
  oriel_proto::SyncActionData undecodable_data;
  // A 47-byte blob is reported as too short, not as a MAC mismatch, so length is checked first.
  // Flipping the last byte touches only the value MAC at the blob's end, so with validation off
  // the content still decrypts. A missing index MAC fails even then, because the result has to
  // carry it. An index that is not a JSON array of strings is no error: it gives an empty index,
  // and ["a",1] does not keep its "a".
  const std::vector<Case> cases = {
      {"no value", [](auto& r) { r.value.reset(); }, true, Kind::MissingValueBlob},
      {"no blob", [](auto& r) { r.value->blob.reset(); }, true, Kind::MissingValueBlob},
      {"47 bytes", [](auto& r) { r.value->blob->resize(47); }, true, Kind::ValueBlobTooShort},
      {"wrong value MAC", [](auto& r) { r.value->blob->back() ^= 1; }, true, Kind::MismatchingContentMAC},
      {"wrong value MAC unchecked", [](auto& r) { r.value->blob->back() ^= 1; }, false, std::nullopt},
      {"bad padding", [&](auto& r) { r = f.b.raw_record(Bytes(16, 0), "x", Operation::SET, true); }, true,
       Kind::DecryptionFailed},
      {"undecodable plaintext", [&](auto& r) { r = f.b.raw_record(Bytes{0xFF, 0xFF}, "x", Operation::SET); }, true,
       Kind::DecodeFailed},
      {"no index MAC", [](auto& r) { r.index.reset(); }, true, Kind::MissingIndexMAC},
      {"no index MAC unchecked", [](auto& r) { r.index->index_mac.reset(); }, false, Kind::MissingIndexMAC},
      {"wrong index MAC", [](auto& r) { r.index->index_mac->front() ^= 1; }, true, Kind::MismatchingIndexMAC},
      {"non-array index", [&](auto& r) { r = f.b.record(R"({"a":"b"})", oriel_proto::SyncActionValue{}); }, true,
       std::nullopt, {}},
      {"not JSON", [&](auto& r) { r = f.b.record("not json", oriel_proto::SyncActionValue{}); }, true, std::nullopt,
       {}},
      {"array of non-strings", [&](auto& r) { r = f.b.record(R"(["a",1])", oriel_proto::SyncActionValue{}); }, true,
       std::nullopt, {}},
  };
  for (const auto& c : cases) {
    // Each case spoils its own copy, so one change cannot leak into the next case.
    auto record = good;
    c.change(record);
    // The expanded keys are handed over directly; the lookups of the Fixture play no part here.
    auto r = decode::decode_record(Operation::SET, record, *f.expanded, f.key.id, c.validate);
    if (c.error) {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().kind(), *c.error) << c.name << ": " << r.error().message();
    } else {
      ASSERT_TRUE(r) << c.name << ": " << r.error().message();
      EXPECT_EQ(r->first.index, c.index) << c.name;
      EXPECT_EQ(r->second.value_mac.size(), 32u);
    }
  }
}

TEST(AppStateProcessing, PatchChecksTable) {
  Fixture base;
  // Three patches leave a, b, c and d live at version 3. Each case starts from a copy of this
  // model, so the setup runs once.
  base.b.patch({base.b.mutation(Operation::SET, R"(["a"])"), base.b.mutation(Operation::SET, R"(["b"])")});
  base.b.patch({base.b.mutation(Operation::SET, R"(["c"])")});
  base.b.patch({base.b.mutation(Operation::SET, R"(["d"])")});  // the model is at version 3
  for (const auto& [idx, v] : base.b.live()) base.stored[idx] = v;

  using Change = std::function<void(Fixture&, oriel_proto::SyncdPatch&, HashState&)>;
  // A case may change the fixture, the patch and the state before they meet. An empty error means
  // the patch must be applied, and diverged then tells whether has_missing_remove is expected.
  struct Case {
    const char* name;
    Change change;
    PatchAuthentication auth;
    std::optional<std::string> error;  // the error's text; none: applied
    bool diverged = false;
  };
  const auto strict = PatchAuthentication::Required;
  const auto lenient = PatchAuthentication::AsPeersAccept;
  // Every change starts from a patch that would be accepted. Where a change alters signed content
  // but aims at another check, it signs the patch again, so that the patch MAC is not what fails.
  const std::vector<Case> cases = {
      {"next version", [](auto&, auto&, auto&) {}, strict, std::nullopt},
      {"version 5 after 3",
       [](auto& f, auto& p, auto&) {
         // The state stands at 3, so 4 is the only version that may follow. After the new
         // signature the version is the one thing wrong.
         p.version->version = 5;
         f.b.sign(p, f.b.hash());
       },
       strict, "patch version mismatch: expected 4, got 5"},
      {"a fresh state takes version 9",
       [](auto& f, auto& p, auto& s) {
         // An empty state has no version to continue from, so 9 is accepted where a state at 3
         // would refuse it. The store is emptied as well, to match a client that holds nothing
         // yet.
         s = HashState{};
         f.stored.clear();
         p.version->version = 9;
         p.snapshot_mac.reset();
         p.patch_mac.reset();
         p.mutations = {f.b.mutation(Operation::SET, R"(["z"])")};
         // The model's own hash covers its other records too and cannot be used here. The hash of
         // a collection holding only "z" is built by adding that record's value MAC, the last 32
         // bytes of its blob, to an empty hash.
         HashState after;
         CollectionBuilder::apply(after.hash, Bytes(p.mutations[0].record->value->blob->end() - 32,
                                                    p.mutations[0].record->value->blob->end()),
                                  false);
         f.b.sign(p, after.hash);
       },
       strict, std::nullopt},
      {"operation 7",
       [](auto&, auto& p, auto&) { p.mutations[0].operation = static_cast<Operation>(7); }, strict,
       "unsupported syncd operation 7 in patch"},
      {"duplicate SETs",
       [](auto& f, auto& p, auto&) {
         // The same SET twice would add its value MAC twice for one index. The patch is refused
         // for the duplicate, although it is signed again.
         p.mutations.push_back(p.mutations[0]);
         f.b.sign(p, f.b.hash());
       },
       strict, "duplicate index within a single patch"},
      {"no patch MAC", [](auto&, auto& p, auto&) { p.patch_mac.reset(); }, strict, "patch MAC mismatch"},
      {"no patch MAC, let through", [](auto&, auto& p, auto&) { p.patch_mac.reset(); }, lenient, std::nullopt},
      {"no key id", [](auto&, auto& p, auto&) { p.key_id.reset(); }, strict, "missing key ID in record"},
      {"no key id, let through", [](auto&, auto& p, auto&) { p.key_id.reset(); }, lenient, std::nullopt},
      {"wrong patch MAC", [](auto&, auto& p, auto&) { p.patch_mac->front() ^= 1; }, strict, "patch MAC mismatch"},
      {"unknown patch key", [](auto&, auto& p, auto&) { p.key_id->id = Bytes{9}; }, strict,
       "didn't find app state key"},
      {"unknown record key",
       [](auto& f, auto& p, auto&) {
         // The patch's own key id stays valid, so the lookup that fails is the record's. The text
         // is the same as for an unknown patch key.
         p.mutations[0].record->key_id->id = Bytes{9};
         f.b.sign(p, f.b.hash());
       },
       strict, "didn't find app state key"},
      {"record without key id",
       [](auto& f, auto& p, auto&) {
         p.mutations[0].record->key_id.reset();
         f.b.sign(p, f.b.hash());
       },
       strict, "missing key ID in record"},
      {"wrong snapshot MAC, valid patch MAC",
       [](auto& f, auto& p, auto&) {
         // The patch MAC is made over the wrong snapshot MAC, so the patch itself is authentic and
         // only the resulting hash disagrees. That is no error on a state with history: the patch
         // is applied and has_missing_remove is set.
         auto wrong = f.b.hash();
         wrong[0] ^= 1;
         f.b.sign(p, wrong);
       },
       strict, std::nullopt, true},
      {"a fresh state without snapshot MAC",
       [](auto& f, auto& p, auto& s) {
         // The last argument of sign leaves the snapshot MAC out. A fresh state has no history to
         // rely on and refuses such a patch, while the next case shows that a state at version 3
         // accepts it without being marked as diverged.
         s = HashState{};
         f.stored.clear();
         f.b.sign(p, f.b.hash(), false);
       },
       strict, "patch snapshot MAC mismatch"},
      {"no snapshot MAC on a state that is not fresh", [](auto& f, auto& p, auto&) { f.b.sign(p, f.b.hash(), false); },
       strict, std::nullopt},
  };
  for (const auto& c : cases) {
    Fixture f;
    // Only the model and the store are taken over; the lookups keep pointing at this f, so a
    // change that clears f.stored is seen by the processor.
    f.b = base.b;
    f.stored = base.stored;
    auto patch = f.b.patch({f.b.mutation(Operation::SET, R"(["e"])"), f.b.mutation(Operation::REMOVE, R"(["a"])")});
    // Taken from base, because building the patch has already moved f.b on to version 4.
    HashState state = base.state_of_model();
    c.change(f, patch, state);
    auto r = f.apply(patch, state, c.auth);
    if (c.error) {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().message(), *c.error) << c.name;
    } else {
      ASSERT_TRUE(r) << c.name << ": " << r.error().message();
      EXPECT_EQ(r->state.has_missing_remove, c.diverged) << c.name;
    }
  }
}

// Value MACs as the store holds them for index k: A stored, B in the patch.
TEST(AppStateProcessing, RemoveListAndInPatchMapRules) {
  Fixture f;
  f.b.patch({f.b.mutation(Operation::SET, R"(["k"])", 1)});
  // The model holds a single record, so the first live entry is k with its value MAC A.
  const Bytes a = f.b.live().begin()->second;
  const Bytes k = f.b.live().begin()->first;
  f.stored[k] = a;
  // Version 1 with A in the hash. The patches below therefore carry version 2.
  const HashState before = f.state_of_model();
  const auto set_b = f.b.mutation(Operation::SET, R"(["k"])", 2);
  // The value MAC is the last 32 bytes of the blob.
  const Bytes b(set_b.record->value->blob->end() - 32, set_b.record->value->blob->end());
  const auto remove_k = f.b.mutation(Operation::REMOVE, R"(["k"])", 3);
  auto expected = before.hash;  // minus A once, plus B
  // The flag selects the direction: true subtracts a value MAC from the hash, false adds it.
  CollectionBuilder::apply(expected, a, true);
  CollectionBuilder::apply(expected, b, false);

  // A mutation without a record changes none of it.
  const oriel_proto::SyncdMutation none;
  // With a REMOVE and a SET of the same index in one patch, A must be subtracted once in either
  // order, and B must stay. Counting A for both mutations, or letting the REMOVE take B away,
  // would give another hash. The empty mutations shift the positions of the others, so bookkeeping
  // by position is tested too.
  for (const auto& order : {std::vector{remove_k, set_b}, std::vector{set_b, remove_k}, std::vector{none, set_b, remove_k},
                            std::vector{remove_k, none, set_b}}) {
    oriel_proto::SyncdPatch p;
    p.version.emplace().version = 2;
    p.mutations = order;
    // Signing over the expected hash makes the processor's own comparison take part: another
    // result would set has_missing_remove.
    f.b.sign(p, expected);
    auto r = f.apply(p, before);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->state.hash, expected);
    EXPECT_FALSE(r->state.has_missing_remove);
  }

  // A REMOVE whose index is not stored subtracts nothing and is not an error.
  f.stored.clear();
  oriel_proto::SyncdPatch p;
  p.version.emplace().version = 2;
  p.mutations = {remove_k};
  // Signed over the unchanged hash, since a REMOVE without a stored value must leave it as it was.
  f.b.sign(p, before.hash);
  auto r = f.apply(p, before);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->state.hash, before.hash);

  // A mutation without a record adds nothing and gives no mutation.
  p.mutations = {oriel_proto::SyncdMutation{}};
  // The mutations have changed, so the earlier signature no longer fits and the patch is signed
  // again.
  f.b.sign(p, before.hash);
  r = f.apply(p, before);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(r->mutations.empty());
  EXPECT_TRUE(r->added_macs.empty());
}

TEST(AppStateProcessing, DivergenceIsKeptAndStopsTheAggregateCheck) {
  Fixture f;
  f.b.patch({f.b.mutation(Operation::SET, R"(["a"])")});
  for (const auto& [idx, v] : f.b.live()) f.stored[idx] = v;
  HashState state = f.state_of_model();
  auto p2 = f.b.patch({f.b.mutation(Operation::SET, R"(["b"])")});
  auto wrong = f.b.hash();
  // One flipped bit gives a hash the client cannot reach. Because p2 is signed over it, the patch
  // MAC holds and only the aggregate comparison fails, which marks the state instead of refusing
  // the patch.
  wrong[5] ^= 1;
  f.b.sign(p2, wrong);
  auto r = f.apply(p2, state);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->state.has_missing_remove);
  auto p3 = f.b.patch({f.b.mutation(Operation::SET, R"(["c"])")});
  f.b.sign(p3, wrong);  // compared no more
  // The state returned for p2 is passed on, since it carries the flag; starting again from state
  // would lose it.
  auto r3 = f.apply(p3, r->state);
  ASSERT_TRUE(r3) << r3.error().message();
  EXPECT_TRUE(r3->state.has_missing_remove);
}

TEST(AppStateProcessing, SnapshotChecks) {
  Fixture f;
  f.b.patch({f.b.mutation(Operation::SET, R"(["a"])")});
  struct Case {
    const char* name;
    std::function<void(oriel_proto::SyncdSnapshot&)> change;
    std::optional<std::string> error;
  };
  // A snapshot without a MAC or without a key id is reported as a MAC mismatch, so there is no
  // unsigned way in. An unknown key and a record without key id keep their own texts.
  const std::vector<Case> cases = {
      {"valid", [](auto&) {}, std::nullopt},
      {"unsigned", [](auto& s) { s.mac.reset(); }, "snapshot MAC mismatch"},
      {"no key id", [](auto& s) { s.key_id.reset(); }, "snapshot MAC mismatch"},
      {"wrong MAC", [](auto& s) { s.mac->back() ^= 1; }, "snapshot MAC mismatch"},
      {"unknown key", [](auto& s) { s.key_id->id = Bytes{9}; }, "didn't find app state key"},
      {"record without key id", [](auto& s) { s.records[0].key_id.reset(); }, "missing key ID in record"},
      // Both records of the index in its LTHash and MAC: the store could keep only one.
      {"one index twice",
       [&f](auto& s) {
         oriel_proto::SyncActionValue v;
         v.timestamp = 9;
         s.records.push_back(f.b.record(R"(["a"])", v));
         const auto& blob = *s.records.back().value->blob;
         // The model's hash already holds the first record, so adding the second one's value MAC
         // gives the sum over both. With a matching MAC over it, only the duplicate check can
         // refuse this snapshot.
         auto hash = f.b.hash();
         CollectionBuilder::apply(hash, Bytes(blob.end() - 32, blob.end()), false);
         s.mac = f.b.snapshot_mac(hash, f.b.version());
       },
       "duplicate index within a single patch"},
  };
  for (const auto& c : cases) {
    // A new snapshot for each case, because the changes edit it in place.
    auto snapshot = f.b.snapshot();
    c.change(snapshot);
    HashState fresh;
    auto r = processor::process_snapshot(snapshot, fresh, f.keys, true, "regular");
    if (c.error) {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().message(), *c.error) << c.name;
    } else {
      ASSERT_TRUE(r) << c.name << ": " << r.error().message();
    }
  }
  EXPECT_EQ(AppStateError(Kind::SnapshotMACMismatch).debug(), "SnapshotMACMismatch");
  EXPECT_EQ(AppStateError::patch_version_mismatch(6, 5).debug(), "PatchVersionMismatch { expected: 6, got: 5 }");
}

}  // namespace
}  // namespace oriel_appstate
