#pragma once

// Plain records that cross the store interfaces. Device lists travel as JSON text (the
// store's device-registry column and the external cache store); message-secret rows carry
// the merge rules that both the in-memory write buffer and the store's upsert apply.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "oriel_binary/jid.hpp"
#include "oriel_core/types/shared_bytes.hpp"
#include "oriel_proto/stored_blobs.hpp"

namespace oriel::store {

// One device of a user.
struct DeviceInfo {
  std::uint32_t device_id = 0;
  std::optional<std::uint32_t> key_index;
  bool is_hosted = false;
  friend bool operator==(const DeviceInfo&, const DeviceInfo&) = default;
};

// One user's device list.
struct DeviceListRecord {
  std::string user;
  std::vector<DeviceInfo> devices;
  std::int64_t timestamp = 0;
  std::optional<std::string> phash;
  std::optional<std::uint32_t> raw_id;
  friend bool operator==(const DeviceListRecord&, const DeviceListRecord&) = default;
};

// Compact JSON, keys in declaration order: "phash" is always written (null when none),
// "raw_id" only when present; each device writes all three keys ("key_index" null when
// none).
std::string to_json(const DeviceListRecord& record);
std::string to_json(const DeviceInfo& info);
// The same text as to_json(info), appended to `out`: a list is written device by device
// into one string.
void append_json(std::string& out, const DeviceInfo& info);

// Strict readers: keys in any order, unknown keys skipped, a repeated known key fails with
// "duplicate field `k`", a missing required key with "missing field `k`", a value of the
// wrong type names what was expected. An array of the fields in declaration order is read
// like the object. Input is bounded only by what the caller hands in.
std::expected<DeviceListRecord, std::string> device_list_record_from_json(std::string_view text);
std::expected<DeviceInfo, std::string> device_info_from_json(std::string_view text);

// One stored message secret. `chat` and `sender` are JID texts without device and agent;
// when the sender is the chat both point at the same text.
struct MsgSecretEntry {
  std::shared_ptr<const std::string> chat;
  std::shared_ptr<const std::string> sender;
  oriel_core::SharedBytes secret;
  std::string msg_id;
  std::int64_t expires_at = 0;  // Unix seconds; 0 means never
  std::int64_t message_ts = 0;

