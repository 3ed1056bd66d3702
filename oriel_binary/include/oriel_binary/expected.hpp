// Result type of the codec: std::expected where the compiler offers it, otherwise a small
// stand-in with the same surface (the fuzz build uses a clang whose library lacks it).
#pragma once

#include <utility>
#include <variant>

#if defined(__has_include) && __has_include(<expected>)
#include <expected>
#endif

namespace oriel_binary {

#if defined(__cpp_lib_expected)

template <class T, class E>
using Expected = std::expected<T, E>;
template <class E>
using Unexpected = std::unexpected<E>;

#else

template <class E>
class Unexpected {
 public:
  explicit Unexpected(E e) : e_(std::move(e)) {}
  E& error() & { return e_; }
  E&& error() && { return std::move(e_); }
  const E& error() const& { return e_; }

 private:
  E e_;
};
template <class E>
Unexpected(E) -> Unexpected<E>;

template <class T, class E>
class Expected {
 public:
  using value_type = T;
  using error_type = E;
  Expected() requires std::is_default_constructible_v<T> : v_(std::in_place_index<0>) {}
  template <class U = T>
    requires std::is_constructible_v<T, U&&>
  Expected(U&& v) : v_(std::in_place_index<0>, std::forward<U>(v)) {}
  template <class G>
  Expected(Unexpected<G> u) : v_(std::in_place_index<1>, std::move(u).error()) {}

  bool has_value() const noexcept { return v_.index() == 0; }
  explicit operator bool() const noexcept { return has_value(); }
  T& operator*() & { return std::get<0>(v_); }
  T&& operator*() && { return std::get<0>(std::move(v_)); }
  const T& operator*() const& { return std::get<0>(v_); }
  T* operator->() { return &std::get<0>(v_); }
  const T* operator->() const { return &std::get<0>(v_); }
  T& value() & { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  const T& value() const& { return std::get<0>(v_); }
  E& error() & { return std::get<1>(v_); }
  E&& error() && { return std::get<1>(std::move(v_)); }
  const E& error() const& { return std::get<1>(v_); }

 private:
  std::variant<T, E> v_;
};

template <class E>
class Expected<void, E> {
 public:
  using value_type = void;
  using error_type = E;
  Expected() = default;
  template <class G>
  Expected(Unexpected<G> u) : e_(std::in_place_index<1>, std::move(u).error()) {}
  bool has_value() const noexcept { return e_.index() == 0; }
  explicit operator bool() const noexcept { return has_value(); }
  void operator*() const noexcept {}
  void value() const {}
  E& error() & { return std::get<1>(e_); }
  const E& error() const& { return std::get<1>(e_); }
  E&& error() && { return std::get<1>(std::move(e_)); }

 private:
  std::variant<std::monostate, E> e_;
};

#endif

}  // namespace oriel_binary
