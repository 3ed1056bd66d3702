// The per-client app-state processor: it turns the PatchList of one collection into decoded
// mutations and a new stored collection state, the snapshot first and then each patch, each
// step processed as one unit of blocking work and stored in one transaction with its
// received records (kept until their dispatch is acknowledged).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "oriel_appstate/decode.hpp"
#include "oriel_appstate/hash.hpp"
#include "oriel_appstate/patch_decode.hpp"
#include "oriel_appstate/processor.hpp"
#include "oriel_core/error.hpp"

namespace oriel::store {
class Backend;
}
namespace oriel_core::runtime {
class Runtime;
}

namespace oriel_appstate {

// Key-id text (unpadded standard base64) to the shared expanded keys.
using KeyMap = std::unordered_map<std::string, SharedKeys>;

// The caller's function from a reference to the blob's plaintext bytes, or an error.
using FetchBlob =
    std::function<std::expected<Bytes, oriel_core::Error>(const oriel_proto::ExternalBlobReference& reference)>;

// A stored record not yet acknowledged as dispatched, decoded again.
struct PendingMutation {
  std::uint64_t version = 0;
  bool from_snapshot = false;
  Mutation mutation;
};

class AppStateProcessor {
 public:
  // What one collection gave: the snapshot's mutations and then each patch's, the state
  // after the last step, and the list handed back (its snapshot and patches, and the
  // collection error, possibly set here).
  struct Processed {
    std::vector<Mutation> mutations;
    HashState state;
    PatchList list;
  };
  // A failed call: its error (a processing error's text exactly, or the store error as its
  // cause), with the mutations and the state of the steps stored before the failure.
  struct Failure {
    oriel_core::Error error;
    std::vector<Mutation> mutations;
    HashState state;
  };
  using Result = std::expected<Processed, Failure>;

  // `backend` and `runtime` are shared with the client. `authentication` decides whether
  // patches without key id or patch MAC are refused (the default) or applied with a warning.
  AppStateProcessor(std::shared_ptr<oriel::store::Backend> backend,
                    std::shared_ptr<oriel_core::runtime::Runtime> runtime,
                    PatchAuthentication authentication = PatchAuthentication::Required);

  // Applies the list (its blobs already inlined). Cancelling the awaiting task between
  // steps leaves every stored step whole.
  boost::asio::awaitable<Result> process_patch_list(PatchList list, bool validate_macs);
  // A list with a server error is answered with the stored state and nothing applied; a
  // blob that cannot be inlined marks the list Retryable with code 0 and the error's own
  // text and applies nothing; otherwise process_patch_list.
  boost::asio::awaitable<Result> process_one_patch_list(PatchList list, FetchBlob fetch, bool validate_macs);
  // The key ids of the list that the store lacks, each once, in order of first use.
  // `list` must stay alive until the awaitable completes.
  boost::asio::awaitable<std::expected<std::vector<Bytes>, oriel_core::Error>> get_missing_key_ids(
      const PatchList& list);
  // download_external_blobs, then get_missing_key_ids. `list` must outlive the awaitable.
  boost::asio::awaitable<std::expected<std::vector<Bytes>, oriel_core::Error>> missing_key_ids_after_inline(
      PatchList& list, FetchBlob fetch);
  // The collection's pending records in order, decoded and verified again; a record that
  // no longer decodes (or whose key is gone) is logged and left out. A store error fails.
  boost::asio::awaitable<std::expected<std::vector<PendingMutation>, oriel_core::Error>> pending_mutations(
      std::string collection);
  // Forgets every expanded key (at the end of a connection). Any thread.
  void clear_key_cache();

 private:
  boost::asio::awaitable<void> prefetch_keys(const PatchList& list);
  boost::asio::awaitable<std::expected<SharedKeys, oriel_core::Error>> get_app_state_key(Bytes key_id);
  std::shared_ptr<const KeyMap> copy_key_cache();

  std::shared_ptr<oriel::store::Backend> backend_;
  std::shared_ptr<oriel_core::runtime::Runtime> runtime_;
  PatchAuthentication authentication_;
  std::mutex cache_mutex_;  // held for one map operation only
  KeyMap key_cache_;
};

// Inlines the list's snapshot (unless already there) and each patch's external mutations
// through `fetch`; the first failure ends the call with its context, keeping what was
// inlined before it.
std::expected<void, oriel_core::Error> download_external_blobs(PatchList& list, const FetchBlob& fetch);
// The map's keys for `key_id`, or KeyNotFound. Never reads the store.
std::expected<SharedKeys, AppStateError> lookup_app_state_key(const KeyMap& map, ByteView key_id);
// The distinct 32-byte index MACs of the mutations: in input order up to 64 mutations,
// sorted bytewise above.
std::vector<Bytes> collect_unique_index_macs(std::span<const oriel_proto::SyncdMutation> mutations);
// Unpadded standard base64 of a key id.
std::string key_id_text(ByteView key_id);

}  // namespace oriel_appstate
