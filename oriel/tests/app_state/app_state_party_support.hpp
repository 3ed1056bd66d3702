#pragma once
// A linked companion (A2, device 3) on its session database against the stand-in's
// app-state service, holding the account's sync key; its external blobs come from the
// stand-in's blob table through a media port of the test. Helpers compare the stored
// collections with the stand-in's.

#include <gtest/gtest.h>

#include <array>
#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "app_state/app_state_service.hpp"
#include "app_state/sync_request.hpp"
#include "media/media_port.hpp"
#include "oriel/client/client.hpp"
#include "oriel_appstate/app_state_processor.hpp"
#include "oriel_appstate/testing/collection_builder.hpp"
#include "oriel_core/runtime/async_runtime.hpp"
#include "oriel_standin/account_directory.hpp"
#include "oriel_standin/app_state_service.hpp"
#include "oriel_standin/encrypt_service.hpp"
#include "oriel_standin/service_nodes.hpp"
#include "oriel_standin/service_standin.hpp"
#include "../standin_party_support.hpp"

namespace oriel::app_state::testing {

using Bytes = std::vector<std::uint8_t>;
using Operation = oriel_standin::AppStateService::Operation;

inline const std::string kA = "15550001111", kALid = "800000001";

// Serves the stand-in's blobs by direct path; counts the downloads.
struct StandInBlobs final : media::MediaPort {
  explicit StandInBlobs(std::shared_ptr<oriel_standin::AppStateService> s) : service(std::move(s)) {}
  boost::asio::awaitable<Result> download(const oriel_core::download::Downloadable& reference) override {
    ++downloads;
    oriel_proto::ExternalBlobReference ref;
    if (auto p = reference.direct_path()) ref.direct_path = std::string(*p);
    auto b = service->fetch(ref);
    if (!b) co_return std::unexpected(oriel_core::Error("no such blob"));
    co_return *b;
  }
  std::shared_ptr<oriel_standin::AppStateService> service;
  std::atomic<int> downloads{0};
};

class AppStatePartyTest : public ::testing::Test {
 protected:
  AppStatePartyTest() {
    directory.add_account(kA, kALid, 11);
    directory.link_companion(kA, 3);
    standin.add_service(oriel_standin::AppStateService::as_service(service));
    standin.add_service(encrypt.as_service());
    standin.add_service(directory.service());
    standin.set_login_answer(oriel_standin::login_success(std::nullopt, 1'700'000'000));
    service->add_key(kA, key_id, Bytes(32, 0x42));
  }
  // The derived fixtures' services are members that go before the stand-in.
  void TearDown() override { standin.stop(); }

  // A device of the account (A2 by default) on its session database (kept across
  // restarts), holding the account's key unless `with_key` is false; `more` changes the
  // options before it connects.
  std::shared_ptr<oriel::testing::StandInParty> connect(
      std::uint16_t device = 3, bool with_key = true,
      const std::function<void(oriel::testing::StandInPartyOptions&)>& more = {}) {
    oriel::testing::StandInPartyOptions options{.pn = kA,
                                                .lid = kALid,
                                                .device = device,
                                                .customize = [this](client::ClientParts& parts) {
                                                  parts.ports.slot<media::MediaPort>() = blobs;
                                                }};
    if (more) more(options);
    auto p = parties.connect(std::move(options));
    if (with_key) {
      store::AppStateSyncKey k;
      k.key_data = Bytes(32, 0x42);
      EXPECT_TRUE(rt.block_on(p->persistence->backend()->set_sync_key(key_id, k)));
    }
    return p;
  }

  static AppStateService& app_state(oriel::testing::StandInParty& p) { return p.client->service<AppStateService>(); }

  store::HashState stored(oriel::testing::StandInParty& p, const std::string& name) {
    return rt.block_on(p.persistence->backend()->get_version(name)).value();
  }
  std::size_t pending(oriel::testing::StandInParty& p, const std::string& name) {
    return rt.block_on(p.persistence->backend()->pending_app_state_mutations(name)).value().size();
  }

  // The stored collection is the stand-in's, and its LTHash the sum of its value MACs'.
  void expect_same_state(oriel::testing::StandInParty& p, const std::string& name) {
    SCOPED_TRACE(name);
    auto& backend = *p.persistence->backend();
    const auto state = stored(p, name);
    EXPECT_EQ(state.version, service->version(kA, name));
    EXPECT_EQ(state.hash, service->hash(kA, name));
    const auto live = service->live(kA, name);
    std::vector<Bytes> indexes;
    for (const auto& [index, value] : live) indexes.push_back(index);
    EXPECT_EQ(rt.block_on(backend.get_mutation_macs(name, indexes)).value(),
              (std::vector<std::pair<Bytes, Bytes>>(live.begin(), live.end())));
    std::array<std::uint8_t, 128> sum{};
    for (const auto& [index, value] : live) oriel_appstate::testing::CollectionBuilder::apply(sum, value, false);
    EXPECT_EQ(state.hash, sum);
  }

  // Every collection holds mutations of another device; some start from a snapshot.
  void fill_collections() {
    const auto& names = oriel_standin::AppStateService::collection_names();
    for (std::size_t c = 0; c < names.size(); ++c) {
      for (std::size_t i = 0; i < 3 + c; ++i)
        service->add_mutation(kA, names[c], Operation::SET, "[\"k" + std::to_string(i % 3) + "\"]");
      if (c % 2 == 0) service->take_snapshot(kA, names[c]);
      service->add_mutation(kA, names[c], Operation::REMOVE, R"(["k1"])");
    }
  }

  Bytes key_id{0, 0, 0, 0, 0x11, 0x22};
  oriel_core::runtime::MultiThreadRuntime rt{2, 2};
  oriel_standin::AccountDirectory directory;
  oriel_standin::EncryptService encrypt;
  std::shared_ptr<oriel_standin::AppStateService> service = std::make_shared<oriel_standin::AppStateService>();
  std::shared_ptr<StandInBlobs> blobs = std::make_shared<StandInBlobs>(service);
  oriel_standin::ServiceStandIn standin;
  oriel::testing::StandInParties parties{rt, standin, encrypt, "appstate"};
};

}  // namespace oriel::app_state::testing
