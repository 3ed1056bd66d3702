// The connection's side of the session service: the pre-key IQ channel over the client's
// IQs and connection flags, the offline gate's host over the client's metrics, pipeline,
// permits and receipts, and the session and pre-key ports' providers. Each holds the
// client weakly, so the service the client owns never keeps it alive.

#include "oriel/client/client.hpp"
#include "client/connection_core.hpp"
#include "prekeys/session_service.hpp"
#include "oriel/signal_store/signal_store_service.hpp"
#include "message/receive_state_port.hpp"
#include "prekeys/offline_delivery_port.hpp"
#include "receipt/offline_receipt_port.hpp"
#include "prekeys/offline_sync_gate.hpp"
#include "prekeys/prekey_port.hpp"
#include "oriel_binary/jid_forms.hpp"
#include "prekeys/session_port.hpp"
#include "oriel_signal/core/address.hpp"

namespace oriel::client {

namespace asio = boost::asio;
using oriel_binary::Jid;
using Weak = std::weak_ptr<Client>;

namespace {

// The client's IQs for the pre-key routines.
class ClientPreKeyChannel final : public prekeys::PreKeyIqChannel {
 public:
  explicit ClientPreKeyChannel(Weak client) : client_(std::move(client)) {}

  std::string next_request_id() override {
    auto c = client_.lock();
    return c ? c->context().generate_request_id() : std::string();
  }

  asio::awaitable<std::expected<request::IqAnswer, request::IqError>> send(request::PreparedIq iq) override {
    const request::InfoQuery* q = iq.as_query();
    if (!q) co_return std::unexpected(request::IqError::encode_error(oriel_core::Error("direct request without its id")));
    std::string id = q->id.value_or(std::string());
    co_return co_await send_under(std::move(id), std::move(iq));
  }

  asio::awaitable<std::expected<request::IqAnswer, request::IqError>> send_under(std::string id,
                                                                                 request::PreparedIq iq) override {
    auto c = client_.lock();
    if (!c) co_return std::unexpected(request::IqError::not_connected());
    co_return co_await c->context().execute_prepared(std::move(id), std::move(iq));
  }

  bool is_connected() const override {
    auto c = client_.lock();
    return c && c->state().socket_ready.load(std::memory_order_acquire);
  }

  bool reports_failures() const override {
    auto c = client_.lock();
    return c && c->state().logged_in.load() && c->state().is_running.load() && !c->state().expected_disconnect.load();
  }

 private:
  Weak client_;
};

asio::awaitable<bool> flush_inbound(Weak weak) {
  auto c = weak.lock();
  if (!c) co_return false;
  co_return co_await c->ports().receive_state->flush_inbound_commits();
}

// The offline gate's host: the client's metrics, pipeline, permits, receipts and bus.
class ClientGateHost final : public prekeys::OfflineGateHost {
 public:
  explicit ClientGateHost(Weak client) : client_(std::move(client)) {}

  std::pair<std::uint64_t, std::uint64_t> offline_progress() override {
    auto c = client_.lock();
    if (!c) return {0, 0};
    return {c->state().offline_sync_metrics.processed.load(), c->state().offline_sync_metrics.expected.load()};
  }
  void deactivate_offline_metrics() override {
    auto c = client_.lock();
    if (!c) return;
    // Offline delivery has ended, also when the gate ended it by its timeout: the tail
    // commit reads this flag to leave the drain's batched mode.
    c->state().offline_sync_ended.store(true, std::memory_order_release);
    c->state().offline_sync_metrics.active.store(false, std::memory_order_release);
    std::lock_guard mlk(c->state().offline_sync_metrics.m);
    c->state().offline_sync_metrics.started_at.reset();
  }
  std::shared_ptr<void> upgrade_client() override { return client_.lock(); }
  asio::awaitable<bool> flush_inbound_commits_under_permit(std::uint64_t) override { return flush_inbound(client_); }
  void force_live_dropping_entries() override {
    if (auto c = client_.lock()) c->ports().receive_state->force_live_dropping_entries();
  }
  void swap_message_semaphore(std::uint32_t permits) override {
    if (auto c = client_.lock()) c->core().swap_message_semaphore(permits);
  }
  void flush_offline_receipts() override {
    auto c = client_.lock();
    if (!c) return;
    auto rt = c->runtime();
    rt->spawn_detached(receipt::flush_offline_receipts(c->ports().offline_receipts));
  }
  void clear_offline_receipt_buffer() override {
    if (auto c = client_.lock()) c->ports().offline_receipts->clear();
  }
  void on_live() override {
    if (auto c = client_.lock()) c->ports().offline->on_live();
  }
  void dispatch_offline_sync_completed(std::int32_t count) override {
    if (auto c = client_.lock()) c->event_bus().dispatch(events::OfflineSyncCompleted{count});
  }

