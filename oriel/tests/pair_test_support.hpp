#pragma once

// Shared pieces of the linking tests: an unlinked device record, received nodes made from
// built ones, and a recorder of the linking events.

#include <memory>
#include <mutex>
#include <stdexcept>
#include <vector>

#include "oriel/client/client.hpp"
#include "oriel/events/event_bus.hpp"
#include "pair/passkey/passkey_flow.hpp"
#include "client_run_support.hpp"
#include "oriel/testing/client_harness.hpp"
#include "oriel/testing/linked_client.hpp"
#include "oriel_binary/builder.hpp"
#include "oriel_binary/marshal.hpp"
#include "oriel_binary/util.hpp"
#include "pair/linking_port.hpp"
#include "pair/linking_service.hpp"

namespace oriel::pair::test {

// A fresh, unlinked record (no account) whose stored version is current.
inline boost::asio::awaitable<oriel::testing::LinkedRecord> make_unlinked_record() {
  oriel::testing::LinkedRecord out;
  out.backend = std::make_shared<oriel::testing::InMemoryBackend>();
  auto pm = co_await store::PersistenceManager::create(out.backend);
  if (!pm) throw std::runtime_error(pm.error().message());
  out.persistence = std::move(*pm);
  store::DeviceCommand version(store::DeviceCommand::SetAppVersion{2, 3000, 1'000'000'001});
  co_await out.persistence->process_command(std::move(version));
  co_return out;
}

// `node` as the client receives it.
inline client::SharedNode received(const oriel_binary::Node& node) {
  auto payload = oriel_binary::util::unpack_bytes(*oriel_binary::marshal::marshal_exact(node));
  return std::make_shared<const oriel_binary::OwnedNodeRef>(*oriel_binary::OwnedNodeRef::decode(std::move(*payload)));
}

// An authenticator of the embedding application that answers every challenge at once.
class FakeAuthenticator final : public passkey::PasskeyAuthenticator {
 public:
  boost::asio::awaitable<std::expected<passkey::AssertionResponse, passkey::PasskeyError>> get_assertion(
      passkey::AssertionRequest request) override {
    challenges.push_back(request.challenge);
    passkey::AssertionResponse response{{1, 2, 3}, {4, 5, 6}};
    co_return response;
  }
  std::vector<std::vector<std::uint8_t>> challenges;
};

// The recorder of the linking events and the kinds it wants.
using LinkEvents = client::test::EventLog;
inline events::InterestMask link_interest() {
  using K = events::EventKind;
  return events::InterestMask::of({K::PairSuccess, K::PairError, K::PairingQrCode, K::PairingCode, K::PairCodeRefresh,
                                   K::PasskeyRequest, K::PasskeyVerificationCode, K::PasskeyFailed, K::QrCodesExpired,
                                   K::PairCodeFailed});
}

// A connected client on an unlinked record over the in-memory connection, on virtual time,
// with its linking events recorded. Drive it from the test's thread only.
class UnlinkedHarness {
 public:
  // `customize` may change the parts (ports) before assembly.
  explicit UnlinkedHarness(std::function<void(client::ClientParts&)> customize = {})
      : h([this, customize](client::ClientParts& parts) {
          auto rec = h.rt.block_on(make_unlinked_record());
          parts.persistence_manager = rec.persistence;
          unlinked = std::move(rec);
          if (customize) customize(parts);
        }) {
    h.connect_and_start_loop();
    sub = h.client->event_bus().subscribe_handler(events);
  }

  // `stanza` handed to the linking port as the client's handlers do, then idle.
  void deliver(const oriel_binary::Node& stanza) {
    auto node = received(stanza);
    auto linking = h.client->ports().slot<pair::LinkingPort>();
    if (stanza.tag.view() == "iq") {
      h.run(linking->handle_pairing_iq(node));
    } else {
      (void)h.run(linking->handle_linking_notification(node));
    }
    h.idle();
  }
  std::array<std::uint8_t, 32> adv_secret() const { return h.client->device_snapshot()->device.adv_secret_key; }

  // What the client sent since the last call, keepalive pings answered and left out.
  std::vector<oriel_binary::Node> take() {
    pump();
    return std::exchange(outbox_, {});
  }
  // Moves virtual time on by `d` in steps of 5 s, answering pings and sending the client an
  // ack of nothing after each step, so the keepalive keeps the connection.
  void pass(oriel_core::Duration d) {
    std::uint64_t left = d.secs;
    while (left > 0) {
      const std::uint64_t step = std::min<std::uint64_t>(left, 5);
      h.advance(oriel_core::Duration::from_secs(step));
      pump();
      h.push(oriel_binary::NodeBuilder("ack").attr("id", "keepalive-filler").attr("class", "iq").build());
      left -= step;
    }
  }

 private:
  void pump() {
    for (auto& n : h.take_sent()) {
      const auto* ns = n.attrs.get("xmlns");
      if (n.tag.view() == "iq" && ns && oriel_binary::node_value_to_string(*ns) == "w:p") {
        const auto* id = n.attrs.get("id");
        h.push(oriel_binary::NodeBuilder("iq")
                   .attr("id", id ? oriel_binary::node_value_to_string(*id) : std::string())
                   .attr("from", oriel_binary::Jid("", oriel_binary::Server::Pn))
                   .attr("type", "result")
                   .build());
        continue;
      }
      outbox_.push_back(std::move(n));
    }
  }
  std::vector<oriel_binary::Node> outbox_;

 public:

  oriel::testing::LinkedRecord unlinked;
  oriel::testing::ClientHarness h;
  std::shared_ptr<LinkEvents> events = std::make_shared<LinkEvents>(link_interest());
  events::Subscription sub;
};

}  // namespace oriel::pair::test
