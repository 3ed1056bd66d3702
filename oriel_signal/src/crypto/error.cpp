/*
 * Error values are turned into readable text here, with the details that an error carries filled
 * in.
 */
#include "oriel_signal/crypto/error.hpp"

#include <string>

#include "oriel_signal/crypto/hkdf.hpp"

namespace oriel_signal::crypto {

std::string error::Error::message() const {
  switch (kind_) {
    case Kind::UnknownAlgorithm:
      // The quotation marks are part of the text, as in "unknown digest algorithm MD5".
      return "\"unknown " + std::string(algorithm_kind_) + " algorithm " + name_ + "\"";
    case Kind::InvalidKeySize:
      return "invalid key size";
    case Kind::InvalidNonceSize:
      return "invalid nonce size";
    case Kind::InvalidInputSize:
      return "invalid input size";
    case Kind::InvalidTag:
      return "invalid authentication tag";
    case Kind::OutputBufferTooSmall:
      return "output buffer too small: required " + std::to_string(required_) +
             " bytes, provided " + std::to_string(provided_);
  }
  // Reached only if `kind_` holds none of the values above.
  return {};
}

std::string_view message(CryptoError) { return "HKDF-SHA256 output length is invalid"; }

}  // namespace oriel_signal::crypto
