// The pre-key-low task on virtual time: it waits for the end of offline delivery, holds the
// upload lock across the upload, and a task that gets the lock after a successful upload,
// or finds the connection gone after the wait, uploads nothing.

#include <atomic>

#include <gtest/gtest.h>

#include "prekeys/offline_delivery_port.hpp"
#include "device_registry/device_service.hpp"
#include "handlers/notification/device.hpp"
#include "prekeys/prekey_port.hpp"
#include "oriel/testing/linked_client.hpp"
#include "oriel_core/runtime/manual_clock_runtime.hpp"
#include "oriel/store/commands.hpp"
#include "oriel/store/persistence_manager.hpp"
#include "oriel/testing/forwarding_ports.hpp"

namespace device_notification_prekey_test {
namespace {

namespace asio = boost::asio;
using oriel::client::Client;
using oriel_core::Duration;
namespace device = oriel::handlers::notification::device;

// Offline delivery that ends a minute after it is awaited; the rest is the client's own gate.
struct MinuteOfflineDelivery final : oriel::testing::ForwardingOfflineDelivery {
  explicit MinuteOfflineDelivery(std::shared_ptr<oriel_core::runtime::Runtime> runtime) : runtime(std::move(runtime)) {}
  asio::awaitable<void> wait_for_end() override { co_await runtime->sleep(Duration::from_secs(60)); }
  std::shared_ptr<oriel_core::runtime::Runtime> runtime;
};

// An upload that takes three seconds, then marks the server's pre-keys uploaded; the lock is
// the client's own.
struct SlowUploads final : oriel::testing::ForwardingPreKeys {
  SlowUploads(std::shared_ptr<oriel_core::runtime::Runtime> runtime, std::atomic<int>& uploads,
              std::shared_ptr<oriel::store::PersistenceManager> pm)
      : runtime(std::move(runtime)), uploads(uploads), pm(std::move(pm)) {}
  asio::awaitable<Result> upload(bool force, std::optional<std::uint32_t> count) override {
    EXPECT_TRUE(force);
    EXPECT_FALSE(count);
    uploads.fetch_add(1);
    co_await runtime->sleep(Duration::from_secs(3));
    co_await pm->modify_device([](oriel::store::Device& d) { d.server_has_prekeys = true; });
    co_return Result();
  }
  std::shared_ptr<oriel_core::runtime::Runtime> runtime;
  std::atomic<int>& uploads;
  std::shared_ptr<oriel::store::PersistenceManager> pm;
};

TEST(DeviceNotificationPreKeyLow, WaitsForOfflineDeliveryAndUploadsOnceUnderTheLock) {
  oriel_core::runtime::ManualClockRuntime rt;
  auto record = rt.block_on(oriel::testing::make_linked_record());
  auto parts = oriel::testing::linked_client_parts(record, nullptr, rt.handle());
  std::atomic<int> uploads{0};
  auto runtime = rt.handle();
  parts.ports.slot<oriel::prekeys::OfflineDeliveryPort>() = std::make_shared<MinuteOfflineDelivery>(runtime);
  parts.ports.slot<oriel::prekeys::PreKeyPort>() =
      std::make_shared<SlowUploads>(runtime, uploads, parts.persistence_manager);
  auto client = Client::assemble(std::move(parts));
  client->state().connected.store(true);
  rt.block_on(client->persistence_manager()->modify_device([](oriel::store::Device& d) { d.server_has_prekeys = true; }));

  // Two notifications before the first upload is done: two tasks.
  rt.block_on(client->service<oriel::handlers::notification::device::DeviceNotifications>().handle_prekey_low());
  EXPECT_FALSE(client->device_snapshot()->device.server_has_prekeys);
  rt.block_on(client->service<oriel::handlers::notification::device::DeviceNotifications>().handle_prekey_low());
  rt.advance(Duration::from_secs(59));
  EXPECT_EQ(uploads.load(), 0);
  rt.advance(Duration::from_secs(1));
  EXPECT_EQ(uploads.load(), 1);
  // The second task waits on the lock while the first uploads, then finds the keys there.
  rt.advance(Duration::from_secs(10));
  EXPECT_EQ(uploads.load(), 1);
  EXPECT_TRUE(client->device_snapshot()->device.server_has_prekeys);

  // A later notification uploads again, unless the connection is gone after the wait.
  rt.block_on(client->service<oriel::handlers::notification::device::DeviceNotifications>().handle_prekey_low());
  client->state().connected.store(false);
  rt.advance(Duration::from_secs(60));
  EXPECT_EQ(uploads.load(), 1);
  EXPECT_FALSE(client->device_snapshot()->device.server_has_prekeys);
  client->state().connected.store(true);
  rt.block_on(client->service<oriel::handlers::notification::device::DeviceNotifications>().handle_prekey_low());
  rt.advance(Duration::from_secs(63));
  EXPECT_EQ(uploads.load(), 2);
  client->signal_shutdown_sync();
}

}  // namespace
}  // namespace device_notification_prekey_test
