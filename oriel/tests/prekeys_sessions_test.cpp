// Ensuring sessions: the pre-filter, the bounded checks, batches of 50 and the
// establishment pass with its counters, 406 handling and the one flush.

#include <gtest/gtest.h>

#include <set>

#include "prekeys/session_establishment.hpp"
#include "oriel/testing/log_capture.hpp"
#include "oriel_binary/jid_forms.hpp"
#include "oriel_core/runtime/manual_clock_runtime.hpp"

namespace oriel::prekeys::prekeys_sessions_test {
namespace {

namespace asio = boost::asio;
using oriel_binary::Jid;
using oriel_signal::protocol::state::PreKeyBundle;

// Runs the session steps against a scripted client: World holds the prepared answers and the
// record of calls, and WorldSteps serves them through the SessionSteps interface. A device list
// goes through the cache lookup, then the store checks, then fetches of at most 50 devices, and
// each bundle fetched for a requested device is installed before a flush. Tests choose failures by
// address, by user or by fetch number, then read which calls were made and what was logged. The
// last test looks for the primary phone's session through a real PersistenceManager instead.
Jid dev(int user, std::uint16_t d = 1) { return Jid::pn(std::to_string(user)).with_device(d); }
std::string observed(const Jid& j) { return oriel_binary::ObservedJid{j}.to_string(); }

// Records what the session steps ask of the client.
struct World {
  std::set<std::string> cached;           // addresses the cache knows to have a session
  std::set<std::string> stored;           // addresses with a stored session
  std::set<std::string> check_fails;      // addresses whose store check fails
  // Matched by the user part alone, unlike the three sets above, so every device of such a user
  // fails.
  std::set<std::string> install_fails;    // users whose install fails
  std::vector<std::vector<Jid>> fetches;  // each fetch's devices
  std::vector<std::vector<Jid>> invalidated;
  // Applies to each fetch and is looked at before `fail_fetch_number`.
  std::optional<request::IqError> fetch_error;
  std::optional<std::uint16_t> fail_fetch_number;  // the n-th fetch (1-based) fails with 500
  std::map<std::string, std::uint16_t> rejected;   // user -> code
  std::vector<Jid> installed;
  // Counts the open_checks calls, not the single checks made through them.
  int snapshots = 0;
  int flushes = 0;
  bool flush_fails = false;

