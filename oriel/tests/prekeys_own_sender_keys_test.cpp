// The own sender-key state: tracking reset with its cold-mark fallback, and rotation.

#include <gtest/gtest.h>

#include "prekeys/own_sender_keys.hpp"
#include "oriel/testing/faulty_backend.hpp"
#include "oriel/testing/in_memory_backend.hpp"
#include "oriel/testing/log_capture.hpp"
#include "oriel_binary/jid_forms.hpp"
#include "oriel_core/runtime/manual_clock_runtime.hpp"
#include "oriel_signal/core/address.hpp"

namespace oriel::prekeys::prekeys_own_sender_keys_test {
namespace {

namespace asio = boost::asio;
using Rows = std::vector<std::pair<std::string, bool>>;

// Runs the reset and rotation of the own sender-key state against a real PersistenceManager, over
// an in-memory backend whose calls can be made to fail. The fixture wires the context's two
// callbacks to vectors, so a test can read which groups had their device cache invalidated and
// which sender keys were deleted. A test seeds rows, arms failures, runs reset or rotate to its
// end with block_on, then compares rows, vectors, call counts and log lines. The callbacks capture
// the fixture's address, so it must stay in place while ctx is in use.
struct Fixture {
  oriel_core::runtime::ManualClockRuntime rt;
  std::shared_ptr<oriel::testing::FaultyBackend> backend =
      std::make_shared<oriel::testing::FaultyBackend>(std::make_shared<oriel::testing::InMemoryBackend>());
  std::shared_ptr<store::PersistenceManager> pm;
  std::vector<std::string> invalidated;
  std::vector<std::string> deleted;
  std::shared_ptr<OwnSenderKeyContext> ctx = std::make_shared<OwnSenderKeyContext>();
  oriel::testing::LogCapture logs{"oriel::client::sender_keys", spdlog::level::debug, "%l %v"};

