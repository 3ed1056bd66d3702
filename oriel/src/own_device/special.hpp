#pragma once

// Own-device protocol messages: the key requests the client holds between the own-device
// step of a received message and its dispatch, the answer task's timings, and the error
// test that makes an answer wait for a new login.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "oriel/events/inbound_commit.hpp"
#include "oriel_binary/jid.hpp"
#include "oriel_core/duration.hpp"
#include "oriel_core/error.hpp"
#include "oriel_core/messages/inspection.hpp"
#include "oriel_core/types/message.hpp"
#include "oriel_proto/message.pb.hpp"

namespace oriel::own_device {

// An app-state key request of one of the account's other devices: the requesting device
// (with its device number) and a copy of the requested ids.
struct PendingKeyRequest {
  oriel_binary::Jid requester;
  oriel_proto::AppStateSyncKeyRequest request;
};

// Requests captured while one message is handled, each waiting for that message's dispatch
// to take it back. Keyed by the MessageInfo object (an entry holds it, so its address is
// not reused while the entry lives). Held for a few steps only; when a handling is
// abandoned between capture and take, its entry stays until the capacity pushes it out.
// Any thread.
class PendingKeyRequests {
 public:
  static constexpr std::size_t kCapacity = 128;
  using SharedInfo = std::shared_ptr<const oriel_core::types::MessageInfo>;

  // Replaces an entry of the same message; beyond the capacity the oldest goes. True when
  // an entry was pushed out.
  bool put(SharedInfo info, PendingKeyRequest request);
  std::optional<PendingKeyRequest> take(const oriel_core::types::MessageInfo& info);
  std::size_t size() const;

 private:
  mutable std::mutex m_;
  std::deque<std::pair<SharedInfo, PendingKeyRequest>> entries_;
};

// The answer task's limits.
struct KeyShareTimings {
  oriel_core::Duration wait_deadline = oriel_core::Duration::from_secs(60);
  oriel_core::Duration first_retry_delay = oriel_core::Duration::from_secs(1);
  std::uint8_t max_attempts = 3;
};

// Per-client state of the own-device steps (one per client, made on first use).
struct OwnDeviceState {
  PendingKeyRequests pending;
  KeyShareTimings timings;
};

// Whether the chain of causes of `error` says that no connection (or no login) was
// available, so that trying again only makes sense after a new login.
bool is_transport_unavailable(const oriel_core::Error& error);

}  // namespace oriel::own_device
