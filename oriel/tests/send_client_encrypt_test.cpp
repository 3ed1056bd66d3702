// The pieces of the per-device encryption that need no peer: chunk bounds, the override
// list, the chunked encryption over local sessions, spawned tasks (result, a throwing task,
// abort on drop) and the route check of a pairwise re-send.

#include <gtest/gtest.h>

#include <stdexcept>

#include "send/encrypt.hpp"
#include "send/retry_route.hpp"
#include "oriel/testing/fresh_peer_session.hpp"
#include "oriel/testing/in_memory_backend.hpp"
#include "oriel_binary/jid_forms.hpp"
#include "oriel_core/runtime/async_runtime.hpp"
#include "oriel_core/runtime/manual_clock_runtime.hpp"

namespace oriel::send::send_client_encrypt_test {
namespace {

namespace asio = boost::asio;
using oriel_binary::Jid;

TEST(SendChunks, BoundsAreContiguousAndDifferByAtMostOne) {
  struct Case {
    std::size_t n;
    std::vector<std::size_t> sizes;
  };
  const std::vector<std::size_t> ones16(16, 1);
  std::vector<std::size_t> seventeen(15, 1);
  seventeen.push_back(2);
  std::vector<std::size_t> twenty, forty;
  for (int i = 0; i < 4; ++i) twenty.insert(twenty.end(), {1, 1, 1, 2});
  for (int i = 0; i < 8; ++i) forty.insert(forty.end(), {2, 3});
  for (const Case& c : {Case{2, {1, 1}}, Case{16, ones16}, Case{17, seventeen}, Case{20, twenty}, Case{40, forty}}) {
    const std::size_t k = std::min(c.n, kMaxEncryptChunks);
    std::vector<std::size_t> sizes;
    std::size_t expected_from = 0;
    for (std::size_t i = 0; i < k; ++i) {
      auto [from, to] = chunk_bounds(c.n, k, i);
      EXPECT_EQ(from, expected_from) << c.n;
      expected_from = to;
      sizes.push_back(to - from);
    }
    EXPECT_EQ(expected_from, c.n);
    EXPECT_EQ(sizes, c.sizes) << c.n;
  }
}

TEST(SendChunks, OverrideListIsFilledOnFirstUse) {
  std::vector<std::optional<Jid>> overrides;
  record_encryption_override(overrides, 3, 1, Jid::lid("1").with_device(2));
  ASSERT_EQ(overrides.size(), 3u);
  EXPECT_FALSE(overrides[0]);
  EXPECT_EQ(overrides[1], Jid::lid("1").with_device(2));
  EXPECT_FALSE(overrides[2]);
}

// Sessions opened with device 1 of `n` users, except the user at `without`.
struct LocalSessions {
  signal_store::AdapterHandles handles{
      store::DeviceRwLockWrapper(store::BoundDevice{store::Device::create(), std::make_shared<oriel::testing::InMemoryBackend>()}),
      signal_store::SignalStoreCache::with_max_entries(4000), nullptr};
  signal_store::SessionAdapter sessions{handles};
  signal_store::IdentityAdapter identities{handles};
  std::vector<Jid> devices;

