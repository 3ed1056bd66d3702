// Fuzzes the answer to an app-state sync request and what lies behind its MACs, as the
// client handles it: the answer is parsed, unrequested and repeated collections dropped,
// external blobs served from the batch's downloads, missing keys waited for, each list
// processed by the AppStateProcessor over an in-memory store, its mutations handed to the
// dispatcher and its state stored, and the collections still paging asked again.
//
// Input: the bytes are the choices (ByteReader) of the other devices of the account and of
// the server: per answer page its shape, its collections (names known and unknown,
// has_more_patches, error children, a snapshot reference, patches inline or in an external
// blob, garbage in place of any), per record the operation, the index text, the action
// value bytes, the padding and the key; one MAC (chosen by the first byte) is corrupted
// after sealing. Everything is sealed with the project's test collection builder, so the
// MACs hold unless made not to.
//
// Properties (std::abort when broken):
// - nothing crashes, and the input bounds every count and length (run with -rss_limit_mb);
// - a record whose MAC fails, and every record of a patch or snapshot whose own MAC fails,
//   reaches neither the stored MACs nor the pending records;
// - after every list the stored LTHash equals the sum, by the project's LTHash code, of the
//   stored value MACs of the collection;
// - the dispatch of each mutation raises at most one event and leaves a set push name or
//   salt in the device record, a removed salt gone.
#include <algorithm>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "app_state/app_state_service.hpp"
#include "oriel/testing/faulty_backend.hpp"
#include "oriel_appstate/app_state_processor.hpp"
#include "oriel_appstate/lthash.hpp"
#include "oriel_binary/jid.hpp"
#include "oriel_binary/marshal.hpp"
#include "oriel_binary/util.hpp"
#include "oriel_proto/codec/appstate.hpp"
#include "oriel_proto/runtime.hpp"

#include "../app_state_support.hpp"
#include "../fuzz_support.hpp"

namespace {

namespace fa = oriel::fuzz::app_state;
namespace store = oriel::store;
using oriel::fuzz::ByteReader;
using oriel::fuzz::check;
using oriel_appstate::PatchList;
using oriel_appstate::PatchName;
using oriel_appstate::testing::CollectionBuilder;
using oriel_binary::Node;
using Bytes = std::vector<std::uint8_t>;
using Operation = oriel_proto::SyncdMutation::Operation;

// What one input may ask for, at most.
constexpr std::size_t kMaxPages = 3;
constexpr std::size_t kMaxCollections = 4;
constexpr std::size_t kMaxPatches = 4;
constexpr std::size_t kMaxMutations = 5;
constexpr std::size_t kMaxSnapshotRecords = 5;
constexpr std::size_t kMaxText = 40;
constexpr std::size_t kMaxValue = 96;
constexpr std::size_t kMaxPadding = 24;

constexpr std::string_view kKnownNames[] = {"critical_block", "critical_unblock_low", "regular_low", "regular_high",
                                            "regular"};
constexpr std::string_view kActions[] = {"setting_pushName", "nct_salt_sync", "mute",       "pin_v1",
                                         "star",             "archive",       "markChatAsRead", "deleteChat",
                                         "clearChat",        "deleteMessageForMe", "contact", "userStatusMute",
                                         "label_edit",       "label_jid",     "pin",        "mark_chat_as_read"};
constexpr std::string_view kElements[] = {"15550002222@s.dezuzuvu.net", "120363000000000001@g.us", "900001@lid",
                                          "a@b@c", "1", "0", "3EB0C4D5E6F7A8B9C0D1", "", "15550003333@s.dezuzuvu.net"};

// What must never be stored: records whose own MAC was broken (by blob) or whose index MAC
// was (by index MAC), and the records of a patch or snapshot whose MAC was.
struct Doomed {
  std::set<Bytes> blobs;
  std::set<Bytes> index_macs;
};

// The store the processor writes, over the context's in-memory one: every step is checked
// against the doomed records before it is applied.
class CheckingBackend final : public oriel::testing::FaultyBackend {
 public:
  CheckingBackend(std::shared_ptr<store::Backend> inner, const Doomed& doomed)
      : FaultyBackend(std::move(inner)), doomed_(doomed) {}

