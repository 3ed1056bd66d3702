#pragma once

// The general error value where layers meet: a one-line message and the error it wraps.
// Errors of this package derive from it so that a chain of causes can be walked through
// them. (The project's shared error base takes this place once the Signal layer moves onto
// it; the interface is the same: message and cause.)

#include <memory>
#include <string>

namespace oriel_signal {

class ErrorValue {
 public:
  ErrorValue() = default;
  explicit ErrorValue(std::string message, std::shared_ptr<const ErrorValue> cause = nullptr)
      : message_(std::move(message)), cause_(std::move(cause)) {}
  virtual ~ErrorValue() = default;
  ErrorValue(const ErrorValue&) = default;
  ErrorValue& operator=(const ErrorValue&) = default;

  // This error's own line, without its causes.
  virtual std::string message() const { return message_; }
  // The structural debug form; plain errors show their message quoted.
  virtual std::string debug() const;
  // The error this one wraps, or nullptr; valid while this error lives.
  virtual const ErrorValue* cause() const { return cause_.get(); }

 private:
  std::string message_;
  std::shared_ptr<const ErrorValue> cause_;
};

// A boxed error: any error value, shared and immutable, so it may cross threads.
using BoxedError = std::shared_ptr<const ErrorValue>;

}  // namespace oriel_signal
