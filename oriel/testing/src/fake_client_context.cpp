#include "oriel/testing/fake_client_context.hpp"

#include <stdexcept>

#include "oriel/socket/noise_socket.hpp"
#include "oriel/store/commands.hpp"
#include "oriel/store/persistence_manager.hpp"
#include "oriel_binary/builder.hpp"
#include "oriel_binary/marshal.hpp"
#include "oriel_binary/util.hpp"
#include "oriel/request/request_utils.hpp"

namespace oriel::testing {

namespace asio = boost::asio;
using oriel_binary::Node;

namespace {

constexpr std::uint8_t kUp = 0x31;    // key seed of the frames the service writes
constexpr std::uint8_t kDown = 0x32;  // key seed of the (unused) read side

// A sent payload (flags byte, then the binary node) read back as the server would.
oriel_binary::OwnedNodeRef decode_payload(std::vector<std::uint8_t> payload) {
  auto unpacked = oriel_binary::util::unpack_bytes(std::move(payload));
  if (!unpacked) throw std::runtime_error("payload does not unpack");
  auto node = oriel_binary::OwnedNodeRef::decode(std::move(*unpacked));
  if (!node) throw std::runtime_error("payload does not decode");
  return std::move(*node);
}

oriel_binary::OwnedNodeRef encode_and_decode(const Node& node) {
  auto payload = oriel_binary::marshal::marshal_exact(node);
  if (!payload) throw std::runtime_error("node does not encode");
  return decode_payload(std::move(*payload));
}

std::string attr_text(const Node& node, std::string_view key) {
  const auto* v = node.attrs.get(key);
  return v ? oriel_binary::node_value_to_string(*v) : std::string();
}

}  // namespace

FakeClientContext::FakeClientContext(oriel_binary::Jid pn, std::optional<oriel_binary::Jid> lid)
    : runtime_(rt.handle()), wire_(open_memory_connection()), frames_(cipher_for_seed(kUp)) {
  auto made = rt.block_on(store::PersistenceManager::create(faulty_));
  if (!made) throw std::runtime_error(made.error().message());
  persistence_ = std::move(*made);
  using C = store::DeviceCommand;
  rt.block_on(persistence_->process_command(C(C::SetPnJid{std::move(pn)})));
  if (lid) rt.block_on(persistence_->process_command(C(C::SetLidJid{std::move(*lid)})));
  // The record's own key; the frames never read it.
  fields_ = std::make_shared<FakeClientFields>(socket::HandshakeDevice{
      persistence_->get_device_snapshot()->device.noise_key, true, std::nullopt, std::nullopt, {}});
  auto inside = rt.enter();
  fields_->set_socket(socket::NoiseSocket::with_stats(runtime_, wire_.client.transport, cipher_for_seed(kUp),
                                                      cipher_for_seed(kDown), fields_->stats()));
}

FakeClientContext::~FakeClientContext() {
  // The services' tasks end (or park) before the socket and the runtime go.
  fire_shutdown();
  drop_keep_alive();
  rt.run_until_idle();
  fields_->set_socket(nullptr);
  rt.run_until_idle();
}

// ---- The test's side ----

void FakeClientContext::answer_iqs(std::string xmlns, std::string type, IqResponder responder) {
  std::lock_guard lk(m_);
  iq_table_.push_back({std::move(xmlns), std::move(type), std::move(responder)});
}

std::vector<Node> FakeClientContext::take_sent() {
  std::lock_guard lk(m_);
  return std::exchange(sent_, {});
}

std::vector<Node> FakeClientContext::take_iqs() {
  std::lock_guard lk(m_);
  return std::exchange(iqs_, {});
}

std::vector<std::vector<Node>> FakeClientContext::take_frame_writes() {
  std::vector<std::vector<Node>> out;
  while (auto write = wire_.server->try_recv()) {
    auto frames = frames_.read(*write);
    if (!frames) throw std::runtime_error(frames.error());
    auto& nodes = out.emplace_back();
    for (auto& frame : *frames) nodes.push_back(decode_payload(std::move(frame)).root().to_owned());
  }
  return out;
}

void FakeClientContext::drop_keep_alive() {
  std::lock_guard lk(m_);
  owner_.reset();
}

long FakeClientContext::keep_alive_holders() const {
  std::lock_guard lk(m_);
  return owner_ ? owner_.use_count() - 1 : 0;
}

void FakeClientContext::fire_shutdown() {
  shutdown_.notify();
  connection_shutdown_.notify();
}

FakeClientContext::LifeCycle FakeClientContext::life_cycle() const {
  std::lock_guard lk(m_);
  return life_;
}

// ---- ClientContext ----

std::shared_ptr<const void> FakeClientContext::keep_alive() const {
  std::lock_guard lk(m_);
  return owner_;
}

std::optional<oriel_binary::Jid> FakeClientContext::pn() const {
  return persistence_->get_device_snapshot()->device.pn;
}

std::optional<oriel_binary::Jid> FakeClientContext::lid() const {
  return persistence_->get_device_snapshot()->device.lid;
}

asio::awaitable<std::expected<void, client::ClientError>> FakeClientContext::send_node(Node node) {
  {
    std::lock_guard lk(m_);
    sent_.push_back(std::move(node));
  }
  co_return std::expected<void, client::ClientError>{};
}

asio::awaitable<FakeClientContext::IqResult> FakeClientContext::send_iq(request::InfoQuery query) {
  std::string id = query.id ? *query.id : generate_request_id();
  co_return answer(request::RequestUtils("test", request_counter_).build_iq_node(std::move(query), std::move(id)));
}

std::string FakeClientContext::generate_request_id() const {
  return request::RequestUtils("test", request_counter_).generate_request_id();
}

asio::awaitable<FakeClientContext::IqResult> FakeClientContext::execute_prepared(std::string id,
                                                                                 request::PreparedIq prepared) {
  if (request::InfoQuery* q = prepared.as_query()) {
    if (!q->id) q->id = std::move(id);
    co_return co_await send_iq(std::move(*q));
  }
  co_return answer(decode_payload(std::move(*prepared.as_direct())).root().to_owned());
}

FakeClientContext::IqResult FakeClientContext::answer(Node iq) {
  IqResponder responder;
  {
    std::lock_guard lk(m_);
    const std::string xmlns = attr_text(iq, "xmlns");
    const std::string type = attr_text(iq, "type");
    for (const auto& e : iq_table_) {
      if (e.xmlns == xmlns && e.type == type) {
        responder = e.responder;
        break;
      }
    }
    iqs_.push_back(iq);
  }
  Node reply = responder ? responder(iq)
                         : oriel_binary::NodeBuilder("iq").attr("type", "result").attr("id", attr_text(iq, "id")).build();
  auto held = std::make_shared<const oriel_binary::OwnedNodeRef>(encode_and_decode(reply));
  auto read = request::RequestUtils::parse_iq_response(held->root());
  if (!read) return std::unexpected(std::move(read.error()));
  return held;
}

// ---- ConnectionPort ----

asio::awaitable<oriel_core::sync::Semaphore::Permit> FakeClientContext::acquire_message_processing_permit() {
  std::shared_ptr<oriel_core::sync::Semaphore> current;
  {
    std::lock_guard lk(m_);
    current = semaphore_;
  }
  co_return co_await oriel_core::sync::Semaphore::acquire_owned(std::move(current));
}

void FakeClientContext::swap_message_semaphore(std::size_t permits) {
  auto fresh = std::make_shared<oriel_core::sync::Semaphore>(permits);
  std::lock_guard lk(m_);
  semaphore_ = std::move(fresh);
}

asio::awaitable<std::expected<void, client::ClientError>> FakeClientContext::send_raw_bytes(
    std::vector<std::uint8_t> payload) {
  co_return co_await send_node(decode_payload(std::move(payload)).root().to_owned());
}

asio::awaitable<FakeClientContext::IqResult> FakeClientContext::send_iq_then(request::InfoQuery query,
                                                                             std::move_only_function<void()> then) {
  std::string id = query.id ? *query.id : generate_request_id();
  Node iq = request::RequestUtils("test", request_counter_).build_iq_node(std::move(query), std::move(id));
  // The answer is read only after `then`, as once the node is on the wire.
  auto reply = answer(std::move(iq));
  if (then) then();
  co_return reply;
}

void FakeClientContext::update_server_time_offset(const oriel_binary::NodeRef&) {
  std::lock_guard lk(m_);
  ++life_.server_time_updates;
}

void FakeClientContext::publish_connected() {
  state_->connected.store(true);
  state_->connected_event.notify_waiters();
  std::lock_guard lk(m_);
  ++life_.connected_published;
}

void FakeClientContext::end_connection(bool close_transport) {
  {
    std::lock_guard lk(m_);
    life_.connection_ends.push_back(close_transport);
  }
  connection_shutdown_.notify();
}

asio::awaitable<void> FakeClientContext::reconnect_immediately() {
  std::lock_guard lk(m_);
  ++life_.reconnects;
  co_return;
}

asio::awaitable<void> FakeClientContext::disconnect() {
  std::lock_guard lk(m_);
  ++life_.disconnects;
  co_return;
}

asio::awaitable<void> FakeClientContext::finish_offline_delivery(std::int32_t count) {
  {
    std::lock_guard lk(m_);
    life_.offline_finished.push_back(count);
  }
  state_->offline_sync_event.notify_waiters();
  co_return;
}

void FakeClientContext::on_offline_stanza_arrived(std::uint64_t remaining) {
  std::lock_guard lk(m_);
  life_.offline_arrivals.push_back(remaining);
}

}  // namespace oriel::testing
