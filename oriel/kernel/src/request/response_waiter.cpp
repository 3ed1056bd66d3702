#include "oriel/request/response_waiter.hpp"

#include <atomic>
#include <cstring>
#include <limits>
#include <new>

#include <boost/asio/recycling_allocator.hpp>

#include "oriel_core/sync/detail/park.hpp"

namespace oriel::request {

namespace asio = boost::asio;
using oriel_core::sync::oneshot::RecvError;
using oriel_core::sync::oneshot::TryRecvError;

namespace detail {

// One answer's hand-over between the table (sender) and the waiter (receiver), without a
// lock: `state` decides who may touch `answer` and `waker` at each moment.
//   pending -> parked (the receiver stored `waker`) -> pending (a cancel took it back);
//   pending/parked -> answered (the sender stored `answer` before) -> taken (the receiver
//   moved it out); pending/parked -> closed (the sender is gone unsent); pending ->
//   receiver_gone (the sender's send then fails and takes its answer back).
// Whoever moves the state away from parked owns `waker` and posts it.
struct IqAnswerSlot {
  enum State : std::uint8_t { kPending, kParked, kAnswered, kClosed, kTaken, kReceiverGone };

  std::atomic<std::uint8_t> state{kPending};
  // The sender, the receiver, and each installed canceller of a parked receive.
  std::atomic<std::uint32_t> refs{2};
  std::optional<oriel_core::sync::detail::Handler<>> waker;
  IqAnswer answer;

