// The writer of the binary stanza format: items, strings by hint, JID forms, packed
// strings, and the exact-size planning used by marshal_exact.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "oriel_binary/error.hpp"
#include "oriel_binary/jid.hpp"
#include "oriel_binary/node.hpp"
#include "oriel_binary/string_hint.hpp"

namespace oriel_binary {

// The hints of every string of one tree in write order, with a replay cursor. Keeps 32
// hints inline before moving to one heap block.
class SizePlan {
 public:
  static constexpr std::size_t kInline = 32;
  void push(StringHint h) {
    if (heap_.empty() && len_ < kInline) {
      inline_[len_++] = h;
      return;
    }
    if (heap_.empty()) heap_.assign(inline_, inline_ + len_);
    heap_.push_back(h);
    ++len_;
  }
  // The next hint at the cursor, or null when the plan is used up.
  const StringHint* next() noexcept {
    if (cursor_ >= len_) return nullptr;
    return heap_.empty() ? &inline_[cursor_++] : &heap_[cursor_++];
  }
  std::size_t size() const noexcept { return len_; }
  std::size_t cursor() const noexcept { return cursor_; }
  bool on_heap() const noexcept { return !heap_.empty(); }
  const StringHint& operator[](std::size_t i) const noexcept {
    return heap_.empty() ? inline_[i] : heap_[i];
  }

 private:
  StringHint inline_[kInline];
  std::vector<StringHint> heap_;
  std::size_t len_ = 0;
  std::size_t cursor_ = 0;
};

// Output of the encoder: a fixed buffer (SliceByteWriter) or a growable vector
// (VecByteWriter).
class ByteWriter {
 public:
  BinaryResult<void> write_bytes(const std::uint8_t* p, std::size_t n) {
    if (vec_) {
      vec_->insert(vec_->end(), p, p + n);
      return {};
    }
    if (n > cap_ - pos_) return Unexpected(BinaryError::unexpected_eof());
    if (n) std::memcpy(buf_ + pos_, p, n);
    pos_ += n;
    return {};
  }
  BinaryResult<void> write_bytes(std::span<const std::uint8_t> s) { return write_bytes(s.data(), s.size()); }
  // Bytes written so far (the vector's length for a growable writer).
  std::size_t position() const noexcept { return vec_ ? vec_->size() : pos_; }

 protected:
  std::uint8_t* buf_ = nullptr;
  std::size_t cap_ = 0;
  std::size_t pos_ = 0;
  std::vector<std::uint8_t>* vec_ = nullptr;
};

// A buffer of fixed capacity; writing past it fails with UnexpectedEof.
class SliceByteWriter : public ByteWriter {
 public:
  SliceByteWriter(std::uint8_t* buf, std::size_t capacity, std::size_t position) {
    buf_ = buf;
    cap_ = capacity;
    pos_ = position;
  }
};

// A vector that grows as needed; `out` must outlive the writer.
class VecByteWriter : public ByteWriter {
 public:
  explicit VecByteWriter(std::vector<std::uint8_t>& out) { vec_ = &out; }
};

class Encoder;

// Anything written as a node. The counts are trusted: a mismatch gives a payload that
// the reader misparses.
class EncodeNode {
 public:
  virtual ~EncodeNode() = default;
  virtual std::string_view tag() const = 0;
  virtual std::size_t attrs_len() const = 0;
  virtual bool has_content() const = 0;
  virtual BinaryResult<void> encode_attrs(Encoder& e) const = 0;
  virtual BinaryResult<void> encode_content(Encoder& e) const = 0;
};

// The EncodeNode view of an owned Node.
class NodeEncoding : public EncodeNode {
 public:
  explicit NodeEncoding(const Node& n) : n_(n) {}
  std::string_view tag() const override { return n_.tag.view(); }
  std::size_t attrs_len() const override { return n_.attrs.size(); }
  bool has_content() const override { return n_.content.has_value(); }
  BinaryResult<void> encode_attrs(Encoder& e) const override;
  BinaryResult<void> encode_content(Encoder& e) const override;

 private:
  const Node& n_;
};

class Encoder {
 public:
  // An encoder over `writer` replaying `plan` when given. Both must outlive the encoder.
  explicit Encoder(ByteWriter& writer, SizePlan* plan = nullptr) : w_(&writer), plan_(plan) {}

  // Empties `out`, writes the flags byte 0 and returns an encoder over it without a plan.
  // `out` must outlive the encoder.
  static Encoder new_vec(std::vector<std::uint8_t>& out);

  BinaryResult<void> write_node(const Node& node);
  BinaryResult<void> write_node(const EncodeNode& node);
  BinaryResult<void> write_list_start(std::size_t count);
  // A string by the next plan hint, or classified (under 128 bytes) or raw.
  BinaryResult<void> write_string(std::string_view text);
  BinaryResult<void> write_string_with_hint(std::string_view text, const StringHint& hint);
  BinaryResult<void> write_jid_owned(const Jid& jid);
  BinaryResult<void> write_jid_ref(const JidRef& jid);
  BinaryResult<void> write_interop_jid(std::string_view user, std::uint16_t device, std::uint16_t integrator);
  // kind 255 nibble-packs, 251 hex-packs; the text must be shorter than 128 bytes and of
  // the kind's alphabet (a programming error otherwise, which aborts).
  BinaryResult<void> write_packed_bytes(std::string_view text, std::uint8_t kind);
  BinaryResult<void> write_bytes_item(std::span<const std::uint8_t> bytes);
  BinaryResult<void> write_raw(const std::uint8_t* p, std::size_t n) { return w_->write_bytes(p, n); }
  // The key/value pairs of an owned node, and its content item.
  BinaryResult<void> write_attrs(const Attrs& attrs);
  BinaryResult<void> write_content(const NodeContent& content);
  // A decoded attribute value written back with the same rules as an owned value.
  BinaryResult<void> encode_value(const ValueRef& value);

  ByteWriter& writer() noexcept { return *w_; }
  SizePlan* plan() noexcept { return plan_; }

 private:
  BinaryResult<void> write_byte(std::uint8_t b) { return w_->write_bytes(&b, 1); }
  BinaryResult<void> write_jid_parts(std::string_view user, Server server, std::uint16_t device,
                                     std::uint16_t integrator);
  BinaryResult<void> write_jid_part(std::string_view text);
  // The AD and pair JID forms; parts of a JID-shaped string follow the part rule.
  BinaryResult<void> write_ad(std::uint8_t domain, std::uint8_t device, std::string_view user, bool jid_part);
  BinaryResult<void> write_pair(std::string_view user, std::string_view server, bool jid_part);
  StringHint hint_for(std::string_view text, bool jid_part);

  ByteWriter* w_;
  SizePlan* plan_;
  std::unique_ptr<VecByteWriter> own_;
};

namespace encoder {
// Exact encoded sizes; each sized string appends its hint to `plan` in write order.
std::size_t node_encoded_size_with_cache(const Node& node, SizePlan& plan);
std::size_t string_encoded_size_with_cache(std::string_view text, SizePlan& plan);
std::size_t jid_encoded_size_with_cache(const Jid& jid, SizePlan& plan);
}  // namespace encoder

}  // namespace oriel_binary
