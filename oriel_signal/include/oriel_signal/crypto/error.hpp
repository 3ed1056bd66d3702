#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace oriel_signal::crypto::error {

// Error of the named hash and MAC contexts and of the AES-GCM engine. No source error.
class Error {
 public:
  enum class Kind : std::uint8_t {
    UnknownAlgorithm,      // "\"unknown <kind> algorithm <name>\""
    InvalidKeySize,        // "invalid key size"
    InvalidNonceSize,      // "invalid nonce size"
    InvalidInputSize,      // "invalid input size" (never produced)
    InvalidTag,            // "invalid authentication tag"
    OutputBufferTooSmall,  // "output buffer too small: required N bytes, provided M"
  };

  static Error unknown_algorithm(std::string_view algorithm_kind, std::string_view name) {
    Error e(Kind::UnknownAlgorithm);
    e.algorithm_kind_ = algorithm_kind;
    e.name_ = std::string(name);
    return e;
  }
  static Error output_buffer_too_small(std::size_t required, std::size_t provided) {
    Error e(Kind::OutputBufferTooSmall);
    e.required_ = required;
    e.provided_ = provided;
    return e;
  }
  explicit Error(Kind kind) : kind_(kind) {}

  Kind kind() const { return kind_; }
  // UnknownAlgorithm: "digest" or "MAC", and the requested name.
  std::string_view algorithm_kind() const { return algorithm_kind_; }
  const std::string& name() const { return name_; }
  // OutputBufferTooSmall: the sizes.
  std::size_t required() const { return required_; }
  std::size_t provided() const { return provided_; }

  // The one-line message of the kind.
  std::string message() const;

  friend bool operator==(const Error&, const Error&) = default;

 private:
  Kind kind_;
  std::string_view algorithm_kind_;
  std::string name_;
  std::size_t required_ = 0;
  std::size_t provided_ = 0;
};

}  // namespace oriel_signal::crypto::error
