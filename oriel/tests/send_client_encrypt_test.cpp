// The pieces of the per-device encryption that need no peer: chunk bounds, the override
// list, spawned tasks (result, a throwing task, abort on drop) and the route check of a
// pairwise re-send.

#include <gtest/gtest.h>

#include <stdexcept>

#include "send/encrypt.hpp"
#include "send/retry_route.hpp"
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
