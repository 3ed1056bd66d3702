/*
 * Keeps app-state collections in memory for each account and plays the server side of the sync
 * request over them. Mutations go through a per-collection builder, which yields the patches and
 * version that later answers page out, with a snapshot in front when one was asked for and taken.
 * Snapshots, and patch mutations in external mode, travel as references to blobs that fetch
 * resolves by path. One mutex guards the state, and the methods ending in _locked expect their
 * caller to hold it. An account needs its key before its collections can be filled, tampered with
 * or scripted.
 */
#include "oriel_standin/app_state_service.hpp"

#include <stdexcept>

#include "oriel_binary/builder.hpp"
#include "oriel_proto/runtime.hpp"
#include "oriel_standin/action_value_writer.hpp"
#include "oriel_standin/service_nodes.hpp"

namespace oriel_standin {

using oriel_appstate::testing::CollectionBuilder;
using oriel_binary::Node;
using oriel_binary::NodeBuilder;

const std::vector<std::string>& AppStateService::collection_names() {
  static const std::vector<std::string> names = {"critical_block", "critical_unblock_low", "regular_low",
                                                 "regular_high", "regular"};
  return names;
}

// A second call replaces the account's key, but collections that already have a builder do not get
// a new one.
void AppStateService::add_key(const std::string& account, Bytes key_id, Bytes key_data) {
  std::lock_guard lk(m_);
  accounts_[account].key.emplace(std::move(key_id), std::move(key_data));
}

// Creates the collection and its builder on first use, and throws std::logic_error if add_key has
// not run for the account. The returned reference is for use while m_ is held.
AppStateService::Collection& AppStateService::collection_locked(const std::string& account, const std::string& name) {
  Account& a = accounts_[account];
  if (!a.key) throw std::logic_error("app-state stand-in: no key for account " + account);
  Collection& c = a.collections[name];
  if (!c.builder) c.builder.emplace(name, *a.key);
  return c;
}

// Unlike collection_locked, this creates nothing and needs no key, so queries about unknown
// accounts or names leave the maps unchanged and yield null.
const AppStateService::Collection* AppStateService::find_locked(const std::string& account,
                                                                const std::string& name) const {
  auto a = accounts_.find(account);
  if (a == accounts_.end()) return nullptr;
  auto c = a->second.collections.find(name);
  return c == a->second.collections.end() ? nullptr : &c->second;
}

std::uint64_t AppStateService::add_mutation(const std::string& account, const std::string& collection, Operation op,
                                            const std::string& index_json, const oriel_proto::SyncActionValue& value) {
  return add_mutation(account, collection, op, index_json, oriel_proto::encode(value));
}

std::uint64_t AppStateService::add_mutation(const std::string& account, const std::string& collection, Operation op,
                                            const std::string& index_json, const Bytes& action_value) {
  namespace w = wire_writer;
  // The index JSON is field 1 and the encoded action value field 2. Since this overload takes the
  // value as bytes, a test can also store content that the typed overload would not encode.
  const Bytes plaintext = w::cat({w::text(1, index_json), w::delimited(2, action_value)});
  std::lock_guard lk(m_);
  Collection& c = collection_locked(account, collection);
  oriel_proto::SyncdMutation m;
  m.operation = op;
  m.record = c.builder->raw_record(plaintext, index_json, op);
  // One mutation gives one patch, appended in version order. answer_collection_locked depends on
  // that when it uses a version as an index: the patch at index 0 leads to version 1.
  c.patches.push_back(c.builder->patch({std::move(m)}));
  return c.builder->version();
}

// Keeps only the latest snapshot. The patches stay in place, so a client that does not ask for a
// snapshot can still replay from the start.
void AppStateService::take_snapshot(const std::string& account, const std::string& collection) {
  std::lock_guard lk(m_);
  Collection& c = collection_locked(account, collection);
  c.snapshot = c.builder->snapshot();
}

// Damages the stored patch itself, so each later answer that includes it carries the damage.
// Throws std::logic_error when the collection has no patch yet.
void AppStateService::tamper_latest(const std::string& account, const std::string& collection, Tamper how) {
  std::lock_guard lk(m_);
  Collection& c = collection_locked(account, collection);
  if (c.patches.empty()) throw std::logic_error("app-state stand-in: no patch to tamper with");
  auto& p = c.patches.back();
  switch (how) {
    // Flipping one bit keeps the MAC's length, so it fails on comparison and not on size. The same
    // call made twice restores the byte.
    case Tamper::BreakPatchMac: p.patch_mac->back() ^= 1; break;
    case Tamper::BreakValueMac: p.mutations.front().record->value->blob->back() ^= 1; break;
    case Tamper::DropPatchMac: p.patch_mac.reset(); break;
    case Tamper::DropKeyId: p.key_id.reset(); break;
    case Tamper::SkipVersion: p.version->version = *p.version->version + 1; break;
    case Tamper::RepeatIndex:
      p.mutations.push_back(p.mutations.front());
      // The duplicated mutation changes what the patch's MACs cover, so the patch is signed again;
      // the repeated index is then what is left to object to.
      c.builder->sign(p, c.builder->hash());
      break;
  }
}

void AppStateService::set_page_size(std::size_t patches) {
  std::lock_guard lk(m_);
  // With a page of zero the paging loop would stop before its first patch and report more to come
  // each time, so a client would never advance.
  page_size_ = patches == 0 ? 1 : patches;
}

void AppStateService::set_external_mutations(bool external) {
  std::lock_guard lk(m_);
  external_ = external;
}

std::optional<AppStateService::Bytes> AppStateService::fetch(const oriel_proto::ExternalBlobReference& reference) const {
  std::lock_guard lk(m_);
  // A reference without a path, or with a path that was not stored, gives nullopt.
  if (!reference.direct_path) return std::nullopt;
  auto it = blobs_.find(*reference.direct_path);
  if (it == blobs_.end()) return std::nullopt;
  return it->second;
}

std::uint64_t AppStateService::version(const std::string& account, const std::string& collection) const {
  std::lock_guard lk(m_);
  const Collection* c = find_locked(account, collection);
  return c ? c->builder->version() : 0;
}

std::array<std::uint8_t, 128> AppStateService::hash(const std::string& account, const std::string& collection) const {
  std::lock_guard lk(m_);
  const Collection* c = find_locked(account, collection);
  return c ? c->builder->hash() : std::array<std::uint8_t, 128>{};
}

std::map<AppStateService::Bytes, AppStateService::Bytes> AppStateService::live(const std::string& account,
                                                                               const std::string& collection) const {
  std::lock_guard lk(m_);
  const Collection* c = find_locked(account, collection);
  return c ? c->builder->live() : std::map<Bytes, Bytes>{};
}

// Storing under a path already in use replaces the old bytes. The reference takes its copy of the
// path and the length first, because both arguments are moved into the map afterwards.
oriel_proto::ExternalBlobReference AppStateService::store_blob_locked(std::string path, Bytes bytes) {
  oriel_proto::ExternalBlobReference ref;
  ref.direct_path = path;
  ref.file_length = bytes.size();
  blobs_[std::move(path)] = std::move(bytes);
  return ref;
}

// Queues an error for the next request that names this collection. Scripted entries are used up
// one per request in the order queued, together with those of omit_next.
void AppStateService::fail_next(const std::string& account, const std::string& collection, int code, std::string text,
                                bool more) {
  std::lock_guard lk(m_);
  auto b = NodeBuilder("collection").attr("name", collection).attr("type", "error");
  if (more) b = std::move(b).attr("has_more_patches", "true");
  collection_locked(account, collection)
      .scripted.push_back(
          std::move(b).children({NodeBuilder("error").attr("code", code).attr("text", std::move(text)).build()}).build());
}

// A queued nullopt makes answer leave the collection out of its reply altogether.
void AppStateService::omit_next(const std::string& account, const std::string& collection) {
  std::lock_guard lk(m_);
  collection_locked(account, collection).scripted.push_back(std::nullopt);
}

void AppStateService::set_answer_without_sync(bool without) {
  std::lock_guard lk(m_);
  without_sync_ = without;
}

// Builds the reply for one requested collection, or nullopt when the script says to omit it. A
// scripted entry comes first and bypasses versions, snapshots and paging.
std::optional<Node> AppStateService::answer_collection_locked(const std::string& account, const Node& asked) {
  const std::string name = attr_text(asked, "name");
  // find_locked is used because collection_locked would throw for an account without a key, while
  // a request for an unknown collection should get an empty one at version 0.
  if (auto* scripted = const_cast<Collection*>(find_locked(account, name)); scripted && !scripted->scripted.empty()) {
    auto next = std::move(scripted->scripted.front());
    scripted->scripted.pop_front();
    return next;
  }
  const bool want_snapshot = attr_text(asked, "return_snapshot") == "true";
  // The leading zero turns a missing version into 0 instead of a parse exception, and leaves "12"
  // as 12. A snapshot request starts from 0 whatever version it names.
  std::uint64_t after = want_snapshot ? 0 : std::stoull("0" + attr_text(asked, "version"));
  std::vector<Node> children;
  const Collection* c = find_locked(account, name);
  std::uint64_t server_version = 0;
  bool more = false;
  if (c != nullptr) {
    server_version = c->builder->version();
    if (want_snapshot && c->snapshot) {
      const std::uint64_t v = *c->snapshot->version->version;
      const std::string path = "/appstate/" + account + "/" + name + "/snapshot/" + std::to_string(v);
      children.push_back(
          NodeBuilder("snapshot").bytes(oriel_proto::encode(store_blob_locked(path, oriel_proto::encode(*c->snapshot)))).build());
      // Patches the snapshot already contains are skipped. With a snapshot at version 3 and five
      // patches, indexes 3 and 4 follow, which lead to versions 4 and 5. Without a stored snapshot
      // the patches run from the first.
      after = v;
    }
    std::vector<Node> patch_nodes;
    // For example, with a page size of 2, five patches and a client at version 1, indexes 1 and 2
    // are sent; at index 3 the page is full, so more is set. A page that ends exactly at the last
    // patch does not set it.
    for (std::size_t i = after; i < c->patches.size(); ++i) {
      if (patch_nodes.size() == page_size_) {
        more = true;
        break;
      }
      // Works on a copy: moving the mutations out must not empty the stored patch, which later
      // answers and tamper_latest still read.
      oriel_proto::SyncdPatch p = c->patches[i];
      if (external_) {
        oriel_proto::SyncdMutations outside;
        outside.mutations = std::move(p.mutations);
        p.mutations.clear();
        const std::string path = "/appstate/" + account + "/" + name + "/mutations/" + std::to_string(i + 1);
        p.external_mutations = store_blob_locked(path, oriel_proto::encode(outside));
      }
      patch_nodes.push_back(NodeBuilder("patch").bytes(oriel_proto::encode(p)).build());
    }
    if (!patch_nodes.empty()) children.push_back(NodeBuilder("patches").children(std::move(patch_nodes)).build());
  }
  // The version is the collection's newest one, even when this page stops short of it.
  auto b = NodeBuilder("collection").attr("name", name).attr("version", server_version);
  if (more) b = std::move(b).attr("has_more_patches", "true");
  if (!children.empty()) b = std::move(b).children(std::move(children));
  return std::move(b).build();
}

// Returns nullopt for requests that are not an app-state set, so nullopt means not handled here,
// while a malformed one gets an error reply.
std::optional<std::vector<Node>> AppStateService::answer(const std::string& account, const Node& request) {
  if (request.tag.view() != "iq" || attr_text(request, "xmlns") != "w:sync:app:state" ||
      attr_text(request, "type") != "set") {
    return std::nullopt;
  }
  const Node* sync = request.get_optional_child("sync");
  if (sync == nullptr) return std::vector<Node>{iq_error(request, 400, "bad-request")};
  std::lock_guard lk(m_);
  if (without_sync_) return std::vector<Node>{iq_result(request)};
  std::vector<Node> collections;
  if (const auto* asked = sync->children()) {
    for (const Node& c : *asked) {
      if (c.tag.view() != "collection") continue;
      if (auto answered = answer_collection_locked(account, c)) collections.push_back(std::move(*answered));
    }
  }
  return std::vector<Node>{iq_result(request, {NodeBuilder("sync").children(std::move(collections)).build()})};
}

// The lambda shares ownership, so the service lives as long as the handler. Accounts are keyed by
// the user part alone, which lets the devices of one user see the same collections; a connection
// with no known device uses the empty name.
ServiceStandIn::Service AppStateService::as_service(std::shared_ptr<AppStateService> service) {
  return [service](StandInConnection& connection, const Node& request) -> std::optional<std::vector<Node>> {
    const auto device = connection.client_device();
    return service->answer(device ? device->user.str() : std::string(), request);
  };
}

}  // namespace oriel_standin
