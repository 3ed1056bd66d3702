#include "reporting_token/reporting_token.hpp"

#include <algorithm>
#include <cstdlib>
#include <limits>
#include <mutex>

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include "oriel_binary/builder.hpp"
#include "oriel_core/log.hpp"
#include "oriel_core/messages/codec.hpp"
#include "oriel_signal/crypto/primitives.hpp"

namespace oriel::reporting_token {
namespace {

using Spec = ReportingFieldSpec;
using Bytes = std::span<const std::uint8_t>;

// Fields 21 and 22 of ContextInfo.
constexpr Spec kContextInfo[] = {{21}, {22}};
constexpr Spec kImage[] = {{2}, {3}, {8}, {11}, {17, kContextInfo}, {25}};
constexpr Spec kContact[] = {{1}, {16}, {17, kContextInfo}};
constexpr Spec kLocation[] = {{3}, {4}, {5}, {16}, {17, kContextInfo}};
constexpr Spec kExtendedText[] = {{1}, {17, kContextInfo}, {30}};
constexpr Spec kDocument[] = {{2}, {7}, {10}, {17, kContextInfo}, {20}};
constexpr Spec kAudio[] = {{2}, {7}, {9}, {17, kContextInfo}, {21}};
constexpr Spec kVideo[] = {{2}, {6}, {7}, {13}, {17, kContextInfo}, {20}};
constexpr Spec kProtocol[] = {{1}, {2}, {14, {}, true}, {15}};
constexpr Spec kLiveLocation[] = {{6}, {16}, {17, kContextInfo}};
constexpr Spec kSticker[] = {{4}, {5}, {8}, {13}, {17, kContextInfo}};
constexpr Spec kGroupInvite[] = {{1}, {2}, {4}, {5}, {6}, {7, kContextInfo}};
constexpr Spec kFutureProof[] = {{1, {}, true}};
constexpr Spec kFirstTwo[] = {{1}, {2}};
constexpr Spec kPollCreation[] = {{2}, {3, kFirstTwo}, {5, kContextInfo}, {8, kFirstTwo}};
constexpr Spec kFirst[] = {{1}};
constexpr Spec kPollResult[] = {{1}, {2, kFirst}, {3, kContextInfo}};

constexpr Spec kTopLevel[] = {
    {1},
    {3, kImage},
    {4, kContact},
    {5, kLocation},
    {6, kExtendedText},
    {7, kDocument},
    {8, kAudio},
    {9, kVideo},
    {12, kProtocol},
    {18, kLiveLocation},
    {26, kSticker},
    {28, kGroupInvite},
    {37, kFutureProof},
    {49, kPollCreation},
    {53, kFutureProof},
    {55, kFutureProof},
    {58, kFutureProof},
    {59, kFutureProof},
    {60, kPollCreation},
    {64, kPollCreation},
    {66, kVideo},
    {74, kFutureProof},
    {87, kFutureProof},
    {88, kPollResult},
    {92, kFutureProof},
    {93, kFutureProof},
    {94, kFutureProof},
};
static_assert(std::size(kTopLevel) == 27);

constexpr std::string_view kInfoLabel = "Report Token";

void push_varint(std::vector<std::uint8_t>& out, std::uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<std::uint8_t>(v | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<std::uint8_t>(v));
}

bool is_excluded(const oriel_proto::Message& m) {
  return m.reaction_message || m.enc_reaction_message || m.poll_update_message || m.keep_in_chat_message;
}

// The zero-salt HMAC-SHA256 state of the extract step, keyed once and copied per use.
struct ExtractState {
  EVP_MAC* mac = nullptr;
  EVP_MAC_CTX* keyed = nullptr;
};

const ExtractState& extract_state() {
  static const ExtractState state = [] {
    ExtractState s;
    s.mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    if (s.mac == nullptr) std::abort();
    s.keyed = EVP_MAC_CTX_new(s.mac);
    char digest[] = "SHA256";
    const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                                 OSSL_PARAM_construct_end()};
    static constexpr std::uint8_t kZeroSalt[32] = {};
    if (s.keyed == nullptr || EVP_MAC_init(s.keyed, kZeroSalt, sizeof kZeroSalt, params) != 1) std::abort();
    return s;
  }();
  return state;
}

// HMAC-SHA256 over `parts` from the given keyed context (consumed).
void mac_finish(EVP_MAC_CTX* ctx, std::span<const Bytes> parts, std::uint8_t (&out)[32]) {
  for (Bytes p : parts) {
    if (!p.empty() && EVP_MAC_update(ctx, p.data(), p.size()) != 1) std::abort();
  }
  std::size_t len = 0;
  if (EVP_MAC_final(ctx, out, &len, sizeof out) != 1 || len != 32) std::abort();
  EVP_MAC_CTX_free(ctx);
}

EVP_MAC_CTX* keyed_hmac(Bytes key) {
  EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(extract_state().mac);
  char digest[] = "SHA256";
  const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                               OSSL_PARAM_construct_end()};
  if (ctx == nullptr || EVP_MAC_init(ctx, key.data(), key.size(), params) != 1) std::abort();
  return ctx;
}

}  // namespace

