// IQ requests of the client: building and sending them (the waiting is IqWaiters'), and
// the connected event.

#include "client/connection_core.hpp"
#include "oriel_binary/builder.hpp"
#include "oriel_core/log.hpp"

namespace oriel::client {

namespace asio = boost::asio;
using request::IqError;

namespace {

// The send step of a node: ConnectionCore::send_node.
IqWaiters::SendStep send_node_step(std::shared_ptr<ConnectionCore> client, oriel_binary::Node node) {
  co_return co_await client->send_node(std::move(node));
}

IqWaiters::SendStep send_bytes_step(std::shared_ptr<ConnectionCore> client, std::vector<std::uint8_t> bytes) {
  co_return co_await client->send_raw_bytes(std::move(bytes));
}

}  // namespace

asio::awaitable<ConnectionCore::IqResult> ConnectionCore::send_iq(request::InfoQuery query) {
  auto self = shared_from_this();
  std::string id = query.id ? *query.id : generate_request_id();
  const oriel_core::Duration timeout = query.effective_timeout();
  oriel_binary::Node node = request::RequestUtils(unique_id_, request_counter_).build_iq_node(std::move(query), id);
  auto step = send_node_step(self, std::move(node));
  co_return co_await iq_waiters_.send_and_wait(std::move(id), timeout, std::move(step));
}

asio::awaitable<ConnectionCore::IqResult> ConnectionCore::execute_prepared(std::string id, request::PreparedIq prepared) {
  auto self = shared_from_this();
  if (request::InfoQuery* q = prepared.as_query()) {
    if (!q->id) q->id = std::move(id);
    co_return co_await send_iq(std::move(*q));
  }
  auto step = send_bytes_step(self, std::move(*prepared.as_direct()));
  co_return co_await iq_waiters_.send_and_wait(std::move(id), request::kDefaultIqTimeout, std::move(step));
}

asio::awaitable<ConnectionCore::IqResult> send_iq_node_then(std::shared_ptr<ConnectionCore> core, oriel_binary::Node node,
                                                            std::optional<oriel_core::Duration> timeout,
                                                            std::move_only_function<void()> then) {
  if (node.tag.view() != "iq") {
    oriel_core::Error why(fmt::format("expected an <iq> stanza, got <{}>", node.tag.view()));
    co_return std::unexpected(IqError::parse_error(std::move(why)));
  }
  std::string id;
  for (auto& a : node.attrs) {
    if (a.key.view() != "id") continue;
    id = oriel_binary::node_value_to_string(a.value);
    break;
  }
  if (id.empty()) id = core->generate_request_id();
  node.attrs.insert(oriel_binary::CompactString::from_static("id"),
                    oriel_binary::NodeValue(oriel_binary::CompactString(std::string_view(id))));
  IqWaiters& waiters = core->iq_waiters();
  auto step = send_node_step(std::move(core), std::move(node));
  co_return co_await waiters.send_and_wait(std::move(id), timeout.value_or(request::kDefaultIqTimeout), std::move(step),
                                           std::move(then));
}

void ConnectionCore::publish_connected() {
  state_.connected.store(true);
  event_bus_.dispatch(events::Connected{});
  state_.connected_event.notify_waiters();
}

}  // namespace oriel::client
