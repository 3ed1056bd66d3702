#pragma once

// The loop of a worker that writes small stanzas (transport acks, delivery receipts) in
// bursts: it waits for the first queued item, takes what else is queued up to four,
// encodes each and writes the burst at once, so the frames normally share one transport
// write. Each item carries a flush guard held until its burst is written, or the queue
// holds one for all of them until it is empty again, so a graceful close waits for what
// was queued. The loop ends when its queue closes or its owner (the connection core, or
// the client) is gone. It waits only when nothing is queued.
//
// `Source` is the queue's worker side (a BurstConsumer, or a ChannelBurstSource over an
// mpsc channel):
//   BurstTake take(std::vector<Item>& out, std::size_t max)  moves queued items to `out`
//                                        up to `max` in all; Ended: nothing more will come
//   boost::asio::awaitable<void> wait()  until take may find something
//
// `Sender` holds what differs between the queues:
//   std::shared_ptr<socket::ClientFields> fields(Owner&)  the connection the burst goes on
//   bool ready(Owner&)                   false: the items taken are dropped unsent
//   std::optional<std::vector<std::uint8_t>> encode(Owner&, Item&)
//                                        none: the item is left out of the burst
//   FlushGuard take_guard(Item&)         the item's guard, moved out (only where items
//                                        carry one)
//   void burst_failed(const socket::FrameSendError&)  the burst was not written (other
//                                        than for a connection that is gone)
//   void frame_failed(const socket::EncryptSendError&) one frame of the burst failed

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "oriel/service/burst_queue.hpp"
#include "oriel/service/flush_scope.hpp"
#include "oriel/socket/client_fields.hpp"
#include "oriel/socket/frame_io.hpp"
#include "oriel_core/sync/mpsc.hpp"

namespace oriel::client {

// An mpsc channel's receiver as a burst source.
template <class Item>
class ChannelBurstSource {
 public:
  explicit ChannelBurstSource(oriel_core::sync::mpsc::Receiver<Item> rx) : rx_(std::move(rx)) {}

  BurstTake take(std::vector<Item>& out, std::size_t max) {
    if (first_) {
      out.push_back(std::move(*first_));
      first_.reset();
    }
    while (out.size() < max) {
      auto more = rx_.try_recv();
      if (!more) {
        if (!out.empty()) break;
        return ended_ || more.error() == oriel_core::sync::mpsc::TryRecvError::Disconnected ? BurstTake::Ended
                                                                                            : BurstTake::Empty;
      }
      out.push_back(std::move(*more));
    }
    return BurstTake::Some;
  }

  // The value a wait receives is kept for the next take.
  boost::asio::awaitable<void> wait() {
    auto got = co_await rx_.recv();
    if (got) {
      first_.emplace(std::move(*got));
    } else {
      ended_ = true;
    }
  }

 private:
  oriel_core::sync::mpsc::Receiver<Item> rx_;
  std::optional<Item> first_;
  bool ended_ = false;
};

template <class Owner, class Item, class Source, class Sender>
boost::asio::awaitable<void> run_burst_sender(std::weak_ptr<Owner> weak, Source source, Sender sender) {
  constexpr std::size_t kBurst = 4;
  std::vector<Item> batch;
  std::vector<std::vector<std::uint8_t>> payloads;
  std::vector<FlushGuard> in_flight;
  std::vector<socket::SendResult> results;
  batch.reserve(kBurst);
  payloads.reserve(kBurst);
  in_flight.reserve(kBurst);
  results.reserve(kBurst);
  for (;;) {
    // What is queued already is taken without a wait of its own; only an empty queue waits.
    const BurstTake took = source.take(batch, kBurst);
    if (took == BurstTake::Ended) co_return;
    if (took == BurstTake::Empty) {
      co_await source.wait();
      continue;
    }
    auto client = weak.lock();
    if (!client) co_return;
    if (!sender.ready(*client)) {
      batch.clear();
      continue;
    }
    for (auto& item : batch) {
      auto bytes = sender.encode(*client, item);
      if (!bytes) continue;
      payloads.push_back(std::move(*bytes));
      if constexpr (requires { sender.take_guard(item); }) in_flight.push_back(sender.take_guard(item));
    }
    batch.clear();
    if (!payloads.empty()) {
      std::shared_ptr<socket::ClientFields> fields = sender.fields(*client);
      auto sent = co_await socket::send_raw_bytes_burst(fields, payloads, results);
      if (!sent) {
        if (sent.error().kind() != socket::FrameSendError::Kind::NotConnected) sender.burst_failed(sent.error());
      } else {
        for (const auto& r : results) {
          if (!r) sender.frame_failed(r.error());
        }
      }
      payloads.clear();
      results.clear();
    }
    in_flight.clear();
  }
}

template <class Owner, class Item, class Sender>
boost::asio::awaitable<void> run_burst_sender(std::weak_ptr<Owner> weak, oriel_core::sync::mpsc::Receiver<Item> rx,
                                              Sender sender) {
  ChannelBurstSource<Item> source(std::move(rx));
  co_await run_burst_sender<Owner, Item>(std::move(weak), std::move(source), std::move(sender));
}

}  // namespace oriel::client
