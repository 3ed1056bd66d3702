/*
 * Builds the errors of Signal maintenance work through one factory per kind, with two for storage
 * and for signal failures, and renders them as debug text. A factory that wraps another error
 * composes its message first and then passes the error on as the cause, so callers can still reach
 * it. debug() reads that cause back for the storage and IQ kinds and uses stored text for the
 * others.
 */
#include "oriel/signal_store/maintenance_error.hpp"

#include <fmt/format.h>

namespace oriel::signal_store {

SignalMaintenanceError SignalMaintenanceError::corrupt_key(std::string text) {
  // Formatted before the next line moves `text` away; debug() prints the bare text_, not this
  // message.
  SignalMaintenanceError e(Kind::CorruptKey, fmt::format("corrupt signed pre-key material: {}", text));
  e.text_ = std::move(text);
  return e;
}

SignalMaintenanceError SignalMaintenanceError::storage(std::shared_ptr<const oriel_core::Error> cause) {
  // A null cause leaves the tail empty instead of being dereferenced.
  std::string message = fmt::format("signal storage failure: {}", cause ? cause->message() : std::string());
  return SignalMaintenanceError(Kind::Storage, std::move(message), std::move(cause));
}

SignalMaintenanceError SignalMaintenanceError::storage(oriel_core::Error held) {
  return storage(std::make_shared<const oriel_core::Error>(std::move(held)));
}

SignalMaintenanceError SignalMaintenanceError::iq(request::IqError e) {
  // The message has to be read here, because `e` is moved into the shared cause below.
  std::string message = fmt::format("IQ request failed: {}", e.message());
  return SignalMaintenanceError(Kind::Iq, std::move(message), std::make_shared<const request::IqError>(std::move(e)));
}

SignalMaintenanceError SignalMaintenanceError::signal(std::shared_ptr<const oriel_core::Error> cause) {
  // No prefix is added, since debug() wraps the message in Signal(...) itself.
  std::string message = cause ? cause->message() : std::string();
  return SignalMaintenanceError(Kind::Signal, std::move(message), std::move(cause));
}

SignalMaintenanceError SignalMaintenanceError::signal(const oriel_signal::SignalProtocolError& e) {
  return SignalMaintenanceError(Kind::Signal, e.message(), e.shared_cause());
}

SignalMaintenanceError SignalMaintenanceError::drain_commit_failed() {
  return SignalMaintenanceError(
      Kind::DrainCommitFailed, "inbound drain batch commit failed; Signal cache left unflushed so the server redelivers");
}

SignalMaintenanceError SignalMaintenanceError::drain_shutting_down() {
  return SignalMaintenanceError(Kind::DrainShuttingDown,
                                "client dropping while inbound drain is active; skipping Signal flush");
}

std::string SignalMaintenanceError::debug() const {
  switch (kind_) {
    case Kind::CorruptKey:
      return fmt::format("CorruptKey(\"{}\")", text_);
    case Kind::Storage:
      return fmt::format("Storage({})", cause() ? cause()->chain_text() : std::string());
    case Kind::Iq: {
      // Searches from this error for the typed cause; if none is found the output is "Iq()".
      const auto* iq = oriel_core::find_cause<request::IqError>(*this);
      return fmt::format("Iq({})", iq ? iq->debug() : std::string());
    }
    case Kind::Signal:
      return fmt::format("Signal({})", message());
    case Kind::DrainCommitFailed:
      return "DrainCommitFailed";
    case Kind::DrainShuttingDown:
      return "DrainShuttingDown";
  }
  return message();
}

}  // namespace oriel::signal_store
