// The web channel: the event handler over its event kinds, the inbox bound and overflow
// report, the inbound store's part, the delivery wait on the manual clock, the send
// refusals, describe and health, the last on a channel connected to the service stand-in.

#include "comms_adapter/dezuzuvu/web.hpp"

#include "oriel_proto/message.pb.hpp"

#include <filesystem>
#include <set>
#include <unistd.h>

#include <SQLiteCpp/Database.h>
#include <gtest/gtest.h>

#include "oriel_core/messages/proto_helpers.hpp"
#include "oriel_core/runtime/async_runtime.hpp"
#include "oriel_core/runtime/manual_clock_runtime.hpp"
#include "oriel_http_client/testing/fake_http_server.hpp"
#include "oriel_standin/service_standin.hpp"
#include "oriel_ws_transport/websocket_transport_factory.hpp"
#include "run_sync.hpp"

namespace comms_adapter::dezuzuvu::web_channel_test {
namespace {

namespace asio = boost::asio;
namespace ev = oriel::events;
using comms_adapter::testing::run_sync;
using oriel_core::Duration;

oriel::bot::SharedEvent event(ev::EventPayload payload) {
  return std::visit([](auto&& p) { return std::make_shared<const ev::Event>(std::move(p)); }, std::move(payload));
}

// A received message: text (none for a message without text content), sender, push name.
ev::InboundMessage received(std::string id, std::optional<std::string> text, oriel_binary::Jid sender,
                            std::string push_name = {}, bool from_me = false, bool group = false) {
  auto message = std::make_shared<oriel_proto::Message>();
  if (text) *message = oriel_core::proto_helpers::MessageBuilderExt::text(*text);
  auto info = std::make_shared<oriel_core::types::MessageInfo>();
  info->id = std::move(id);
  info->source.sender = std::move(sender);
  info->source.is_from_me = from_me;
  info->source.is_group = group;
  info->push_name = std::move(push_name);
  info->timestamp = oriel_core::time::UtcDateTime(std::chrono::milliseconds(1'700'000'123'456));
  return ev::InboundMessage{std::move(message), std::move(info)};
}

ev::Messages batch(std::vector<ev::InboundMessage> messages, bool hook_committed = false) {
  ev::Messages m;
  m.messages = std::make_shared<const std::vector<ev::InboundMessage>>(std::move(messages));
  m.hook_committed = hook_committed;
  return m;
}

Inbound text_inbound(std::string id) {
  Inbound in;
  in.body = Body{Body::Text{"t"}};
  in.platform_id = std::move(id);
  return in;
}

std::vector<std::string> ids(const std::vector<Inbound>& messages) {
  std::vector<std::string> out;
  for (const auto& m : messages) out.push_back(m.platform_id);
  return out;
}

std::string link_name(const Link& link) {
  struct Name {
    std::string operator()(const Link::Qr& q) const { return "Qr(" + q.text + ")"; }
    std::string operator()(const Link::Code& c) const { return "Code(" + c.code + ")"; }
    std::string operator()(const Link::Waiting&) const { return "Waiting"; }
    std::string operator()(const Link::Connected&) const { return "Connected"; }
    std::string operator()(const Link::Dropped& d) const { return "Dropped(" + d.reason + ")"; }
    std::string operator()(const Link::LoggedOut&) const { return "LoggedOut"; }
  };
  return std::visit(Name{}, link.value);
}

// Applies events in order; the callback records what it was called with.
struct Applied {
  std::shared_ptr<Shared> shared = Shared::create();
  std::vector<std::string> calls;
  void apply(std::vector<ev::EventPayload> events) {
    auto cb = std::make_shared<const OnLink>([this](Link l) { calls.push_back(link_name(l)); });
    for (auto& e : events) run_sync(handle_event(event(std::move(e)), shared, cb));
  }
};

ev::Receipt receipt(std::vector<std::string> message_ids, oriel::receipt::ReceiptType type) {
  ev::Receipt r;
  r.message_ids = std::move(message_ids);
  r.receipt_type = std::move(type);
  return r;
}

ev::ServerAck ack(std::string id, std::optional<std::string> error) {
  ev::ServerAck a;
  a.id = std::move(id);
  a.error = std::move(error);
  return a;
}

TEST(WebEventHandler, LinkStateFollowsEveryLinkEventAndTheCallbackSeesCodesOnly) {
  struct Case {
    const char* name;
    std::vector<ev::EventPayload> events;
    std::string link;
    std::vector<std::string> calls;
  };
  const std::vector<Case> cases = {
      {"nothing yet", {}, "Waiting", {}},
      {"connected", {ev::Connected{}}, "Connected", {}},
      {"pair success", {ev::PairSuccess{}}, "Connected", {}},
      {"socket drop", {ev::Disconnected{}}, "Dropped(socket closed; the client will retry)", {}},
      {"drop then reconnect", {ev::Disconnected{}, ev::Connected{}}, "Connected", {}},
      {"logged out", {ev::Connected{}, ev::LoggedOut{}}, "LoggedOut", {}},
      // The connection's end after a logout does not hide it; a new link does.
      {"logout then its drop", {ev::LoggedOut{}, ev::Disconnected{}}, "LoggedOut", {}},
      {"logout then a new link", {ev::LoggedOut{}, ev::PairSuccess{}}, "Connected", {}},
      {"qr then code",
       {ev::PairingQrCode{"ref,qr", Duration::from_secs(60)}, ev::PairingCode{"ABCD1234", Duration::from_secs(180)}},
       "Code(ABCD1234)",
       {"Qr(ref,qr)", "Code(ABCD1234)"}},
      {"qr rotation", {ev::PairingQrCode{"a", {}}, ev::PairingQrCode{"b", {}}}, "Qr(b)", {"Qr(a)", "Qr(b)"}},
      {"other kinds change nothing", {ev::Connected{}, ev::QrCodesExpired{}, ev::PairCodeRefresh{}}, "Connected", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Applied a;
    a.apply(c.events);
    EXPECT_EQ(link_name(a.shared->current_link()), c.link);
    EXPECT_EQ(a.calls, c.calls);
  }
}

TEST(WebEventHandler, ReceiptsOfDeliveryKindsRecordEveryIdOthersNothing) {
  using T = oriel::receipt::ReceiptType;
  struct Case {
    T type;
    bool counts;
  };
  const std::vector<Case> cases = {
      {T{T::Delivered, {}}, true},    {T{T::Read, {}}, true},       {T{T::ReadSelf, {}}, true},
      {T{T::Played, {}}, true},       {T{T::PlayedSelf, {}}, true}, {T{T::Sent, {}}, false},
      {T{T::Sender, {}}, false},      {T{T::Retry, {}}, false},     {T{T::EncRekeyRetry, {}}, false},
      {T{T::ServerError, {}}, false}, {T{T::Inactive, {}}, false},  {T{T::PeerMsg, {}}, false},
      {T{T::HistorySync, {}}, false}, {T::parse("future-kind"), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type.debug());
    Applied a;
    a.apply({receipt({"M1", "M2", "M3"}, c.type)});
    for (const char* id : {"M1", "M2", "M3"}) EXPECT_EQ(a.shared->delivered_ids.contains(id), c.counts) << id;
  }
}

TEST(WebEventHandler, AcknowledgementErrorsAreRecordedAndTheLatestWins) {
  Applied a;
  a.apply({ack("M", std::nullopt)});
  EXPECT_EQ(a.shared->refused.size(), 0u);
  a.apply({ack("M", "E"), ack("M", "F"), ack("N", "G")});
  EXPECT_EQ(a.shared->refused.get("M"), std::optional<std::string>("F"));
  EXPECT_EQ(a.shared->refused.get("N"), std::optional<std::string>("G"));
}

TEST(WebEventHandler, ReceivedTextsAreQueuedInOrderWithTheirSenderAndName) {
  Applied a;
  a.apply({batch({received("A", "first", oriel_binary::Jid::pn("15550002222").with_device(3), "Ann"),
                  received("B", std::nullopt, oriel_binary::Jid::pn("15550002222")),
                  received("C", "third", oriel_binary::Jid("100000012345678", oriel_binary::Server::Lid), "", true,
                           true)})});
  const std::vector<Inbound> got(a.shared->inbox.begin(), a.shared->inbox.end());
  ASSERT_EQ(ids(got), (std::vector<std::string>{"A", "C"}));
  EXPECT_EQ(std::get<Body::Text>(got[0].body.value).text, "first");
  EXPECT_EQ(got[0].from.id, "15550002222");
  EXPECT_EQ(got[0].from.display, std::optional<std::string>("Ann"));
  EXPECT_FALSE(got[0].from_me);
  EXPECT_EQ(got[0].at, 1'700'000'123);
  EXPECT_EQ(got[1].from.id, "100000012345678");
  EXPECT_EQ(got[1].from.display, std::nullopt);
  EXPECT_TRUE(got[1].from_me);
  EXPECT_TRUE(got[1].is_group);
}

// A store that records what it was given, adds rows for ids not seen before, or fails.
class RecordingStore final : public InboundStore {
 public:
  std::expected<std::vector<bool>, std::string> commit(const std::vector<Inbound>& messages) override {
    std::lock_guard lock(m);
    ++commits;
    if (fail) return std::unexpected(std::string("disk full"));
    std::vector<bool> added;
    for (const auto& in : messages) added.push_back(seen.insert(in.platform_id).second);
    return added;
  }
  std::mutex m;
  bool fail = false;
  int commits = 0;
  std::set<std::string> seen;
};

TEST(WebEventHandler, WithAStoreOnlyNewRowsAreReportedAndAFailureIsKept) {
  Applied a;
  auto store = std::make_shared<RecordingStore>();
  store->seen.insert("B");
  a.shared->store = store;
  const auto sender = oriel_binary::Jid::pn("15550002222");
  a.apply({batch({received("A", "a", sender), received("B", "b", sender), received("C", "c", sender)})});
  // Messages the durability hook already took over are not stored again.
  a.apply({batch({received("D", "d", sender)}, /*hook_committed=*/true)});
  EXPECT_EQ(store->commits, 1);
  EXPECT_EQ(ids({a.shared->inbox.begin(), a.shared->inbox.end()}), (std::vector<std::string>{"A", "C"}));
  EXPECT_EQ(a.shared->failure(), std::nullopt);

  store->fail = true;
  a.apply({batch({received("E", "e", sender)})});
  EXPECT_EQ(a.shared->inbox.size(), 2u);
  EXPECT_EQ(a.shared->failure(), std::optional<std::string>("disk full"));
}

TEST(WebInbox, TheOldestGoesBeyondTheCapacityAndAReadReportsTheOverflowButKeepsWhatItHolds) {
  auto shared = Shared::create();
  for (int i = 0; i < 511; ++i) shared->push_now(text_inbound(std::to_string(i)));
  shared->push_now(text_inbound("511"));
  EXPECT_EQ(shared->inbox.size(), 512u);
  EXPECT_EQ(shared->dropped, 0u);
  shared->push_now(text_inbound("512"));
  EXPECT_EQ(shared->inbox.size(), 512u);
  EXPECT_EQ(shared->dropped, 1u);
  EXPECT_EQ(shared->inbox.front().platform_id, "1");

  WebChannel ch("me", "s.db");
  for (int i = 0; i < 599; ++i) ch.shared()->push_now(text_inbound(std::to_string(i)));
  run_sync(ch.shared()->push(text_inbound("599")));
  auto first = run_sync(ch.receive());
  ASSERT_TRUE(first);
  EXPECT_EQ(first->note, std::optional<std::string>("inbox overflowed: 88 message(s) dropped before this read "
                                                    "(capacity 512) \xE2\x80\x94 drain more often"));
  ASSERT_EQ(first->messages.size(), 512u);
  EXPECT_EQ(first->messages.front().platform_id, "88");
  EXPECT_EQ(first->messages.back().platform_id, "599");
  run_sync(ch.shared()->push(text_inbound("late")));
  auto second = run_sync(ch.receive());
  ASSERT_TRUE(second);
  EXPECT_EQ(second->note, std::nullopt);
  EXPECT_EQ(ids(second->messages), (std::vector<std::string>{"late"}));
}

TEST(WebInbox, ReceiptRecordsForgetTheirOldestIdsBeyondTheLimit) {
  BoundedIdSet set(3);
  BoundedIdMap map(3);
  for (const char* id : {"a", "b", "c", "a", "d"}) {
    set.insert(id);
    map.set(id, std::string("e-") + id);
  }
  EXPECT_FALSE(set.contains("a"));
  EXPECT_TRUE(set.contains("b") && set.contains("c") && set.contains("d"));
  EXPECT_EQ(map.get("a"), std::nullopt);
  EXPECT_EQ(map.get("d"), std::optional<std::string>("e-d"));
  EXPECT_EQ(map.size(), 3u);
}

// ---- the delivery wait, in virtual time ----

class DeliveryWaitTest : public ::testing::Test {
 protected:
  // Starts the wait for "M"; the outcome lands in `outcome`.
  void start() {
    auto task = [](WebChannel* ch, std::optional<DeliveryOutcome>* out) -> asio::awaitable<void> {
      *out = co_await ch->await_delivery("M", kDeliveryWait);
    };
    auto t = task(&channel, &outcome);
    auto inside = rt.enter();
    rt.handle()->spawn_detached(std::move(t));
    rt.run_until_idle();
  }
  void apply(ev::EventPayload e) {
    auto inside = rt.enter();
    auto t = handle_event(event(std::move(e)), channel.shared(), nullptr);
    rt.block_on(std::move(t));
  }

  oriel_core::runtime::ManualClockRuntime rt;
  WebChannel channel{"me", "s.db"};
  std::optional<DeliveryOutcome> outcome;
};

TEST_F(DeliveryWaitTest, EndsAtFifteenSecondsWithoutAnswer) {
  start();
  rt.advance(Duration::from_millis(14'999));
  EXPECT_FALSE(outcome);
  apply(receipt({"OTHER"}, {}));  // a wake for another id goes back to waiting
  EXPECT_FALSE(outcome);
  rt.advance(Duration::from_millis(1));
  ASSERT_TRUE(outcome);
  EXPECT_EQ(outcome->kind, DeliveryOutcome::Kind::TimedOut);
}

TEST_F(DeliveryWaitTest, AReceiptDuringTheWaitOrBeforeItDelivers) {
  start();
  rt.advance(Duration::from_secs(5));
  apply(receipt({"M"}, oriel::receipt::ReceiptType{oriel::receipt::ReceiptType::Read, {}}));
  rt.run_until_idle();
  ASSERT_TRUE(outcome);
  EXPECT_EQ(outcome->kind, DeliveryOutcome::Kind::Delivered);
  EXPECT_EQ(rt.elapsed(), Duration::from_secs(5));

  outcome.reset();
  start();  // the id is already recorded at the first look
  ASSERT_TRUE(outcome);
  EXPECT_EQ(outcome->kind, DeliveryOutcome::Kind::Delivered);
}

TEST_F(DeliveryWaitTest, ARefusalWinsOverADeliveryAtTheSameLook) {
  apply(receipt({"M"}, {}));
  apply(ack("M", "479"));
  start();
  ASSERT_TRUE(outcome);
  EXPECT_EQ(outcome->kind, DeliveryOutcome::Kind::Refused);
  EXPECT_EQ(outcome->error, "479");
}

// ---- the channel's operations ----

Outbound to(std::string id, Body body) {
  Outbound out;
  out.body = std::move(body);
  out.to.id = std::move(id);
  return out;
}

TEST(WebChannelOps, DescribeBeforeConnectAndSendWithoutSession) {
  WebChannel ch = WebChannel("personal", "/x/session.db").pair_by_phone("1").pair_by_phone("+44 7700");
  EXPECT_EQ(ch.pair_phone(), std::optional<std::string>("+44 7700"));
  const auto info = ch.describe();
  EXPECT_EQ(info.account, "personal");
  std::vector<std::pair<std::string, std::string>> details(info.details.begin(), info.details.end());
  EXPECT_EQ(details, (std::vector<std::pair<std::string, std::string>>{
                         {"paired", "no"},
                         {"session", "/x/session.db"},
                         {"transport", "web-multidevice"},
                         {"warning", "unofficial protocol; automated use can get the number banned"}}));
  EXPECT_TRUE(info.capabilities.text && info.capabilities.media && info.capabilities.groups &&
              info.capabilities.inbound && !info.capabilities.templates);
  // Refused before the message is looked at: even a template.
  auto sent = run_sync(ch.send(to("x", Body{Body::Template{"n", "en", {}}})));
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().display(),
            "this channel cannot do that: the web transport has no session \xE2\x80\x94 call connect() and pair first");
  EXPECT_EQ(run_sync(ch.health()), Health::not_ready("not paired \xE2\x80\x94 the web transport has no session yet"));
  auto empty = run_sync(ch.receive());
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->messages.empty());
}

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "web-channel-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  std::string file(const char* name) const { return (std::filesystem::path(path_) / name).string(); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// A channel connected to the stand-in, which never answers the login, so no event but
// those the test applies reaches it. The send hook answers the ids the test names.
class ConnectedChannelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    oriel_ws_transport::WebSocketTransportSettings settings;
    settings.url = standin.url();
    settings.ca_bundle_path = standin.ca_file();
    auto factory = std::make_shared<oriel_ws_transport::WebSocketTransportFactory>(settings);
    ConnectSeam seam;
    version_server.set_handler([](const oriel_http_client::testing::RecordedRequest&) {
      return oriel_http_client::testing::reply(200, "self.client_revision=1000000001;");
    });
    seam.configure = [this, factory](oriel::bot::BotConfig& config) {
      config.transport_factory = factory;
      config.version_settings.web_host = version_server.base_url();
    };
    seam.send_message = [this](std::shared_ptr<oriel::client::Client>, oriel_binary::Jid jid,
                               std::shared_ptr<const oriel_proto::Message> message)
        -> asio::awaitable<std::expected<std::string, std::string>> {
      std::lock_guard lock(m);
      sent_to.push_back(jid.to_string());
      sent_text.push_back(std::string(*oriel_core::proto_helpers::MessageExt::text_content(*message)));
      if (send_error) co_return std::unexpected(*send_error);
      co_return std::string("3EB0ID");
    };
    set_connect_seam_for_testing(std::move(seam));
    auto inside = rt.enter();
    WebChannel fresh("personal", dir.file("session.db"));
    if (store) fresh = std::move(fresh).with_inbound_store(store);
    auto connected = rt.block_on(WebChannel::connect(std::move(fresh), nullptr));
    ASSERT_TRUE(connected) << connected.error().display();
    channel.emplace(std::move(*connected));
  }
  void TearDown() override {
    auto inside = rt.enter();
    if (channel) rt.block_on(channel->close());
    channel.reset();
    set_connect_seam_for_testing(std::nullopt);
  }
  void apply(ev::EventPayload e) {
    auto inside = rt.enter();
    rt.block_on(handle_event(event(std::move(e)), channel->shared(), nullptr));
  }
  template <class T>
  T run(asio::awaitable<T> a) {
    auto inside = rt.enter();
    return rt.block_on(std::move(a));
  }

  oriel_core::runtime::MultiThreadRuntime rt{2, 2};
  oriel_http_client::testing::FakeHttpServer version_server;
  oriel_standin::ServiceStandIn standin;
  TempDir dir;
  std::optional<WebChannel> channel;
  std::mutex m;
  std::vector<std::string> sent_to, sent_text;
  std::optional<std::string> send_error;
  std::shared_ptr<RecordingStore> store;  // set before SetUp to connect with a store
};

TEST_F(ConnectedChannelTest, HealthMapsTheLinkStateAndDescribeSaysPaired) {
  EXPECT_EQ(channel->describe().details.at("paired"), "yes");
  struct Case {
    std::optional<ev::EventPayload> event;
    Health health;
  };
  const std::vector<Case> cases = {
      {std::nullopt, Health::not_ready("waiting for the QR to be scanned")},
      {ev::PairingQrCode{"q", {}}, Health::not_ready("waiting for the QR to be scanned")},
      {ev::PairingCode{"ABCD1234", {}}, Health::not_ready("enter ABCD1234 in DezuzUvu > Linked Devices")},
      {ev::Connected{}, Health::ready()},
      {ev::Disconnected{}, Health::down("socket closed; the client will retry")},
      {ev::Connected{}, Health::ready()},
      {ev::LoggedOut{},
       Health::down("logged out from the phone \xE2\x80\x94 the stored session is dead, delete it and pair again")},
  };
  for (const auto& c : cases) {
    if (c.event) apply(*c.event);
    EXPECT_EQ(run(channel->health()), c.health) << c.health.reason;
  }
}

TEST_F(ConnectedChannelTest, SendRefusesWhatTheWebRouteCannotCarry) {
  struct Case {
    Outbound outbound;
    std::string display;
  };
  const std::vector<Case> cases = {
      {to("15550002222@s.dezuzuvu.net", Body{Body::Template{"n", "en", {}}}),
       "this channel cannot do that: this channel has no template support"},
      {to("15550002222@s.dezuzuvu.net", Body{Body::Media{std::nullopt, "https://x/y.png", "image/png"}}),
       "this channel cannot do that: the web transport sends text only so far; media is not wired yet"},
      {to("no \"jid\\", Body{Body::Text{"hi"}}), ""},
  };
  for (const auto& c : cases) {
    auto sent = run(channel->send(c.outbound));
    ASSERT_FALSE(sent);
    if (c.display.empty()) {
      EXPECT_EQ(sent.error().kind, ErrorKind::Other);
      EXPECT_TRUE(sent.error().display().starts_with("address \"no \\\"jid\\\\\": ")) << sent.error().display();
    } else {
      EXPECT_EQ(sent.error().display(), c.display);
    }
  }
  EXPECT_TRUE(sent_to.empty());
  send_error = "not connected";
  auto failed = run(channel->send(to("15550002222@s.dezuzuvu.net", Body{Body::Text{"hi"}})));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().display(), "transport: send: not connected");
  EXPECT_EQ(sent_text, (std::vector<std::string>{"hi"}));
}

TEST_F(ConnectedChannelTest, SendReportsDeliveryOrTheServersRefusal) {
  apply(receipt({"3EB0ID"}, {}));
  auto delivered = run(channel->send(to("15550002222@s.dezuzuvu.net", Body{Body::Text{"hi"}})));
  ASSERT_TRUE(delivered) << delivered.error().display();
  EXPECT_EQ(delivered->id, "3EB0ID");
  EXPECT_EQ(delivered->delivered, Delivered::Yes);
  EXPECT_EQ(sent_to, (std::vector<std::string>{"15550002222@s.dezuzuvu.net"}));

  apply(ack("3EB0ID", "479"));
  auto refused = run(channel->send(to("15550002222@s.dezuzuvu.net", Body{Body::Text{"again"}})));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(),
            "transport: the server refused message 3EB0ID with error 479 \xE2\x80\x94 nothing was delivered");
}

