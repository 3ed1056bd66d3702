#include "msg_secret_buffer/msg_secret_write_buffer.hpp"

#include <algorithm>
#include <random>

#include "oriel_core/log.hpp"

namespace oriel::msg_secret_buffer {

namespace {

const std::string kTarget = "oriel::msg_secret_buffer";

std::string_view text_of(const std::shared_ptr<const std::string>& s) { return s ? std::string_view(*s) : std::string_view(); }

std::size_t hash_seed() {
  static const std::size_t seed = [] {
    std::random_device rd;
    return (static_cast<std::size_t>(rd()) << 32) ^ rd();
  }();
  return seed;
}

void mix(std::size_t& h, std::string_view s) {
  h ^= std::hash<std::string_view>{}(s) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
}

}  // namespace

KeyRef Key::ref() const { return {text_of(anchor->chat), text_of(anchor->sender), anchor->msg_id}; }

std::size_t KeyHash::operator()(const KeyRef& k) const noexcept {
  std::size_t h = hash_seed();
  mix(h, k.chat);
  mix(h, k.sender);
  mix(h, k.id);
  return h;
}

InsertOutcome try_insert_pending(PendingMap& map, const EntryPtr& entry, std::size_t mark) {
  const KeyRef ref{text_of(entry->chat), text_of(entry->sender), entry->msg_id};
  if (auto it = map.find(ref); it != map.end()) {
    auto merged = std::make_shared<store::MsgSecretEntry>(*entry);
    merged->expires_at = store::merge_msg_secret_expiry(it->second->expires_at, entry->expires_at);
    merged->message_ts = store::merge_msg_secret_message_ts(it->second->message_ts, entry->message_ts);
    it->second = std::move(merged);
    return InsertOutcome::Stored;
  }
  if (map.size() >= mark) return InsertOutcome::Full;
  map.emplace(Key{entry}, entry);
  return map.size() == mark ? InsertOutcome::StoredMarkReached : InsertOutcome::Stored;
}

// The state of one queue call. Destroyed with entries left (the call was cancelled while
// it waited for room), it puts them into the map past the mark so nothing is lost.
class QueuedEntries {
 public:
  QueuedEntries(std::shared_ptr<MsgSecretWriteBuffer> buffer, std::vector<store::MsgSecretEntry> entries)
      : buffer_(std::move(buffer)), entries_(std::move(entries)) {}
  QueuedEntries(const QueuedEntries&) = delete;
  QueuedEntries& operator=(const QueuedEntries&) = delete;
  ~QueuedEntries() {
    if (!held_ && next_ >= entries_.size()) return;
    std::size_t count = 0;
    {
      std::lock_guard lk(buffer_->pending_mutex_);
      while (auto e = take()) {
        (void)try_insert_pending(buffer_->pending_, e, SIZE_MAX);
        ++count;
      }
    }
    oriel_core::log::logger(kTarget)->warn(
        "message-secret queue dropped mid-backpressure; force-buffered {} entr{} past the high-water mark", count,
        count == 1 ? "y" : "ies");
    if (buffer_->is_direct()) {
      auto self = buffer_;
      auto task = [](std::shared_ptr<MsgSecretWriteBuffer> b) -> oriel_core::runtime::Task {
        (void)co_await b->flush();
      };
      buffer_->runtime_->spawn_detached(task(std::move(self)));
    } else {
      buffer_->schedule_drain();
    }
  }

  // The held-back entry, else the next one; null when exhausted.
  EntryPtr take() {
    if (held_) return std::exchange(held_, nullptr);
    if (next_ < entries_.size()) return std::make_shared<const store::MsgSecretEntry>(std::move(entries_[next_++]));
    return nullptr;
  }
  void hold(EntryPtr e) { held_ = std::move(e); }
  bool exhausted() const { return !held_ && next_ >= entries_.size(); }