  Fixture() {
    // The backend is passed as a parameter so that the coroutine frame owns its copy; a capture
    // would live in the lambda object instead.
    pm = *rt.block_on([](std::shared_ptr<store::Backend> b) -> asio::awaitable<store::StoreResult<std::shared_ptr<store::PersistenceManager>>> {
      co_return co_await store::PersistenceManager::create(std::move(b));
    }(backend));
    ctx->persistence = pm;
    ctx->invalidate_device_cache = [this](std::string g) -> asio::awaitable<void> {
      invalidated.push_back(std::move(g));
      co_return;
    };
    ctx->delete_sender_key = [this](std::string n) -> asio::awaitable<void> {
      deleted.push_back(std::move(n));
      co_return;
    };
  }
  // The write's result is dropped, so a failed seeding would show only in a later rows() call.
  void set_rows(Rows rows) {
    rt.block_on([](std::shared_ptr<store::PersistenceManager> pm, Rows r) -> asio::awaitable<void> {
      (void)co_await pm->set_sender_key_status("g1@g.dz", std::move(r));
    }(pm, std::move(rows)));
  }
  Rows rows() {
    return *rt.block_on([](std::shared_ptr<store::PersistenceManager> pm) -> asio::awaitable<store::StoreResult<Rows>> {
      co_return co_await pm->get_sender_key_devices("g1@g.dz");
    }(pm));
  }
  std::expected<void, oriel_core::Error> reset() { return rt.block_on(reset_sender_key_device_tracking(ctx, "g1@g.dz")); }
};

// The text comes out as "data validation failed: " plus `what`, the form the expected messages
// below contain.
store::StoreError disk(std::string what) { return store::StoreError::validation(std::move(what)); }

TEST(OwnSenderKeys, TrackingReset) {
  {
    Fixture f;
    f.set_rows({{"1@s.dezuzuvu.net", true}});
    ASSERT_TRUE(f.reset());
    EXPECT_TRUE(f.rows().empty());
    EXPECT_EQ(f.invalidated, (std::vector<std::string>{"g1@g.dz"}));
    EXPECT_TRUE(f.logs.lines().empty());
  }
  {
    Fixture f;
    // The fallback reads an empty list here, so it has nothing to write, yet the reset still
    // counts as a success and invalidates the cache.
    f.backend->fail_nth("clear_sender_key_devices", 1, disk("clear"));
    ASSERT_TRUE(f.reset());
    EXPECT_EQ(f.backend->calls("set_sender_key_status"), 0u);
    EXPECT_TRUE(f.logs.has(
        "warning reset_sender_key_device_tracking: clear failed for g1@g.dz; marked 0 existing rows cold: data "
        "validation failed: clear"));
    EXPECT_EQ(f.invalidated.size(), 1u);
  }
  {
    Fixture f;
    f.set_rows({{"1@s.dezuzuvu.net", true}, {"2@s.dezuzuvu.net", true}, {"3@s.dezuzuvu.net", false}});
    f.backend->fail_nth("clear_sender_key_devices", 1, disk("clear"));
    // Counted after the seeding, so that only the writes of the reset are compared.
    const auto writes = f.backend->calls("set_sender_key_status");
    ASSERT_TRUE(f.reset());
    EXPECT_EQ(f.backend->calls("set_sender_key_status"), writes + 1);  // one write for all rows
    auto rows = f.rows();
    ASSERT_EQ(rows.size(), 3u);
    // The third row was cold already and is still among the 3 reported: the fallback rewrites the
    // whole list and keeps each device.
    for (const auto& r : rows) EXPECT_FALSE(r.second) << r.first;
    EXPECT_TRUE(f.logs.has(
        "warning reset_sender_key_device_tracking: clear failed for g1@g.dz; marked 3 existing rows cold: data "
        "validation failed: clear"));
  }
  {
    Fixture f;
    // With both the clear and the fallback read failing, no row could be marked, so the caller
    // gets an error that joins the two causes in that order.
    f.backend->fail_nth("clear_sender_key_devices", 1, disk("clear"));
    f.backend->fail_nth("get_sender_key_devices", 1, disk("read"));
    auto r = f.reset();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(),
              "sender-key tracker clear failed (data validation failed: clear); fallback read failed: data validation "
              "failed: read");
    EXPECT_TRUE(f.invalidated.empty());  // the cache entry stays
  }
}

// The expected name is the group, a colon and the protocol address of the own JID, so the LID and
// the PN each give a key name of their own.
std::string sender_key_name(const oriel_binary::Jid& own) {
  const auto address = oriel_binary::to_protocol_address<oriel_signal::ProtocolAddress>(own);
  return "g1@g.dz:" + std::string(address.as_str());
}

TEST(OwnSenderKeys, RotationDeletesOwnKeysThenResets) {
  Fixture f;
  f.rt.block_on(rotate_own_sender_key_state(f.ctx, "g1@g.dz"));  // no own JID yet: nothing to delete
  EXPECT_TRUE(f.deleted.empty());
  // The reset runs even when there was no key to delete.
  EXPECT_EQ(f.invalidated.size(), 1u);

  const auto lid = oriel_binary::Jid::lid("77").with_device(3);
  const auto pn = oriel_binary::Jid::pn("15550001").with_device(3);
  // Goes through the same PersistenceManager that ctx holds, which is how the rotation comes to
  // see the new JID.
  const auto apply = [&](store::DeviceCommand c) {
    f.rt.block_on([](std::shared_ptr<store::PersistenceManager> pm, store::DeviceCommand c) -> asio::awaitable<void> {
      co_await pm->process_command(std::move(c));
    }(f.pm, std::move(c)));
  };
  apply(store::DeviceCommand::SetLidJid{lid});
  f.rt.block_on(rotate_own_sender_key_state(f.ctx, "g1@g.dz"));
  EXPECT_EQ(f.deleted, (std::vector<std::string>{sender_key_name(lid)}));

  apply(store::DeviceCommand::SetPnJid{pn});
  f.deleted.clear();
  // The 1 counts from the moment of arming: the two rotations above already called the clear, and
  // the next call is the one that fails.
  f.backend->fail_nth("clear_sender_key_devices", 1, disk("clear"));
  f.backend->fail_nth("get_sender_key_devices", 1, disk("read"));
  f.rt.block_on(rotate_own_sender_key_state(f.ctx, "g1@g.dz"));
  EXPECT_EQ(f.deleted, (std::vector<std::string>{sender_key_name(lid), sender_key_name(pn)}));  // LID first
  EXPECT_TRUE(f.logs.has(
      "warning rotate_own_sender_key_state: reset failed for g1@g.dz: sender-key tracker clear failed (data validation "
      "failed: clear); fallback read failed: data validation failed: read"));
}

}  // namespace
}  // namespace oriel::prekeys::prekeys_own_sender_keys_test
