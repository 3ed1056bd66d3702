// A disconnect asked for while the run loop is still connecting, on the manual clock: the
// attempt ends at once (no stage waits out its 20 s), the opened transport is closed and
// the loop does not connect again.

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "oriel/testing/client_harness.hpp"
#include "oriel/testing/log_capture.hpp"
#include "oriel_core/sync/notify.hpp"

namespace oriel::client::client_stop_while_connecting_test {
namespace {

namespace asio = boost::asio;
using oriel_core::Duration;
using testing::ClientHarness;
using testing::LogCapture;
using testing::MemoryServerEnd;

// Opens transports whose server side never answers: either the open itself never
// completes, or it completes and the server never replies to the client's hello.
class SilentFactory final : public oriel_core::net::TransportFactory {
 public:
  explicit SilentFactory(bool hang_open) : hang_open_(hang_open) {}

  asio::awaitable<std::expected<oriel_core::net::TransportConnection, oriel_core::Error>> create_transport()
      override {
    ++opened;
    if (hang_open_) {
      auto listener = never_.listen();
      co_await listener.wait();
      co_return std::unexpected(oriel_core::Error("never opened"));
    }
    auto conn = testing::open_memory_connection();
    server = conn.server;
    co_return std::move(conn.client);
  }

  std::size_t opened = 0;
  std::shared_ptr<MemoryServerEnd> server;

 private:
  bool hang_open_;
  oriel_core::sync::Notify never_;
};

TEST(StopWhileConnecting, DisconnectEndsTheAttemptAtOnceAndTheLoopStops) {
  struct Case {
    const char* name;
    bool hang_open;
  };
  for (const Case c : {Case{"transport open never completes", true}, Case{"handshake never answered", false}}) {
    SCOPED_TRACE(c.name);
    auto factory = std::make_shared<SilentFactory>(c.hang_open);
    LogCapture lifecycle{"oriel::client::lifecycle", spdlog::level::info};
    ClientHarness h{[factory](ClientParts& parts) { parts.transport_factory = factory; }};
    h.start_run();
    ASSERT_EQ(factory->opened, 1u);
    ASSERT_FALSE(h.run_finished());
    if (!c.hang_open) {
      ASSERT_TRUE(factory->server);
      EXPECT_TRUE(factory->server->try_recv().has_value());  // the client's hello went out
    }

    const Duration start = h.rt.elapsed();
    h.run(h.client->disconnect());
    h.idle();
    EXPECT_TRUE(h.run_finished());
    EXPECT_LT(h.rt.elapsed().as_millis_saturating() - start.as_millis_saturating(), 1'000u);
    EXPECT_FALSE(h.client->state().is_running.load());
    EXPECT_FALSE(h.client->state().socket_ready.load());
    EXPECT_TRUE(h.client->context().flush_scope()->is_closed());
    if (!c.hang_open) { EXPECT_EQ(factory->server->disconnect_calls(), 1u); }
    EXPECT_TRUE(lifecycle.has("info Client run loop has shut down."));
    for (const auto& line : lifecycle.lines()) EXPECT_EQ(line.find("reconnect in"), std::string::npos) << line;

    // Stopped for good: no second attempt, whatever time passes.
    h.advance(Duration::from_secs(900));
    EXPECT_EQ(factory->opened, 1u);
  }
}

}  // namespace
}  // namespace oriel::client::client_stop_while_connecting_test