 private:
  Weak client_;
};

// Non-owning handle on a member of the client, for components the client owns.
template <class T>
std::shared_ptr<T> member(T& m) {
  return std::shared_ptr<T>(std::shared_ptr<void>(), &m);
}

}  // namespace

void Client::wire_session_service() {
  const Weak weak = weak_from_this();
  prekeys::OfflineGateParts g;
  g.runtime = core_->runtime();
  g.connection_generation = member(core_->connection_generation);
  g.expected_disconnect = member(core_->expected_disconnect);
  g.completed = member(core_->offline_sync_completed);
  g.host = std::make_shared<ClientGateHost>(weak);
  sessions_ = std::make_unique<prekeys::SessionService>(
      *core_, cache_config_,
      prekeys::SessionService::Needs{*signal_store_, *lid_mapping_, ports_.devices,
                                     std::make_shared<ClientPreKeyChannel>(weak), std::move(g),
                                     [weak](Jid device) {
                                       if (auto c = weak.lock()) c->react_to_local_identity_change(std::move(device));
                                     },
                                     core_->wanted_pre_key_count});
}

void Client::complete_offline_sync(std::int32_t count) { sessions_->complete_offline_sync(count); }

asio::awaitable<prekeys::UploadResult> Client::upload_pre_keys_at_login() {
  auto self = shared_from_this();
  co_return co_await sessions_->upload_pre_keys_at_login();
}

}  // namespace oriel::client

namespace oriel::prekeys {

namespace asio = boost::asio;
using oriel_binary::Jid;

asio::awaitable<SessionPort::Result> ClientSessions::ensure_sessions(std::vector<Jid> devices) {
  auto c = client();
  if (!c) co_return std::unexpected(request::ClientError::not_connected());
  co_return co_await c->sessions().ensure_e2e_sessions(std::move(devices));
}

asio::awaitable<std::expected<bool, oriel_core::Error>> ClientSessions::has_session(Jid device) {
  auto c = client();
  if (!c) co_return std::unexpected(oriel_core::Error("client is gone"));
  const auto address = oriel_binary::to_protocol_address<oriel_signal::ProtocolAddress>(device);
  auto sessions = c->signal_store().stores().session_store.clone_box();
  auto answer = co_await sessions->has_session(address);
  if (!answer) co_return std::unexpected(oriel_core::Error(answer.error().message()));
  co_return *answer;
}

// The pre-key upload state is the client's; the lock's guard keeps the client alive.
asio::awaitable<void> ClientPreKeys::maintain_at_login() {
  auto c = client();
  if (!c) co_return;
  c->sessions().spawn_post_login_prekey_maintenance(c->state().login_generation.load(std::memory_order_acquire));
}

asio::awaitable<PreKeyPort::Result> ClientPreKeys::upload(bool force, std::optional<std::uint32_t> count) {
  auto c = client();
  if (!c) co_return std::unexpected(oriel_core::Error("client is gone"));
  std::optional<std::size_t> wanted;
  if (count) wanted = *count;
  auto done = co_await c->sessions().upload_pre_keys_with_retry_count(force, wanted);
  if (!done) co_return std::unexpected(static_cast<const oriel_core::Error&>(done.error()));
  co_return Result();
}

std::shared_ptr<oriel_core::sync::Mutex> ClientPreKeys::upload_lock() {
  auto c = client();
  if (!c) return std::make_shared<oriel_core::sync::Mutex>();
  return std::shared_ptr<oriel_core::sync::Mutex>(c, &c->sessions().prekey_upload_lock());
}

asio::awaitable<PreKeyPort::Result> ClientPreKeys::validate_digest_key() {
  auto c = client();
  if (!c) co_return std::unexpected(oriel_core::Error("client is gone"));
  auto done = co_await c->sessions().validate_digest_key();
  if (!done) co_return std::unexpected(static_cast<const oriel_core::Error&>(done.error()));
  co_return Result();
}

}  // namespace oriel::prekeys

namespace oriel::client {

void Client::wire_session_port() {
  if (!ports_.sessions) ports_.sessions = std::make_shared<prekeys::ClientSessions>();
  if (!ports_.prekeys) ports_.prekeys = std::make_shared<prekeys::ClientPreKeys>();
}

}  // namespace oriel::client
