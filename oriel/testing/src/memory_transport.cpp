#include "oriel/testing/memory_transport.hpp"

#include <mutex>

#include "oriel_core/sync/mpsc.hpp"
#include "oriel_core/sync/notify.hpp"

namespace oriel::testing {

namespace asio = boost::asio;
using oriel_core::SharedBytes;
using oriel_core::net::DisconnectReason;
using oriel_core::net::TransportEvent;
using oriel_noise::Bytes;

// The state both halves share.
struct MemoryLink {
  // Client writes the server has not read; far more than any test leaves unread.
  static constexpr std::size_t kWriteQueue = 4096;

  mutable std::mutex m;
  std::optional<oriel_core::net::TransportEventSender> events;
  std::optional<oriel_core::sync::mpsc::Sender<Bytes>> writes_tx;
  oriel_core::sync::mpsc::Receiver<Bytes> writes_rx;
  std::optional<std::string> fail_message;
  bool held = false;
  std::size_t held_count = 0;
  oriel_core::sync::Notify released;
  std::vector<std::size_t> write_sizes;
  std::size_t disconnects = 0;
  std::size_t attempts = 0;
  bool client_closed = false;

  std::optional<oriel_core::net::TransportEventSender> event_sender() {
    std::lock_guard lk(m);
    return events;
  }
  // Counts a write that must wait; false when writes are not held.
  bool enter_hold() {
    std::lock_guard lk(m);
    if (!held) return false;
    ++held_count;
    return true;
  }
  void leave_hold() {
    std::lock_guard lk(m);
    --held_count;
  }
  std::expected<void, oriel_core::Error> accept_write(const SharedBytes& bytes) {
    std::lock_guard lk(m);
    ++attempts;
    if (client_closed || !writes_tx) return std::unexpected(oriel_core::Error("Socket is closed"));
    if (fail_message) return std::unexpected(oriel_core::Error(*fail_message));
    write_sizes.push_back(bytes.size());
    (void)writes_tx->try_send(Bytes(bytes.data(), bytes.data() + bytes.size()));
    return {};
  }
  // Ends both directions; the client sees `reason` as its last event.
  void end(DisconnectReason reason) {
    std::optional<oriel_core::net::TransportEventSender> tx;
    std::optional<oriel_core::sync::mpsc::Sender<Bytes>> writes;
    {
      std::lock_guard lk(m);
      client_closed = true;
      tx = std::move(events);
      events.reset();
      writes = std::move(writes_tx);
      writes_tx.reset();
    }
    if (tx) (void)tx->try_send(TransportEvent{TransportEvent::Disconnected{std::move(reason)}});
  }
};

namespace {

class MemoryTransport final : public oriel_core::net::Transport {
 public:
  explicit MemoryTransport(std::shared_ptr<MemoryLink> link) : link_(std::move(link)) {}

  asio::awaitable<std::expected<void, oriel_core::Error>> send(SharedBytes bytes) override {
    auto link = link_;
    for (;;) {
      auto listener = link->released.listen();
      if (!link->enter_hold()) break;
      co_await listener.wait();
      link->leave_hold();
    }
    co_return link->accept_write(bytes);
  }

  asio::awaitable<void> disconnect() override {
    {
      std::lock_guard lk(link_->m);
      ++link_->disconnects;
    }
    link_->end(DisconnectReason{DisconnectReason::Unknown{}});
    co_return;
  }

  oriel_core::net::TransportResourceReport resource_report() const override { return {}; }

 private:
  std::shared_ptr<MemoryLink> link_;
};

}  // namespace

asio::awaitable<std::optional<Bytes>> MemoryServerEnd::recv() {
  auto link = link_;
  co_return co_await link->writes_rx.recv();
}

std::optional<Bytes> MemoryServerEnd::try_recv() {
  auto got = link_->writes_rx.try_recv();
  if (!got) return std::nullopt;
  return std::move(*got);
}

asio::awaitable<bool> MemoryServerEnd::send(Bytes bytes) {
  auto tx = link_->event_sender();
  bool ok = false;
  if (tx) {
    TransportEvent event{TransportEvent::DataReceived{SharedBytes::from_vector(std::move(bytes))}};
    auto sent = co_await tx->send(std::move(event));
    ok = sent.has_value();
  }
  co_return ok;
}

asio::awaitable<void> MemoryServerEnd::close(DisconnectReason reason) {
  link_->end(std::move(reason));
  co_return;
}

void MemoryServerEnd::fail_writes(std::string message) {
  std::lock_guard lk(link_->m);
  link_->fail_message = std::move(message);
}

void MemoryServerEnd::hold_writes() {
  std::lock_guard lk(link_->m);
  link_->held = true;
}

void MemoryServerEnd::release_writes() {
  {
    std::lock_guard lk(link_->m);
    link_->held = false;
  }
  link_->released.notify_waiters();
}

std::vector<std::size_t> MemoryServerEnd::write_sizes() const {
  std::lock_guard lk(link_->m);
  return link_->write_sizes;
}

std::size_t MemoryServerEnd::held_writes() const {
  std::lock_guard lk(link_->m);
  return link_->held_count;
}

std::size_t MemoryServerEnd::write_attempts() const {
  std::lock_guard lk(link_->m);
  return link_->attempts;
}

std::size_t MemoryServerEnd::disconnect_calls() const {
  std::lock_guard lk(link_->m);
  return link_->disconnects;
}

MemoryConnection open_memory_connection() {
  auto link = std::make_shared<MemoryLink>();
  auto events = oriel_core::sync::mpsc::channel<TransportEvent>(oriel_core::net::kTransportEventQueueCapacity);
  auto writes = oriel_core::sync::mpsc::channel<Bytes>(MemoryLink::kWriteQueue);
  (void)events.first.try_send(TransportEvent{TransportEvent::Connected{}});
  link->events.emplace(std::move(events.first));
  link->writes_tx.emplace(std::move(writes.first));
  link->writes_rx = std::move(writes.second);
  MemoryConnection c;
  c.client.transport = std::make_shared<MemoryTransport>(link);
  c.client.events = std::move(events.second);
  c.server = std::make_shared<MemoryServerEnd>(link);
  return c;
}

asio::awaitable<std::expected<oriel_core::net::TransportConnection, oriel_core::Error>>
MemoryTransportFactory::create_transport() {
  MemoryConnection c = open_memory_connection();
  if (on_accept_) on_accept_(c.server);
  co_return std::move(c.client);
}

}  // namespace oriel::testing
