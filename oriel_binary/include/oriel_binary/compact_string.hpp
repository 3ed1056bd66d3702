// CompactString: an owned text that keeps up to 24 bytes inside the value, longer texts
// in one heap block, and can refer to a static text without copying it.
#pragma once

#include <cstdint>
#include <cstring>
#include <new>
#include <string>
#include <string_view>
#include <utility>

namespace oriel_binary {

class NodeStr;

class CompactString {
 public:
  static constexpr std::size_t kInlineCapacity = 24;

  CompactString() noexcept : buf_{}, mode_(Mode::Inline), len_(0) {}
  // Copies `text` (no heap block when it is 24 bytes or shorter).
  explicit CompactString(std::string_view text) { init_copy(text); }
  explicit CompactString(const char* text) { init_copy(text); }
  // Takes `text` over: longer than 24 bytes keeps its heap block, shorter moves inline.
  explicit CompactString(std::string&& text) {
    if (text.size() <= kInlineCapacity) {
      init_copy(text);
    } else {
      mode_ = Mode::Heap;
      len_ = 0;
      new (&heap_) std::string(std::move(text));
    }
  }
  // Refers to `text`, which must live for the rest of the program.
  static CompactString from_static(std::string_view text) noexcept {
    CompactString s;
    s.mode_ = Mode::Static;
    s.ref_ = {text.data(), text.size()};
    return s;
  }

  CompactString(const CompactString& o) { copy_from(o); }
  CompactString(CompactString&& o) noexcept { move_from(std::move(o)); }
  CompactString& operator=(const CompactString& o) {
    if (this != &o) {
      destroy();
      copy_from(o);
    }
    return *this;
  }
  CompactString& operator=(CompactString&& o) noexcept {
    if (this != &o) {
      destroy();
      move_from(std::move(o));
    }
    return *this;
  }
  ~CompactString() { destroy(); }

  std::string_view view() const noexcept {
    switch (mode_) {
      case Mode::Inline:
        return {buf_, len_};
      case Mode::Heap:
        return heap_;
      default:
        return {ref_.ptr, ref_.len};
    }
  }
  operator std::string_view() const noexcept { return view(); }
  const char* data() const noexcept { return view().data(); }
  std::size_t size() const noexcept { return view().size(); }
  bool empty() const noexcept { return size() == 0; }
  std::string str() const { return std::string(view()); }

  bool is_inline() const noexcept { return mode_ == Mode::Inline; }
  bool is_heap() const noexcept { return mode_ == Mode::Heap; }
  bool is_static() const noexcept { return mode_ == Mode::Static; }

  friend bool operator==(const CompactString& a, const CompactString& b) noexcept {
    return a.view() == b.view();
  }
  friend bool operator==(const CompactString& a, std::string_view b) noexcept {
    return a.view() == b;
  }

 private:
  friend class NodeStr;
  // Static: a program-lifetime text. View: a borrowed text of limited lifetime, used only
  // inside NodeStr; copies of it are still views.
  enum class Mode : std::uint8_t { Inline, Heap, Static, View };

  static CompactString make_view(std::string_view text) noexcept {
    CompactString s;
    s.mode_ = Mode::View;
    s.ref_ = {text.data(), text.size()};
    return s;
  }
  bool is_view() const noexcept { return mode_ == Mode::View; }

  void init_copy(std::string_view text) {
    if (text.size() <= kInlineCapacity) {
      mode_ = Mode::Inline;
      len_ = static_cast<std::uint8_t>(text.size());
      std::memset(buf_, 0, sizeof buf_);
      if (!text.empty()) std::memcpy(buf_, text.data(), text.size());
    } else {
      mode_ = Mode::Heap;
      len_ = 0;
      new (&heap_) std::string(text);
    }
  }
  // Inline, static and view texts are plain bytes: copy the whole storage (a fixed-size
  // copy is much cheaper than a variable one for such short texts).
  void copy_from(const CompactString& o) {
    mode_ = o.mode_;
    len_ = o.len_;
    if (o.mode_ == Mode::Heap) {
      new (&heap_) std::string(o.heap_);
    } else {
      std::memcpy(buf_, o.buf_, sizeof buf_);
    }
  }
  void move_from(CompactString&& o) noexcept {
    mode_ = o.mode_;
    len_ = o.len_;
    if (o.mode_ == Mode::Heap) {
      new (&heap_) std::string(std::move(o.heap_));
      o.heap_.~basic_string();
      o.mode_ = Mode::Inline;
      o.len_ = 0;
    } else {
      std::memcpy(buf_, o.buf_, sizeof buf_);
    }
  }
  void destroy() noexcept {
    if (mode_ == Mode::Heap) heap_.~basic_string();
    mode_ = Mode::Inline;
    len_ = 0;
  }

  struct Ref {
    const char* ptr;
    std::size_t len;
  };
  union {
    char buf_[kInlineCapacity];
    std::string heap_;
    Ref ref_;
  };
  Mode mode_;
  std::uint8_t len_;
};

}  // namespace oriel_binary
