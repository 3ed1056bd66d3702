#pragma once

// How a retry request for an undecryptable message ends: sent (with or without keys),
// skipped or turned into a placeholder request, or failed.

#include <cstdint>
#include <memory>
#include <string>

#include "oriel_core/error.hpp"
#include "oriel_core/types/message.hpp"

namespace oriel::retry {

using SharedInfo = std::shared_ptr<const oriel_core::types::MessageInfo>;

// How a retry request ended when it did not fail.
enum class RetryReceiptSendOutcome : std::uint8_t { SentWithoutKeys, SentWithKeys, Skipped, PlaceholderRequested };

// Why a retry request failed: the receipt could not be sent (Client), or the bundle could
// not be made (Internal).
class RetryRequestError : public oriel_core::Error {
 public:
  enum class Kind : std::uint8_t { Client, Internal };
  RetryRequestError(Kind kind, std::string message) : oriel_core::Error(std::move(message)), kind_(kind) {}
  Kind kind() const noexcept { return kind_; }

 private:
  Kind kind_;
};

}  // namespace oriel::retry
