#pragma once

// The error of the client's Signal maintenance steps: the cache flushes (Storage,
// DrainCommitFailed, DrainShuttingDown) and the signed pre-key rotation (CorruptKey,
// Storage, Iq); Signal carries an error of the Signal layer as itself.

#include <cstdint>
#include <memory>
#include <string>

#include "oriel/request/iq_error.hpp"
#include "oriel_core/error.hpp"
#include "oriel_signal/protocol/error.hpp"

namespace oriel::signal_store {

class SignalMaintenanceError final : public oriel_core::Error {
 public:
  enum class Kind : std::uint8_t { Signal, CorruptKey, Storage, Iq, DrainCommitFailed, DrainShuttingDown };

  // The Signal layer's error, displayed as itself.
  static SignalMaintenanceError signal(const oriel_signal::SignalProtocolError& e);
  static SignalMaintenanceError signal(std::shared_ptr<const oriel_core::Error> cause);
  // "corrupt signed pre-key material: {text}"
  static SignalMaintenanceError corrupt_key(std::string text);
  // "signal storage failure: {cause}"; the cause keeps its dynamic type.
  static SignalMaintenanceError storage(std::shared_ptr<const oriel_core::Error> cause);
  static SignalMaintenanceError storage(oriel_core::Error held);
  // "IQ request failed: {iq error}"
  static SignalMaintenanceError iq(request::IqError e);
  static SignalMaintenanceError drain_commit_failed();
  static SignalMaintenanceError drain_shutting_down();

  Kind kind() const noexcept { return kind_; }
  // CorruptKey: the text; empty otherwise.
  const std::string& text() const noexcept { return text_; }
  // The variant name with its payload, e.g. "CorruptKey(\"...\")", "Iq(Timeout)" or
  // "Storage(Failed to flush signal cache: database operation error: ...)".
  std::string debug() const;

 private:
  SignalMaintenanceError(Kind kind, std::string message, std::shared_ptr<const oriel_core::Error> cause = {})
      : oriel_core::Error(std::move(message), std::move(cause)), kind_(kind) {}
  Kind kind_;
  std::string text_;
};

// The Storage error with `context` as the message of the cause and `store_error` beneath.
template <class E>
SignalMaintenanceError storage_err(std::string context, E&& store_error) {
  return SignalMaintenanceError::storage(
      std::make_shared<const oriel_core::Error>(std::move(context), std::forward<E>(store_error)));
}

}  // namespace oriel::signal_store