// The session store closes without a checkpoint: the log and shared-memory files stay
// beside the database, and the next open reads back what the log holds.
TEST_F(ConnectedChannelTest, ClosingKeepsTheSessionStoresLogForTheNextOpen) {
  run(channel->close());
  channel.reset();
  const std::string wal = dir.file("session.db") + "-wal";
  ASSERT_TRUE(std::filesystem::exists(wal));
  EXPECT_TRUE(std::filesystem::exists(dir.file("session.db") + "-shm"));
  EXPECT_GT(std::filesystem::file_size(wal), 0u);
  SQLite::Database db(dir.file("session.db"), SQLite::OPEN_READONLY);
  EXPECT_GT(db.execAndGet("SELECT count(*) FROM sqlite_master").getInt(), 0);
}

class ConnectedWithStoreTest : public ConnectedChannelTest {
 protected:
  ConnectedWithStoreTest() { store = std::make_shared<RecordingStore>(); }
};

TEST_F(ConnectedWithStoreTest, TheStoreIsTheClientsDurabilityHookAndItsFailureFailsTheCommit) {
  auto client = channel->live()->client;
  auto hook = client->inbound_durability_hook();
  ASSERT_TRUE(hook);
  const auto sender = oriel_binary::Jid::pn("15550002222");
  std::vector<ev::InboundMessage> first = {received("A", "a", sender), received("B", std::nullopt, sender),
                                           received("C", "c", sender)};
  auto taken = run(hook->commit(first));
  ASSERT_TRUE(taken) << taken.error().message();
  EXPECT_EQ(store->seen, (std::set<std::string>{"A", "C"}));  // no row for a message without text
  // A redelivery is taken over again without a second report.
  ASSERT_TRUE(run(hook->commit({received("A", "a", sender)})));
  auto got = run(channel->receive());
  ASSERT_TRUE(got);
  EXPECT_EQ(ids(got->messages), (std::vector<std::string>{"A", "C"}));

  store->fail = true;
  auto failed = run(hook->commit({received("D", "d", sender)}));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "disk full");
  EXPECT_EQ(channel->shared()->failure(), std::optional<std::string>("disk full"));
  EXPECT_TRUE(run(channel->receive())->messages.empty());
}

TEST(WebChannelConnect, AFileThatIsNotADatabaseFailsAsTheSessionStore) {
  TempDir dir;
  const std::string path = dir.file("session.db");
  {
    std::FILE* f = std::fopen(path.c_str(), "w");
    std::fputs("this is not a database, just text that fills the header page........", f);
    std::fclose(f);
  }
  oriel_core::runtime::MultiThreadRuntime rt{1, 1};
  auto inside = rt.enter();
  auto connected = rt.block_on(WebChannel::connect(WebChannel("personal", path), nullptr));
  ASSERT_FALSE(connected);
  EXPECT_EQ(connected.error().kind, ErrorKind::Transport);
  EXPECT_TRUE(connected.error().display().starts_with("transport: session store " + path + ": "))
      << connected.error().display();
}

}  // namespace
}  // namespace comms_adapter::dezuzuvu::web_channel_test
