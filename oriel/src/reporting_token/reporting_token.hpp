#pragma once

// Reporting tokens: 16 bytes of HMAC-SHA256 over selected fields of an encoded Message,
// keyed with HKDF of a 32-byte message secret, the message id and two JIDs. The token goes
// into the stanza (`<reporting>`), the secret into the encrypted content, so whoever holds
// the decrypted content and the stanza's ids can compute the token again.
//
// Pure functions: no shared mutable state besides the extract HMAC state, set up once under
// a one-time guard and only copied afterwards. Secrets come from the calling thread's
// secure random generator. Safe from any thread.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <boost/container/small_vector.hpp>

#include "oriel_binary/jid.hpp"
#include "oriel_binary/node.hpp"
#include "oriel_core/error.hpp"
#include "oriel_proto/message.pb.hpp"

namespace oriel::reporting_token {

inline constexpr std::uint32_t kReportingTokenVersion = 2;

struct ReportingToken {
  std::array<std::uint8_t, 32> message_secret{};
  std::array<std::uint8_t, 16> token{};
  std::uint32_t version = kReportingTokenVersion;
  friend bool operator==(const ReportingToken&, const ReportingToken&) = default;
};

// One entry of a field selection table. `children` (when not empty) selects inside the
// field; `nested_message` marks a field that holds a whole Message, selected with the
// top-level table.
struct ReportingFieldSpec {
  std::uint32_t field_number;
  std::span<const ReportingFieldSpec> children{};
  bool nested_message = false;
};

// The top-level selection over Message fields (27 entries). Field 94 names no field of our
// Message schema; it stays so that content from peers that have it is still selected.
extern const std::span<const ReportingFieldSpec> REPORTING_TOKEN_FIELDS;

// HKDF info bytes, 128 bytes inline before moving to the heap.
class ReportingTokenInfo {
 public:
  void extend_from_slice(std::span<const std::uint8_t> bytes) { buf_.insert(buf_.end(), bytes.begin(), bytes.end()); }
  void extend_from_text(std::string_view text) {
    const auto* p = reinterpret_cast<const std::uint8_t*>(text.data());
    buf_.insert(buf_.end(), p, p + text.size());
  }
  void reserve(std::size_t n) { buf_.reserve(n); }
  std::span<const std::uint8_t> bytes() const noexcept { return {buf_.data(), buf_.size()}; }
  bool is_inline() const noexcept { return buf_.capacity() <= 128; }

 private:
  boost::container::small_vector<std::uint8_t, 128> buf_;
};

// One selected field: a range of the encoded input (the whole field as encoded), or owned
// bytes (a length-delimited field rebuilt around its filtered contents). A range borrows
// from the input given to the collection.
struct Piece {
  std::variant<std::span<const std::uint8_t>, std::vector<std::uint8_t>> data;
  std::span<const std::uint8_t> bytes() const noexcept;
};

using PieceList = boost::container::small_vector<std::pair<std::uint32_t, Piece>, 4>;

// Little-endian base-128, at most 10 bytes (the tenth contributes its lowest bit only, and
// must not have its high bit set). Value and bytes read; none for truncated or overlong input.
std::optional<std::pair<std::uint64_t, std::size_t>> decode_varint(std::span<const std::uint8_t> bytes) noexcept;

// The selected fields of one level of encoding, sorted by field number (stable); none for
// empty or unreadable input, a group wire type, or when nothing is selected.
std::optional<PieceList> collect_reporting_token_pieces(std::span<const std::uint8_t> encoded,
                                                        std::span<const ReportingFieldSpec> table);
// The concatenation of the collected pieces.
std::optional<std::vector<std::uint8_t>> extract_reporting_token_content(std::span<const std::uint8_t> encoded,
                                                                          std::span<const ReportingFieldSpec> table);

std::array<std::uint8_t, 32> generate_message_secret();

// HKDF-SHA256 without salt: extract over the secret from the precomputed zero-salt state,
// expand with `info` to 32 bytes.
std::expected<std::array<std::uint8_t, 32>, oriel_core::Error> derive_reporting_token_key_from_info(
    std::span<const std::uint8_t, 32> secret, std::span<const std::uint8_t> info);

// None for reactions, encrypted reactions, poll updates and keep-in-chat messages, for
// content with no selected field, and on any key-derivation failure. An existing secret of
// 32 bytes is used; one of another length is replaced by a fresh one (with a warning).
std::optional<ReportingToken> generate_reporting_token(const oriel_proto::Message& message,
                                                       std::string_view message_id,
                                                       const oriel_binary::Jid& first,
                                                       const oriel_binary::Jid& second,
                                                       std::optional<std::span<const std::uint8_t>> existing_secret);
// The same with the content already encoded (`encoded` must be the encoding of `message`).
std::optional<ReportingToken> generate_reporting_token_from_encoded(
    const oriel_proto::Message& message, std::span<const std::uint8_t> encoded, std::string_view message_id,
    const oriel_binary::Jid& first, const oriel_binary::Jid& second,
    std::optional<std::span<const std::uint8_t>> existing_secret);

// The message-level context carrying the secret (field 3) and the version (field 8).
oriel_proto::MessageContextInfo reporting_context_info(std::span<const std::uint8_t, 32> secret);

// `<reporting><reporting_token v="{version}">{16 bytes}</reporting_token></reporting>`.
oriel_binary::Node build_reporting_node(const ReportingToken& token);

}  // namespace oriel::reporting_token
