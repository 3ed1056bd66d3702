// The wire runtime every generated record uses: varints and keys, the decode reader with
// its limits and error, the size cache of the two-pass encoder, and boxed fields.
// Kept light on purpose: every generated header includes it.
#pragma once

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace oriel_proto::wire {

// Wire types of a field key.
inline constexpr std::uint32_t kVarint = 0;
inline constexpr std::uint32_t kFixed64 = 1;
inline constexpr std::uint32_t kLengthDelimited = 2;
inline constexpr std::uint32_t kStartGroup = 3;
inline constexpr std::uint32_t kEndGroup = 4;
inline constexpr std::uint32_t kFixed32 = 5;

// Limits shared by every decode entry point.
inline constexpr std::uint32_t kMaxDepth = 100;
inline constexpr std::uint64_t kElementBudget = 33'554'432;
inline constexpr std::uint64_t kNoElementBudget = ~std::uint64_t{0};
inline constexpr std::uint64_t kMaxNestedLength = 2'147'483'647;
inline constexpr std::uint64_t kMaxEncodedSize = 2'147'483'647;

enum class DecodeErrorKind : std::uint8_t {
  EndOfInput,        // "unexpected end of buffer"
  OverlongVarint,    // "varint exceeded maximum length of 10 bytes"
  BadWireType,       // "invalid wire type: {wire type}"
  BadFieldNumber,    // "invalid field number"
  NestedTooLong,     // "message length exceeds the size limit (...)"
  WireTypeMismatch,  // "wire type mismatch on field {}: expected {}, got {}"
  BadUtf8,           // "invalid UTF-8 in string field"
  TooDeep,           // "recursion limit exceeded"
  BadEndGroup,       // "invalid end-group tag: field number {}"
  ElementMemory,     // "element memory limit exceeded"
};

// Why a decode failed. `a`, `b`, `c` hold the numbers shown in the text, in text order.
struct DecodeError {
  DecodeErrorKind kind = DecodeErrorKind::EndOfInput;
  std::uint32_t a = 0, b = 0, c = 0;

  // The fixed one-line text of this error, numbers filled in.
  std::string message() const;
  bool operator==(const DecodeError&) const = default;
};

struct DecodeLimits {
  std::uint32_t depth = kMaxDepth;             // levels of nesting below the top-level record
  std::uint64_t element_budget = kElementBudget;  // kNoElementBudget: unbounded
};

// A programming error of the encoder: more than 2 GiB to encode, or a size cache that does
// not match the record written with it (the record changed between the two passes).
class EncodeError : public std::logic_error {
 public:
  using std::logic_error::logic_error;
};

// True when `data[0..n)` is well-formed UTF-8 (no overlong forms, surrogates or values
// above U+10FFFF).
bool valid_utf8(const char* data, std::size_t n);

// ---------------------------------------------------------------------------------------
// Encoding primitives. Writers take a pointer into a buffer with room enough (the size
// pass measured it) and return the pointer past what they wrote.

// Bytes of the varint of `v`: one per started group of 7 significant bits (at least one).
inline constexpr std::size_t varint_size(std::uint64_t v) {
  if (v < 0x80) [[likely]] return 1;
  return (static_cast<std::size_t>(std::bit_width(v)) * 9 + 64) / 64;
}
// An int32 or enum value is written sign-extended to 64 bits.
inline constexpr std::size_t varint_size_signed(std::int64_t v) {
  return varint_size(static_cast<std::uint64_t>(v));
}
inline constexpr std::uint32_t zigzag32(std::int32_t v) {
  return (static_cast<std::uint32_t>(v) << 1) ^ static_cast<std::uint32_t>(v >> 31);
}
inline constexpr std::uint64_t zigzag64(std::int64_t v) {
  return (static_cast<std::uint64_t>(v) << 1) ^ static_cast<std::uint64_t>(v >> 63);
}
inline constexpr std::int32_t unzigzag32(std::uint32_t v) {
  return static_cast<std::int32_t>((v >> 1) ^ (~(v & 1) + 1));
}
inline constexpr std::int64_t unzigzag64(std::uint64_t v) {
  return static_cast<std::int64_t>((v >> 1) ^ (~(v & 1) + 1));
}

inline std::uint8_t* write_varint(std::uint8_t* p, std::uint64_t v) {
  while (v >= 0x80) {
    *p++ = static_cast<std::uint8_t>(v | 0x80);
    v >>= 7;
  }
  *p++ = static_cast<std::uint8_t>(v);
  return p;
}
inline std::uint8_t* write_fixed32(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
  return p + 4;
}
inline std::uint8_t* write_fixed64(std::uint8_t* p, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
  return p + 8;
}
inline std::uint32_t float_bits(float f) {
  std::uint32_t u;
  std::memcpy(&u, &f, 4);
  return u;
}
inline std::uint64_t double_bits(double d) {
  std::uint64_t u;
  std::memcpy(&u, &d, 8);
  return u;
}
inline float bits_float(std::uint32_t u) {
  float f;
  std::memcpy(&f, &u, 4);
  return f;
}
inline double bits_double(std::uint64_t u) {
  double d;
  std::memcpy(&d, &u, 8);
  return d;
}
// Copies the first and the last `W` of `n` bytes (W <= n <= 2W): all of them, with no byte
// outside either range touched.
template <std::size_t W>
[[gnu::always_inline]] inline void copy_ends(std::uint8_t* p, const std::uint8_t* s, std::size_t n) {
  std::uint8_t head[W], tail[W];
  std::memcpy(head, s, W);
  std::memcpy(tail, s + n - W, W);
  std::memcpy(p, head, W);
  std::memcpy(p + n - W, tail, W);
}
// Copies `n` bytes to `p`. Short runs (most strings and keys) are copied inline with two
// overlapping moves; longer ones by memcpy.
[[gnu::always_inline]] inline std::uint8_t* write_raw(std::uint8_t* p, const void* data, std::size_t n) {
  const auto* s = static_cast<const std::uint8_t*>(data);
  if (n > 32) {
    std::memcpy(p, s, n);
  } else if (n >= 16) {
    copy_ends<16>(p, s, n);
  } else if (n >= 8) {
    copy_ends<8>(p, s, n);
  } else if (n >= 4) {
    copy_ends<4>(p, s, n);
  } else if (n != 0) {
    p[0] = s[0];
    p[n / 2] = s[n / 2];
    p[n - 1] = s[n - 1];
  }
  return p + n;
}
// A length prefix followed by raw bytes.
[[gnu::always_inline]] inline std::uint8_t* write_bytes(std::uint8_t* p, const void* data, std::size_t n) {
  return write_raw(write_varint(p, n), data, n);
}
// Sizes are summed in 64 bits and capped at 32 bits where they are stored.
inline constexpr std::uint32_t cap32(std::uint64_t n) {
  return n > 0xFFFF'FFFFu ? 0xFFFF'FFFFu : static_cast<std::uint32_t>(n);
}
// Length prefix plus payload of a string, bytes or packed record of `n` bytes.
inline constexpr std::size_t delimited_size(std::uint64_t n) { return varint_size(n) + n; }

// ---------------------------------------------------------------------------------------
// The size cache of one encode: the size pass reserves one slot per nested record in
// pre-order and fills it once the record is measured; the write pass takes the slots back
// in the same order as length prefixes. The first 16 slots live inline (InlineSizeCache<N>
// offers more), the rest on the heap.
class SizeCache {
 public:
  SizeCache() = default;
  SizeCache(const SizeCache&) = delete;
  SizeCache& operator=(const SizeCache&) = delete;

  // Appends a slot holding 0 and returns its index.
  std::uint32_t reserve() {
    if (count_ == capacity_) [[unlikely]] grow();
    slots_[count_] = 0;
    return count_++;
  }
  // Stores `size` (capped at 32 bits) into `slot`; returns the stored value.
  std::uint32_t fill(std::uint32_t slot, std::uint64_t size) {
    std::uint32_t v = cap32(size);
    slots_[slot] = v;
    return v;
  }
  // Takes the next slot for the write pass; throws EncodeError past the last one.
  std::uint32_t next() {
    if (cursor_ >= count_) [[unlikely]] throw_exhausted();
    return slots_[cursor_++];
  }

  std::uint32_t slot_count() const { return count_; }
  std::uint32_t slot(std::uint32_t i) const { return slots_[i]; }
  // True once the slots outgrew the inline room and moved to the heap.
  bool spills() const { return !more_.empty(); }

  // Called by a record's compute_size: remembers the top-level size for write_to.
  std::uint32_t finish(std::uint64_t total) {
    total_ = cap32(total);
    return total_;
  }
  std::uint32_t total() const { return total_; }

  // Called by a record's write_to: appends room for the top-level record to `out` and
  // returns where to write; end_write checks that exactly that room and every slot were used.
  std::uint8_t* begin_write(std::vector<std::uint8_t>& out) {
    start_ = out.size();
    out.resize(start_ + total_);
    return out.data() + start_;
  }
  void end_write(std::vector<std::uint8_t>& out, const std::uint8_t* end) const {
    if (end != out.data() + start_ + total_ || cursor_ != count_) [[unlikely]] throw_mismatch();
  }

 protected:
  // For InlineSizeCache: `room` slots at `slots`, owned by the derived object.
  SizeCache(std::uint32_t* slots, std::uint32_t room) : slots_(slots), capacity_(room) {}

 private:
  [[noreturn]] static void throw_exhausted();
  [[noreturn]] static void throw_mismatch();
  void grow();  // doubles the room, moving the slots to the heap

  static constexpr std::uint32_t kInline = 16;
  std::uint32_t inline_[kInline];
  std::uint32_t* slots_ = inline_;
  std::uint32_t capacity_ = kInline;
  std::uint32_t count_ = 0;
  std::uint32_t cursor_ = 0;
  std::uint32_t total_ = 0;
  std::size_t start_ = 0;
  std::vector<std::uint32_t> more_;
};

// A size cache with room for `N` slots on the stack before it moves to the heap; the
// encode entry points use one, so that records with many nested records need no
// allocation for their sizes.
template <std::uint32_t N>
class InlineSizeCache : public SizeCache {
 public:
  InlineSizeCache() : SizeCache(room_, N) {}

 private:
  std::uint32_t room_[N];
};

// True when any of `present` is: a whole group of absent members is skipped with one
// test. Every argument is evaluated (no short circuit), so the test has no branches.
template <class... B>
constexpr bool any_present(B... present) {
  return (static_cast<unsigned>(present) | ...) != 0;
}

// ---------------------------------------------------------------------------------------
// The decode context: the input (read in place), the current nesting depth, the element
// memory budget shared by the whole decode call, and the first error met.
class Reader {
 public:
  Reader(const std::uint8_t* data, std::size_t n, DecodeLimits limits = {})
      : p(data), end(data + n), depth(limits.depth), budget(limits.element_budget) {}

  const std::uint8_t* p;    // next byte to read
  const std::uint8_t* end;  // end of the record being decoded
  std::uint32_t depth;
  std::uint64_t budget;
  DecodeError error;

  bool at_end() const { return p >= end; }

  bool fail(DecodeErrorKind kind, std::uint32_t a = 0, std::uint32_t b = 0,
            std::uint32_t c = 0) {
    error = DecodeError{kind, a, b, c};
    return false;
  }
  bool mismatch(std::uint32_t tag, std::uint32_t expected_wire_type) {
    return fail(DecodeErrorKind::WireTypeMismatch, tag >> 3, expected_wire_type, tag & 7);
  }

  bool read_varint(std::uint64_t& v) {
    if (p < end && *p < 0x80) [[likely]] {
      v = *p++;
      return true;
    }
    if (end - p >= 2 && p[1] < 0x80) {  // two bytes: lengths up to 16 KiB
      v = (p[0] & 0x7Fu) | (std::uint64_t{p[1]} << 7);
      p += 2;
      return true;
    }
    return read_varint_slow(v);
  }
  bool read_varint32(std::uint32_t& v) {  // low 32 bits of a varint
    std::uint64_t x;
    if (!read_varint(x)) return false;
    v = static_cast<std::uint32_t>(x);
    return true;
  }
  // A field key: number and wire type as read (tag = number << 3 | wire type). Fails on
  // field number 0 or a key above 32 bits; wire types 6 and 7 fail too.
  bool read_tag(std::uint32_t& tag) {
    if (p < end && *p < 0x80 && *p >= 8 && (*p & 7) < 6) [[likely]] {
      tag = *p++;
      return true;
    }
    if (end - p >= 2 && p[0] >= 0x80 && p[1] < 0x80) {  // field numbers 16 to 2047
      std::uint32_t t = (p[0] & 0x7Fu) | (std::uint32_t{p[1]} << 7);
      if (t >= 8 && (t & 7) < 6) {
        tag = t;
        p += 2;
        return true;
      }
    }
    return read_tag_slow(tag);
  }
  bool read_fixed32(std::uint32_t& v) {
    if (end - p < 4) return fail(DecodeErrorKind::EndOfInput);
    v = 0;
    for (int i = 0; i < 4; ++i) v |= std::uint32_t{p[i]} << (8 * i);
    p += 4;
    return true;
  }
  bool read_fixed64(std::uint64_t& v) {
    if (end - p < 8) return fail(DecodeErrorKind::EndOfInput);
    v = 0;
    for (int i = 0; i < 8; ++i) v |= std::uint64_t{p[i]} << (8 * i);
    p += 8;
    return true;
  }
  // A length prefix and that many bytes, bounded by the remaining input.
  bool read_length(std::size_t& n) {
    std::uint64_t len;
    if (!read_varint(len)) return false;
    if (len > static_cast<std::uint64_t>(end - p)) return fail(DecodeErrorKind::EndOfInput);
    n = static_cast<std::size_t>(len);
    return true;
  }
  // A string field's value, checked as UTF-8; the view points into the input.
  bool read_utf8(std::string_view& out) {
    std::size_t n;
    if (!read_length(n)) return false;
    const char* s = reinterpret_cast<const char*>(p);
    if (!valid_utf8(s, n)) return fail(DecodeErrorKind::BadUtf8);
    out = std::string_view(s, n);
    p += n;
    return true;
  }
  // A bytes field's value as a range of the input.
  bool read_view(const std::uint8_t*& data, std::size_t& n) {
    if (!read_length(n)) return false;
    data = p;
    p += n;
    return true;
  }
  // Takes `n` bytes of in-memory size from the element budget.
  bool charge(std::size_t n) {
    if (budget < n) return fail(DecodeErrorKind::ElementMemory);
    budget -= n;
    return true;
  }
  // Enters a nested record at its length prefix: one level deeper, `end` moved to the
  // record's end. `saved` keeps the outer end for leave().
  bool enter(const std::uint8_t*& saved) {
    if (depth == 0) return fail(DecodeErrorKind::TooDeep);
    std::uint64_t len;
    if (!read_varint(len)) return false;
    if (len > kMaxNestedLength) return fail(DecodeErrorKind::NestedTooLong);
    if (len > static_cast<std::uint64_t>(end - p)) return fail(DecodeErrorKind::EndOfInput);
    saved = end;
    end = p + len;
    --depth;
    return true;
  }
  bool leave(const std::uint8_t* saved) {
    if (p != end) return fail(DecodeErrorKind::EndOfInput);
    end = saved;
    ++depth;
    return true;
  }
  // Starts a packed record: `packed_end` is where its elements stop.
  bool enter_packed(const std::uint8_t*& packed_end) {
    std::size_t n;
    if (!read_length(n)) return false;
    packed_end = p + n;
    return true;
  }

  // Skips the field whose key was just read (an unknown number).
  bool skip(std::uint32_t tag);

  // With the reader just past key `tag` of a length-delimited field: how many fields with
  // that key the current record holds from here to its end, this one included. Lists of
  // records reserve their room from it once; a malformed tail only ends the count early.
  std::size_t count_ahead(std::uint32_t tag) const;
  // Room to reserve for `count` list elements of `element_size` bytes, within the budget.
  std::size_t affordable(std::size_t count, std::size_t element_size) const {
    std::size_t most = static_cast<std::size_t>(budget / element_size);
    return count < most ? count : most;
  }

 private:
  bool read_varint_slow(std::uint64_t& v);
  bool read_tag_slow(std::uint32_t& tag);
  bool skip_group(std::uint32_t number);
};

// Reads a packed record: runs `one` (which reads one element) until the record ends,
// with the reader's end narrowed to it.
template <class F>
bool read_packed(Reader& r, F&& one) {
  const std::uint8_t* packed_end;
  if (!r.enter_packed(packed_end)) return false;
  const std::uint8_t* outer = r.end;
  r.end = packed_end;
  while (r.p < r.end) {
    if (!one()) return false;
  }
  r.end = outer;
  return true;
}

// The same for a list whose elements take at least `min_width` bytes each: room for as
// many as the record's bytes can hold is made first (growing at least twofold, so many
// short records stay linear). Packed numbers are not charged to the element budget.
template <class List, class F>
bool read_packed(Reader& r, List& list, std::size_t min_width, F&& one) {
  const std::uint8_t* packed_end;
  if (!r.enter_packed(packed_end)) return false;
  const std::size_t most = static_cast<std::size_t>(packed_end - r.p) / min_width;
  if (list.capacity() - list.size() < most) list.reserve(std::max(list.size() + most, 2 * list.capacity()));
  const std::uint8_t* outer = r.end;
  r.end = packed_end;
  while (r.p < r.end) {
    if (!one()) return false;
  }
  r.end = outer;
  return true;
}

}  // namespace oriel_proto::wire
