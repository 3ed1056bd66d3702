// IQ requests of the client: building and sending them (the waiting is IqWaiters'), and
// the acks that the intake hands to waiters.

#include "client/connection_core.hpp"
#include "groups/phash_check_port.hpp"
#include "oriel_binary/builder.hpp"
#include "oriel_core/log.hpp"
#include "oriel_core/text/debug_format.hpp"
#include "oriel_core/text/parse_int.hpp"

namespace oriel::client {

namespace asio = boost::asio;
using request::IqError;

namespace {

// The send step of a node: ConnectionCore::send_node.
ConnectionCore::IqSendStep send_node_step(std::shared_ptr<ConnectionCore> client, oriel_binary::Node node) {
  co_return co_await client->send_node(std::move(node));
}

ConnectionCore::IqSendStep send_bytes_step(std::shared_ptr<ConnectionCore> client, std::vector<std::uint8_t> bytes) {
  co_return co_await client->send_raw_bytes(std::move(bytes));
}

}  // namespace

std::string ConnectionCore::generate_message_id() const { return request::RequestUtils::message_id_now(pn()); }

std::string ConnectionCore::generate_message_id_at(std::uint64_t timestamp_secs) const {
  return request::RequestUtils::message_id_at(pn(), timestamp_secs);
}

asio::awaitable<ConnectionCore::IqResult> ConnectionCore::send_iq(request::InfoQuery query) {
  auto self = shared_from_this();
  std::string id = query.id ? *query.id : generate_request_id();
  const oriel_core::Duration timeout = query.effective_timeout();
  oriel_binary::Node node = get_request_utils().build_iq_node(std::move(query), id);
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

asio::awaitable<ConnectionCore::IqResult> ConnectionCore::send_iq_node_then(oriel_binary::Node node,
                                                           std::optional<oriel_core::Duration> timeout,
                                                           std::move_only_function<void()> then) {
  auto self = shared_from_this();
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
  if (id.empty()) id = generate_request_id();
  node.attrs.insert(oriel_binary::CompactString::from_static("id"),
                    oriel_binary::NodeValue(oriel_binary::CompactString(std::string_view(id))));
  auto step = send_node_step(self, std::move(node));
  co_return co_await iq_waiters_.send_and_wait(std::move(id), timeout.value_or(request::kDefaultIqTimeout),
                                               std::move(step), std::move(then));
}

bool ConnectionCore::handle_ack_response(SharedNode ack) {
  const auto& root = ack->root();
  const auto* id = root.get_attr("id");
  std::optional<std::string> id_text;
  if (id) id_text = id->to_string();
  if (const auto* error = root.get_attr("error")) {
    auto log = oriel_core::log::logger("Client/Ack");
    const std::string code = error->to_string();
    const std::string shown = oriel_core::text::debug_option(id_text);
    if (code == "463") {
      log->warn(
          "Received 463 (MissingTcToken) nack for msg {}. The recipient requires a valid tctoken or cstoken. This may "
          "indicate a reachout timelock on the account.",
          shown);
    } else if (code == "479") {
      log->warn(
          "Received 479 (SmaxInvalid) nack for msg {}. A stanza field has an incorrect format (e.g. wrong JID format "
          "or content type).",
          shown);
    } else {
      log->warn(
          "Received {} nack for msg {}; the message was likely not delivered (e.g. 400 = malformed stanza, 404 = "
          "recipient not found, 503 = service unavailable).",
          code, shown);
    }
  }
  if (!id_text) return false;
  dispatch_server_ack(root);
  std::optional<request::ResponseWaiterEntry> entry = iq_waiters_.take(*id_text);
  if (!entry) return false;
  if (auto* sender = entry->iq()) {
    if (!sender->send(ack)) {
      oriel_core::log::logger("Client/Ack")
          ->warn("Failed to send ACK response to waiter for ID {}. Receiver was likely dropped.",
                 oriel_core::text::debug_option(id_text));
    }
  } else {
    ports_.phash_checks->check_phash_against_ack(ack->root(), std::move(*entry->phash()));
  }
  return true;
}

void ConnectionCore::dispatch_disconnected(const oriel_core::net::DisconnectReason& reason) {
  event_bus_.dispatch(events::Disconnected{reason});
}

void ConnectionCore::publish_connected() {
  connected.store(true);
  event_bus_.dispatch(events::Connected{});
  connected_event.notify_waiters();
}

void ConnectionCore::dispatch_server_ack(const oriel_binary::NodeRef& ack) {
  if (!event_bus_.has_handler_for(events::EventKind::ServerAck)) return;
  events::ServerAck payload;
  payload.id = ack.get_attr("id")->to_string();
  if (const auto* c = ack.get_attr("class")) payload.class_ = c->to_string();
  if (const auto* f = ack.get_attr("from")) payload.from = f->to_jid();
  if (const auto* t = ack.get_attr("t")) {
    std::string scratch;
    auto secs = oriel_core::text::parse_int<std::int64_t>(t->as_str(scratch));
    // Whole seconds within the calendar's range (about +-30,000 years).
    constexpr std::int64_t kLimit = 900'000'000'000;
    if (secs && *secs > -kLimit && *secs < kLimit) {
      payload.t = events::UtcDateTime(std::chrono::milliseconds(*secs * 1000));
    }
  }
  if (const auto* e = ack.get_attr("error")) payload.error = e->to_string();
  event_bus_.dispatch(std::move(payload));
}

void ConnectionCore::update_server_time_offset(const oriel_binary::NodeRef& node) {
  unified_session_->update_server_time_offset(node);
}

}  // namespace oriel::client