  // Builds the row: texts of the JIDs with device and agent cleared, the sender sharing
  // the chat's text when the two JIDs are equal, a shared copy of `secret`.
  static MsgSecretEntry create(const oriel_binary::Jid& chat, const oriel_binary::Jid& sender,
                               std::span<const std::uint8_t> secret, std::string msg_id, std::int64_t expires_at,
                               std::int64_t message_ts);
  // The sender text of a row of `chat`: `chat_text` itself when the sender equals the
  // chat, else the sender's text without device and agent.
  static std::shared_ptr<const std::string> sender_id_for(const oriel_binary::Jid& chat,
                                                          std::shared_ptr<const std::string> chat_text,
                                                          const oriel_binary::Jid& sender);
};

// Merging two rows of the same (chat, sender, message id): an expiry of 0 on either side
// wins (never expires), else the later one; the message time is the larger one.
constexpr std::int64_t merge_msg_secret_expiry(std::int64_t a, std::int64_t b) {
  if (a == 0 || b == 0) return 0;
  return a > b ? a : b;
}
constexpr std::int64_t merge_msg_secret_message_ts(std::int64_t a, std::int64_t b) { return a > b ? a : b; }

// A learned LID and phone-number pair as stored.
struct LidPnMappingEntry {
  std::string lid;
  std::string phone_number;
  std::int64_t created_at = 0;  // Unix seconds
  std::string learning_source;
  std::int64_t updated_at = 0;  // Unix seconds
  friend bool operator==(const LidPnMappingEntry&, const LidPnMappingEntry&) = default;
};

// A trusted-contact token of one contact.
struct TcTokenEntry {
  std::vector<std::uint8_t> token;
  std::int64_t token_timestamp = 0;
  std::optional<std::int64_t> sender_timestamp;
  friend bool operator==(const TcTokenEntry&, const TcTokenEntry&) = default;
};

// The durable copy of an accepted inbound message, and its key.
struct PendingInboundRow {
  std::string chat;
  std::string sender;
  std::string id;
  std::vector<std::uint8_t> message;
  friend bool operator==(const PendingInboundRow&, const PendingInboundRow&) = default;
};
struct PendingInboundKey {
  std::string chat;
  std::string sender;
  std::string id;
  friend bool operator==(const PendingInboundKey&, const PendingInboundKey&) = default;
};

// A history-sync notification accepted from the account's phone whose blob is still to be
// applied: stored before the message that carried it is acknowledged, deleted once the
// blob's yield is applied or given up.
struct PendingHistorySync {
  std::string id;                                     // id of the message that carried it
  std::vector<std::uint8_t> notification;             // the encoded notification, without its inline payload
  std::optional<std::vector<std::uint8_t>> payload;   // the inline blob, when the notification embedded it
  std::int64_t accepted_at = 0;                       // Unix seconds
  std::uint32_t attempts = 0;                         // runs counted so far (ended by the hosts or the blob)
  bool receipt_sent = false;                          // the "hist_sync" receipt went out
  std::int64_t refused_at = 0;                        // Unix seconds of the last counted refusal (0: none)
  friend bool operator==(const PendingHistorySync&, const PendingHistorySync&) = default;
};

// What is kept of a history-sync notification once its blob's yield was applied, so that
// the phone sending it again (same message, or the same blob in a new one) applies nothing
// twice; purged once older than the stored rows' age bound.
struct AppliedHistorySync {
  std::string id;                         // id of the message that carried it
  std::vector<std::uint8_t> file_sha256;  // the blob's SHA-256 the notification named; empty without one
  std::int64_t applied_at = 0;            // Unix seconds
  friend bool operator==(const AppliedHistorySync&, const AppliedHistorySync&) = default;
};

// App-state records: a collection's hash state (version 0 by default), a sync key (key
// data, fingerprint bytes, timestamp) and one mutation's MACs.
using HashState = oriel_proto::stored::HashStateValue;
using AppStateSyncKey = oriel_proto::stored::SyncKeyValue;
struct AppStateMutationMAC {
  std::vector<std::uint8_t> index_mac;
  std::vector<std::uint8_t> value_mac;
  friend bool operator==(const AppStateMutationMAC&, const AppStateMutationMAC&) = default;
};

// One record of an applied app-state step as it arrived, kept until the mutations of the
// step are dispatched: the step's version, the record's place in the step, its operation
// number, whether it came from a snapshot, and the encoded record (still encrypted).
struct PendingAppStateMutation {
  std::uint64_t version = 0;
  std::uint32_t position = 0;
  std::int32_t operation = 0;
  bool from_snapshot = false;
  std::vector<std::uint8_t> record;
  friend bool operator==(const PendingAppStateMutation&, const PendingAppStateMutation&) = default;
};

// The writes of one snapshot or patch of a collection, applied together or not at all, in
// this order: with clear_all every mutation MAC of the collection goes; then the removed
// index MACs; then the added MACs, stored under macs_version; then, when present, the new
// state; then the records join the collection's pending mutations.
struct AppStateStep {
  bool clear_all = false;
  std::vector<std::vector<std::uint8_t>> removed_index_macs;
  std::vector<AppStateMutationMAC> added_macs;
  std::uint64_t macs_version = 0;
  std::optional<HashState> state;
  std::vector<PendingAppStateMutation> records;
};

// The store's diagnostics: four optional measures in a fixed order. The SQLite store fills
// the estimated page-cache memory and the page count.
struct StorageResourceReport {
  std::optional<std::uint64_t> cache_bytes;
  std::optional<std::uint64_t> page_count;
  std::optional<std::uint64_t> third;
  std::optional<std::uint64_t> fourth;
  friend bool operator==(const StorageResourceReport&, const StorageResourceReport&) = default;
};

}  // namespace oriel::store
