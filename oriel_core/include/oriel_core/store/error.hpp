#pragma once

// The one error type of every store operation. Variants keep their order (the tag is the
// variant's position); the message of a variant that wraps an underlying error never
// includes it: the underlying error is reachable as the cause.

#include <cstdint>
#include <memory>
#include <string>
#include <system_error>
#include <type_traits>
#include <utility>

#include "oriel_core/error.hpp"

namespace oriel_core::store {

class StoreError : public Error {
 public:
  enum class Kind : std::uint8_t {
    Io,                // "I/O error"; cause: the I/O error
    Serialization,     // "serialization/deserialization error"; cause: the codec's error
    Validation,        // "data validation failed: {text}"
    Connection,        // "database connection error"; cause: the database error
    Database,          // "database operation error"; cause: the database error
    RetriesExhausted,  // "database operation '{op}' exhausted retries"
    Migration,         // "migration error"; cause: the migration's error
    InvalidConfig,     // "store configuration is invalid: {text}"
    DeviceNotFound,    // "device with ID {id} not found"
  };

  // Variants that wrap an underlying error; `cause` keeps its dynamic type.
  template <class E>
  requires std::derived_from<std::remove_cvref_t<E>, Error>
  static StoreError io(E&& cause) {
    return wrapping(Kind::Io, std::make_shared<const std::remove_cvref_t<E>>(std::forward<E>(cause)));
  }
  // An operating-system error (its text becomes the cause's message).
  static StoreError io(std::error_code ec) { return io(Error(ec.message())); }
  template <class E>
  requires std::derived_from<std::remove_cvref_t<E>, Error>
  static StoreError serialization(E&& cause) {
    return wrapping(Kind::Serialization, std::make_shared<const std::remove_cvref_t<E>>(std::forward<E>(cause)));
  }
  template <class E>
  requires std::derived_from<std::remove_cvref_t<E>, Error>
  static StoreError connection(E&& cause) {
    return wrapping(Kind::Connection, std::make_shared<const std::remove_cvref_t<E>>(std::forward<E>(cause)));
  }
  template <class E>
  requires std::derived_from<std::remove_cvref_t<E>, Error>
  static StoreError database(E&& cause) {
    return wrapping(Kind::Database, std::make_shared<const std::remove_cvref_t<E>>(std::forward<E>(cause)));
  }
  template <class E>
  requires std::derived_from<std::remove_cvref_t<E>, Error>
  static StoreError migration(E&& cause) {
    return wrapping(Kind::Migration, std::make_shared<const std::remove_cvref_t<E>>(std::forward<E>(cause)));
  }

  // Variants without a cause.
  static StoreError validation(std::string text);
  static StoreError retries_exhausted(std::string op);
  static StoreError invalid_config(std::string text);
  static StoreError device_not_found(std::int32_t id);

  Kind kind() const noexcept { return kind_; }
  // The carried text: Validation and InvalidConfig their text, RetriesExhausted the
  // operation's name; empty for the others.
  const std::string& text() const noexcept { return text_; }
  // DeviceNotFound: the device id; 0 for the others.
  std::int32_t device_id() const noexcept { return device_id_; }

 private:
  StoreError(Kind kind, std::string text, std::int32_t id, std::shared_ptr<const Error> cause);
  static StoreError wrapping(Kind kind, std::shared_ptr<const Error> cause);

  Kind kind_;
  std::string text_;
  std::int32_t device_id_ = 0;
};

}  // namespace oriel_core::store
