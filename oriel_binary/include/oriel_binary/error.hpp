// BinaryError: the one error of the encoder, the decoder, payload unpacking and the
// attribute readers.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "oriel_binary/jid.hpp"

namespace oriel_binary {

// An I/O failure as the codec reports it (zlib failures are of kind InvalidData).
struct IoError {
  enum class Kind : std::uint8_t { InvalidData, Other };
  Kind kind = Kind::InvalidData;
  std::string message;
};

// The first invalid sequence found by UTF-8 validation.
struct Utf8Error {
  std::size_t valid_up_to = 0;
  // Length of the invalid sequence; 0 when the input ended inside a sequence.
  std::uint8_t error_len = 0;
  std::string display() const;
};

// Returns the validation error of `bytes`, or none when they are valid UTF-8.
std::optional<Utf8Error> validate_utf8(const std::uint8_t* bytes, std::size_t n) noexcept;

class BinaryError {
 public:
  enum class Kind : std::uint8_t {
    Io,
    InvalidToken,
    InvalidNode,
    NonStringKey,
    AttrParse,
    MissingAttr,
    InvalidUtf8,
    Zlib,
    Jid,
    UnexpectedEof,
    EmptyData,
    LeftoverData,
    AttrList,
    MaxDepthExceeded,
    PlanMismatch,
  };

  static BinaryError io(IoError e);
  static BinaryError invalid_token(std::uint8_t byte);
  static BinaryError invalid_node() { return BinaryError(Kind::InvalidNode); }
  static BinaryError non_string_key() { return BinaryError(Kind::NonStringKey); }
  static BinaryError attr_parse(std::string text);
  static BinaryError missing_attr(std::string key);
  static BinaryError invalid_utf8(Utf8Error e);
  static BinaryError zlib(std::string text);
  static BinaryError jid(JidError e);
  static BinaryError unexpected_eof() { return BinaryError(Kind::UnexpectedEof); }
  static BinaryError empty_data() { return BinaryError(Kind::EmptyData); }
  static BinaryError leftover_data(std::size_t n);
  static BinaryError attr_list(std::vector<BinaryError> errors);
  static BinaryError max_depth_exceeded() { return BinaryError(Kind::MaxDepthExceeded); }
  static BinaryError plan_mismatch() { return BinaryError(Kind::PlanMismatch); }

  Kind kind() const noexcept { return kind_; }
  // The display text, e.g. "Leftover data after decoding: 3 bytes".
  std::string message() const;
  // Variant name with its payload, e.g. AttrParse("...") (used inside AttrList).
  std::string debug() const;

  // Payload accessors; each is meaningful only for its kinds.
  std::uint8_t token() const noexcept { return byte_; }
  std::size_t count() const noexcept { return count_; }
  const std::string& text() const noexcept;
  const std::vector<BinaryError>& list() const noexcept;

  // The inner error (the cause) for Io, InvalidUtf8 and Jid; null for every other kind.
  const IoError* io_error() const noexcept { return kind_ == Kind::Io && d_ ? &d_->io : nullptr; }
  const Utf8Error* utf8_error() const noexcept { return kind_ == Kind::InvalidUtf8 ? &utf8_ : nullptr; }
  const JidError* jid_error() const noexcept {
    return kind_ == Kind::Jid && d_ && d_->jid ? &*d_->jid : nullptr;
  }

 private:
  // Payloads beyond a byte and a count live in one shared block, so the error stays small
  // and cheap to return on the success path of every codec call.
  struct Detail {
    std::string text;
    IoError io;
    std::optional<JidError> jid;
    std::vector<BinaryError> list;
  };
  explicit BinaryError(Kind k) : kind_(k) {}
  static BinaryError with_detail(Kind k, Detail d) {
    BinaryError e(k);
    e.d_ = std::make_shared<const Detail>(std::move(d));
    return e;
  }
  Kind kind_;
  std::uint8_t byte_ = 0;
  std::size_t count_ = 0;
  Utf8Error utf8_;
  std::shared_ptr<const Detail> d_;
};

template <class T>
using BinaryResult = Expected<T, BinaryError>;

// Rust-style debug quoting: double quotes around, backslash before '"' and '\\', and
// control characters escaped (\n, \r, \t, \0, otherwise \u{..}).
std::string debug_quote(std::string_view text);

}  // namespace oriel_binary
