// Test-only: history blobs as the account's phone writes them, field by field, then
// compressed. Only the fields the client reads have helpers; `raw` writes anything else.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <zlib.h>

namespace oriel::standin::history {

using Bytes = std::vector<std::uint8_t>;

inline Bytes zlib_compress(const Bytes& plain, int level = 6) {
  uLongf n = compressBound(static_cast<uLong>(plain.size()));
  Bytes out(n);
  if (compress2(out.data(), &n, plain.data(), static_cast<uLong>(plain.size()), level) != Z_OK) {
    throw std::runtime_error("compress2 failed");
  }
  out.resize(n);
  return out;
}

// A protobuf record written field by field.
class Pb {
 public:
  Pb& tag(std::uint64_t field, std::uint32_t wire) { return put_varint((field << 3) | wire); }
  Pb& varint(std::uint64_t field, std::uint64_t v) { return tag(field, 0).put_varint(v); }
  Pb& bytes(std::uint64_t field, const Bytes& v) {
    tag(field, 2).put_varint(v.size());
    out_.insert(out_.end(), v.begin(), v.end());
    return *this;
  }
  Pb& str(std::uint64_t field, std::string_view v) { return bytes(field, Bytes(v.begin(), v.end())); }
  Pb& msg(std::uint64_t field, const Pb& v) { return bytes(field, v.out_); }
  Pb& raw(const Bytes& v) {
    out_.insert(out_.end(), v.begin(), v.end());
    return *this;
  }
  Pb& put_varint(std::uint64_t v) {
    while (v >= 0x80) {
      out_.push_back(static_cast<std::uint8_t>(v | 0x80));
      v >>= 7;
    }
    out_.push_back(static_cast<std::uint8_t>(v));
    return *this;
  }
  const Bytes& data() const { return out_; }

 private:
  Bytes out_;
};

inline Bytes secret(std::uint8_t fill, std::size_t n = 32) { return Bytes(n, fill); }

// A stored message (`HistorySyncMsg`) around one stored-message envelope.
struct StoredMessage {
  std::optional<std::string> id = "MSG1";
  bool from_me = false;
  std::optional<std::string> key_participant;
  std::optional<std::string> participant;
  std::optional<std::uint64_t> timestamp;
  std::optional<Bytes> message_secret;  // envelope field 49
  std::optional<Bytes> content_secret;  // the content's context-info secret
  Pb content;                           // further content fields

  Pb encode() const {
    Pb key;
    if (from_me) key.varint(2, 1);
    if (id) key.str(3, *id);
    if (key_participant) key.str(4, *key_participant);
    Pb body = content;
    if (content_secret) body.msg(35, Pb().bytes(3, *content_secret));
    Pb info;
    info.msg(1, key).msg(2, body);
    if (timestamp) info.varint(3, *timestamp);
    if (participant) info.str(5, *participant);
    if (message_secret) info.bytes(49, *message_secret);
    return Pb().msg(1, info);
  }
};

struct Conversation {
  std::string id;
  std::vector<StoredMessage> messages;
  std::optional<Bytes> tc_token;
  std::optional<std::uint64_t> tc_token_timestamp;
  std::optional<std::uint64_t> tc_token_sender_timestamp;

  Pb encode() const {
    Pb c;
    c.str(1, id);
    for (const auto& m : messages) c.msg(2, m.encode());
    if (tc_token) c.bytes(21, *tc_token);
    if (tc_token_timestamp) c.varint(22, *tc_token_timestamp);
    if (tc_token_sender_timestamp) c.varint(28, *tc_token_sender_timestamp);
    return c;
  }
};

// The decompressed `HistorySync` record.
class Blob {
 public:
  Blob& conversation(const Conversation& c) { return conversation(c.encode()); }
  Blob& conversation(const Pb& c) {
    pb_.msg(2, c);
    return *this;
  }
  Blob& push_name(std::string_view id, std::string_view name) {
    pb_.msg(7, Pb().str(1, id).str(2, name));
    return *this;
  }
  Blob& lid_mapping(std::string_view pn, std::string_view lid) {
    pb_.msg(15, Pb().str(1, pn).str(2, lid));
    return *this;
  }
  Blob& nct_salt(const Bytes& salt) {
    pb_.bytes(19, salt);
    return *this;
  }
  Blob& sync_type(std::uint64_t type) {
    pb_.varint(1, type);
    return *this;
  }
  Pb& pb() { return pb_; }
  const Bytes& plain() const { return pb_.data(); }
  Bytes compressed() const { return zlib_compress(pb_.data()); }

 private:
  Pb pb_;
};


}  // namespace oriel::standin::history
