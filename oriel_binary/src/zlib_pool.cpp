/*
 * Inflates a zlib stream step by step into a sliding buffer, and reuses inflaters and buffers
 * through a pool kept per thread. The constructor takes a pair from the pool or makes one, ensure
 * fills the buffer until enough unread bytes lie between start_ and end_, and the destructor
 * returns the pair to the pool of the thread it runs on.
 */
#include "oriel_binary/zlib_pool.hpp"

#include <algorithm>
#include <cstring>
#include <limits>
#include <utility>

#include "zlib_inflater.hpp"

namespace oriel_binary::zlib_pool {

namespace {

struct Pooled {
  std::unique_ptr<Inflater> inflater;
  std::vector<std::uint8_t> buf;
};

std::vector<Pooled>& thread_pool() {
  thread_local std::vector<Pooled> pool;
  return pool;
}

IoError invalid(std::string m) { return IoError{IoError::Kind::InvalidData, std::move(m)}; }

}  // namespace

std::size_t InflateReader::pooled_on_this_thread() noexcept { return thread_pool().size(); }

InflateReader::InflateReader(std::span<const std::uint8_t> input, std::size_t limit)
    : input_(input), limit_(limit) {
  auto& pool = thread_pool();
  if (!pool.empty()) {
    Pooled p = std::move(pool.back());
    pool.pop_back();
    inflater_ = std::move(p.inflater);
    // A pooled inflater still has the state of its last stream.
    inflater_->reset();
    buf_ = std::move(p.buf);
  } else {
    inflater_ = std::make_unique<Inflater>();
  }
  buf_.resize(kBufferSize);
}

InflateReader::InflateReader(InflateReader&& o) noexcept
    : input_(o.input_),
      in_pos_(o.in_pos_),
      inflater_(std::move(o.inflater_)),
      buf_(std::move(o.buf_)),
      start_(o.start_),
      end_(o.end_),
      total_(o.total_),
      limit_(o.limit_),
      ended_(o.ended_),
      finished_(o.finished_) {
  // Marked as ended with nothing unread, the source answers false to ensure for any n above 0 and
  // does not touch its moved buffer.
  o.start_ = o.end_ = 0;
  o.ended_ = true;
}

InflateReader::~InflateReader() {
  if (!inflater_) return;
  // Keeps the pool from holding on to the memory of one unusually large read.
  if (buf_.size() > kBufferSize) {
    buf_.resize(kBufferSize);
    buf_.shrink_to_fit();
  }
  auto& pool = thread_pool();
  if (pool.size() < kPoolSize) pool.push_back(Pooled{std::move(inflater_), std::move(buf_)});
}

// Gives true once n unread bytes are buffered, false if stream or input ends first, and an error
// for bad data or output beyond limit_.
Expected<bool, IoError> InflateReader::ensure(std::size_t n) {
  for (;;) {
    if (end_ - start_ >= n) return true;
    if (ended_) return false;
    if (start_ != 0) {
      // With start_ 100 and end_ 130 the unread 30 bytes move to the front, so the buffer grows
      // only when unread data fills it.
      std::memmove(buf_.data(), buf_.data() + start_, end_ - start_);
      end_ -= start_;
      start_ = 0;
    }
    if (!inflater_) return Unexpected(invalid("InflateReader used after pool return"));
    if (end_ == buf_.size()) buf_.resize(buf_.size() + kBufferSize);
    auto st = inflater_->step(input_.data() + in_pos_, input_.size() - in_pos_, buf_.data() + end_,
                              buf_.size() - end_, Z_NO_FLUSH);
    if (st.failed()) return Unexpected(invalid(inflater_->message(st.rc)));
    int rc = st.rc;
    std::size_t consumed = st.consumed;
    std::size_t produced = st.produced;
    end_ += produced;
    total_ += produced;
    in_pos_ += consumed;
    if (total_ > limit_) {
      return Unexpected(invalid("decompressed payload exceeds " + std::to_string(limit_) + " bytes"));
    }
    if (rc == Z_STREAM_END) {
      // finished_ marks a proper stream end, while input that merely runs out sets ended_ alone.
      // The loop goes round once more because the last step may have produced enough.
      ended_ = finished_ = true;
      continue;
    }
    if (produced > 0) continue;
    if (in_pos_ == input_.size()) {
      ended_ = true;
      continue;
    }
    if (consumed == 0) return Unexpected(invalid("zlib stream stalled (no progress)"));
  }
}

}  // namespace oriel_binary::zlib_pool
