#pragma once

// A ClientContext and its ConnectionPort for testing one service alone, with no Client:
// the manual-clock runtime, a persistence manager over an in-memory backend (behind the
// failing-store decorator, so a test can fail or stall a store call), its own
// state cells, flush scope, shutdown signals and event bus. It records the nodes and IQs
// the service sends and answers each IQ from a table the test fills (an empty result when
// no entry matches). frame_writer() writes on a Noise socket over an in-memory connection,
// so a test reads each transport write (a burst) as its nodes. keep_alive() hands out an
// owner the test may drop, to see the service's tasks end quietly without it.
//
// Drive it from the test's thread only, as the runtime requires; only one manual-clock
// runtime may live at a time, so the test makes none of its own.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "oriel/service/client_context.hpp"
#include "oriel/service/connection_port.hpp"
#include "oriel/testing/fake_client_fields.hpp"
#include "oriel/testing/faulty_backend.hpp"
#include "oriel/testing/in_memory_backend.hpp"
#include "oriel/testing/memory_transport.hpp"
#include "oriel/testing/socket_support.hpp"
#include "oriel_core/runtime/manual_clock_runtime.hpp"

namespace oriel::testing {

class FakeClientContext final : public client::ClientContext, public client::ConnectionPort {
 public:
  // Declared first: destroyed last, after everything its tasks may still hold.
  oriel_core::runtime::ManualClockRuntime rt;
  // Whether is_terminal() answers true (the client stopping for good).
  std::atomic<bool> terminal{false};

  using IqResult = client::ClientContext::IqResult;
  // The whole answer to one iq node: an iq of type "result" or "error".
  using IqResponder = std::function<oriel_binary::Node(const oriel_binary::Node& iq)>;

  // The record's device holds `pn` (and `lid` when given).
  explicit FakeClientContext(oriel_binary::Jid pn = oriel_binary::Jid::pn("15550001111").with_device(3),
                             std::optional<oriel_binary::Jid> lid = std::nullopt);
  ~FakeClientContext() override;
  FakeClientContext(const FakeClientContext&) = delete;
  FakeClientContext& operator=(const FakeClientContext&) = delete;

  // ---- The test's side ----
  // Runs `f` to its end on the runtime (time jumps to the next timer while nothing can run).
  template <class T>
  T run(boost::asio::awaitable<T> f) {
    return rt.block_on(std::move(f));
  }
  // Calls `f` inside the runtime (so it may spawn), then runs what it woke.
  template <class F>
  void inside(F f) {
    {
      auto entered = rt.enter();
      f();
    }
    rt.run_until_idle();
  }
  void idle() { rt.run_until_idle(); }

  // IQs of namespace `xmlns` and type `type` ("get", "set") are answered by `responder`;
  // the first matching entry wins.
  void answer_iqs(std::string xmlns, std::string type, IqResponder responder);
  // The nodes of send_node and send_raw_bytes since the last call, in order.
  std::vector<oriel_binary::Node> take_sent();
  // The iq nodes of send_iq, execute_prepared and send_iq_then since the last call.
  std::vector<oriel_binary::Node> take_iqs();
  // The nodes of each transport write made through frame_writer() since the last call.
  std::vector<std::vector<oriel_binary::Node>> take_frame_writes();

  // From now on keep_alive() is null; what the service's tasks hold stays valid.
  void drop_keep_alive();
  // References to the owner held outside the context (by the service's tasks); 0 once
  // dropped and released.
  long keep_alive_holders() const;
  // Fires the client-wide and the connection's shutdown signals.
  void fire_shutdown();

  // The store itself, for the test's own reads and writes (never failed).
  const std::shared_ptr<InMemoryBackend>& backend() const { return backend_; }
  // The decorator the persistence manager (and so the service) reaches the store through.
  FaultyBackend& faults() const { return *faulty_; }

  // What the service asked of the connection's life cycle.
  struct LifeCycle {
    int connected_published = 0;
    int reconnects = 0;
    int disconnects = 0;
    int server_time_updates = 0;
    std::vector<std::int32_t> offline_finished;  // counts given to finish_offline_delivery
    std::vector<std::uint64_t> offline_arrivals;  // `remaining` of each offline stanza
    std::vector<bool> connection_ends;  // `close_transport` of each end_connection
  };
  LifeCycle life_cycle() const;

