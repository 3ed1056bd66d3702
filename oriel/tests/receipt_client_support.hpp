#pragma once

// Shared by the receipt and retry client tests (and the receipt benchmark): reading sent
// nodes, making received ones, and a linked client with an account identity, connected.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "oriel/testing/client_harness.hpp"

#include "oriel_binary/marshal.hpp"
#include "oriel_binary/node.hpp"
#include "oriel_binary/util.hpp"
#include "oriel/store/commands.hpp"
#include "oriel/store/persistence_manager.hpp"

namespace oriel::client::test {

inline std::string attr(const oriel_binary::Node& n, std::string_view key) {
  const auto* v = n.attrs.get(key);
  return v ? oriel_binary::node_value_to_string(*v) : std::string();
}

// The nodes tagged `tag`, in order.
inline std::vector<oriel_binary::Node> of_tag(std::vector<oriel_binary::Node> nodes, std::string_view tag) {
  std::vector<oriel_binary::Node> out;
  for (auto& n : nodes) {
    if (n.tag.view() == tag) out.push_back(std::move(n));
  }
  return out;
}

// `node` as the intake hands it on: encoded, then decoded with its frame.
inline std::shared_ptr<const oriel_binary::OwnedNodeRef> received(const oriel_binary::Node& node) {
  auto payload = oriel_binary::util::unpack_bytes(*oriel_binary::marshal::marshal_exact(node));
  return std::make_shared<const oriel_binary::OwnedNodeRef>(*oriel_binary::OwnedNodeRef::decode(std::move(*payload)));
}

// A signed device identity is all the bundle and the pre-key message need of the account.
inline oriel_proto::ADVSignedDeviceIdentity some_account() {
  oriel_proto::ADVSignedDeviceIdentity a;
  a.details = std::vector<std::uint8_t>{1, 2, 3};
  a.account_signature_key = std::vector<std::uint8_t>(32, 7);
  a.account_signature = std::vector<std::uint8_t>(64, 8);
  a.device_signature = std::vector<std::uint8_t>(64, 9);
  return a;
}

// Gives the harness's record an account identity (and the phone-number JID `own`, when
// given), connects, starts the loop, drops what the login sent and marks offline
// delivery done.
inline void connect_linked(oriel::testing::ClientHarness& h, std::optional<oriel_binary::Jid> own) {
  h.run([](std::shared_ptr<store::PersistenceManager> pm,
           std::optional<oriel_binary::Jid> own) -> boost::asio::awaitable<void> {
    store::DeviceCommand account(store::DeviceCommand::SetAccount{some_account()});
    co_await pm->process_command(std::move(account));
    if (own) {
      store::DeviceCommand renumber(store::DeviceCommand::SetPnJid{*own});
      co_await pm->process_command(std::move(renumber));
    }
  }(h.record.persistence, std::move(own)));
  h.connect_and_start_loop();
  h.idle();
  (void)h.take_sent();
  h.client->state().offline_sync_completed.store(true);
}

}  // namespace oriel::client::test
