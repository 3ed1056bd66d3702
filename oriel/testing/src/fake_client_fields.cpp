#include "oriel/testing/fake_client_fields.hpp"

namespace oriel::testing {

namespace asio = boost::asio;

asio::awaitable<socket::HandshakeDevice> FakeClientFields::handshake_device() { co_return device_; }

asio::awaitable<void> FakeClientFields::set_server_cert_chain(oriel_noise::VerifiedCertChain chain) {
  device_.server_cert_chain = chain;
  ++sets_;
  co_return;
}

asio::awaitable<void> FakeClientFields::clear_server_cert_chain() {
  device_.server_cert_chain.reset();
  ++clears_;
  co_return;
}

void FakeClientFields::set_socket(std::shared_ptr<socket::NoiseSocket> socket) {
  std::lock_guard lk(slot_mutex_);
  socket_ = std::move(socket);
}

asio::awaitable<std::shared_ptr<socket::NoiseSocket>> FakeClientFields::noise_socket() {
  std::shared_ptr<socket::NoiseSocket> copy;
  {
    std::lock_guard lk(slot_mutex_);
    copy = socket_;
  }
  co_return copy;
}

}  // namespace oriel::testing