const std::span<const ReportingFieldSpec> REPORTING_TOKEN_FIELDS{kTopLevel};

std::span<const std::uint8_t> Piece::bytes() const noexcept {
  if (const auto* r = std::get_if<0>(&data)) return *r;
  const auto& v = std::get<1>(data);
  return {v.data(), v.size()};
}

std::optional<std::pair<std::uint64_t, std::size_t>> decode_varint(std::span<const std::uint8_t> bytes) noexcept {
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < bytes.size() && i < 10; ++i) {
    const std::uint8_t b = bytes[i];
    if (i == 9) {
      if (b & 0x80) return std::nullopt;
      value |= static_cast<std::uint64_t>(b & 0x01) << 63;
      return std::pair{value, std::size_t{10}};
    }
    value |= static_cast<std::uint64_t>(b & 0x7F) << (7 * i);
    if ((b & 0x80) == 0) return std::pair{value, i + 1};
  }
  return std::nullopt;
}

namespace {

std::optional<std::vector<std::uint8_t>> extract_at(std::span<const std::uint8_t> encoded,
                                                    std::span<const ReportingFieldSpec> table, unsigned depth);

// Nesting deeper than any content the codec accepts selects nothing, so hostile input
// cannot exhaust the stack.
constexpr unsigned kMaxDepth = 100;

std::optional<PieceList> collect_at(std::span<const std::uint8_t> encoded, std::span<const ReportingFieldSpec> table,
                                    unsigned depth) {
  if (encoded.empty() || depth > kMaxDepth) return std::nullopt;
  PieceList pieces;
  std::size_t pos = 0;
  while (pos < encoded.size()) {
    const std::size_t start = pos;
    const auto key = decode_varint(encoded.subspan(pos));
    if (!key) return std::nullopt;
    pos += key->second;
    const std::uint64_t field64 = key->first >> 3;
    const unsigned wire = static_cast<unsigned>(key->first & 7);
    const Spec* spec = nullptr;
    for (const Spec& s : table) {
      if (s.field_number == field64) {
        spec = &s;
        break;
      }
    }
    const auto field = static_cast<std::uint32_t>(field64);
    if (wire == 0) {
      const auto v = decode_varint(encoded.subspan(pos));
      if (!v) return std::nullopt;
      pos += v->second;
      if (spec) pieces.emplace_back(field, Piece{encoded.subspan(start, pos - start)});
    } else if (wire == 1 || wire == 5) {
      const std::size_t n = wire == 1 ? 8 : 4;
      if (encoded.size() - pos < n) break;
      pos += n;
      if (spec) pieces.emplace_back(field, Piece{encoded.subspan(start, pos - start)});
    } else if (wire == 2) {
      const auto len = decode_varint(encoded.subspan(pos));
      if (!len) return std::nullopt;
      pos += len->second;
      if (len->first > encoded.size() - pos) break;
      const std::span<const std::uint8_t> contents = encoded.subspan(pos, static_cast<std::size_t>(len->first));
      pos += contents.size();
      if (!spec) continue;
      if (!spec->nested_message && spec->children.empty()) {
        pieces.emplace_back(field, Piece{encoded.subspan(start, pos - start)});
        continue;
      }
      auto reduced = extract_at(contents, spec->nested_message ? REPORTING_TOKEN_FIELDS : spec->children, depth + 1);
      if (!reduced || reduced->empty()) continue;
      std::vector<std::uint8_t> owned;
      owned.reserve(reduced->size() + 15);
      push_varint(owned, key->first);
      push_varint(owned, reduced->size());
      owned.insert(owned.end(), reduced->begin(), reduced->end());
      pieces.emplace_back(field, Piece{std::move(owned)});
    } else {
      return std::nullopt;
    }
  }
  if (pieces.empty()) return std::nullopt;
  std::stable_sort(pieces.begin(), pieces.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  return pieces;
}

std::optional<std::vector<std::uint8_t>> extract_at(std::span<const std::uint8_t> encoded,
                                                    std::span<const ReportingFieldSpec> table, unsigned depth) {
  auto pieces = collect_at(encoded, table, depth);
  if (!pieces) return std::nullopt;
  std::size_t total = 0;
  for (const auto& [_, p] : *pieces) total += p.bytes().size();
  std::vector<std::uint8_t> out;
  out.reserve(total);
  for (const auto& [_, p] : *pieces) {
    const auto b = p.bytes();
    out.insert(out.end(), b.begin(), b.end());
  }
  return out;
}

}  // namespace

std::optional<PieceList> collect_reporting_token_pieces(std::span<const std::uint8_t> encoded,
                                                        std::span<const ReportingFieldSpec> table) {
  return collect_at(encoded, table, 0);
}

std::optional<std::vector<std::uint8_t>> extract_reporting_token_content(std::span<const std::uint8_t> encoded,
                                                                          std::span<const ReportingFieldSpec> table) {
  return extract_at(encoded, table, 0);
}

std::array<std::uint8_t, 32> generate_message_secret() {
  std::array<std::uint8_t, 32> s{};
  oriel_signal::crypto::random_bytes(s);
  return s;
}

std::expected<std::array<std::uint8_t, 32>, oriel_core::Error> derive_reporting_token_key_from_info(
    std::span<const std::uint8_t, 32> secret, std::span<const std::uint8_t> info) {
  EVP_MAC_CTX* extract = EVP_MAC_CTX_dup(extract_state().keyed);
  if (extract == nullptr) std::abort();
  std::uint8_t prk[32];
  const Bytes secret_part[] = {Bytes(secret)};
  mac_finish(extract, secret_part, prk);
  // A 32-byte output is the first expand block: HMAC(prk, info || 0x01).
  static constexpr std::uint8_t kCounter[1] = {1};
  std::uint8_t okm[32];
  const Bytes expand_parts[] = {info, Bytes(kCounter)};
  mac_finish(keyed_hmac(Bytes(prk)), expand_parts, okm);
  OPENSSL_cleanse(prk, sizeof prk);
  std::array<std::uint8_t, 32> key{};
  std::copy(std::begin(okm), std::end(okm), key.begin());
  OPENSSL_cleanse(okm, sizeof okm);
  return key;
}

std::optional<ReportingToken> generate_reporting_token(const oriel_proto::Message& message,
                                                       std::string_view message_id,
                                                       const oriel_binary::Jid& first,
                                                       const oriel_binary::Jid& second,
                                                       std::optional<std::span<const std::uint8_t>> existing_secret) {
  if (is_excluded(message)) return std::nullopt;
  const std::vector<std::uint8_t> encoded = oriel_core::codec::message_to_vec(message);
  return generate_reporting_token_from_encoded(message, encoded, message_id, first, second, existing_secret);
}

std::optional<ReportingToken> generate_reporting_token_from_encoded(
    const oriel_proto::Message& message, std::span<const std::uint8_t> encoded, std::string_view message_id,
    const oriel_binary::Jid& first, const oriel_binary::Jid& second,
    std::optional<std::span<const std::uint8_t>> existing_secret) {
  if (is_excluded(message)) return std::nullopt;
  const auto pieces = collect_reporting_token_pieces(encoded, REPORTING_TOKEN_FIELDS);
  if (!pieces) return std::nullopt;

  ReportingToken result;
  if (existing_secret && existing_secret->size() == 32) {
    std::copy(existing_secret->begin(), existing_secret->end(), result.message_secret.begin());
  } else {
    if (existing_secret) {
      oriel_core::log::logger("oriel::reporting_token")->warn("Invalid existing secret size, generating new one");
    }
    result.message_secret = generate_message_secret();
  }

  if (message_id.size() > std::numeric_limits<std::uint64_t>::max() - kInfoLabel.size()) return std::nullopt;
  ReportingTokenInfo info;
  if (message_id.size() + kInfoLabel.size() > 128) info.reserve(message_id.size() + kInfoLabel.size());
  info.extend_from_text(message_id);
  std::string scratch;
  first.push_to(scratch);
  info.extend_from_text(scratch);
  scratch.clear();
  second.push_to(scratch);
  info.extend_from_text(scratch);
  info.extend_from_text(kInfoLabel);

  auto key = derive_reporting_token_key_from_info(result.message_secret, info.bytes());
  if (!key) return std::nullopt;

  boost::container::small_vector<Bytes, 8> parts;
  for (const auto& [_, p] : *pieces) parts.push_back(p.bytes());
  std::uint8_t mac[32];
  mac_finish(keyed_hmac(Bytes(*key)), std::span<const Bytes>(parts.data(), parts.size()), mac);
  OPENSSL_cleanse(key->data(), key->size());
  std::copy(mac, mac + 16, result.token.begin());
  return result;
}

oriel_proto::MessageContextInfo reporting_context_info(std::span<const std::uint8_t, 32> secret) {
  oriel_proto::MessageContextInfo ctx;
  ctx.message_secret.emplace(secret.begin(), secret.end());
  ctx.field_8 = static_cast<std::int32_t>(kReportingTokenVersion);
  return ctx;
}

oriel_binary::Node build_reporting_node(const ReportingToken& token) {
  oriel_binary::Node inner = oriel_binary::NodeBuilder("reporting_token")
                                 .attr("v", std::to_string(token.version))
                                 .bytes(std::span<const std::uint8_t>(token.token))
                                 .build();
  std::vector<oriel_binary::Node> children;
  children.push_back(std::move(inner));
  return oriel_binary::NodeBuilder("reporting").children(std::move(children)).build();
}

}  // namespace oriel::reporting_token