 private:
  std::shared_ptr<MsgSecretWriteBuffer> buffer_;
  std::vector<store::MsgSecretEntry> entries_;
  std::size_t next_ = 0;
  EntryPtr held_;
};

MsgSecretWriteBuffer::MsgSecretWriteBuffer(std::shared_ptr<store::MsgSecretStore> store,
                                           std::shared_ptr<oriel_core::runtime::Runtime> runtime)
    : store_(std::move(store)), runtime_(std::move(runtime)) {
  auto [tx, rx] = oriel_core::sync::mpsc::channel<Unit>(1);
  wake_tx_.emplace(std::move(tx));
  wake_rx_.emplace(std::move(rx));
}

std::shared_ptr<MsgSecretWriteBuffer> MsgSecretWriteBuffer::create(
    std::shared_ptr<store::MsgSecretStore> store, std::shared_ptr<oriel_core::runtime::Runtime> runtime) {
  return std::shared_ptr<MsgSecretWriteBuffer>(new MsgSecretWriteBuffer(std::move(store), std::move(runtime)));
}

boost::asio::awaitable<void> MsgSecretWriteBuffer::queue(std::vector<store::MsgSecretEntry> entries) {
  co_await queue_iter(std::move(entries));
}

boost::asio::awaitable<void> MsgSecretWriteBuffer::queue_one(store::MsgSecretEntry entry) {
  std::vector<store::MsgSecretEntry> one;
  one.push_back(std::move(entry));
  co_await queue_iter(std::move(one));
}

boost::asio::awaitable<void> MsgSecretWriteBuffer::queue_iter(std::vector<store::MsgSecretEntry> entries) {
  auto self = shared_from_this();
  QueuedEntries state(self, std::move(entries));
  for (;;) {
    std::optional<oriel_core::sync::Notify::Listener> listener;
    {
      std::lock_guard lk(pending_mutex_);
      while (auto e = state.take()) {
        auto outcome = try_insert_pending(pending_, e, mark_);
        if (outcome == InsertOutcome::Stored) continue;
        if (outcome == InsertOutcome::Full) state.hold(std::move(e));
        // Registered under the lock, so a batch finishing before the wait is not missed.
        if (!state.exhausted()) listener.emplace(space_freed_.listen());
        break;
      }
    }
    co_await schedule_or_flush();
    if (!listener) co_return;
    co_await listener->wait();
  }
}

std::optional<std::pair<std::vector<std::uint8_t>, std::int64_t>> MsgSecretWriteBuffer::lookup(
    std::string_view chat, std::string_view sender, std::string_view message_id) const {
  std::lock_guard lk(pending_mutex_);
  auto it = pending_.find(KeyRef{chat, sender, message_id});
  if (it == pending_.end()) return std::nullopt;
  const auto secret = it->second->secret.span();
  return std::pair(std::vector<std::uint8_t>(secret.begin(), secret.end()), it->second->message_ts);
}

std::size_t MsgSecretWriteBuffer::pending_len() const {
  std::lock_guard lk(pending_mutex_);
  return pending_.size();
}

boost::asio::awaitable<void> MsgSecretWriteBuffer::schedule_or_flush() {
  auto self = shared_from_this();
  if (!is_direct()) {
    schedule_drain();
    co_return;
  }
  (void)co_await flush();
}

void MsgSecretWriteBuffer::schedule_drain() {
  std::lock_guard lk(wake_mutex_);
  if (!worker_started_.exchange(true) && wake_rx_) {
    auto handle = runtime_->spawn(worker(weak_from_this(), std::move(*wake_rx_)));
    wake_rx_.reset();
    std::move(handle).detach();
  }
  // A full slot already covers these entries; a closed channel means disconnect flushes.
  if (wake_tx_) (void)wake_tx_->try_send(Unit{});
}

oriel_core::runtime::Task MsgSecretWriteBuffer::worker(std::weak_ptr<MsgSecretWriteBuffer> weak,
                                                       oriel_core::sync::mpsc::Receiver<Unit> rx) {
  std::int64_t backoff = kFirstBackoffSecs;
  for (;;) {
    auto signal = co_await rx.recv();
    if (!signal) co_return;
    for (;;) {
      auto self = weak.lock();
      if (!self) co_return;
      if (co_await self->flush()) {
        backoff = kFirstBackoffSecs;
        break;
      }
      if (self->is_direct()) co_return;  // the disconnect flush makes the last try
      auto rt = self->runtime_;
      self.reset();
      co_await rt->sleep(oriel_core::Duration::from_secs(static_cast<std::uint64_t>(backoff)));
      backoff = std::min(backoff * 2, kMaxBackoffSecs);
    }
  }
}

boost::asio::awaitable<bool> MsgSecretWriteBuffer::flush() {
  auto self = shared_from_this();
  for (;;) {
    auto pass = co_await flush_pending_once();
    if (pass == Pass::Nothing) co_return true;
    if (pass == Pass::Failed) co_return false;
  }
}

boost::asio::awaitable<MsgSecretWriteBuffer::Pass> MsgSecretWriteBuffer::flush_pending_once() {
  auto self = shared_from_this();
  auto guard = co_await flush_lock_.lock();
  std::vector<EntryPtr> batch;
  {
    std::lock_guard lk(pending_mutex_);
    batch.reserve(pending_.size());
    for (const auto& [key, value] : pending_) batch.push_back(value);
  }
  if (batch.empty()) co_return Pass::Nothing;
  std::vector<store::MsgSecretEntry> rows;
  rows.reserve(batch.size());
  for (const auto& e : batch) rows.push_back(*e);
  auto written = co_await store_->put_msg_secrets(std::move(rows));
  if (!written) {
    // Kept pending: the next pass (after the worker's back-off) writes them again.
    oriel_core::log::logger(kTarget)->warn("failed to persist messageSecrets: {}", written.error().chain_text());
    co_return Pass::Failed;
  }
  finish_batch(std::move(batch));
  co_return Pass::Written;
}

void MsgSecretWriteBuffer::finish_batch(std::vector<EntryPtr> batch) {
  std::sort(batch.begin(), batch.end(), std::owner_less<EntryPtr>());
  bool changed = false;
  {
    std::lock_guard lk(pending_mutex_);
    const auto before = pending_.size();
    std::erase_if(pending_, [&](const auto& kv) {
      return std::binary_search(batch.begin(), batch.end(), kv.second, std::owner_less<EntryPtr>());
    });
    changed = pending_.size() != before;
  }
  if (changed) space_freed_.notify_waiters();
}

boost::asio::awaitable<void> MsgSecretWriteBuffer::close_and_flush(oriel_core::Duration budget) {
  auto self = shared_from_this();
  direct_flush_.store(true, std::memory_order_release);
  {
    std::lock_guard lk(wake_mutex_);
    wake_tx_.reset();  // the worker's recv ends once the last sender is gone
    wake_rx_.reset();
  }
  auto done = co_await oriel_core::runtime::timeout(*runtime_, budget, flush());
  const std::size_t left = pending_len();
  if (left > 0) {
    oriel_core::log::logger(kTarget)->warn("{} message secret(s) could not be written before disconnect and are lost",
                                           left);
  }
  (void)done;
}

}  // namespace oriel::msg_secret_buffer
