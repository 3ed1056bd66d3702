// What the client takes from a history blob: the own push name, phone-number/LID pairs, the
// chats' trusted-contact tokens, the NCT salt, the conversation count, and one
// message-secret record per stored message that carries a secret, handed to a sink. Stored
// messages are scanned in place; only what the scan cannot settle is decoded in full.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "oriel_binary/shared_bytes.hpp"
#include "oriel_core/history_sync/field_walker.hpp"

namespace oriel_proto {
struct Message;
}  // namespace oriel_proto

namespace oriel_core::history_sync {

inline constexpr std::size_t kDecompressedCap = 0x4000000;
inline constexpr std::size_t kReserveCap = 21845;

struct TcTokenCandidate {
  std::optional<std::uint64_t> sender_timestamp;
  std::string jid;
  std::vector<std::uint8_t> token;
  std::uint64_t timestamp = 0;
  friend bool operator==(const TcTokenCandidate&, const TcTokenCandidate&) = default;
};

struct HistoryLidMapping {
  std::string phone_number;
  std::string lid;
  friend bool operator==(const HistoryLidMapping&, const HistoryLidMapping&) = default;
};

// One record as the sink sees it: texts and bytes borrowed for the call only.
struct HistoryMsgSecretRecordRef {
  std::optional<std::uint64_t> message_timestamp;
  std::string_view chat_jid;
  std::string_view message_id;
  std::span<const std::uint8_t> message_secret;
  std::size_t conversation_index = 0;
  std::optional<std::string_view> key_participant;
  std::optional<std::string_view> participant;
  bool from_me = false;
  bool is_poll_or_event = false;
  bool invokes_bot = false;
};

// The owned form of a record (the parse with a sink leaves the result's list empty).
struct HistoryMsgSecretRecord {
  std::optional<std::uint64_t> message_timestamp;
  std::string chat_jid;
  std::string message_id;
  std::vector<std::uint8_t> message_secret;
  std::size_t conversation_index = 0;
  std::optional<std::string> key_participant;
  std::optional<std::string> participant;
  bool from_me = false;
  bool is_poll_or_event = false;
  bool invokes_bot = false;

  static HistoryMsgSecretRecord from(const HistoryMsgSecretRecordRef& r);
  friend bool operator==(const HistoryMsgSecretRecord&, const HistoryMsgSecretRecord&) = default;
};

class HistoryMsgSecretRecordVisitor {
 public:
  virtual ~HistoryMsgSecretRecordVisitor() = default;
  // How many entries the sink kept because of `record`.
  virtual std::size_t visit(const HistoryMsgSecretRecordRef& record) = 0;
  // Room for `additional` more entries; called at most once per parse.
  virtual void reserve(std::size_t additional) = 0;
  // The room the sink has without growing.
  virtual std::size_t free_capacity() const { return 0; }
};

struct HistorySyncResult {
  std::vector<TcTokenCandidate> tc_token_candidates;
  std::vector<HistoryMsgSecretRecord> msg_secret_records;
  std::vector<HistoryLidMapping> lid_mappings;
  std::optional<std::string> own_push_name;
  std::optional<std::vector<std::uint8_t>> nct_salt;
  std::size_t conversation_count = 0;
  std::optional<oriel_binary::SharedBytes> compressed_payload;
  std::size_t decompressed_size = 0;
};

// Walks the blob; on success the buffer moves into `compressed_payload` when `keep_payload`.
// Records given to the sink stay with it whatever the outcome.
std::expected<HistorySyncResult, HistorySyncError> process_history_sync_bytes_with_record_sink(
    oriel_binary::SharedBytes compressed, std::optional<std::string_view> own_user, bool keep_payload,
    HistoryMsgSecretRecordVisitor& sink);

struct FastSkip {};
struct FastFallBack {};
// A record without chat_jid and conversation_index; views into the scanned bytes.
using FastExtract = std::variant<FastSkip, HistoryMsgSecretRecordRef, FastFallBack>;

// The in-place scan of one stored message (a `HistorySyncMsg` encoding).
FastExtract fast_extract(std::span<const std::uint8_t> history_message);
// The full decode of one stored message: the record its decoded value gives, or none.
std::optional<HistoryMsgSecretRecord> decode_extract(std::span<const std::uint8_t> history_message);

std::optional<std::string> extract_own_pushname(std::span<const std::uint8_t> entry, std::string_view own_user);
std::optional<HistoryLidMapping> extract_lid_mapping(std::span<const std::uint8_t> entry);

bool message_invokes_bot(const oriel_proto::Message& content);
bool message_is_forwarded(const oriel_proto::Message& content);
bool message_is_poll_or_event(const oriel_proto::Message& content);

}  // namespace oriel_core::history_sync
