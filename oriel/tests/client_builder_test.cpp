// Building a client: the required parts, the saver interval, the durability probe, and
// what a fresh client looks like.

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "client/connection_core.hpp"
#include "oriel/client/client_builder.hpp"
#include "oriel/testing/client_builder_peer.hpp"
#include "oriel/testing/faulty_backend.hpp"
#include "oriel/testing/linked_client.hpp"
#include "oriel/testing/memory_transport.hpp"
#include "oriel_core/runtime/manual_clock_runtime.hpp"
#include "oriel_http_client/blocking_http_client.hpp"
#include "oriel/testing/connection_core_peer.hpp"

namespace oriel::client::client_builder_test {
namespace {

using oriel_core::Duration;
using store::StoreError;

class ClientBuilderTest : public ::testing::Test {
 protected:
  ClientBuilderTest() { record = rt.block_on(testing::make_linked_record()); }

  ClientBuilder complete() {
    ClientBuilder b;
    b.runtime = rt.handle();
    b.persistence_manager = record.persistence;
    b.transport_factory = std::make_shared<testing::MemoryTransportFactory>([](auto) {});
    b.http_client = oriel_http_client::BlockingHttpClient::create();
    return b;
  }

  std::expected<ClientBuild, ClientBuilderError> build(ClientBuilder b) { return rt.block_on(ClientBuilder::build(std::move(b))); }

  oriel_core::runtime::ManualClockRuntime rt;
  testing::LinkedRecord record;
};

class NoHook final : public InboundDurabilityHook {};

TEST_F(ClientBuilderTest, MissingPartsAndAZeroSaverIntervalAreRefused) {
  struct Case {
    void (*remove)(ClientBuilder&);
    const char* message;
  };
  const Case cases[] = {
      {[](ClientBuilder& b) { b.runtime.reset(); }, "missing async runtime"},
      {[](ClientBuilder& b) { b.persistence_manager.reset(); }, "missing persistence manager"},
      {[](ClientBuilder& b) { b.transport_factory.reset(); }, "missing transport factory"},
      {[](ClientBuilder& b) { b.http_client.reset(); }, "missing HTTP client"},
      {[](ClientBuilder& b) { b.background_saver_interval = Duration{}; },
       "background saver interval must be greater than zero"},
      // The first missing part decides.
      {[](ClientBuilder& b) {
         b.http_client.reset();
         b.runtime.reset();
       },
       "missing async runtime"},
  };
  for (const auto& c : cases) {
    ClientBuilder b = complete();
    c.remove(b);
    auto r = build(std::move(b));
    ASSERT_FALSE(r) << c.message;
    EXPECT_EQ(r.error().message(), c.message);
  }
}

TEST_F(ClientBuilderTest, AFreshClientIsDisconnectedWithTheDefaults) {
  ClientBuilder b = complete();
  b.background_saver_interval = Duration::from_nanos(1);
  b.wanted_pre_key_count = 30;
  auto built = build(std::move(b));
  ASSERT_TRUE(built) << built.error().message();
  const auto& c = built->client;
  EXPECT_FALSE(c->state().socket_ready.load());
  EXPECT_FALSE(c->state().is_running.load());
  EXPECT_EQ(c->state().login_generation.load(), ConnectionState::kNoLogin);
  EXPECT_EQ(c->state().wanted_pre_key_count, 30u);
  EXPECT_EQ(testing::ConnectionCorePeer::read_message_semaphore(c->core()).second->available_permits(), 1u);
  // Twelve registered by the core and the services.
  EXPECT_EQ(c->core().router().size(), 12u);
  for (const char* tag : {"message", "receipt", "iq", "success", "failure", "stream:error", "ib", "notification", "ack",
                          "chatstate", "call", "presence"}) {
    EXPECT_TRUE(c->core().router().find(tag)) << tag;
  }
  EXPECT_FALSE(c->core().router().find("xmlstreamend"));
  // Request ids: the prefix, a hyphen and the counter from 0.
  EXPECT_EQ(c->context().generate_request_id(), testing::ConnectionCorePeer::unique_id(c->core()) + "-0");
  EXPECT_EQ(c->context().generate_request_id(), testing::ConnectionCorePeer::unique_id(c->core()) + "-1");
  const std::string mid = request::RequestUtils::message_id_now(c->core().pn());
  EXPECT_EQ(mid.size(), 22u);
  EXPECT_EQ(mid.rfind("3EB0", 0), 0u);
}

TEST_F(ClientBuilderTest, DurabilityProbeRoundTripsAndAlwaysDeletesItsRow) {
  auto faulty = std::make_shared<testing::FaultyBackend>(record.backend);
  auto pm = rt.block_on(store::PersistenceManager::create(faulty));
  ASSERT_TRUE(pm);

  const std::uint64_t counter = testing::ClientBuilderPeer::next_probe_counter();
  ASSERT_TRUE(rt.block_on(probe_durability_backend(faulty)));
  EXPECT_EQ(testing::ClientBuilderPeer::next_probe_counter(), counter + 1);
  EXPECT_EQ(faulty->calls("delete_pending_inbound"), 1u);

  faulty->fail_nth("get_pending_inbound", 1, StoreError::io(oriel_core::Error("disk gone")));
  auto read_failed = rt.block_on(probe_durability_backend(faulty));
  ASSERT_FALSE(read_failed);
  EXPECT_EQ(read_failed.error().message(), "the configured backend does not support the inbound durability hook: I/O error");
  EXPECT_EQ(faulty->calls("delete_pending_inbound"), 2u);

  ClientBuilder b = complete();
  b.persistence_manager = *pm;
  b.inbound_durability_hook = std::make_shared<NoHook>();
  faulty->fail_nth("store_pending_inbound", 1, StoreError::io(oriel_core::Error("disk gone")));
  auto refused = build(std::move(b));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), ClientBuilderError::Kind::DurabilityProbe);
  EXPECT_EQ(faulty->calls("delete_pending_inbound"), 2u);
}

}  // namespace
}  // namespace oriel::client::client_builder_test
