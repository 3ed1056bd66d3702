// The wire form chosen for a string before it is written: empty, token, double-byte
// token, nibble- or hex-packed, JID-shaped or raw.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace oriel_binary {

// JID shape of a string: the user part is its first `user_end` bytes, the server text
// starts at `server_start` (just after the '@').
struct JidMeta {
  enum class Kind : std::uint8_t { Pair, Ad };
  Kind kind = Kind::Pair;
  std::uint8_t domain = 0;
  std::uint8_t device = 0;
  std::uint8_t user_end = 0;
  std::uint8_t server_start = 0;
  static constexpr JidMeta pair(std::uint8_t ue, std::uint8_t ss) { return {Kind::Pair, 0, 0, ue, ss}; }
  static constexpr JidMeta ad(std::uint8_t dom, std::uint8_t dev, std::uint8_t ue, std::uint8_t ss) {
    return {Kind::Ad, dom, dev, ue, ss};
  }
  friend constexpr bool operator==(const JidMeta&, const JidMeta&) = default;
};

struct StringHint {
  enum class Kind : std::uint8_t { Empty, Token, DoubleToken, Nibble, Hex, Jid, Raw };
  Kind kind = Kind::Raw;
  // Token: a = index. DoubleToken: a = dictionary, b = index.
  std::uint8_t a = 0;
  std::uint8_t b = 0;
  JidMeta jid{};

  static constexpr StringHint empty() { return {Kind::Empty}; }
  static constexpr StringHint token(std::uint8_t i) { return {Kind::Token, i}; }
  static constexpr StringHint double_token(std::uint8_t d, std::uint8_t i) { return {Kind::DoubleToken, d, i}; }
  static constexpr StringHint nibble() { return {Kind::Nibble}; }
  static constexpr StringHint hex() { return {Kind::Hex}; }
  static constexpr StringHint raw() { return {Kind::Raw}; }
  static constexpr StringHint jid_shape(JidMeta m) { return {Kind::Jid, 0, 0, m}; }
  friend constexpr bool operator==(const StringHint&, const StringHint&) = default;
};

namespace encoder {

// Classifies a string (callers pass strings shorter than 128 bytes).
StringHint classify_string_hint(std::string_view text) noexcept;
// The JID shape of a string, when it has an '@'.
std::optional<JidMeta> parse_jid_meta(std::string_view text) noexcept;
// The AD domain byte of a server text (0 user server, 1 lid, 128 hosted, 129 hosted LID).
std::optional<std::uint8_t> ad_domain_of(std::string_view server_text) noexcept;

}  // namespace encoder
}  // namespace oriel_binary
