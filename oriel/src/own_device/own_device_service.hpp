#pragma once

// What the account's own devices send for the client itself: app-state key shares (stored)
// and key requests (captured, then answered after the request's dispatch by a detached
// task), the LID migration mapping sync, the phone's placeholder answers, history-sync
// notifications, and the protocol receipt. Each step acts only on a message from the
// account itself (the from-me flag) and otherwise logs a warn line; every failure is
// logged and never stops the message's dispatch.
//
// Owns:      the key requests held between a message's own-device step and its dispatch, the
//            answer task's timings, whether the phone has shared the app-state keys.
// Needs:     ClientContext (the device record, the own JIDs, a node send, the flush scope,
//            the generation, the runtime, keep_alive; the connection's history-sync switch,
//            liveness and end of offline delivery), the LID mapping (the migration sync),
//            the device port (a requester is a known device), the key-share send port, the
//            retry port (the phone's placeholder answers), the drain port (no key
//            goes out while the offline drain batches), the history port (the own
//            device's history-sync notifications handed over) and the app-state sync port
//            (a stored share lets its key requests go out again).
// Provides:  OwnDevicePort (the own-device steps, the capture and answer of key requests
//            to the receive pipeline), AppStateKeyPort (the login's first app-state sync).
// Tasks:     one detached answer task per answered key request; it holds the client only
//            weakly (while it looks, and for the send) and ends quietly once it is gone.
// Threads:   every call may come from any task; the held requests guard themselves, the
//            key flag is atomic. Log targets "oriel::message::receive",
//            "oriel::message::special", "Client/AppState", "oriel::history_sync",
//            "oriel::client::messaging".

#include <atomic>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "own_device/special.hpp"
#include "oriel/events/inbound_commit.hpp"
#include "oriel_binary/jid.hpp"
#include "oriel_core/error.hpp"
#include "oriel_core/messages/inspection.hpp"
#include "oriel_core/sync/notify.hpp"
#include "oriel/service/ports.hpp"
#include "own_device/app_state_key_port.hpp"
#include "own_device/own_device_port.hpp"

namespace oriel::app_state {
class SyncPort;
}  // namespace oriel::app_state

namespace oriel::client {
class ClientContext;
}  // namespace oriel::client
namespace oriel::lid_pn_cache {
class LidMappingPort;
}  // namespace oriel::lid_pn_cache

namespace oriel::device_registry {
class DevicePort;
}  // namespace oriel::device_registry

namespace oriel::send {
class KeyShareSendPort;
}  // namespace oriel::send

namespace oriel::retry {
class RetryPort;
}  // namespace oriel::retry

namespace oriel::client {
class InboundDrainPort;
}  // namespace oriel::client

namespace oriel::history_sync {
class HistorySyncPort;
}  // namespace oriel::history_sync

namespace oriel::own_device {

// When an answer to a key request may go out: offline delivery complete and the drain over.
class KeyShareReadiness {
 public:
  virtual ~KeyShareReadiness() = default;

  // A listener woken after each completion of offline delivery.
  virtual oriel_core::sync::Notify::Listener listen_offline_delivery() = 0;
  // Offline delivery is complete and no drain batch is open.
  virtual bool live() const = 0;
};

class OwnDeviceService final : public OwnDevicePort, public AppStateKeyPort {
 public:
  using Provides = client::Provides<OwnDevicePort, AppStateKeyPort>;

  using SharedInfo = events::SharedInfo;
  using SharedMessage = events::SharedMessage;

  struct Needs {
    client::PortRef<lid_pn_cache::LidMappingPort> lids;
    client::PortRef<device_registry::DevicePort> devices;
    client::PortRef<send::KeyShareSendPort> sends;
    // The phone's answers to placeholder requests (the device-0 rule is checked there).
    client::PortRef<retry::RetryPort> retries;
    client::PortRef<client::InboundDrainPort> drain;
    // The history task's hand-over (its own device's notifications).
    client::PortRef<history_sync::HistorySyncPort> history_sync;
    // The app-state key requests a stored share answers.
    client::PortRef<app_state::SyncPort> app_state;
  };