  store::StoreTask<void> apply_app_state_step(std::string c, store::AppStateStep s) override {
    for (const auto& m : s.added_macs) check(!doomed_.index_macs.contains(m.index_mac));
    for (const auto& r : s.records) {
      auto record = oriel_proto::codec::syncd_record_decode(r.record);
      check(record.has_value());
      if (record->value && record->value->blob) check(!doomed_.blobs.contains(*record->value->blob));
      if (record->index && record->index->index_mac) check(!doomed_.index_macs.contains(*record->index->index_mac));
    }
    return FaultyBackend::apply_app_state_step(std::move(c), std::move(s));
  }

 private:
  const Doomed& doomed_;
};

// The other devices of the account and the server, as the input makes them.
class Sender {
 public:
  explicit Sender(ByteReader& r) : r_(r) {
    const std::uint8_t c = r_.byte();
    if (c >= 128) corrupt_at_ = c & 0x1f;
  }

  Doomed doomed;
  // Index MACs of every record made, for the recomputation of the stored LTHash.
  std::vector<Bytes> all_index_macs;

  // One answer page: the iq result node and the blobs served for it.
  Node page(std::size_t n, oriel::app_state::DownloadedBlobs& blobs) {
    std::vector<Node> collections;
    const std::size_t count = r_.below(kMaxCollections + 1);
    for (std::size_t i = 0; i < count; ++i) collections.push_back(collection(n, blobs));
    if (r_.below(8) == 0) collections.push_back(Node(oriel_binary::CompactString("unexpected")));
    Node sync(oriel_binary::CompactString("sync"));
    sync.content.emplace(std::in_place_index<2>, std::move(collections));
    switch (r_.below(8)) {
      case 0:
        return sync;
      case 1: {
        Node iq = node("iq", {{"type", "result"}});
        iq.content.emplace(std::in_place_index<2>, std::vector<Node>{node("other", {})});
        return iq;
      }
      default: {
        Node iq = node("iq", {{"type", "result"}, {"id", "fuzz-1"}, {"from", "s.dezuzuvu.net"}});
        iq.content.emplace(std::in_place_index<2>, std::vector<Node>{std::move(sync)});
        return iq;
      }
    }
  }

 private:
  struct Collection {
    std::string name;
    std::vector<CollectionBuilder> sealers;  // one per key; the first keeps the model
    std::vector<std::string> indexes;        // index texts used so far
  };

  static Node node(std::string_view tag, std::initializer_list<std::pair<std::string_view, std::string_view>> attrs) {
    Node n{oriel_binary::CompactString(tag)};
    for (auto [k, v] : attrs) n.attrs.insert(oriel_binary::CompactString(k), oriel_binary::CompactString(v));
    return n;
  }
  static void attr(Node& n, std::string_view k, std::string_view v) {
    n.attrs.insert(oriel_binary::CompactString(k), oriel_binary::CompactString(v));
  }

  Collection& of(const std::string& name) {
    auto it = collections_.find(name);
    if (it == collections_.end()) {
      Collection c{name, {}, {}};
      for (std::uint8_t k = 1; k <= 3; ++k) c.sealers.emplace_back(name, fa::test_key(k));
      it = collections_.emplace(name, std::move(c)).first;
    }
    return it->second;
  }

  // Whether the next candidate for the broken MAC is the one.
  bool take_corruption() { return corrupt_at_ && candidates_++ == *corrupt_at_; }
  void flip(Bytes& mac) {
    if (mac.empty()) mac.push_back(0);
    mac[r_.below(mac.size())] ^= static_cast<std::uint8_t>(1 + r_.below(255));
  }

  // Mostly the first key; sometimes the second, rarely the third that no device shares.
  std::size_t key_choice() {
    const std::size_t k = r_.below(32);
    return k < 28 ? 0 : k < 31 ? 1 : 2;
  }

  std::string index_text(Collection& c) {
    const std::size_t how = r_.below(8);
    if (how == 0 && !c.indexes.empty()) return c.indexes[r_.below(c.indexes.size())];
    if (how == 1) return r_.text(kMaxText);
    nlohmann::json index = nlohmann::json::array();
    index.push_back(std::string(kActions[r_.below(std::size(kActions))]));
    const std::size_t more = r_.below(5);
    for (std::size_t i = 0; i < more; ++i) {
      if (r_.below(8) == 0) {
        index.push_back(r_.text(12));
      } else {
        index.push_back(std::string(kElements[r_.below(std::size(kElements))]));
      }
    }
    return index.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  }

