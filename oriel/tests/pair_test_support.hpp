#pragma once

// Shared pieces of the linking tests: an unlinked device record, received nodes made from
// built ones, and a recorder of the linking events.

#include <memory>
#include <mutex>
#include <stdexcept>
#include <vector>

#include "oriel/client/client.hpp"
#include "oriel/events/event_bus.hpp"
#include "oriel/testing/client_harness.hpp"
#include "oriel/testing/linked_client.hpp"
#include "oriel_binary/marshal.hpp"
#include "oriel_binary/util.hpp"

namespace oriel::pair::test {

// A fresh, unlinked record (no account) whose stored version is current.
inline boost::asio::awaitable<oriel::testing::LinkedRecord> make_unlinked_record() {
  oriel::testing::LinkedRecord out;
  out.backend = std::make_shared<oriel::testing::InMemoryBackend>();
  auto pm = co_await store::PersistenceManager::create(out.backend);
  if (!pm) throw std::runtime_error(pm.error().message());
  out.persistence = std::move(*pm);
  co_await out.persistence->process_command(
      store::DeviceCommand(store::DeviceCommand::SetAppVersion{2, 3000, 1'000'000'001}));
  co_return out;
}

// `node` as the client receives it.
inline client::SharedNode received(const oriel_binary::Node& node) {
  auto payload = oriel_binary::util::unpack_bytes(*oriel_binary::marshal::marshal_exact(node));
  return std::make_shared<const oriel_binary::OwnedNodeRef>(*oriel_binary::OwnedNodeRef::decode(std::move(*payload)));
}

// Records the linking events; safe across threads.
class LinkEvents final : public events::EventHandler {
 public:
  void handle_event(std::shared_ptr<const events::Event> e) override {
    std::lock_guard lk(m_);
    seen_.push_back(std::move(e));
  }
  events::InterestMask interest() const override {
    using K = events::EventKind;
    return events::InterestMask::of({K::PairSuccess, K::PairError, K::PairingQrCode, K::PairingCode,
                                     K::PairCodeRefresh, K::PasskeyRequest, K::PasskeyVerificationCode,
                                     K::PasskeyFailed, K::QrCodesExpired, K::PairCodeFailed});
  }
  // The payloads of kind T so far, in order.
  template <class T>
  std::vector<T> all() const {
    std::lock_guard lk(m_);
    std::vector<T> out;
    for (const auto& e : seen_) {
      if (const T* p = e->get<T>()) out.push_back(*p);
    }
    return out;
  }
  std::size_t count() const {
    std::lock_guard lk(m_);
    return seen_.size();
  }

 private:
  mutable std::mutex m_;
  std::vector<std::shared_ptr<const events::Event>> seen_;
};

// A connected client on an unlinked record over the in-memory connection, on virtual time,
// with its linking events recorded. Drive it from the test's thread only.
class UnlinkedHarness {
 public:
  // `customize` may change the parts (hooks) before assembly.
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

  // `stanza` handed to the linking hooks as the client's handlers do, then idle.
  void deliver(const oriel_binary::Node& stanza) {
    auto node = received(stanza);
    if (stanza.tag.view() == "iq") {
      h.run(h.client->hooks().handle_pairing_iq(h.client, node));
    } else {
      (void)h.run(h.client->hooks().handle_linking_notification(h.client, node));
    }
    h.idle();
  }
  std::array<std::uint8_t, 32> adv_secret() const { return h.client->device_snapshot()->device.adv_secret_key; }

  oriel::testing::LinkedRecord unlinked;
  oriel::testing::ClientHarness h;
  std::shared_ptr<LinkEvents> events = std::make_shared<LinkEvents>();
  events::Subscription sub;
};

}  // namespace oriel::pair::test