  // Defined below WorldSteps, because it needs the complete type.
  Steps steps();
};

// The world's answers as the session steps.
struct WorldSteps final : SessionSteps {
  explicit WorldSteps(World& w) : w(w) {}
  // None means that the cache cannot tell, which sends the device on to the store check; this
  // lookup does not answer false.
  std::optional<bool> try_has_session(const oriel_signal::ProtocolAddress& a) override {
    if (w.cached.contains(std::string(a.as_str()))) return true;
    return std::nullopt;
  }
  // One call serves many addresses, so a pass should open it once. The reference to World sits in
  // the returned function object and not in the coroutine's frame, so that object must outlive the
  // checks it starts.
  SessionCheck open_checks() override {
    ++w.snapshots;
    return [&w = w](std::string a) -> asio::awaitable<std::expected<bool, oriel_core::Error>> {
      // A failed check is an error, kept apart from the plain "no session" answer below.
      if (w.check_fails.contains(a)) co_return std::unexpected(oriel_core::Error("store gone"));
      co_return w.stored.contains(a);
    };
  }
  asio::awaitable<std::expected<PreKeyFetchOutcome, request::IqError>> fetch(std::vector<Jid> jids,
                                                                             PreKeyFetchReason reason) override {
    EXPECT_EQ(reason, PreKeyFetchReason::identity());
    // Recorded before any failure, so a failed fetch is counted as well and the size is this
    // fetch's number: with `fail_fetch_number` 2, the second call sees size 2 and fails.
    w.fetches.push_back(jids);
    if (w.fetch_error) co_return std::unexpected(*w.fetch_error);
    if (w.fail_fetch_number && w.fetches.size() == *w.fail_fetch_number) {
      co_return std::unexpected(request::IqError::server_error(500, "boom", std::nullopt, std::nullopt));
    }
    PreKeyFetchOutcome out;
    for (const Jid& j : jids) {
      // Looked up by user, so a code applies to each requested device of that user.
      auto r = w.rejected.find(std::string(j.user_view()));
      if (r != w.rejected.end()) {
        out.rejected.push_back({j, r->second});
      } else {
        out.bundles.emplace(j, PreKeyBundle{});
      }
    }
    // Were it installed, the pass over five devices below would report 2 successes and not 1.
    out.bundles.emplace(dev(999), PreKeyBundle{});  // not requested: ignored
    co_return out;
  }
  // Each call adds one entry, which lets a test tell a single call for two devices from two calls.
  asio::awaitable<void> invalidate_device_caches_for(std::vector<Jid> jids) override {
    w.invalidated.push_back(std::move(jids));
    co_return;
  }
  BundleInstall open_installs() override {
    return [&w = w](Jid j, PreKeyBundle) -> asio::awaitable<std::expected<void, oriel_core::Error>> {
      // Fails before the device is recorded, so `installed` holds successes only.
      if (w.install_fails.contains(std::string(j.user_view()))) co_return std::unexpected(oriel_core::Error("invalid signature detected"));
      w.installed.push_back(j);
      co_return std::expected<void, oriel_core::Error>();
    };
  }
  asio::awaitable<std::expected<void, SignalMaintenanceError>> flush() override {
    // Counted even when the flush is about to fail.
    ++w.flushes;
    if (w.flush_fails) co_return std::unexpected(SignalMaintenanceError::drain_shutting_down());
    co_return std::expected<void, SignalMaintenanceError>();
  }
  World& w;
};

// Each call makes a new object over the same World, so answers and records carry over between
// them. The World must outlive the steps.
Steps World::steps() { return std::make_shared<WorldSteps>(*this); }

// Gives the key form used by the `cached`, `stored` and `check_fails` sets.
std::string address(const Jid& j) {
  return std::string(oriel_binary::to_protocol_address<oriel_signal::ProtocolAddress>(j).as_str());
}

TEST(PreKeySessions, FilterChecksAndBatches) {
  oriel::testing::LogCapture logs("oriel::client::sessions", spdlog::level::debug, "%l %v");
  oriel_core::runtime::ManualClockRuntime rt;
  {
    World w;
    w.cached = {address(dev(1)), address(dev(2))};
    ASSERT_TRUE(rt.block_on(ensure_sessions_inner(rt.handle(), w.steps(), {dev(1), dev(2)})));
    EXPECT_EQ(w.snapshots, 0);  // all cached: no snapshot, no store
    ASSERT_TRUE(rt.block_on(ensure_e2e_sessions(rt.handle(), w.steps(), {})));
  }
  World w;
  std::vector<Jid> devices;
  // Of 123 devices, the first is cached, the second has a stored session and the third fails its
  // check, which leaves 120 to fetch in batches of 50, 50 and 20. The second batch fails, so the
  // 20 are not asked for.
  for (int i = 0; i < 123; ++i) devices.push_back(dev(1000 + i));
  w.cached = {address(devices[0])};
  w.stored = {address(devices[1])};
  w.check_fails = {address(devices[2])};
  w.fail_fetch_number = 2;
  auto r = rt.block_on(ensure_sessions_inner(rt.handle(), w.steps(), devices));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "IQ request failed: received a server error response: code=500, text='boom'");
  ASSERT_EQ(w.fetches.size(), 2u);  // the third batch is never fetched
  EXPECT_EQ(w.fetches[0].size(), 50u);
  // The device whose check failed is left out of the fetch, and the order of the list is kept.
  EXPECT_EQ(w.fetches[0].front(), devices[3]);
  EXPECT_EQ(w.fetches[1].size(), 50u);
  // One snapshot served the 122 devices that the cache could not answer for.
  EXPECT_EQ(w.snapshots, 1);
  EXPECT_TRUE(logs.has("warning Failed to check session for " + observed(devices[2]) + ": store gone"));
  EXPECT_EQ(w.flushes, 1);  // the first batch's sessions stay

