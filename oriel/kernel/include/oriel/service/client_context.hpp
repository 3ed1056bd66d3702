#pragma once

// ClientContext: all that a subsystem of the client may ask of the connection it runs on.
// A subsystem (sessions, groups, send, receive, receipts and retries, linking, post-login)
// takes a ClientContext& and the ports of the subsystems it needs, never the client or
// another service, so that it can be read, built and tested on its own.
//
// Every call may come from any task of the client's runtime. The context outlives every
// subsystem built on it; a detached task that may outlive its call holds the context's
// keep_alive() (or a weak reference to its subsystem) rather than a bare reference.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "oriel/service/errors.hpp"
#include "oriel/service/flush_scope.hpp"
#include "oriel/events/event_bus.hpp"
#include "oriel/request/info_query.hpp"
#include "oriel/request/iq_error.hpp"
#include "oriel/request/iq_spec.hpp"
#include "oriel/request/response_waiter.hpp"
#include "oriel_binary/jid.hpp"
#include "oriel_binary/node.hpp"
#include "oriel_core/runtime.hpp"

namespace oriel::store {
class PersistenceManager;
}  // namespace oriel::store

namespace oriel::client {

class ConnectionPort;

class ClientContext {
 public:
  using IqResult = std::expected<request::IqAnswer, request::IqError>;

  virtual ~ClientContext() = default;

  // ---- What the subsystems run on ----
  // The runtime every task of the client runs on; lives as long as the context.
  virtual const std::shared_ptr<oriel_core::runtime::Runtime>& runtime() const = 0;
  // The device record and the session store.
  virtual const std::shared_ptr<store::PersistenceManager>& persistence_manager() const = 0;
  // The client's event bus (copies share the handlers).
  virtual events::CoreEventBus event_bus() const = 0;
  // A reference that keeps the context (and so the client's parts) alive: held by detached
  // tasks that may outlive the call that started them.
  virtual std::shared_ptr<const void> keep_alive() const = 0;

  // ---- The account ----
  // The account's phone-number and LID JIDs from the device record; none before linking.
  virtual std::optional<oriel_binary::Jid> pn() const = 0;
  virtual std::optional<oriel_binary::Jid> lid() const = 0;

  // ---- The connection ----
  // The connection core's own calls (its state, permits, frames, life cycle); lives as
  // long as the context.
  virtual ConnectionPort& connection() = 0;
  // The generation of the current connection: work started for one generation ends quietly
  // once another has begun.
  virtual std::uint64_t current_generation() const = 0;
  // Fired once when the client shuts down for good.
  virtual oriel_core::runtime::ShutdownSignal shutdown_signal() const = 0;
  // Tasks a flushing disconnect waits for.
  virtual const std::shared_ptr<FlushScope>& flush_scope() const = 0;
  // Runs `task` detached on the runtime, tracked by the flush scope: a disconnect waits for
  // it; on a closed scope it is dropped without being started.
  virtual void spawn_tracked(oriel_core::runtime::Task task) = 0;

  // ---- Sending ----
  // Sends one node on the current connection; fails when there is none.
  virtual boost::asio::awaitable<std::expected<void, ClientError>> send_node(oriel_binary::Node node) = 0;
  // The query as an iq node under its own id or a new one, and its answer (its timeout or
  // 75 s).
  virtual boost::asio::awaitable<IqResult> send_iq(request::InfoQuery query) = 0;
  // A new request id.
  virtual std::string generate_request_id() const = 0;
  // A prepared request under `id` (a query's own id wins), and its answer.
  virtual boost::asio::awaitable<IqResult> execute_prepared(std::string id, request::PreparedIq prepared) = 0;
};

// Whether `jid`'s user is the account's phone-number user, or else its LID user (server,
// device and agent ignored; unset JIDs never match).
bool is_own_user(const ClientContext& ctx, const oriel_binary::Jid& jid);

// A failed background step: "Skipping {what} during shutdown: {error}" at debug level
// while the client stops or when the cause is NotConnected or InternalChannelClosed, else
// "Failed {what}: {error}" at warning level.
void log_sync_error(ClientContext& ctx, std::string_view what, const oriel_core::Error& error);

// Runs one typed exchange on `ctx`: a new request id, its request, the wait, then the
// spec's reading of the answer. `ctx` is kept alive until the awaitable completes.
template <request::IqSpec S>
boost::asio::awaitable<std::expected<typename S::Response, request::IqError>> execute(ClientContext& ctx, S spec) {
  auto alive = ctx.keep_alive();
  std::string id = ctx.generate_request_id();
  auto prepared = request::prepare_iq(spec, id);
  if (!prepared) co_return std::unexpected(std::move(prepared.error()));
  auto answer = co_await ctx.execute_prepared(std::move(id), std::move(*prepared));
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  co_return request::parse_spec_response(spec, (*answer)->root());
}

}  // namespace oriel::client