  void add_ref() noexcept { refs.fetch_add(1, std::memory_order_relaxed); }
  void release() noexcept {
    if (refs.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
    this->~IqAnswerSlot();
    asio::recycling_allocator<IqAnswerSlot>().deallocate(this, 1);
  }
  // Completes the parked receive's handler on its executor (never inline).
  void wake() {
    auto h = std::move(*waker);
    waker.reset();
    oriel_core::sync::detail::complete(std::move(h), {});
  }
  // The receiver's side: the answer if published (taking it), RecvError once none can
  // come, none while pending.
  std::optional<std::expected<IqAnswer, RecvError>> take() noexcept {
    switch (state.load(std::memory_order_acquire)) {
      case kPending:
      case kParked:
        return std::nullopt;
      case kAnswered: {
        state.store(kTaken, std::memory_order_relaxed);
        return std::optional<std::expected<IqAnswer, RecvError>>(std::in_place, std::move(answer));
      }
      default:
        return std::expected<IqAnswer, RecvError>(std::unexpected(RecvError{}));
    }
  }
};

}  // namespace detail

namespace {

// Unparks a receive when its task is cancelled; holds a reference, as the cancellation
// slot may keep it past the receive.
struct SlotCanceller {
  explicit SlotCanceller(detail::IqAnswerSlot* s) noexcept : slot(s) { slot->add_ref(); }
  SlotCanceller(SlotCanceller&& o) noexcept : slot(std::exchange(o.slot, nullptr)) {}
  SlotCanceller(const SlotCanceller&) = delete;
  SlotCanceller& operator=(const SlotCanceller&) = delete;
  SlotCanceller& operator=(SlotCanceller&&) = delete;
  ~SlotCanceller() {
    if (slot != nullptr) slot->release();
  }
  void operator()(asio::cancellation_type) {
    std::uint8_t parked = detail::IqAnswerSlot::kParked;
    if (!slot->state.compare_exchange_strong(parked, detail::IqAnswerSlot::kPending, std::memory_order_acq_rel)) return;
    auto h = std::move(*slot->waker);
    slot->waker.reset();
    oriel_core::sync::detail::abort(std::move(h));
  }
  detail::IqAnswerSlot* slot;
};

}  // namespace

std::pair<IqAnswerSender, IqAnswerReceiver> iq_answer_slot() {
  // On a thread that runs an io_context the block comes from (and goes back to) its
  // recycled ones, so a request's slot costs no allocation once warm.
  auto* slot = new (asio::recycling_allocator<detail::IqAnswerSlot>().allocate(1)) detail::IqAnswerSlot;
  return {IqAnswerSender(slot), IqAnswerReceiver(slot)};  // refs: the two sides
}

IqAnswerSender& IqAnswerSender::operator=(IqAnswerSender&& o) noexcept {
  if (this != &o) {
    if (slot_ != nullptr) close();
    slot_ = std::exchange(o.slot_, nullptr);
  }
  return *this;
}

std::expected<void, IqAnswer> IqAnswerSender::send(IqAnswer answer) {
  detail::IqAnswerSlot* slot = std::exchange(slot_, nullptr);
  if (slot == nullptr) return std::unexpected(std::move(answer));
  // Until the exchange publishes it, `answer` is the sender's alone.
  slot->answer = std::move(answer);
  const auto was = slot->state.exchange(detail::IqAnswerSlot::kAnswered, std::memory_order_acq_rel);
  std::expected<void, IqAnswer> out;
  if (was == detail::IqAnswerSlot::kReceiverGone) {
    out = std::unexpected(std::move(slot->answer));
  } else if (was == detail::IqAnswerSlot::kParked) {
    slot->wake();
  }
  slot->release();
  return out;
}

bool IqAnswerSender::is_closed() const {
  return slot_ == nullptr || slot_->state.load(std::memory_order_acquire) == detail::IqAnswerSlot::kReceiverGone;
}

void IqAnswerSender::close() noexcept {
  detail::IqAnswerSlot* slot = std::exchange(slot_, nullptr);
  const auto was = slot->state.exchange(detail::IqAnswerSlot::kClosed, std::memory_order_acq_rel);
  if (was == detail::IqAnswerSlot::kParked) slot->wake();
  slot->release();
}

IqAnswerReceiver& IqAnswerReceiver::operator=(IqAnswerReceiver&& o) noexcept {
  if (this != &o) {
    if (slot_ != nullptr) drop();
    slot_ = std::exchange(o.slot_, nullptr);
  }
  return *this;
}

void IqAnswerReceiver::drop() noexcept {
  detail::IqAnswerSlot* slot = std::exchange(slot_, nullptr);
  // A receiver is never dropped while parked; once the sender has had its last word the
  // state stays as it is.
  std::uint8_t pending = detail::IqAnswerSlot::kPending;
  slot->state.compare_exchange_strong(pending, detail::IqAnswerSlot::kReceiverGone, std::memory_order_acq_rel);
  slot->release();
}

std::expected<IqAnswer, TryRecvError> IqAnswerReceiver::try_recv() {
  if (slot_ == nullptr) return std::unexpected(TryRecvError{TryRecvError::Kind::Closed});
  auto got = slot_->take();
  if (!got) return std::unexpected(TryRecvError{TryRecvError::Kind::Empty});
  if (!*got) return std::unexpected(TryRecvError{TryRecvError::Kind::Closed});
  return std::move(**got);
}

asio::awaitable<std::expected<IqAnswer, RecvError>> IqAnswerReceiver::recv() {
  // One co_return at the end (g++ 12 mishandles locals around early co_returns inside
  // loops).
  detail::IqAnswerSlot* slot = slot_;
  std::optional<std::expected<IqAnswer, RecvError>> out;
  if (slot == nullptr) out.emplace(std::unexpected(RecvError{}));
  while (!out) {
    out = slot->take();
    if (out) break;
    auto init = [slot](oriel_core::sync::detail::Handler<> h, asio::cancellation_slot cancel) {
      // The canceller goes in first: once parked, the handler may run on another thread,
      // and a cancel runs on this task's executor, never during this call.
      if (cancel.is_connected()) cancel.template emplace<SlotCanceller>(slot);
      slot->waker.emplace(std::move(h));
      std::uint8_t pending = detail::IqAnswerSlot::kPending;
      if (!slot->state.compare_exchange_strong(pending, detail::IqAnswerSlot::kParked, std::memory_order_acq_rel)) {
        slot->wake();  // answered or closed meanwhile: the handler is still ours
      }
    };
    co_await oriel_core::sync::detail::park<>(std::move(init));
  }
  co_return std::move(*out);
}

namespace {

// Emptied items a table keeps beyond its entries: about the IQs a client has in flight.
constexpr std::size_t kSpareItems = 8;
constexpr std::size_t kFirstIndexSize = 16;

}  // namespace

std::uint64_t ResponseWaiterMap::hash_of(std::string_view id) noexcept {
  // Eight bytes a step, then a finalising mix (the index takes the low bits). The keys are
  // this client's own ids; outside input only looks them up, so it cannot make a run of
  // the index longer.
  constexpr std::uint64_t kMul = 0x9E3779B97F4A7C15ull;
  std::uint64_t h = id.size() * kMul;
  const char* p = id.data();
  std::size_t n = id.size();
  for (; n >= 8; p += 8, n -= 8) {
    std::uint64_t w;
    std::memcpy(&w, p, 8);
    h = (h ^ w) * kMul;
    h ^= h >> 32;
  }
  std::uint64_t w = 0;
  if (n >= 4) {
    // Two four-byte reads that overlap cover the tail.
    std::uint32_t lo;
    std::uint32_t hi;
    std::memcpy(&lo, p, 4);
    std::memcpy(&hi, p + n - 4, 4);
    w = (std::uint64_t(hi) << 32) | lo;
  } else {
    for (std::size_t i = 0; i < n; ++i) w |= std::uint64_t(static_cast<unsigned char>(p[i])) << (8 * i);
  }
  h = (h ^ w) * 0xBF58476D1CE4E5B9ull;
  h ^= h >> 31;
  h *= 0x94D049BB133111EBull;
  return h ^ (h >> 29);
}

std::uint64_t ResponseWaiterMap::advance_generation() noexcept {
  next_generation_ = next_generation_ == std::numeric_limits<std::uint64_t>::max() ? 1 : next_generation_ + 1;
  return next_generation_;
}

std::size_t ResponseWaiterMap::find(std::string_view id, std::uint64_t hash) const noexcept {
  if (count_ == 0) return kNone;
  const std::size_t mask = index_.size() - 1;
  for (std::size_t pos = hash & mask;; pos = (pos + 1) & mask) {
    const std::uint32_t slot = index_[pos];
    if (slot == 0) return kNone;  // the index always has a free position: the run ends
    const Item& item = items_[slot - 1];
    if (item.hash == hash && item.id == id) return pos;
  }
}

std::size_t ResponseWaiterMap::free_position(std::uint64_t hash) {
  if ((count_ + 1) * 2 > index_.size()) {
    std::vector<std::uint32_t> larger(index_.empty() ? kFirstIndexSize : index_.size() * 2, 0);
    index_.swap(larger);
    rebuild_index();
  }
  const std::size_t mask = index_.size() - 1;
  std::size_t pos = hash & mask;
  while (index_[pos] != 0) pos = (pos + 1) & mask;
  return pos;
}

void ResponseWaiterMap::place(std::size_t pos, std::string_view id, std::uint64_t hash, std::uint64_t generation,
                              ResponseWaiter&& waiter) {
  if (count_ == items_.size()) items_.emplace_back();
  Item& item = items_[count_];
  item.id.assign(id);  // a spare's buffer is reused
  item.hash = hash;
  item.entry.generation = generation;
  item.entry.waiter = std::move(waiter);
  index_[pos] = static_cast<std::uint32_t>(count_ + 1);
  ++count_;
}

ResponseWaiterEntry ResponseWaiterMap::take(std::size_t pos) noexcept {
  const std::size_t mask = index_.size() - 1;
  const std::size_t taken = index_[pos] - 1;
  // Frees `pos`, moving later items of its run back so that no lookup stops short: an
  // item may fill the hole when the hole lies between its home position and where it is.
  std::size_t hole = pos;
  for (std::size_t j = (pos + 1) & mask; index_[j] != 0; j = (j + 1) & mask) {
    const std::size_t home = items_[index_[j] - 1].hash & mask;
    if (((j - home) & mask) >= ((j - hole) & mask)) {
      index_[hole] = index_[j];
      hole = j;
    }
  }
  index_[hole] = 0;
  ResponseWaiterEntry entry = std::move(items_[taken].entry);
  const std::size_t last = count_ - 1;
  if (taken != last) {
    // The last item moves into the gap; its position in the index is told so.
    std::size_t at = items_[last].hash & mask;
    while (index_[at] != last + 1) at = (at + 1) & mask;
    index_[at] = static_cast<std::uint32_t>(taken + 1);
    std::swap(items_[taken], items_[last]);
  }
  --count_;
  items_[count_].entry.waiter.emplace<IqAnswerSender>();  // the emptied item holds nothing
  trim_spares();
  return entry;
}

template <class Drop>
std::size_t ResponseWaiterMap::drop_where(Drop drop) {
  std::size_t kept = 0;
  for (std::size_t i = 0; i < count_; ++i) {
    if (drop(items_[i].entry)) {
      items_[i].entry.waiter.emplace<IqAnswerSender>();  // an IQ waiter's slot closes here
      continue;
    }
    if (kept != i) std::swap(items_[kept], items_[i]);
    ++kept;
  }
  const std::size_t dropped = count_ - kept;
  count_ = kept;
  if (dropped != 0) rebuild_index();
  trim_spares();
  return dropped;
}

void ResponseWaiterMap::rebuild_index() noexcept {
  std::fill(index_.begin(), index_.end(), 0);
  if (index_.empty()) return;
  const std::size_t mask = index_.size() - 1;
  for (std::size_t i = 0; i < count_; ++i) {
    std::size_t pos = items_[i].hash & mask;
    while (index_[pos] != 0) pos = (pos + 1) & mask;
    index_[pos] = static_cast<std::uint32_t>(i + 1);
  }
}

void ResponseWaiterMap::trim_spares() noexcept {
  while (items_.size() > count_ + kSpareItems) items_.pop_back();
}

std::optional<std::uint64_t> ResponseWaiterMap::try_insert_guarded(std::string_view id, ResponseWaiter waiter) {
  const std::uint64_t generation = advance_generation();
  const std::uint64_t hash = hash_of(id);
  if (find(id, hash) != kNone) return std::nullopt;  // `waiter` is dropped here
  place(free_position(hash), id, hash, generation, std::move(waiter));
  return generation;
}

void ResponseWaiterMap::remove_guarded(std::string_view id, std::uint64_t generation) {
  const std::size_t pos = find(id, hash_of(id));
  if (pos != kNone && items_[index_[pos] - 1].entry.generation == generation) (void)take(pos);
}

std::optional<ResponseWaiterEntry> ResponseWaiterMap::remove(std::string_view id) {
  const std::size_t pos = find(id, hash_of(id));
  if (pos == kNone) return std::nullopt;
  return take(pos);
}

void ResponseWaiterMap::drop_expired_phash(std::uint64_t cutoff) {
  (void)drop_where([cutoff](const ResponseWaiterEntry& e) {
    const auto* p = std::get_if<PhashWaiter>(&e.waiter);
    return p != nullptr && p->epoch < cutoff;
  });
}

std::uint64_t ResponseWaiterMap::insert_phash(std::string message_id, PhashWaiter waiter) {
  const std::uint64_t generation = advance_generation();
  waiter.epoch = phash_epoch_;
  ResponseWaiter stored(std::move(waiter));
  const std::uint64_t hash = hash_of(message_id);
  if (const std::size_t pos = find(message_id, hash); pos != kNone) {
    ResponseWaiterEntry& entry = items_[index_[pos] - 1].entry;
    entry.generation = generation;
    entry.waiter = std::move(stored);  // the replaced waiter is dropped
  } else {
    place(free_position(hash), message_id, hash, generation, std::move(stored));
  }
  return generation;
}

void ResponseWaiterMap::tick_phash_epoch() {
  drop_expired_phash(phash_epoch_);
  ++phash_epoch_;
}

std::size_t ResponseWaiterMap::clear_waiters() {
  return drop_where([](const ResponseWaiterEntry&) { return true; });
}

std::size_t ResponseWaiterMap::drop_iq_waiters() {
  return drop_where([](const ResponseWaiterEntry& e) { return e.is_iq(); });
}

ResponseWaiterGuard& ResponseWaiterGuard::operator=(ResponseWaiterGuard&& o) noexcept {
  if (this != &o) {
    reset();
    id_ = std::move(o.id_);
    map_ = std::move(o.map_);
    generation_ = o.generation_;
  }
  return *this;
}

void ResponseWaiterGuard::reset() noexcept {
  if (!map_) return;
  auto map = std::move(map_);
  std::lock_guard lock(map->mutex);
  map->map.remove_guarded(id_, generation_);
}

std::expected<IqRegistration, IqError> register_iq_waiter(const SharedResponseWaiterMap& map, std::string id) {
  auto [tx, rx] = iq_answer_slot();
  std::optional<std::uint64_t> generation;
  {
    std::lock_guard lock(map->mutex);
    generation = map->map.try_insert_guarded(id, std::move(tx));
  }
  if (!generation) return std::unexpected(IqError::duplicate_request_id(std::move(id)));
  return IqRegistration{ResponseWaiterGuard(std::move(id), map, *generation), std::move(rx)};
}

}  // namespace oriel::request
