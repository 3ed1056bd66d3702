#pragma once

#include <concepts>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include <fmt/format.h>

namespace oriel_core {

// The shared error base. An error has a one-line message and an optional cause, itself an
// error, so layers can wrap what went wrong below them without losing it. Module errors
// derive from it (an enum of kinds plus the fixed text) and travel in std::expected.
//
// Causes are kept with their dynamic type: wrapping a derived error stores a copy of the
// derived object, so `find_cause<E>` can recover, say, a server error code three layers
// down. Errors are cheap to copy: the chain is shared and immutable.
class Error {
 public:
  Error() = default;
  explicit Error(std::string message) : message_(std::move(message)) {}
  // Wraps `cause` (any error type, kept with its dynamic type) under `message`.
  template <class E>
    requires std::derived_from<std::remove_cvref_t<E>, Error>
  Error(std::string message, E&& cause)
      : message_(std::move(message)),
        cause_(std::make_shared<const std::remove_cvref_t<E>>(std::forward<E>(cause))) {}
  Error(std::string message, std::shared_ptr<const Error> cause)
      : message_(std::move(message)), cause_(std::move(cause)) {}

  virtual ~Error() = default;
  Error(const Error&) = default;
  Error(Error&&) noexcept = default;
  Error& operator=(const Error&) = default;
  Error& operator=(Error&&) noexcept = default;

  // This error's own line, without its causes.
  const std::string& message() const noexcept { return message_; }
  // The error this one wraps, or nullptr. Valid as long as this error (or a copy) lives.
  const Error* cause() const noexcept { return cause_.get(); }
  const std::shared_ptr<const Error>& shared_cause() const noexcept { return cause_; }

  // The innermost error of the chain (this one when there is no cause).
  const Error& root_cause() const noexcept;

  // Every message of the chain, outermost first, joined with ": " (the alternate "{:#}"
  // form of fmt).
  std::string chain_text() const;

 protected:
  // For derived errors whose kind decides the text after construction.
  void set_message(std::string message) { message_ = std::move(message); }
  void set_cause(std::shared_ptr<const Error> cause) { cause_ = std::move(cause); }

 private:
  std::string message_;
  std::shared_ptr<const Error> cause_;
};

// Wraps `inner` under a new message, keeping `inner` (with its dynamic type) as the cause.
template <class E>
  requires std::derived_from<std::remove_cvref_t<E>, Error>
Error context(E&& inner, std::string message) {
  return Error(std::move(message), std::forward<E>(inner));
}

// The first error in the chain starting at `e` (itself included) whose dynamic type is `E`
// or derives from it; nullptr when there is none. The pointer lives as long as `e` does.
template <class E>
const E* find_cause(const Error& e) noexcept {
  for (const Error* p = &e; p != nullptr; p = p->cause()) {
    if (auto* hit = dynamic_cast<const E*>(p)) return hit;
  }
  return nullptr;
}

}  // namespace oriel_core

// "{}" writes the error's own message; "{:#}" writes the whole chain ("outer: inner").
template <class T, class Char>
struct fmt::formatter<T, Char, std::enable_if_t<std::is_base_of_v<oriel_core::Error, T>>> {
  bool alternate = false;
  constexpr auto parse(fmt::basic_format_parse_context<Char>& ctx) {
    auto it = ctx.begin();
    if (it != ctx.end() && *it == '#') {
      alternate = true;
      ++it;
    }
    if (it != ctx.end() && *it != '}') throw fmt::format_error("invalid format for an error");
    return it;
  }
  template <class FormatContext>
  auto format(const T& e, FormatContext& ctx) const {
    if (alternate) return fmt::format_to(ctx.out(), "{}", e.chain_text());
    return fmt::format_to(ctx.out(), "{}", e.message());
  }
};