  OwnDeviceService(client::ClientContext& ctx, Needs needs);
  OwnDeviceService(const OwnDeviceService&) = delete;
  OwnDeviceService& operator=(const OwnDeviceService&) = delete;

  // The own-device port's body: the key share, the capture of a key request, the LID
  // migration sync and the phone's placeholder answers.
  boost::asio::awaitable<void> handle_own_device_protocol_message(SharedMessage message, SharedInfo info) override;
  // Stores the share's complete keys one by one (a failed key does not stop the others);
  // after at least one stored key, the key is marked shared and its waiters woken.
  boost::asio::awaitable<void> handle_app_state_sync_key_share(SharedInfo info, oriel_proto::AppStateSyncKeyShare share);
  // Remembers the request of another known device of the account for this message, to be
  // taken back after its dispatch (take_pending_key_request). Anyone else: one warn line.
  boost::asio::awaitable<void> capture_app_state_sync_key_request(SharedInfo info,
                                                                  oriel_proto::AppStateSyncKeyRequest request);
  // The request captured for `info` (the same MessageInfo object), removed; none when
  // there is none.
  std::optional<PendingKeyRequest> take_pending_key_request(const oriel_core::types::MessageInfo& info) override;
  // After dispatch: a committed message's request is answered, a batched one's once its
  // batch is durable; a failed or unwaitable commit only logs (the requester asks again).
  void answer_key_request_after_dispatch(PendingKeyRequest request, SharedInfo info,
                                         const events::InboundCommitOutcome& outcome) override;
  // Starts the detached answer task: it waits (weakly holding the client, at most 60 s per
  // wait) until the message is durable, offline delivery is complete and the drain is over,
  // then sends the requested keys under one message id; three attempts, 1 s and 2 s apart,
  // or after a new login when no connection was available.
  void schedule_app_state_sync_key_share(oriel_binary::Jid requester, oriel_proto::AppStateSyncKeyRequest request,
                                         events::SharedWaiter waiter);
  // The requested keys from the store, in request order; missing or unreadable ones as
  // orphans. A store error fails the build.
  boost::asio::awaitable<std::expected<std::vector<oriel_proto::AppStateSyncKey>, oriel_core::Error>>
  build_app_state_sync_key_share(oriel_proto::AppStateSyncKeyRequest request);
  // A history-sync notification from the account itself. With history sync switched off
  // confirmed by a "hist_sync" receipt; otherwise handed to history sync, which has stored
  // it when this returns (before the carrying message is acknowledged), also during the
  // client's shutdown, when only its queuing is skipped. False when it is not kept (see
  // OwnDevicePort).
  boost::asio::awaitable<bool> handle_history_sync(SharedInfo info,
                                                   oriel_core::messages::DetachedHistorySync history) override;
  // One receipt of `receipt_type` for `message_id` to the account's own phone-number JID;
  // nothing without one. Failures are logged, never retried.
  boost::asio::awaitable<void> send_protocol_receipt(std::string message_id, std::string receipt_type);

  // ---- AppStateKeyPort ----
  bool app_state_key_shared() const override { return app_state_key_shared_.load(std::memory_order_acquire); }
  oriel_core::sync::Notify::Listener listen_app_state_key() override { return app_state_key_event_.listen(); }
  // Marks the app-state keys shared and wakes the waiters.
  void mark_app_state_key_shared();

 private:
  client::ClientContext& ctx_;
  Needs needs_;  // set at construction, read only afterwards; the ports are filled at assembly
  std::shared_ptr<KeyShareReadiness> readiness_;
  OwnDeviceState state_;
  std::atomic<bool> app_state_key_shared_{false};
  oriel_core::sync::Notify app_state_key_event_;
};

}  // namespace oriel::own_device
