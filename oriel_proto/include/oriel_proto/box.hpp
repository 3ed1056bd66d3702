// Box<T>: a nullable record held on the heap with value semantics, for recursive fields.
// Its interface is the part of std::optional that records use, so a field can switch
// between the two without touching its users.
#pragma once

#include <utility>

namespace oriel_proto {

template <class T>
class Box {
 public:
  Box() = default;
  Box(const Box& other) : p_(other.p_ ? new T(*other.p_) : nullptr) {}
  Box(Box&& other) noexcept : p_(std::exchange(other.p_, nullptr)) {}
  Box(const T& value) : p_(new T(value)) {}
  Box(T&& value) : p_(new T(std::move(value))) {}
  Box& operator=(const Box& other) {
    if (this != &other) {
      Box copy(other);
      std::swap(p_, copy.p_);
    }
    return *this;
  }
  Box& operator=(Box&& other) noexcept {
    std::swap(p_, other.p_);
    other.reset();
    return *this;
  }
  // The null test stays inline and the deletion out of line: a record with many absent
  // boxed members is destroyed without a call per member.
  ~Box() {
    if (p_) destroy(p_);
  }

  bool has_value() const { return p_ != nullptr; }
  explicit operator bool() const { return p_ != nullptr; }
  T& operator*() { return *p_; }
  const T& operator*() const { return *p_; }
  T* operator->() { return p_; }
  const T* operator->() const { return p_; }
  T* get() { return p_; }
  const T* get() const { return p_; }
  // Replaces the value with a default-constructed one and returns it.
  T& emplace() {
    reset();
    p_ = new T();
    return *p_;
  }
  void reset() {
    if (p_) destroy(std::exchange(p_, nullptr));
  }

  friend bool operator==(const Box& a, const Box& b) {
    if (!a.p_ || !b.p_) return a.p_ == b.p_;
    return *a.p_ == *b.p_;
  }

 private:
  [[gnu::noinline]] static void destroy(T* p) { delete p; }

  T* p_ = nullptr;
};

}  // namespace oriel_proto
