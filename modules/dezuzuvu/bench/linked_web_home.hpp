#pragma once
// The web route's benchmarks' common ground: a fleet home whose default web identity holds
// a session linked to an account of the service stand-in (running in this process), the
// recipient's phone and the own phone as clients that uploaded their keys (so a send
// encrypts to real sessions), and a relay that answers a message to the recipient with
// its delivery receipt, and a ping answered. HOME and MARLO_HOME point into a temporary folder while it lives.

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "../../../oriel/tests/standin_party_support.hpp"
#include "log.hpp"
#include "oriel/client/client.hpp"
#include "oriel_binary/builder.hpp"
#include "oriel_core/runtime/async_runtime.hpp"
#include "oriel_http_client/testing/fake_http_server.hpp"
#include "oriel_sqlite_storage/sqlite_store.hpp"
#include "oriel_standin/account_directory.hpp"
#include "oriel_standin/encrypt_service.hpp"
#include "oriel_standin/message_relay.hpp"
#include "oriel_standin/props_service.hpp"
#include "oriel_standin/service_nodes.hpp"
#include "oriel_standin/service_standin.hpp"
#include "oriel_ws_transport/websocket_transport_factory.hpp"

namespace dezuzuvu_bench {

namespace fs = std::filesystem;
using oriel_binary::Jid;
using oriel_binary::Node;

inline constexpr const char* kOwn = "15550001111";
inline constexpr const char* kOwnLid = "100200300";
inline constexpr std::uint16_t kOwnDevice = 7;
inline constexpr const char* kPeer = "15550002222";
inline constexpr const char* kPeerLid = "800000002";

inline std::string text_attr(const Node& node, std::string_view key) {
  const auto* v = node.attrs.get(key);
  return v ? oriel_binary::node_value_to_string(*v) : std::string();
}

struct LinkedWebHome {
  LinkedWebHome() {
    std::string tmpl = (fs::temp_directory_path() / "web-bench-XXXXXX").string();
    root = ::mkdtemp(tmpl.data());
    fs::create_directories(root / "home");
    fs::create_directories(root / "fleet");
    ::setenv("HOME", (root / "home").c_str(), 1);
    ::setenv("MARLO_HOME", (root / "fleet").c_str(), 1);
    ::unsetenv("MARLO_DEZUZUVU_SESSION");
    dezuzuvu::log::install(dezuzuvu::log::Level::error);
    session = root / "fleet" / "var" / "dezuzuvu" / "personal" / "session.db";
    fs::create_directories(session.parent_path());
    fs::permissions(session.parent_path(), fs::perms::owner_all, fs::perm_options::replace);

    version_server.set_handler([](const oriel_http_client::testing::RecordedRequest&) {
      return oriel_http_client::testing::reply(200, "self.client_revision=1000000001;");
    });
    directory.add_account(kOwn, kOwnLid, 11);
    directory.link_companion(kOwn, kOwnDevice);
    directory.add_account(kPeer, kPeerLid, 22);
    // The relay acknowledges the stanza; the recipient's delivery receipt follows it.
    auto relay_service = relay.service();
    standin.add_service([relay_service](oriel_standin::StandInConnection& c,
                                        const Node& node) -> std::optional<std::vector<Node>> {
      auto answer = relay_service(c, node);
      if (!answer || node.tag.view() != "message") return answer;
      auto to = Jid::from_str(text_attr(node, "to"));
      if (!to || to->user_view() != kPeer) return answer;
      answer->push_back(oriel_binary::NodeBuilder("receipt")
                            .attr("from", Jid::pn(kPeer))
                            .attr("id", text_attr(node, "id"))
                            .attr("t", std::string("1700000001"))
                            .build());
      return answer;
    });
    // The keepalive's pings are answered, so an idle client stays on its connection.
    standin.add_service([](oriel_standin::StandInConnection&, const Node& node) -> std::optional<std::vector<Node>> {
      if (node.tag.view() != "iq" || text_attr(node, "xmlns") != "w:p") return std::nullopt;
      return std::vector<Node>{oriel_standin::iq_result(node)};
    });
    standin.add_service(oriel_standin::PropsService::as_service(props));
    standin.add_service(encrypt.as_service());
    standin.add_service(directory.service());
    standin.set_login_answer(oriel_standin::login_success(std::string(kOwnLid) + "@lid", 1'700'000'000));

    oriel_ws_transport::WebSocketTransportSettings settings;
    settings.url = standin.url();
    settings.ca_bundle_path = standin.ca_file();
    factory = std::make_shared<oriel_ws_transport::WebSocketTransportFactory>(settings);

    write_session();
    // The phones' keys: the recipient's, and the own one's, which every send also reaches.
    for (const auto& [pn, lid] : {std::pair{kPeer, kPeerLid}, {kOwn, kOwnLid}}) {
      auto phone = oriel::testing::connect_standin_party(rt, standin, encrypt, root, standin.server().connection_count(),
                                                         pn, lid, 0);
      if (phone) phones.push_back(std::move(phone));
    }
    ok = written && phones.size() == 2;
  }
  ~LinkedWebHome() {
    phones.clear();
    std::error_code ec;
    fs::remove_all(root, ec);
  }

  // The linked device record of the own account's companion, as a completed initial
  // app-state sync leaves it: the push name known and no sync owed. (Without a push name
  // every login would run the initial sync again, which no send after that sync does.)
  void write_session() {
    auto opened = rt.block_on(oriel_sqlite_storage::SqliteStore::open(session.string()));
    if (!opened) return;
    auto persistence = rt.block_on(oriel::store::PersistenceManager::create(*opened));
    if (!persistence) return;
    using C = oriel::store::DeviceCommand;
    auto& p = **persistence;
    rt.block_on(p.process_command(C(C::SetPnJid{Jid::pn(kOwn).with_device(kOwnDevice)})));
    rt.block_on(p.process_command(C(C::SetLidJid{Jid::lid(kOwnLid).with_device(kOwnDevice)})));
    rt.block_on(p.process_command(C(C::SetAppVersion{2, 3000, 1'000'000'001})));
    rt.block_on(p.process_command(C(C::SetPushName{"Field Team"})));
    oriel_proto::ADVSignedDeviceIdentity account;
    account.details = std::vector<std::uint8_t>{1, 2, 3};
    account.account_signature = std::vector<std::uint8_t>(64, 7);
    rt.block_on(p.process_command(C(C::SetAccount{account})));
    written = rt.block_on(p.flush()).has_value();
  }

  fs::path root, session;
  oriel_core::runtime::MultiThreadRuntime rt{2, 2};
  oriel_http_client::testing::FakeHttpServer version_server;
  oriel_standin::AccountDirectory directory;
  oriel_standin::EncryptService encrypt;
  oriel_standin::MessageRelay relay;
  std::shared_ptr<oriel_standin::PropsService> props =
      std::make_shared<oriel_standin::PropsService>(oriel_standin::PropsService::Settings{});
  oriel_standin::ServiceStandIn standin;
  std::shared_ptr<oriel_ws_transport::WebSocketTransportFactory> factory;
  std::vector<std::shared_ptr<oriel::testing::StandInParty>> phones;
  bool written = false;
  bool ok = false;
};

}  // namespace dezuzuvu_bench
