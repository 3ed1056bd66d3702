#pragma once

// The error of a pair-code request and of its stage two: a pair-code error of the linking
// helpers, or the failed IQ exchange. Its message is the inner error's message, unchanged;
// the inner error is kept as the cause, so a server error code can be found in the chain.

#include <cstdint>
#include <optional>
#include <variant>

#include "oriel/request/iq_error.hpp"
#include "oriel_core/error.hpp"
#include "oriel_core/pair_code/pair_code_state.hpp"
#include "oriel_core/pair_code/pair_code_utils.hpp"

namespace oriel::pair_code {

using oriel_core::pair_code::PairCodeError;
using oriel_core::pair_code::PairRejection;
using oriel_core::pair_code::PairRejectionKind;

class PairError : public oriel_core::Error {
 public:
  enum class Kind : std::uint8_t { PairCode, RequestFailed };

  static PairError pair_code(PairCodeError e);
  static PairError pair_code(PairCodeError::Kind kind) { return pair_code(PairCodeError(kind)); }
  static PairError request_failed(request::IqError e);

  Kind kind() const noexcept { return kind_; }
  // The pair-code error (PairCode), else nullptr.
  const PairCodeError* pair_code_error() const noexcept;
  // The IQ error (RequestFailed), else nullptr.
  const request::IqError* iq_error() const noexcept;
  // Whether this is the pair-code error of `k`.
  bool is(PairCodeError::Kind k) const noexcept;

  // The server's rejection: the first server error of the chain, by its code and text (a
  // listed code with another text gives none; an unlisted code gives Other).
  std::optional<PairRejection> rejection() const;
  // The backoff value of that server error, when it gave one.
  std::optional<std::uint32_t> backoff() const;

 private:
  PairError(Kind kind, std::string message, std::shared_ptr<const oriel_core::Error> inner);
  Kind kind_;
};

}  // namespace oriel::pair_code