  std::optional<Bytes> action_value() {
    oriel_proto::SyncActionValue v;
    switch (r_.below(5)) {
      case 0:
        return std::nullopt;
      case 1:
        v.timestamp = static_cast<std::int64_t>(r_.u64() >> 24);
        v.push_name_setting.emplace().name = r_.text(16);
        return oriel_proto::encode(v);
      case 2:
        v.timestamp = 1'700'000'000'000;
        v.nct_salt_sync_action.emplace().salt = r_.bytes(16);
        return oriel_proto::encode(v);
      default:
        return r_.bytes(kMaxValue);
    }
  }

  // One sealed record; `op` is the operation its value MAC covers.
  oriel_proto::SyncdRecord record(Collection& c, Operation op) {
    const std::string index = index_text(c);
    c.indexes.push_back(index);
    Bytes plaintext;
    if (r_.below(16) == 0) {
      plaintext = r_.bytes(kMaxValue);
    } else {
      const auto value = action_value();
      const Bytes padding = r_.bytes(kMaxPadding);
      plaintext = fa::action_data(index, value, padding, r_.flag() ? std::optional<std::int32_t>(2) : std::nullopt);
    }
    const auto& sealer = c.sealers[key_choice()];
    auto rec = sealer.raw_record(plaintext, index, op, r_.below(32) == 0);
    auto& blob = *rec.value->blob;
    if (r_.below(32) == 0) {
      // A value blob that is not a sealed one: a unique first block, then input bytes.
      Bytes raw(16, 0);
      const std::uint64_t n = ++raw_blobs_;
      std::copy_n(reinterpret_cast<const std::uint8_t*>(&n), sizeof n, raw.begin());
      const auto tail = r_.bytes(48);
      raw.insert(raw.end(), tail.begin(), tail.end());
      if (raw.size() < 32) raw.resize(32, 0xa5);
      blob = std::move(raw);
      doomed.blobs.insert(blob);
    } else if (take_corruption()) {
      if (r_.flag()) {
        Bytes mac(blob.end() - 32, blob.end());
        flip(mac);
        std::copy(mac.begin(), mac.end(), blob.end() - 32);
        doomed.blobs.insert(blob);
      } else {
        flip(*rec.index->index_mac);
        doomed.index_macs.insert(*rec.index->index_mac);
      }
    }
    all_index_macs.push_back(*rec.index->index_mac);
    return rec;
  }

  oriel_proto::SyncdMutation mutation(Collection& c) {
    oriel_proto::SyncdMutation m;
    const std::size_t how = r_.below(11);
    if (how == 10) return m;  // no record
    Operation op = how < 6 ? Operation::SET : Operation::REMOVE;
    if (how == 8) op = static_cast<Operation>(2 + r_.below(3));
    if (how != 9) m.operation = op;
    m.record = record(c, how == 9 ? Operation::SET : op);
    return m;
  }

  // Records the records of a patch or snapshot whose own MAC is broken.
  void doom(std::span<const oriel_proto::SyncdRecord> records) {
    for (const auto& rec : records) {
      if (rec.value && rec.value->blob) doomed.blobs.insert(*rec.value->blob);
    }
  }

  // A served blob under a new direct path, or none, or garbage, as the input says; the
  // reference to it.
  oriel_proto::ExternalBlobReference blob_ref(std::size_t page, Bytes bytes, oriel::app_state::DownloadedBlobs& blobs) {
    oriel_proto::ExternalBlobReference ref;
    ref.media_key = Bytes(32, 0x11);
    ref.file_length = bytes.size();
    const std::string path = "/fuzz/p" + std::to_string(page) + "-" + std::to_string(++paths_);
    switch (r_.below(8)) {
      case 0:
        break;  // not downloaded
      case 1:
        blobs[path] = r_.bytes(kMaxValue);
        break;
      case 2:
        ref.direct_path.reset();
        return ref;
      default:
        blobs[path] = std::move(bytes);
        break;
    }
    ref.direct_path = path;
    return ref;
  }

