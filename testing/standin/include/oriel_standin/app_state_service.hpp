#pragma once
// The stand-in's app-state side: per account the sync keys a test gives it and the five
// collections, each a version chain of patches with the snapshots the test takes. A test
// command adds a mutation as another device of the account would (record encrypted and
// MACed, one patch per call); tamper commands break the latest patch. It answers the
// "w:sync:app:state" set per collection: a snapshot reference when one is asked for and
// exists, then the patches after the version, a page at a time, inline or as external
// blobs that fetch() serves from its blob table. Thread-safe.

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "oriel_appstate/testing/collection_builder.hpp"
#include "oriel_binary/node.hpp"
#include "oriel_proto/appstate.pb.hpp"
#include "oriel_standin/service_standin.hpp"

namespace oriel_standin {

class AppStateService {
 public:
  using Bytes = std::vector<std::uint8_t>;
  using Operation = oriel_appstate::testing::Operation;

  // The five collection names, in their usual order.
  static const std::vector<std::string>& collection_names();

  // The account's key for everything added from now on (the first key given is used until
  // another one is). The account is the user text the client's login names.
  void add_key(const std::string& account, Bytes key_id, Bytes key_data);
  // One patch of the next version holding one mutation of `index_json` from another device.
  // Returns the version.
  std::uint64_t add_mutation(const std::string& account, const std::string& collection, Operation op,
                             const std::string& index_json, const oriel_proto::SyncActionValue& value = {});
  // The same with the action value given as its bytes (written by field number, e.g. with
  // action_value_writer.hpp), which the record's plaintext carries as they are.
  std::uint64_t add_mutation(const std::string& account, const std::string& collection, Operation op,
                             const std::string& index_json, const Bytes& action_value);
  // A snapshot of the collection at its current version, answered from now on instead of
  // the patches up to it when a client asks for a snapshot.
  void take_snapshot(const std::string& account, const std::string& collection);

  enum class Tamper : std::uint8_t { BreakPatchMac, BreakValueMac, DropPatchMac, DropKeyId, SkipVersion, RepeatIndex };
  // Changes the collection's latest patch.
  void tamper_latest(const std::string& account, const std::string& collection, Tamper how);

  // The collection's next answer (one each, in order): an error with `code` and `text`
  // (a 409 with has_more_patches when `more`), or the collection left out of the answer.
  void fail_next(const std::string& account, const std::string& collection, int code, std::string text,
                 bool more = false);
  void omit_next(const std::string& account, const std::string& collection);
  // While set, every sync is answered with a result that holds no <sync> node.
  void set_answer_without_sync(bool without);

  // Patches per answer (default 10) and whether their mutations travel as external blobs.
  void set_page_size(std::size_t patches);
  void set_external_mutations(bool external);

  // The blob stored under the reference's direct path.
  std::optional<Bytes> fetch(const oriel_proto::ExternalBlobReference& reference) const;
  // The state the service holds: version and LTHash of a collection, and its live records
  // (index MAC -> value MAC).
  std::uint64_t version(const std::string& account, const std::string& collection) const;
  std::array<std::uint8_t, 128> hash(const std::string& account, const std::string& collection) const;
  std::map<Bytes, Bytes> live(const std::string& account, const std::string& collection) const;

  // The answer to a sync request from `account`, or none when `request` is not one.
  std::optional<std::vector<oriel_binary::Node>> answer(const std::string& account, const oriel_binary::Node& request);
  // A Service for ServiceStandIn::add_service; the account is the connection's login user.
  static ServiceStandIn::Service as_service(std::shared_ptr<AppStateService> service);

 private:
  struct Collection {
    std::optional<oriel_appstate::testing::CollectionBuilder> builder;
    std::vector<oriel_proto::SyncdPatch> patches;  // patches[i] has version i + 1 (unless tampered)
    std::optional<oriel_proto::SyncdSnapshot> snapshot;
    // Scripted answers: an error node, or none to leave the collection out.
    std::deque<std::optional<oriel_binary::Node>> scripted;
  };
  struct Account {
    std::optional<oriel_appstate::testing::TestKey> key;
    std::map<std::string, Collection> collections;
  };
  Collection& collection_locked(const std::string& account, const std::string& name);
  const Collection* find_locked(const std::string& account, const std::string& name) const;
  oriel_proto::ExternalBlobReference store_blob_locked(std::string path, Bytes bytes);
  std::optional<oriel_binary::Node> answer_collection_locked(const std::string& account, const oriel_binary::Node& asked);

  mutable std::mutex m_;
  std::map<std::string, Account> accounts_;
  std::map<std::string, Bytes> blobs_;
  std::size_t page_size_ = 10;
  bool external_ = false;
  bool without_sync_ = false;
};

}  // namespace oriel_standin