  // ---- ClientContext ----
  const std::shared_ptr<oriel_core::runtime::Runtime>& runtime() const override { return runtime_; }
  const std::shared_ptr<store::PersistenceManager>& persistence_manager() const override { return persistence_; }
  events::CoreEventBus event_bus() const override { return bus_; }
  std::shared_ptr<const void> keep_alive() const override;
  std::optional<oriel_binary::Jid> pn() const override;
  std::optional<oriel_binary::Jid> lid() const override;
  client::ConnectionPort& connection() override { return *this; }
  std::uint64_t current_generation() const override { return state_->connection_generation.load(); }
  oriel_core::runtime::ShutdownSignal shutdown_signal() const override { return shutdown_.signal(); }
  const std::shared_ptr<client::FlushScope>& flush_scope() const override { return flush_scope_; }
  void spawn_tracked(oriel_core::runtime::Task task) override { flush_scope_->spawn(*runtime_, std::move(task)); }
  boost::asio::awaitable<std::expected<void, client::ClientError>> send_node(oriel_binary::Node node) override;
  boost::asio::awaitable<IqResult> send_iq(request::InfoQuery query) override;
  std::string generate_request_id() const override;
  boost::asio::awaitable<IqResult> execute_prepared(std::string id, request::PreparedIq prepared) override;

  // ---- ConnectionPort ----
  client::ConnectionState& state() override { return *state_; }
  const client::ConnectionState& state() const override { return *state_; }
  std::shared_ptr<client::ConnectionState> shared_state() override { return state_; }
  std::shared_ptr<socket::ClientFields> frame_writer() override { return fields_; }
  bool is_terminal() const override { return terminal.load(); }
  oriel_core::runtime::ShutdownSignal connection_shutdown_signal() const override {
    return connection_shutdown_.signal();
  }
  // Permits of the semaphore in force when asked (a replaced one's permits are not taken
  // again, unlike the core's).
  boost::asio::awaitable<oriel_core::sync::Semaphore::Permit> acquire_message_processing_permit() override;
  void swap_message_semaphore(std::size_t permits) override;
  boost::asio::awaitable<std::expected<void, client::ClientError>> send_raw_bytes(
      std::vector<std::uint8_t> payload) override;
  boost::asio::awaitable<IqResult> send_iq_then(request::InfoQuery query, std::move_only_function<void()> then) override;
  void update_server_time_offset(const oriel_binary::NodeRef& node) override;
  void publish_connected() override;
  // Records the call and fires the connection's shutdown signal (there is no transport).
  void end_connection(bool close_transport) override;
  boost::asio::awaitable<void> reconnect_immediately() override;
  boost::asio::awaitable<void> disconnect() override;
  // Records the count and wakes the offline waiters (the core would complete the offline
  // port first).
  boost::asio::awaitable<void> finish_offline_delivery(std::int32_t count) override;
  void on_offline_stanza_arrived(std::uint64_t remaining) override;

 private:
  // Records the iq node and answers it from the table, as the core reads an answer.
  IqResult answer(oriel_binary::Node iq);

  std::shared_ptr<oriel_core::runtime::Runtime> runtime_;
  std::shared_ptr<InMemoryBackend> backend_ = std::make_shared<InMemoryBackend>();
  std::shared_ptr<FaultyBackend> faulty_ = std::make_shared<FaultyBackend>(backend_);
  std::shared_ptr<store::PersistenceManager> persistence_;
  events::CoreEventBus bus_;
  std::shared_ptr<client::ConnectionState> state_ = std::make_shared<client::ConnectionState>();
  std::shared_ptr<client::FlushScope> flush_scope_ = client::FlushScope::create();
  oriel_core::runtime::ShutdownNotifier shutdown_;
  oriel_core::runtime::ShutdownNotifier connection_shutdown_;
  std::shared_ptr<std::atomic<std::uint64_t>> request_counter_ = std::make_shared<std::atomic<std::uint64_t>>(0);
  MemoryConnection wire_;
  std::shared_ptr<FakeClientFields> fields_;
  FrameReader frames_;

  // Guards everything below; held for a few reads and writes, never across an await.
  mutable std::mutex m_;
  std::shared_ptr<const void> owner_ = std::make_shared<int>(0);
  struct IqEntry {
    std::string xmlns;
    std::string type;
    IqResponder responder;
  };
  std::vector<IqEntry> iq_table_;
  std::vector<oriel_binary::Node> sent_;
  std::vector<oriel_binary::Node> iqs_;
  LifeCycle life_;
  std::shared_ptr<oriel_core::sync::Semaphore> semaphore_ =
      std::make_shared<oriel_core::sync::Semaphore>(client::ConnectionPort::kLivePermits);
};

}  // namespace oriel::testing