  LocalSessions(oriel_core::runtime::AsyncRuntime& rt, std::size_t n, std::size_t without) {
    for (std::size_t i = 0; i < n; ++i) {
      devices.push_back(Jid::pn(std::to_string(15550000000ULL + i)).with_device(1));
      if (i != without) rt.block_on(open(devices.back()));
    }
  }
  asio::awaitable<void> open(Jid device) {
    const auto address = oriel_binary::to_protocol_address<oriel_signal::ProtocolAddress>(device);
    const bool opened = co_await oriel::testing::open_fresh_peer_session(address, sessions, identities);
    EXPECT_TRUE(opened);
  }
};

// However the chunks are shared out among the calling task and its helpers, every device
// with a session comes back once, in device order, and the one without is left out with
// the error kept.
TEST(SendChunks, EveryDeviceWithASessionIsEncryptedOnceInDeviceOrder) {
  struct Case {
    unsigned workers;  // 0: the current-thread runtime
    std::size_t n;
  };
  for (const Case c : {Case{0, 2}, Case{0, 64}, Case{2, 9}, Case{4, 64}, Case{4, 70}}) {
    SCOPED_TRACE(::testing::Message() << c.workers << " workers, " << c.n << " devices");
    std::unique_ptr<oriel_core::runtime::AsyncRuntime> rt;
    if (c.workers == 0) {
      rt = std::make_unique<oriel_core::runtime::CurrentThreadRuntime>(2);
    } else {
      rt = std::make_unique<oriel_core::runtime::MultiThreadRuntime>(c.workers, 2);
    }
    const std::size_t without = c.n / 2;
    LocalSessions local(*rt, c.n, without);
    auto plaintext = std::make_shared<const std::vector<std::uint8_t>>(std::vector<std::uint8_t>(64, 0x5A));
    SessionPlan plan;
    plan.device_count = c.n;
    auto raw = rt->block_on(encrypt_for_devices_with_sessions_raw_detailed(
        std::move(plan), rt->handle(), SendStores{local.sessions, local.identities}, local.devices, plaintext));
    std::vector<Jid> expected = local.devices;
    expected.erase(expected.begin() + static_cast<std::ptrdiff_t>(without));
    std::vector<Jid> got;
    for (const auto& d : raw.encrypted) {
      got.push_back(d.jid);
      EXPECT_FALSE(d.ciphertext.empty());
    }
    EXPECT_EQ(got, expected);
    EXPECT_TRUE(raw.any_pkmsg);
    EXPECT_TRUE(raw.deferred_error);
  }
}

TEST(SendSpawned, ValueThrowAndAbortOnDrop) {
  oriel_core::runtime::ManualClockRuntime rt;
  auto handle = rt.handle();
  auto body = [](std::shared_ptr<oriel_core::runtime::Runtime> r) -> asio::awaitable<void> {
    auto ok = spawn_oneshot(*r, []() -> asio::awaitable<int> { co_return 7; }());
    auto got = co_await ok.wait();
    EXPECT_TRUE(got && *got == 7);

    auto thrower = spawn_oneshot(*r, []() -> asio::awaitable<int> {
      throw std::runtime_error("task failed");
      co_return 0;
    }());
    auto failed = co_await thrower.wait();
    EXPECT_FALSE(failed);
    if (!failed) {
      EXPECT_EQ(failed.error().message(), "spawned task did not produce a result (panic or runtime shutdown)");
    }

    // A task still sleeping when its Spawned goes is aborted: it never sets the flag.
    auto flag = std::make_shared<bool>(false);
    {
      auto sleeper = spawn_oneshot(*r, [](std::shared_ptr<oriel_core::runtime::Runtime> rr,
                                          std::shared_ptr<bool> f) -> asio::awaitable<int> {
        co_await rr->sleep(oriel_core::Duration::from_secs(5));
        *f = true;
        co_return 1;
      }(r, flag));
    }
    co_await r->sleep(oriel_core::Duration::from_secs(10));
    EXPECT_FALSE(*flag);
  };
  rt.block_on(body(handle));
}

TEST(SendRetryRoute, RulesInOrder) {
  using oriel_core::types::AddressingMode;
  const Jid user = Jid::pn("1555").with_device(2);
  const Jid group = Jid::group("1203");
  const Jid list("1234", oriel_binary::Server::Broadcast);
  struct Case {
    const char* name;
    PairwiseRetryRoute route;
    Jid target;
    const char* error;  // null: valid
  };
  const std::vector<Case> cases = {
      {"direct", DirectRetryRoute{std::nullopt, user}, user, nullptr},
      {"group target", DirectRetryRoute{std::nullopt, user}, group,
       "pairwise retry encryption target must be a user device JID"},
      {"direct to group", DirectRetryRoute{std::nullopt, group}, user, "direct retry destination must be a user JID"},
      {"direct recipient", DirectRetryRoute{group, user}, user, "direct retry recipient must be a user JID"},
      {"group with mode", ParticipantRetryRoute{AddressingMode::Lid, group, user}, user, nullptr},
      {"group without mode", ParticipantRetryRoute{std::nullopt, group, user}, user,
       "group retry requires an addressing mode"},
      {"list without mode", ParticipantRetryRoute{std::nullopt, list, user}, user, nullptr},
      {"list with mode", ParticipantRetryRoute{AddressingMode::Pn, list, user}, user,
       "broadcast retry must not carry a group addressing mode"},
      {"status", ParticipantRetryRoute{std::nullopt, Jid::status_broadcast(), user}, user,
       "participant retry destination must be a group or broadcast list"},
      {"participant not a user", ParticipantRetryRoute{AddressingMode::Pn, group, group}, user,
       "participant retry target must be a user device JID"},
  };
  for (const Case& c : cases) {
    auto r = validate_pairwise_retry_route(c.route, c.target);
    if (!c.error) {
      EXPECT_TRUE(r) << c.name;
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().message(), c.error) << c.name;
    }
  }
}

}  // namespace
}  // namespace oriel::send::send_client_encrypt_test
