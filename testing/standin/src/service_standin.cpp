#include "oriel_standin/service_standin.hpp"

#include "oriel_core/time.hpp"
#include "oriel_noise/edge_routing.hpp"
#include "oriel_proto/runtime.hpp"
#include "oriel_signal/crypto/primitives.hpp"

namespace oriel_standin {
namespace {

oriel_signal::KeyPair new_key_pair() {
  oriel_signal::crypto::OsRandom random;
  return oriel_signal::KeyPair::generate(random);
}

// The PKI's chain for `leaf_key`, both certificates valid from an hour ago for two days.
oriel_noise::Bytes dated_chain(const oriel_noise::testing::TestPki& pki, const oriel_noise::Key32& leaf_key) {
  const auto now = static_cast<std::uint64_t>(oriel_core::time::now_secs());
  auto intermediate = pki.intermediate_details();
  auto leaf = pki.leaf_details(leaf_key);
  // Both certificates get the same window, so a chain made at time T holds from T - 3600 to T +
  // 172800 seconds.
  for (auto* d : {&intermediate, &leaf}) {
    d->not_before = now - 3600;
    d->not_after = now + 2 * 86400;
  }
  oriel_proto::CertChain chain;
  chain.intermediate = oriel_noise::testing::make_certificate(intermediate, pki.root.private_key);
  chain.leaf = oriel_noise::testing::make_certificate(leaf, pki.intermediate.private_key);
  return oriel_proto::encode(chain);
}

}  // namespace

// The chain is signed with keys from pki_ and covers static_keys_, and keep_nodes_ must be read
// before options is moved into server_. Members are initialised in the order they are declared, so
// the declarations have to keep this order.
ServiceStandIn::ServiceStandIn(WsServerOptions options)
    : pki_(oriel_noise::testing::TestPki::generate()),
      static_keys_(new_key_pair()),
      chain_(dated_chain(pki_, static_keys_.public_key.public_key_bytes())),
      trusted_root_(pki_.root.public_key.public_key_bytes()),
      keep_nodes_(options.record_messages),
      server_(std::move(options)) {
  server_.set_connection_handler([this](const std::shared_ptr<WsServerConnection>& ws) {
    const auto& prologue = oriel_noise::edge_routing::kPrologue;
    oriel_noise::testing::NoiseResponder responder(static_keys_, chain_, oriel_noise::Bytes(prologue, prologue + 4));
    auto conn = std::make_shared<StandInConnection>(ws, std::move(responder),
                                                    [this](StandInConnection& c, const oriel_binary::Node& n) {
                                                      // Works on a snapshot, so the lock is free while
                                                      // services run and a service may itself call
                                                      // add_service() or set_node_handler().
                                                      const auto parts = answerers();
                                                      for (const auto& service : parts->services) {
                                                        // The first service that returns a value ends the
                                                        // search, even if its list is empty.
                                                        if (auto answers = service(c, n)) return std::move(*answers);
                                                      }
                                                      std::vector<oriel_binary::Node> none;
                                                      return parts->handler ? parts->handler(c, n) : none;
                                                    },
                                                    keep_nodes_);
    std::lock_guard lk(m_);
    // Scripted answers are copied into the connection before its first message can arrive, so a
    // later change affects new connections only. The connection's own lock is taken inside this
    // one; the reverse order could deadlock.
    if (hello_answer_) conn->answer_hello_with(*hello_answer_);
    if (login_answer_) conn->send_after_handshake(*login_answer_);
    // The list is indexed like the server's. If index 2 came first, the list would grow to 3 with
    // two null slots, which is why readers also test the pointer.
    if (connections_.size() <= ws->index()) connections_.resize(ws->index() + 1);
    connections_[ws->index()] = std::move(conn);
    cv_.notify_all();
  });
  server_.set_message_handler([this](WsServerConnection& ws, std::vector<std::uint8_t> bytes) {
    std::shared_ptr<StandInConnection> conn;
    {
      std::lock_guard lk(m_);
      if (ws.index() < connections_.size()) conn = connections_[ws.index()];
    }
    // Called after the lock is released, because the node handler reached from here takes it again
    // in answerers().
    if (conn) conn->on_message(bytes);
  });
}

ServiceStandIn::~ServiceStandIn() = default;

void ServiceStandIn::set_hello_answer(std::optional<std::vector<std::uint8_t>> message) {
  std::lock_guard lk(m_);
  hello_answer_ = std::move(message);
}

void ServiceStandIn::set_login_answer(std::optional<oriel_binary::Node> answer) {
  std::lock_guard lk(m_);
  login_answer_ = std::move(answer);
}

std::shared_ptr<const ServiceStandIn::Answerers> ServiceStandIn::answerers() const {
  std::lock_guard lk(m_);
  return answerers_;
}

void ServiceStandIn::set_node_handler(StandInConnection::NodeHandler handler) {
  std::lock_guard lk(m_);
  // The current set is copied, changed and swapped in, so a snapshot already handed out is not
  // altered under its reader.
  auto next = std::make_shared<Answerers>(*answerers_);
  next->handler = std::move(handler);
  answerers_ = std::move(next);
}

void ServiceStandIn::add_service(Service service) {
  std::lock_guard lk(m_);
  auto next = std::make_shared<Answerers>(*answerers_);
  next->services.push_back(std::move(service));
  answerers_ = std::move(next);
}

const oriel_noise::Key32& ServiceStandIn::server_static_public() const {
  return static_keys_.public_key.public_key_bytes();
}

std::shared_ptr<StandInConnection> ServiceStandIn::wait_for_connection(std::size_t index) const {
  std::unique_lock lk(m_);
  if (!cv_.wait_for(lk, kWaitLimit, [&] { return connections_.size() > index && connections_[index]; })) return nullptr;
  return connections_[index];
}

}  // namespace oriel_standin