  oriel_proto::SyncdPatch patch(Collection& c) {
    // A patch whose MAC breaks is kept out of the model (a copy models it): its records
    // are its own. Records are always sealed by the collection's sealers, whose IVs never repeat.
    const bool corrupt = take_corruption();
    CollectionBuilder scratch = c.sealers[0];
    auto& model = corrupt ? scratch : c.sealers[0];
    std::vector<oriel_proto::SyncdMutation> mutations;
    const std::size_t n = r_.below(kMaxMutations + 1);
    for (std::size_t i = 0; i < n; ++i) mutations.push_back(mutation(c));
    auto p = model.patch(std::move(mutations));
    switch (r_.below(12)) {
      case 0:
        p.version->version = model.version() - 1;
        break;
      case 1:
        p.version->version = model.version() + 1;
        break;
      case 2:
        p.version->version = 0;
        break;
      case 3:
        p.version->version = ~std::uint64_t{0} - r_.below(2);
        break;
      case 4:
        p.version.reset();
        break;
      default:
        break;
    }
    const std::size_t key = key_choice();
    const bool no_key = key == 2 && r_.flag();
    c.sealers[key].sign(p, model.hash(), r_.below(8) != 0);
    if (no_key) p.key_id.reset();
    if (r_.below(16) == 0) p.patch_mac.reset();
    if (corrupt) {
      if (p.patch_mac) {
        flip(*p.patch_mac);
      } else {
        p.patch_mac = Bytes(32, 0);
      }
      for (const auto& m : p.mutations) {
        if (m.record) doom(std::span(&*m.record, 1));
      }
    }
    return p;
  }

  // The snapshot: the model after some more records, sometimes with records of an index
  // already there, at the model's version or another, MACed with one key.
  std::optional<oriel_proto::SyncdSnapshot> snapshot(Collection& c) {
    if (r_.below(4) != 0) return std::nullopt;
    const bool corrupt = take_corruption();
    CollectionBuilder scratch = c.sealers[0];
    auto& model = corrupt ? scratch : c.sealers[0];
    std::vector<oriel_proto::SyncdMutation> added;
    const std::size_t n = r_.below(kMaxSnapshotRecords + 1) + (corrupt ? 1 : 0);
    for (std::size_t i = 0; i < n; ++i) {
      oriel_proto::SyncdMutation m;
      m.operation = Operation::SET;
      m.record = record(c, Operation::SET);
      added.push_back(std::move(m));
    }
    // Records of one index twice in a patch are not the builder's to model.
    std::set<Bytes> seen;
    std::erase_if(added, [&](const auto& m) { return !seen.insert(*m.record->index->index_mac).second; });
    std::vector<oriel_proto::SyncdRecord> own;
    for (const auto& m : added) own.push_back(*m.record);
    (void)model.patch(std::move(added));
    auto s = model.snapshot();
    auto hash = model.hash();
    if (r_.below(4) == 0 && !c.indexes.empty()) {
      // Another record of an index the snapshot already has, counted in its LTHash.
      const std::string index = c.indexes[r_.below(c.indexes.size())];
      oriel_proto::SyncActionValue v;
      v.timestamp = 7;
      auto rec = c.sealers[0].record(index, v);
      all_index_macs.push_back(*rec.index->index_mac);
      own.push_back(rec);
      CollectionBuilder::apply(hash, Bytes(rec.value->blob->end() - 32, rec.value->blob->end()), false);
      s.records.push_back(std::move(rec));
    }
    std::uint64_t version = model.version();
    if (r_.below(8) == 0) version = r_.byte();
    s.version->version = version;
    const std::size_t key = key_choice();
    s.mac = c.sealers[key].snapshot_mac(hash, version);
    s.key_id->id = c.sealers[key].key().id;
    if (r_.below(32) == 0) s.mac.reset();
    if (corrupt) {
      if (s.mac) {
        flip(*s.mac);
      } else {
        s.mac = Bytes(32, 0);
      }
      // Only the records made for it: the others are the model's, stored by earlier patches.
      doom(own);
    }
    return s;
  }

