#pragma once

// Running a client call against the stand-in's "encrypt" service over the in-memory
// connection of ClientHarness, in virtual time: the call runs as a task; after each step
// every node the client sent is answered by the service, then time moves on by `step`.

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>

#include "oriel/testing/client_harness.hpp"
#include "oriel_standin/encrypt_service.hpp"
#include "oriel_standin/service_nodes.hpp"

namespace oriel::prekeys::test {

// Answers what the client sent until it sends nothing more; other queries (keepalive
// pings) get an empty result.
inline void answer_all(oriel::testing::ClientHarness& h, oriel_standin::EncryptService& service,
                       const oriel_binary::Jid& device) {
  for (;;) {
    h.idle();
    auto sent = h.take_sent();
    if (sent.empty()) return;
    for (const auto& node : sent) {
      auto answers = service.handle(device, node);
      if (!answers) {
        const auto* type = node.attrs.get("type");
        const std::string t = type ? oriel_binary::node_value_to_string(*type) : std::string();
        if (node.tag.view() == "iq" && (t == "get" || t == "set")) h.push(oriel_standin::iq_result(node));
        continue;
      }
      for (const auto& a : *answers) h.push(a);
    }
  }
}

// Runs `call` to its end, answering as it goes; `after_step` runs after each round of answers.
template <class T>
std::optional<T> serve(oriel::testing::ClientHarness& h, oriel_standin::EncryptService& service,
                       const oriel_binary::Jid& device, boost::asio::awaitable<T> call,
                       std::function<void()> after_step = {},
                       oriel_core::Duration step = oriel_core::Duration::from_secs(1), int max_steps = 4000) {
  auto out = std::make_shared<std::optional<T>>();
  auto wrap = [](boost::asio::awaitable<T> c, std::shared_ptr<std::optional<T>> o) -> boost::asio::awaitable<void> {
    o->emplace(co_await std::move(c));
  };
  {
    auto task = wrap(std::move(call), out);
    auto inside = h.rt.enter();
    h.rt.handle()->spawn_detached(std::move(task));
  }
  for (int i = 0; i < max_steps; ++i) {
    answer_all(h, service, device);
    if (after_step) after_step();
    if (*out) return std::move(*out);
    h.advance(step);
  }
  ADD_FAILURE() << "the call did not end";
  return std::nullopt;
}

}  // namespace oriel::prekeys::test
