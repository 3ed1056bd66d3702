// The lookup tables are built at compile time by inserting every token, in wire order,
// into empty tables with linear probing.
//
// TOK_KEYS[slot]: the key, 0 for an empty slot. TOK_META[slot]: bits 11..15 the length - 1
// for texts of 1..4 bytes, 31 for longer texts; bits 0..10 the code (index for a
// single-byte token, 256 * (dictionary + 1) + index for a double-byte one).
// TOK_OFF[slot]: offset of a long text's entry in TOK_BLOB, where each long text is stored
// as a length byte followed by its bytes.
#include "oriel_binary/token.hpp"

#include <cstring>

#include "token_texts.hpp"

namespace oriel_binary::token {

namespace {

constexpr std::uint32_t rotl(std::uint32_t v, int r) { return (v << r) | (v >> (32 - r)); }

// The first byte goes into the low bits, so "iq" gives 0x7169.
constexpr std::uint32_t load_le(const char* p, std::size_t n) {
  std::uint32_t v = 0;
  for (std::size_t i = 0; i < n; ++i) v |= static_cast<std::uint32_t>(static_cast<std::uint8_t>(p[i])) << (8 * i);
  return v;
}

// A text of up to four bytes is its own key, so key and length together identify it. Longer texts
// mix the length with the first and last four bytes, which overlap for lengths 5 to 7. Different
// long texts can share a key, which is why lookup also compares their bytes.
constexpr std::uint32_t compute_key(std::string_view s) {
  std::size_t n = s.size();
  if (n <= 4) return load_le(s.data(), n);
  std::uint32_t f = load_le(s.data(), 4);
  std::uint32_t l = load_le(s.data() + n - 4, 4);
  return (l ^ static_cast<std::uint32_t>(n * 0x9E3779B1u)) ^ rotl(f, 11);
}

template <class F>
constexpr void for_each_token(F&& f) {
  // Index 0 is skipped, so the first single-byte entry never gets into the table. Double-byte
  // codes start at 256 and end at 256 * 4 + 255 = 1279, which fits the 11 code bits.
  for (std::size_t i = 1; i < detail::kSingleByte.size(); ++i) f(detail::kSingleByte[i], static_cast<std::uint16_t>(i));
  for (std::size_t d = 0; d < 4; ++d) {
    for (std::size_t i = 0; i < 256; ++i) {
      f(detail::kDoubleByte[d][i], static_cast<std::uint16_t>(256 * (d + 1) + i));
    }
  }
}

constexpr std::size_t blob_size() {
  std::size_t n = 0;
  for_each_token([&](std::string_view s, std::uint16_t) {
    if (s.size() >= 5) n += 1 + s.size();
  });
  return n;
}

constexpr std::size_t kBlobSize = blob_size();

struct Tables {
  std::array<std::uint32_t, kSlots> keys{};
  std::array<std::uint16_t, kSlots> meta{};
  std::array<std::uint16_t, kSlots> off{};
  std::array<std::uint8_t, kBlobSize> blob{};
};

// If a text occurred twice, both copies would probe from the same home slot and the one inserted
// first would be found.
constexpr Tables build() {
  Tables t{};
  std::size_t blob_pos = 0;
  for_each_token([&](std::string_view s, std::uint16_t code) {
    std::uint32_t key = compute_key(s);
    std::size_t slot = home_slot(key);
    while (t.keys[slot] != 0) slot = (slot + 1) % kSlots;
    t.keys[slot] = key;
    std::uint16_t cls = s.size() <= 4 ? static_cast<std::uint16_t>(s.size() - 1) : 31;
    t.meta[slot] = static_cast<std::uint16_t>((cls << 11) | code);
    if (s.size() >= 5) {
      t.off[slot] = static_cast<std::uint16_t>(blob_pos);
      t.blob[blob_pos++] = static_cast<std::uint8_t>(s.size());
      for (char c : s) t.blob[blob_pos++] = static_cast<std::uint8_t>(c);
    }
  });
  return t;
}

// Being constexpr, the tables are ready before other globals are initialised, so lookup may be
// called that early.
constexpr Tables kTables = build();

}  // namespace

const std::array<std::string_view, 236> SINGLE_BYTE_TOKENS = detail::kSingleByte;
const std::array<std::array<std::string_view, 256>, 4> DOUBLE_BYTE_TOKENS = detail::kDoubleByte;
const std::array<std::uint32_t, kSlots> TOK_KEYS = kTables.keys;
const std::array<std::uint16_t, kSlots> TOK_META = kTables.meta;
const std::array<std::uint16_t, kSlots> TOK_OFF = kTables.off;
const std::span<const std::uint8_t> TOK_BLOB(kTables.blob.data(), kTables.blob.size());

// Must agree with compute_key, or lookup would probe for keys that build never stored. The plain
// four-byte copies equal load_le on a little-endian machine.
std::uint32_t key_of(std::string_view text) noexcept {
  std::size_t n = text.size();
  const char* p = text.data();
  if (n <= 4) return load_le(p, n);
  std::uint32_t f, l;
  std::memcpy(&f, p, 4);
  std::memcpy(&l, p + n - 4, 4);
  return (l ^ static_cast<std::uint32_t>(n * 0x9E3779B1u)) ^ rotl(f, 11);
}

std::optional<TokenCode> lookup(std::string_view s) noexcept {
  std::size_t n = s.size();
  if (n == 0 || n > kMaxTokenLen) return std::nullopt;
  std::uint32_t key = key_of(s);
  std::uint16_t want = n <= 4 ? static_cast<std::uint16_t>(n - 1) : 31;
  // An empty slot is what ends an unsuccessful search, so the table needs at least one. The mask
  // steps like the % kSlots in build only while kSlots is a power of two.
  for (std::size_t slot = home_slot(key);; slot = (slot + 1) & (kSlots - 1)) {
    std::uint32_t k = kTables.keys[slot];
    if (k == 0) return std::nullopt;
    if (k != key) continue;
    std::uint16_t meta = kTables.meta[slot];
    if ((meta >> 11) != want) continue;
    if (n >= 5) {
      const std::uint8_t* e = kTables.blob.data() + kTables.off[slot];
      if (e[0] != n || std::memcmp(e + 1, s.data(), n) != 0) continue;
    }
    // Code 513 is 2 * 256 + 1, so it comes out as dictionary 1, index 1.
    std::uint16_t code = meta & 0x7FF;
    if (code < 256) return TokenCode::single(static_cast<std::uint8_t>(code));
    return TokenCode::dbl(static_cast<std::uint8_t>((code >> 8) - 1), static_cast<std::uint8_t>(code & 0xFF));
  }
}

}  // namespace oriel_binary::token
