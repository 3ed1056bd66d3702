#include "client/connection_core.hpp"
#include "oriel/testing/client_harness.hpp"

#include <stdexcept>

#include "oriel_binary/marshal.hpp"
#include "oriel_core/runtime_impl.hpp"
#include "oriel_binary/util.hpp"
#include "oriel_noise/edge_routing.hpp"
#include "oriel_proto/runtime.hpp"
#include "oriel_signal/crypto/primitives.hpp"

namespace oriel::testing {

namespace asio = boost::asio;

namespace {

oriel_signal::KeyPair fresh_pair() {
  oriel_signal::crypto::OsRandom random;
  return oriel_signal::KeyPair::generate(random);
}

asio::awaitable<void> accept_task(std::shared_ptr<NoiseServerPeer> peer) { (void)co_await peer->accept(); }

asio::awaitable<void> loop_task(std::shared_ptr<client::Client> c,
                                std::shared_ptr<std::optional<client::MessageLoopEnd>> out) {
  auto end = co_await c->core().message_loop();
  co_await c->core().cleanup_connection_state();
  out->emplace(std::move(end));
}

asio::awaitable<void> run_task(std::shared_ptr<client::Client> c, std::shared_ptr<bool> done) {
  co_await c->run();
  *done = true;
}

}  // namespace

ClientHarness::ClientHarness(std::function<void(client::ClientParts&)> customize) : server_static(fresh_pair()) {
  record = rt.block_on(make_linked_record());
  const oriel_noise::Bytes prologue(oriel_noise::edge_routing::kPrologue, oriel_noise::edge_routing::kPrologue + 4);
  const oriel_noise::Bytes chain = oriel_proto::encode(pki.chain_for(server_static.public_key.public_key_bytes()));
  auto factory = std::make_shared<MemoryTransportFactory>([this, prologue, chain](std::shared_ptr<MemoryServerEnd> end) {
    server_end = end;
    ++*opened_;
    peer = std::make_shared<NoiseServerPeer>(end, oriel_noise::testing::NoiseResponder(server_static, chain, prologue));
    oriel_core::runtime_impl::DefaultRuntime().spawn_detached(accept_task(peer));
  });
  auto parts = linked_client_parts(record, factory, rt.handle());
  if (customize) customize(parts);
  client = client::Client::assemble(std::move(parts));
  client->state().is_running.store(true);
}

ClientHarness::~ClientHarness() {
  if (client) client->signal_shutdown_sync();
  rt.run_until_idle();
}

std::expected<void, client::ConnectError> ClientHarness::connect() {
  auto result = rt.block_on(client->core().connect_graph());
  rt.run_until_idle();
  if (result && peer) {
    auto ciphers = peer->responder().split();
    if (!ciphers) throw std::runtime_error(ciphers.error());
    reader_.emplace(std::move(ciphers->read));
  }
  return result;
}

void ClientHarness::connect_and_start_loop() {
  auto connected = connect();
  if (!connected) throw std::runtime_error(connected.error().message());
  auto inside = rt.enter();
  rt.handle()->spawn_detached(loop_task(client, loop_end_));
  rt.run_until_idle();
}

void ClientHarness::push(const oriel_binary::Node& node) {
  auto bytes = oriel_binary::marshal::marshal_exact(node);
  if (!bytes) throw std::runtime_error("node does not encode");
  auto p = peer;
  auto send = [](std::shared_ptr<NoiseServerPeer> peer, oriel_noise::Bytes b) -> asio::awaitable<bool> {
    co_return co_await peer->send_plaintext(std::move(b));
  };
  rt.block_on(send(p, std::move(*bytes)));
  rt.run_until_idle();
}

std::vector<oriel_binary::Node> ClientHarness::take_sent() {
  std::vector<oriel_binary::Node> out;
  if (!reader_) return out;
  auto frames = reader_->read_all(*server_end);
  if (!frames) throw std::runtime_error(frames.error());
  for (auto& f : *frames) {
    auto unpacked = oriel_binary::util::unpack_bytes(std::move(f));
    if (!unpacked) throw std::runtime_error("frame does not unpack");
    auto node = oriel_binary::marshal::unmarshal_ref(unpacked->span());
    if (!node) throw std::runtime_error("frame does not decode");
    out.push_back(node->to_owned());
  }
  return out;
}

std::size_t ClientHarness::writes() const { return server_end ? server_end->write_sizes().size() : 0; }

void ClientHarness::start_run() {
  client->state().is_running.store(false);
  auto inside = rt.enter();
  rt.handle()->spawn_detached(run_task(client, run_done_));
  rt.run_until_idle();
}

void ClientHarness::attach() {
  if (!peer) throw std::runtime_error("no connection");
  auto ciphers = peer->responder().split();
  if (!ciphers) throw std::runtime_error(ciphers.error());
  reader_.emplace(std::move(ciphers->read));
}

}  // namespace oriel::testing
