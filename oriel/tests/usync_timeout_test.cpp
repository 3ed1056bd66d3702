// A device query the service never answers, in virtual time: the lookup fails with the IQ
// timeout after 75 s, not before, and leaves no response waiter behind. The connection
// stays alive meanwhile (other inbound traffic, keepalive pings answered), so only the
// query itself is left waiting.

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>

#include "oriel/client/client.hpp"
#include "client/connection_core.hpp"
#include "device_registry/device_service.hpp"
#include "oriel/request/iq_error.hpp"
#include "oriel/testing/client_harness.hpp"
#include "oriel_standin/service_nodes.hpp"

namespace oriel::client::usync_timeout_test {
namespace {

namespace asio = boost::asio;
using oriel::testing::ClientHarness;
using oriel_binary::Jid;
using oriel_core::Duration;

TEST(UsyncTimeout, AnUnansweredDeviceQueryFailsAfterSeventyFiveSecondsAndLeavesNoWaiter) {
  using Call = std::function<asio::awaitable<device_registry::DeviceService::DeviceJids>(std::shared_ptr<Client>)>;
  struct Case {
    const char* what;
    Call call;
  };
  const std::vector<Case> cases = {
      {"lookup of a user the registry lacks",
       [](std::shared_ptr<Client> c) {
         return c->service<oriel::device_registry::DeviceService>().get_user_devices(
             {Jid::pn("15550002222").with_device(4)});
       }},
      {"authoritative refresh",
       [](std::shared_ptr<Client> c) {
         return c->service<oriel::device_registry::DeviceService>().refresh_user_devices({Jid::pn("15550002222")});
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ClientHarness h;
    h.connect_and_start_loop();
    auto out = std::make_shared<std::optional<device_registry::DeviceService::DeviceJids>>();
    auto wrap = [](asio::awaitable<device_registry::DeviceService::DeviceJids> a,
                   std::shared_ptr<std::optional<device_registry::DeviceService::DeviceJids>> o) -> asio::awaitable<void> {
      o->emplace(co_await std::move(a));
    };
    {
      auto task = wrap(c.call(h.client), out);
      auto inside = h.rt.enter();
      h.rt.handle()->spawn_detached(std::move(task));
    }
    std::size_t queries = 0;
    const Duration start = h.rt.elapsed();
    std::optional<Duration> ended;
    for (int s = 0; s < 120 && !ended; ++s) {
      h.idle();
      for (const auto& node : h.take_sent()) {
        if (node.tag.view() != "iq") continue;
        if (node.get_optional_child("usync") != nullptr) {
          ++queries;  // never answered
        } else {
          h.push(oriel_standin::iq_result(node));
        }
      }
      if (*out) {
        ended = h.rt.elapsed().saturating_sub(start);
        break;
      }
      // Other traffic keeps the connection from looking dead while the query waits.
      if (s % 5 == 4) h.push(oriel_standin::ib({}));
      h.advance(Duration::from_secs(1));
    }
    ASSERT_TRUE(ended);
    EXPECT_EQ(queries, 1u);
    EXPECT_EQ(ended->secs, 75u);
    ASSERT_FALSE(**out);
    const auto* iq = oriel_core::find_cause<request::IqError>((*out)->error());
    ASSERT_NE(iq, nullptr) << (*out)->error().chain_text();
    EXPECT_EQ(iq->kind(), request::IqError::Kind::Timeout);
    EXPECT_FALSE(h.client->core().iq_waiters().has_pending());
  }
}

}  // namespace
}  // namespace oriel::client::usync_timeout_test
