#include "oriel_core/store/error.hpp"

#include <fmt/format.h>

namespace oriel_core::store {

namespace {

std::string message_for(StoreError::Kind kind, const std::string& text, std::int32_t id) {
  using K = StoreError::Kind;
  switch (kind) {
    case K::Io:
      return "I/O error";
    case K::Serialization:
      return "serialization/deserialization error";
    case K::Validation:
      return fmt::format("data validation failed: {}", text);
    case K::Connection:
      return "database connection error";
    case K::Database:
      return "database operation error";
    case K::RetriesExhausted:
      return fmt::format("database operation '{}' exhausted retries", text);
    case K::Migration:
      return "migration error";
    case K::InvalidConfig:
      return fmt::format("store configuration is invalid: {}", text);
    case K::DeviceNotFound:
      return fmt::format("device with ID {} not found", id);
  }
  return "store error";
}

}  // namespace

StoreError::StoreError(Kind kind, std::string text, std::int32_t id, std::shared_ptr<const Error> cause)
    : Error(message_for(kind, text, id), std::move(cause)), kind_(kind), text_(std::move(text)), device_id_(id) {}

StoreError StoreError::wrapping(Kind kind, std::shared_ptr<const Error> cause) {
  return StoreError(kind, {}, 0, std::move(cause));
}

StoreError StoreError::validation(std::string text) {
  return StoreError(Kind::Validation, std::move(text), 0, nullptr);
}
StoreError StoreError::retries_exhausted(std::string op) {
  return StoreError(Kind::RetriesExhausted, std::move(op), 0, nullptr);
}
StoreError StoreError::invalid_config(std::string text) {
  return StoreError(Kind::InvalidConfig, std::move(text), 0, nullptr);
}
StoreError StoreError::device_not_found(std::int32_t id) { return StoreError(Kind::DeviceNotFound, {}, id, nullptr); }

}  // namespace oriel_core::store