  // A fresh World knows no sessions, so all 123 devices are fetched: 50, 50 and 23.
  World ok;
  EXPECT_TRUE(rt.block_on(ensure_sessions_inner(rt.handle(), ok.steps(), devices)));
  ASSERT_EQ(ok.fetches.size(), 3u);
  EXPECT_EQ(ok.fetches[2].size(), 23u);
}

TEST(PreKeySessions, EstablishmentPass) {
  oriel::testing::LogCapture logs("oriel::client::sessions", spdlog::level::debug, "%l %v");
  {
    World w;
    // Device 1 installs, devices 2 to 4 come back without a bundle and device 5 fails to install:
    // 1 succeeded, 3 missing and 1 failed make up the 5 requested. The pass still succeeds.
    w.rejected = {{"2", 406}, {"3", 406}, {"4", 500}};
    w.install_fails = {"5"};
    const std::vector<Jid> five = {dev(1), dev(2), dev(3), dev(4), dev(5, 0)};
    oriel_core::runtime::ManualClockRuntime rt;
    ASSERT_TRUE(rt.block_on(fetch_and_establish_sessions(w.steps(), five)));
    EXPECT_TRUE(logs.has("debug prekey fetch rejected 2 of 5 device(s) as unregistered; refreshing their device lists"));
    ASSERT_EQ(w.invalidated.size(), 1u);
    // Only the 406 answers refresh a device list; user 4, rejected with 500, is not among them.
    EXPECT_EQ(w.invalidated[0], (std::vector<Jid>{dev(2), dev(3)}));
    EXPECT_EQ(w.installed, (std::vector<Jid>{dev(1)}));
    EXPECT_TRUE(logs.has("warning Failed to establish session with " + observed(dev(5, 0)) + ": invalid signature detected"));
    EXPECT_TRUE(logs.has("debug Session establishment: 1 succeeded, 3 missing prekeys, 1 failed (of 5 requested)"));
    EXPECT_EQ(w.flushes, 1);
  }
  oriel_core::runtime::ManualClockRuntime rt;
  {
    World w;  // a 406 answer to the fetch: every requested user's list is forgotten
    w.fetch_error = request::IqError::server_error(406, "gone", std::nullopt, std::nullopt);
    auto r = rt.block_on(fetch_and_establish_sessions(w.steps(), {dev(1), dev(2)}));
    ASSERT_FALSE(r);
    EXPECT_TRUE(is_device_unregistered(r.error()));
    EXPECT_EQ(w.invalidated.size(), 1u);
    EXPECT_TRUE(logs.has(
        "debug Prekey fetch returned 406 for 2 device(s); refreshing their device lists before failing the send"));
    World t;
    // A failure other than 406 says nothing about the devices, so their lists stay.
    t.fetch_error = request::IqError::timeout();
    EXPECT_FALSE(rt.block_on(fetch_and_establish_sessions(t.steps(), {dev(1)})));
    EXPECT_TRUE(t.invalidated.empty());
  }
  {
    World w;  // nothing installs: no flush, still success
    w.rejected = {{"1", 500}};
    // One device is rejected and the other fails to install, so there is nothing new to write out.
    w.install_fails = {"2"};
    EXPECT_TRUE(rt.block_on(fetch_and_establish_sessions(w.steps(), {dev(1, 0), dev(2)})));
    EXPECT_EQ(w.flushes, 0);
    // A missing bundle for device 0 gets a warning of its own.
    EXPECT_TRUE(logs.has("warning Server did not return prekeys for primary phone " + observed(dev(1, 0))));
  }
  {
    World w;  // the flush fails after installs
    // A failed flush fails the whole pass, although the install before it went through and stays
    // recorded.
    w.flush_fails = true;
    auto r = rt.block_on(fetch_and_establish_sessions(w.steps(), {dev(1)}));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "client dropping while inbound drain is active; skipping Signal flush");
    EXPECT_EQ(w.installed.size(), 1u);
  }
  World empty;
  EXPECT_TRUE(rt.block_on(fetch_and_establish_sessions(empty.steps(), {})));
  EXPECT_TRUE(empty.fetches.empty());
}

