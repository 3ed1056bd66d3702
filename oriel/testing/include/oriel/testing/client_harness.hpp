#pragma once

// A Client on a linked record over an in-memory connection, on the manual-clock runtime:
// the test plays the service (Noise responder, then encrypted node frames) and moves
// virtual time. Drive it from the test's thread only.

#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <vector>

#include "oriel/client/client.hpp"
#include "oriel/testing/linked_client.hpp"
#include "oriel/testing/memory_transport.hpp"
#include "oriel/testing/noise_server_peer.hpp"
#include "oriel/testing/socket_support.hpp"
#include "oriel_binary/node.hpp"
#include "oriel_core/runtime/manual_clock_runtime.hpp"
#include "oriel_noise/testing/test_pki.hpp"

namespace oriel::testing {

class ClientHarness {
 public:
  // `customize` may change the parts (ports, cache config) before assembly.
  explicit ClientHarness(std::function<void(client::ClientParts&)> customize = {});
  ~ClientHarness();

  // One connect attempt against a responder that accepts (XX); the loop is not started.
  std::expected<void, client::ConnectError> connect();
  // connect, then the message loop as a background task.
  void connect_and_start_loop();
  // How the loop ended, once it did.
  const std::optional<client::MessageLoopEnd>& loop_end() const { return *loop_end_; }

  // Sends `node` to the client as one frame and runs what it wakes.
  void push(const oriel_binary::Node& node);
  // Every node the client sent since the last call, decoded, in order.
  std::vector<oriel_binary::Node> take_sent();
  // How many transport writes the client made so far.
  std::size_t writes() const;

  // Client::run as a background task (is_running is cleared first so that run starts).
  void start_run();
  // Whether the run task has returned.
  bool run_finished() const { return *run_done_; }
  // After a connection of the running loop completed its handshake: reads the client's
  // frames of that connection from now on (take_sent).
  void attach();
  // Connections the client opened so far.
  std::size_t opened() const { return *opened_; }

  // Runs `f` to its end on the runtime (time jumps to timers while nothing can run).
  template <class T>
  T run(boost::asio::awaitable<T> f) {
    return rt.block_on(std::move(f));
  }
  void idle() { rt.run_until_idle(); }
  void advance(oriel_core::Duration d) { rt.advance(d); }

  oriel_core::runtime::ManualClockRuntime rt;
  oriel_noise::testing::TestPki pki = oriel_noise::testing::TestPki::generate();
  oriel_noise::testing::ScopedTrustedRoot root{pki.root.public_key.public_key_bytes()};
  oriel_signal::KeyPair server_static;
  LinkedRecord record;
  std::shared_ptr<client::Client> client;
  std::shared_ptr<MemoryServerEnd> server_end;
  std::shared_ptr<NoiseServerPeer> peer;

 private:
  std::shared_ptr<std::optional<client::MessageLoopEnd>> loop_end_ = std::make_shared<std::optional<client::MessageLoopEnd>>();
  std::optional<FrameReader> reader_;
  std::shared_ptr<bool> run_done_ = std::make_shared<bool>(false);
  std::shared_ptr<std::size_t> opened_ = std::make_shared<std::size_t>(0);
};

}  // namespace oriel::testing
