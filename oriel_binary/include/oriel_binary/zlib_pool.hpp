// Streaming inflate over one borrowed input, with per-thread pooled inflaters.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "oriel_binary/error.hpp"
#include "oriel_binary/expected.hpp"

namespace oriel_binary::zlib_pool {

struct Inflater;

// Walks a large zlib stream without inflating it whole. `input` must outlive the reader.
// Not shared between threads; dropping it returns its inflater and buffer to the pool of
// the thread that drops it.
class InflateReader {
 public:
  static constexpr std::size_t kBufferSize = 65536;
  static constexpr std::size_t kPoolSize = 4;

  InflateReader(std::span<const std::uint8_t> input, std::size_t limit);
  InflateReader(InflateReader&&) noexcept;
  InflateReader& operator=(InflateReader&&) = delete;
  ~InflateReader();

  // Makes at least n output bytes available: true when they are, false when the output
  // ended with fewer. Fails with an I/O error of kind InvalidData.
  Expected<bool, IoError> ensure(std::size_t n);
  // The available bytes.
  std::span<const std::uint8_t> buffered() const noexcept {
    return {buf_.data() + start_, end_ - start_};
  }
  // Moves the read start k bytes on, never past the filled end.
  void consume(std::size_t k) noexcept { start_ += std::min(k, end_ - start_); }
  // Whether the zlib stream reached its proper end.
  bool finished() const noexcept { return finished_; }
  std::size_t total_out() const noexcept { return total_; }
  // Compressed bytes handed to the inflater so far, and the whole input's length.
  std::size_t total_in() const noexcept { return in_pos_; }
  std::size_t input_len() const noexcept { return input_.size(); }

  // Number of pooled pairs on the calling thread (for tests).
  static std::size_t pooled_on_this_thread() noexcept;

 private:
  std::span<const std::uint8_t> input_;
  std::size_t in_pos_ = 0;
  std::unique_ptr<Inflater> inflater_;
  std::vector<std::uint8_t> buf_;
  std::size_t start_ = 0;
  std::size_t end_ = 0;
  std::size_t total_ = 0;
  std::size_t limit_;
  bool ended_ = false;
  bool finished_ = false;
};

}  // namespace oriel_binary::zlib_pool