TEST(PreKeySessions, Helpers) {
  // Only the user part is compared: the two devices and the LID form of "7" fall together, so four
  // JIDs give two users in the order first seen.
  const std::vector<Jid> devices = {dev(7, 1), dev(7, 2), Jid::lid("7").with_device(3), dev(8, 0)};
  const auto users = distinct_users(devices);
  EXPECT_EQ(std::vector<std::string_view>(users.begin(), users.end()), (std::vector<std::string_view>{"7", "8"}));

  const auto wrapped = [](std::uint16_t code) {
    return request::ClientError::iq(request::IqError::server_error(code, "x", std::nullopt, std::nullopt));
  };
  EXPECT_TRUE(is_device_unregistered(wrapped(406)));
  // Neither another server code nor a time-out counts as an unregistered device.
  EXPECT_FALSE(is_device_unregistered(wrapped(404)));
  EXPECT_FALSE(is_device_unregistered(request::ClientError::iq(request::IqError::timeout())));
  const oriel_core::Error context("establishing", wrapped(406));  // found through any wrapping
  EXPECT_TRUE(is_device_unregistered(context));
}

}  // namespace
}  // namespace oriel::prekeys::prekeys_sessions_test

#include "oriel/testing/faulty_backend.hpp"
#include "oriel/testing/in_memory_backend.hpp"

namespace oriel::prekeys::prekeys_sessions_test {
namespace {

TEST(PreKeySessions, PrimaryPhoneLook) {
  oriel::testing::LogCapture logs("oriel::client::sessions", spdlog::level::debug, "%l %v");
  oriel_core::runtime::ManualClockRuntime rt;
  auto backend = std::make_shared<oriel::testing::FaultyBackend>(std::make_shared<oriel::testing::InMemoryBackend>());
  auto pm = *rt.block_on([](std::shared_ptr<store::Backend> b)
                             -> asio::awaitable<store::StoreResult<std::shared_ptr<store::PersistenceManager>>> {
    co_return co_await store::PersistenceManager::create(std::move(b));
  }(backend));
  const auto apply = [&](store::DeviceCommand c) {
    rt.block_on([](std::shared_ptr<store::PersistenceManager> p, store::DeviceCommand c) -> asio::awaitable<void> {
      co_await p->process_command(std::move(c));
    }(pm, std::move(c)));
  };
  // Without an own PN the look is an error; with a PN but no LID, as next, it succeeds without
  // touching the store.
  auto r = rt.block_on(establish_primary_phone_session_immediate(pm));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "client is not logged in");

  apply(store::DeviceCommand::SetPnJid{Jid::pn("15550007").with_device(4)});
  ASSERT_TRUE(rt.block_on(establish_primary_phone_session_immediate(pm)));
  EXPECT_TRUE(logs.has("debug No own LID yet, skipping primary phone session check"));
  EXPECT_EQ(backend->calls("has_session"), 0u);

  apply(store::DeviceCommand::SetLidJid{Jid::lid("88007").with_device(4)});
  // No device is given, so this is device 0, the primary phone, while the client itself is device
  // 4.
  const Jid pn0 = Jid::pn("15550007");
  rt.block_on([](std::shared_ptr<store::Backend> b, std::string a) -> asio::awaitable<void> {
    // Only the presence of a record matters to this look, so its bytes need not form a real
    // session.
    std::vector<std::uint8_t> record = {1, 2, 3};
    (void)co_await b->put_session(std::move(a), std::move(record));
  }(backend, address(pn0)));
  ASSERT_TRUE(rt.block_on(establish_primary_phone_session_immediate(pm)));
  // Two lookups, one for device 0 under each of the own identities; only the PN one finds a
  // record.
  EXPECT_EQ(backend->calls("has_session"), 2u);
  EXPECT_TRUE(logs.has("debug PN-only session for own device 0 — will migrate on first message"));

  // Counted from here on: has_session has already been called twice, and the next call fails.
  backend->fail_nth("has_session", 1, store::StoreError::validation("x"));
  // A store failure comes back as an error that names the device, not as "no session".
  auto failed = rt.block_on(check_session_exists(pm, pn0));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(),
            "Failed to check session for " + observed(pn0) + ": data validation failed: x");
}

}  // namespace
}  // namespace oriel::prekeys::prekeys_sessions_test