  Node collection(std::size_t page, oriel::app_state::DownloadedBlobs& blobs) {
    std::string name;
    const std::size_t which = r_.below(8);
    if (which < std::size(kKnownNames)) {
      name = kKnownNames[which];
    } else if (which == 5) {
      name = "unknown";
    } else {
      name = r_.text(12);
    }
    Collection& c = of(name);
    Node n = node("collection", {});
    if (r_.below(32) != 0) attr(n, "name", name);
    attr(n, "version", std::to_string(c.sealers[0].version()));
    switch (r_.below(8)) {
      case 0:
        attr(n, "has_more_patches", "true");
        break;
      case 1:
        attr(n, "has_more_patches", "false");
        break;
      case 2:
        if (r_.below(4) == 0) attr(n, "has_more_patches", "maybe");
        break;
      default:
        break;
    }
    std::vector<Node> children;
    if (r_.below(8) == 0) {
      attr(n, "type", "error");
      if (r_.below(4) != 0) {
        constexpr std::string_view kCodes[] = {"400", "404", "409", "500", "+503", "abc", "70000", ""};
        Node e = node("error", {});
        attr(e, "code", kCodes[r_.below(std::size(kCodes))]);
        attr(e, "text", r_.text(12));
        children.push_back(std::move(e));
      }
    }
    if (auto s = snapshot(c)) {
      Node snap = node("snapshot", {});
      if (r_.below(16) == 0) {
        snap.content.emplace(std::in_place_index<0>, r_.bytes(kMaxText));
      } else {
        snap.content.emplace(std::in_place_index<0>, oriel_proto::encode(blob_ref(page, oriel_proto::encode(*s), blobs)));
      }
      children.push_back(std::move(snap));
    }
    const std::size_t count = r_.below(kMaxPatches + 1);
    if (count > 0 || r_.flag()) {
      std::vector<Node> patches;
      for (std::size_t k = 0; k < count; ++k) {
        Node p = node("patch", {});
        const std::size_t how = r_.below(32);
        if (how == 0) {
          p.content.emplace(std::in_place_index<0>, r_.bytes(kMaxText));
        } else if (how == 1) {
          p = node("other", {});
        } else {
          auto built = patch(c);
          if (r_.below(4) == 0) {
            oriel_proto::SyncdMutations external;
            external.mutations = std::move(built.mutations);
            built.mutations.clear();
            built.external_mutations = blob_ref(page, oriel_proto::encode(external), blobs);
          }
          p.content.emplace(std::in_place_index<0>, oriel_proto::encode(built));
        }
        patches.push_back(std::move(p));
      }
      Node list = node("patches", {});
      list.content.emplace(std::in_place_index<2>, std::move(patches));
      children.push_back(std::move(list));
    }
    if (!children.empty()) n.content.emplace(std::in_place_index<2>, std::move(children));
    return n;
  }

