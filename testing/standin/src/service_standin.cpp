#include "oriel_standin/service_standin.hpp"

#include "oriel_noise/edge_routing.hpp"
#include "oriel_signal/crypto/primitives.hpp"

namespace oriel_standin {
namespace {

oriel_signal::KeyPair new_key_pair() {
  oriel_signal::crypto::OsRandom random;
  return oriel_signal::KeyPair::generate(random);
}

}  // namespace

ServiceStandIn::ServiceStandIn(WsServerOptions options)
    : pki_(oriel_noise::testing::TestPki::generate()),
      static_keys_(new_key_pair()),
      chain_(pki_.chain_bytes_for(static_keys_.public_key.public_key_bytes())),
      trusted_root_(pki_.root.public_key.public_key_bytes()),
      server_(std::move(options)) {
  server_.set_connection_handler([this](const std::shared_ptr<WsServerConnection>& ws) {
    const auto& prologue = oriel_noise::edge_routing::kPrologue;
    oriel_noise::testing::NoiseResponder responder(static_keys_, chain_, oriel_noise::Bytes(prologue, prologue + 4));
    auto conn = std::make_shared<StandInConnection>(ws, std::move(responder),
                                                    [this](StandInConnection& c, const oriel_binary::Node& n) {
                                                      std::vector<oriel_binary::Node> none;
                                                      return handler_ ? handler_(c, n) : none;
                                                    });
    std::lock_guard lk(m_);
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
    if (conn) conn->on_message(bytes);
  });
}

ServiceStandIn::~ServiceStandIn() = default;

void ServiceStandIn::set_node_handler(StandInConnection::NodeHandler handler) { handler_ = std::move(handler); }

const oriel_noise::Key32& ServiceStandIn::server_static_public() const {
  return static_keys_.public_key.public_key_bytes();
}

std::shared_ptr<StandInConnection> ServiceStandIn::wait_for_connection(std::size_t index) const {
  std::unique_lock lk(m_);
  if (!cv_.wait_for(lk, kWaitLimit, [&] { return connections_.size() > index && connections_[index]; })) return nullptr;
  return connections_[index];
}

}  // namespace oriel_standin
