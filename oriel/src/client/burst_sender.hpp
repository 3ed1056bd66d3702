#pragma once

// The loop of a worker that writes small stanzas (transport acks, delivery receipts) in
// bursts: it waits for the first queued item, takes what else is queued up to four,
// encodes each and writes the burst at once, so the frames normally share one transport
// write. Each item carries a flush guard held until its burst is written, so a graceful
// close waits for what was queued. The loop ends when its queue closes or its owner (the
// connection core, or the client) is gone.
//
// `Sender` holds what differs between the queues:
//   std::shared_ptr<socket::ClientFields> fields(Owner&)  the connection the burst goes on
//   bool ready(Owner&)                   false: the items taken are dropped unsent
//   std::optional<std::vector<std::uint8_t>> encode(Owner&, Item&)
//                                        none: the item is left out of the burst
//   FlushGuard take_guard(Item&)         the item's guard, moved out
//   void burst_failed(const socket::FrameSendError&)  the burst was not written (other
//                                        than for a connection that is gone)
//   void frame_failed(const socket::EncryptSendError&) one frame of the burst failed

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "oriel/client/flush_scope.hpp"
#include "oriel/socket/client_fields.hpp"
#include "oriel/socket/frame_io.hpp"
#include "oriel_core/sync/mpsc.hpp"

namespace oriel::client {

template <class Owner, class Item, class Sender>
boost::asio::awaitable<void> run_burst_sender(std::weak_ptr<Owner> weak, oriel_core::sync::mpsc::Receiver<Item> rx,
                                              Sender sender) {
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
    auto queued = rx.try_recv();
    if (queued) {
      batch.push_back(std::move(*queued));
    } else {
      if (queued.error() == oriel_core::sync::mpsc::TryRecvError::Disconnected) co_return;
      auto first = co_await rx.recv();
      if (!first) co_return;
      batch.push_back(std::move(*first));
    }
    auto client = weak.lock();
    if (!client) co_return;
    while (batch.size() < kBurst) {
      auto more = rx.try_recv();
      if (!more) break;
      batch.push_back(std::move(*more));
    }
    if (!sender.ready(*client)) {
      batch.clear();
      continue;
    }
    for (auto& item : batch) {
      auto bytes = sender.encode(*client, item);
      if (!bytes) continue;
      payloads.push_back(std::move(*bytes));
      in_flight.push_back(sender.take_guard(item));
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

}  // namespace oriel::client