  ByteReader& r_;
  std::optional<std::size_t> corrupt_at_;
  std::size_t candidates_ = 0;
  std::uint64_t raw_blobs_ = 0;
  std::size_t paths_ = 0;
  std::map<std::string, Collection> collections_;
};

// The stored LTHash of `name` is the sum of its stored value MACs.
void check_lthash(oriel::testing::FakeClientContext& ctx, const std::string& name, const std::vector<Bytes>& index_macs) {
  auto& backend = *ctx.backend();
  auto state = ctx.run(backend.get_version(name));
  check(state.has_value());
  auto rows = ctx.run(backend.get_mutation_macs(name, index_macs));
  check(rows.has_value());
  std::set<Bytes> distinct;
  oriel_appstate::lthash::Hash sum{};
  for (const auto& [index_mac, value_mac] : *rows) {
    if (!distinct.insert(index_mac).second) continue;
    check(value_mac.size() == 32);
    oriel_appstate::lthash::apply_value_mac(sum, value_mac, false);
  }
  check(state->hash == sum);
}

bool contains(const std::vector<PatchName>& names, PatchName n) { return std::ranges::find(names, n) != names.end(); }

// The node as the client reads an answer: encoded, then decoded from its bytes.
std::optional<oriel_binary::OwnedNodeRef> as_received(const Node& node) {
  auto payload = oriel_binary::marshal::marshal_exact(node);
  if (!payload) return std::nullopt;
  auto unpacked = oriel_binary::util::unpack_bytes(std::move(*payload));
  if (!unpacked) return std::nullopt;
  auto decoded = oriel_binary::OwnedNodeRef::decode(std::move(*unpacked));
  if (!decoded) return std::nullopt;
  return std::move(*decoded);
}

void run(std::span<const std::uint8_t> input) {
  ByteReader r(input);
  Sender sender(r);
  const bool second_key_arrives = r.flag();
  oriel::testing::FakeClientContext ctx;
  auto events = std::make_shared<fa::EventCounter>();
  auto subscription = ctx.event_bus().subscribe_handler(events);
  const auto first = fa::test_key(1), second = fa::test_key(2);
  auto store_key = [&](const oriel_appstate::testing::TestKey& k) {
    store::AppStateSyncKey key;
    key.key_data = k.data;
    check(ctx.run(ctx.backend()->set_sync_key(k.id, key)).has_value());
  };
  store_key(first);
  if (r.flag()) store_key(second);
  auto backend = std::make_shared<CheckingBackend>(ctx.backend(), sender.doomed);
  oriel_appstate::AppStateProcessor processor(backend, ctx.runtime());
  oriel::client::PortSlot<oriel::presence::PresencePort> no_presence;
  oriel::app_state::actions::MutationDispatcher dispatcher(ctx, no_presence);

  auto dispatch_all = [&](PatchName name, const std::vector<oriel_appstate::Mutation>& mutations, bool full_sync) {
    for (const auto& m : mutations) fa::dispatch_and_check(ctx, dispatcher, *events, m, full_sync);
    const std::string wire(oriel_appstate::as_str(name));
    auto state = ctx.run(ctx.backend()->get_version(wire));
    check(state.has_value());
    check(ctx.run(ctx.backend()->ack_app_state_dispatch(wire, state->version)).has_value());
  };

  std::vector<PatchName> batch;
  for (auto n : kKnownNames) batch.push_back(oriel_appstate::patch_name_from_wire(n));
  for (std::size_t page = 0; page < kMaxPages && !batch.empty(); ++page) {
    std::vector<bool> full_sync;
    for (auto n : batch) {
      auto stored = ctx.run(ctx.backend()->get_version(std::string(oriel_appstate::as_str(n))));
      check(stored.has_value());
      full_sync.push_back(stored->version == 0);
    }
    auto blobs = std::make_shared<oriel::app_state::DownloadedBlobs>();
    const Node answer = sender.page(page, *blobs);
    auto received = as_received(answer);
    if (!received) return;
    auto parsed = oriel_appstate::patch_decode::parse_patch_lists_ref(received->root());
    if (!parsed) return;
    std::vector<PatchList> lists;
    std::vector<PatchName> kept;
    for (auto& list : *parsed) {
      if (!contains(batch, list.name) || contains(kept, list.name)) continue;
      kept.push_back(list.name);
      lists.push_back(std::move(list));
    }
    oriel_appstate::FetchBlob fetch = [blobs](const oriel_proto::ExternalBlobReference& ref) {
      return oriel::app_state::fetch_downloaded_blob(*blobs, ref);
    };
    // Missing keys: only the second key may arrive while the client waits.
    bool keys_arrived = false;
    for (auto& list : lists) {
      auto ids = ctx.run(processor.missing_key_ids_after_inline(list, fetch));
      if (!ids) continue;
      for (const auto& id : *ids) {
        if (id != second.id || !second_key_arrives) return;
        keys_arrived = true;
      }
    }
    if (keys_arrived) store_key(second);

    std::vector<PatchName> next;
    for (auto& list : lists) {
      const PatchName name = list.name;
      const std::string wire(oriel_appstate::as_str(name));
      const bool full = full_sync[static_cast<std::size_t>(std::ranges::find(batch, name) - batch.begin())];
      auto result = ctx.run(processor.process_one_patch_list(std::move(list), fetch, true));
      check_lthash(ctx, wire, sender.all_index_macs);
      if (!result) {
        dispatch_all(name, result.error().mutations, full);
        return;
      }
      if (const auto& error = result->list.error) {
        if (const auto* c = std::get_if<oriel_appstate::CollectionSyncError::Conflict>(&error->kind);
            c && c->has_more_patches) {
          next.push_back(name);
        }
        continue;
      }
      dispatch_all(name, result->mutations, full);
      check(ctx.run(ctx.backend()->set_version(wire, result->state)).has_value());
      check_lthash(ctx, wire, sender.all_index_macs);
      if (result->list.has_more_patches) next.push_back(name);
    }
    batch = std::move(next);
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  oriel::fuzz::log_to_nothing();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  run(std::span<const std::uint8_t>(data, size));
  return 0;
}
