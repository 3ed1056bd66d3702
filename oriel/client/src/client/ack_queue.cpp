// The transport-ack queue of the connection core and its burst worker.

#include "client/ack_queue.hpp"

#include <spdlog/spdlog.h>

#include "oriel/service/burst_sender.hpp"
#include "oriel/service/ack.hpp"
#include "client/connection_core.hpp"
#include "oriel_core/log.hpp"

namespace oriel::client {

namespace asio = boost::asio;

namespace {

// Looked up once: every acked stanza may pass through it.
const std::shared_ptr<spdlog::logger>& ack_log() {
  static const std::shared_ptr<spdlog::logger> kLog = oriel_core::log::logger("oriel::client::ack");
  return kLog;
}

// The transport acks' side of the burst loop.
struct AckBursts {
  using Item = SharedNode;
  // Acks queued before an intentional disconnect still go out: the close waits for them
  // within its bound, while the socket is up.
  std::shared_ptr<socket::ClientFields> fields(ConnectionCore& core) const { return core.frame_writer(); }
  bool ready(ConnectionCore& client) const { return client.state().socket_ready.load(std::memory_order_acquire); }
  std::optional<std::vector<std::uint8_t>> encode(ConnectionCore& client, Item& item) const {
    auto bytes = encode_ack_bytes(item->root(), client.pn(), true);
    if (!bytes) {
      ack_log()->warn("Failed to encode ack: {}", bytes.error().message());
      return std::nullopt;
    }
    return std::move(*bytes);
  }
  void burst_failed(const socket::FrameSendError& e) const { ack_log()->warn("Failed to send ack burst: {}", e.message()); }
  void frame_failed(const socket::EncryptSendError& e) const {
    // A connection going down loses its acks; the server delivers those stanzas again.
    auto k = e.kind();
    if (k == socket::EncryptSendErrorKind::Transport || k == socket::EncryptSendErrorKind::ChannelClosed ||
        k == socket::EncryptSendErrorKind::Poisoned) {
      return;
    }
    ack_log()->warn("Failed to send ack: {}", e.message());
  }
};

}  // namespace

AckQueue::AckQueue(ConnectionCore& core, std::size_t capacity) : core_(core), acks_(capacity) {}

void AckQueue::push(SharedNode node) {
  using Push = BurstQueue<SharedNode>::Push;
  // The queue's one flush guard covers every ack it holds or its worker writes; a closed
  // scope refuses the ack. The push never waits and never runs the worker.
  const Push pushed = acks_.queue().try_push_tracked(node, *core_.flush_scope());
  if (pushed == Push::Untracked) return;
  if (pushed == Push::QueuedFirst) {
    auto task = worker(core_.weak_from_this(), BurstConsumer<SharedNode>(acks_.shared_queue()));
    core_.runtime()->spawn_detached(std::move(task));
  }
  const bool refused = pushed == Push::Full || pushed == Push::Closed;
  // A full or closed queue drops the ack; the server delivers the stanza again. A burst of
  // drops is told once, and its size once the queue takes acks again.
  if (!refused) {
    // A plain read first: the exchange is needed only after a drop.
    if (dropped_.load(std::memory_order_relaxed) == 0) return;
    if (const auto dropped = dropped_.exchange(0, std::memory_order_acq_rel); dropped != 0) {
      ack_log()->warn("Transport ack queue took acks again after dropping {}", dropped);
    }
  } else if (dropped_.fetch_add(1, std::memory_order_acq_rel) == 0) {
    ack_log()->warn("Transport ack queue is full or closed; dropping acks, the server delivers those stanzas again");
  }
}

asio::awaitable<void> AckQueue::worker(std::weak_ptr<ConnectionCore> weak, BurstConsumer<SharedNode> acks) {
  // A named sender: g++ 12 mishandles braced temporaries inside a co_await expression.
  AckBursts sender;
  co_await run_burst_sender<ConnectionCore, AckBursts::Item>(std::move(weak), std::move(acks), std::move(sender));
}

}  // namespace oriel::client
