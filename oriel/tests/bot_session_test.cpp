// The bot on a real session database against the service stand-in: the first build creates
// the device row with fresh keys, a linked bot logs in over XX and publishes Connected, stops
// gracefully, and a second bot on the same database resumes with IK.

#include <chrono>
#include <filesystem>
#include <future>
#include <mutex>

#include <gtest/gtest.h>
#include <unistd.h>

#include "oriel/bot/bot.hpp"
#include "oriel/testing/log_capture.hpp"
#include "oriel_core/runtime/async_runtime.hpp"
#include "oriel_sqlite_storage/sqlite_store.hpp"
#include "oriel_standin/encrypt_service.hpp"
#include "oriel_standin/props_service.hpp"
#include "oriel_standin/service_nodes.hpp"
#include "oriel_standin/service_standin.hpp"
#include "oriel_ws_transport/websocket_transport_factory.hpp"
#include "oriel/store/commands.hpp"
#include "oriel/store/persistence_manager.hpp"

namespace oriel::bot::bot_session_test {
namespace {

namespace asio = boost::asio;
using Mode = oriel_noise::testing::NoiseResponder::Mode;
using oriel_standin::eventually;

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "oriel-bot-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  std::string file(const char* name) const { return (std::filesystem::path(path_) / name).string(); }

 private:
  std::string path_;
};

class BotSessionTest : public ::testing::Test {
 protected:
  BotSessionTest() {
    standin.set_login_answer(oriel_standin::login_success("100200300@lid", 1'700'000'000));
    standin.add_service(oriel_standin::PropsService::as_service(props));
    standin.add_service(encrypt.as_service());
  }

  std::shared_ptr<store::Backend> open_db() {
    auto store = rt.block_on(oriel_sqlite_storage::SqliteStore::open(dir.file("session.db")));
    if (!store) throw std::runtime_error(store.error().message());
    return *store;
  }

  // A bot on the database whose events are recorded.
  std::expected<Bot, BotBuilderError> build() {
    oriel_ws_transport::WebSocketTransportSettings settings;
    settings.url = standin.url();
    settings.ca_bundle_path = standin.ca_file();
    auto builder = Bot::builder()
                       .with_backend(open_db())
                       .with_transport_factory(std::make_shared<oriel_ws_transport::WebSocketTransportFactory>(settings))
                       .with_runtime(rt.handle())
                       .with_push_name("bot")
                       .on_event([this](SharedEvent e, std::shared_ptr<client::Client>) -> asio::awaitable<void> {
                         std::lock_guard lk(m);
                         kinds.push_back(e->kind());
                         co_return;
                       });
    return rt.block_on(std::move(builder).build());
  }

  std::size_t count(events::EventKind k) {
    std::lock_guard lk(m);
    return static_cast<std::size_t>(std::count(kinds.begin(), kinds.end(), k));
  }

  // The device record linked to the account: its number and a fresh web version, saved.
  void link(Bot& bot) {
    auto pm = bot.client()->persistence_manager();
    store::DeviceCommand pn(store::DeviceCommand::SetPnJid{oriel_binary::Jid::pn("15550001111").with_device(3)});
    rt.block_on(pm->process_command(std::move(pn)));
    store::DeviceCommand version(store::DeviceCommand::SetAppVersion{2, 3000, 1'000'000'001});
    rt.block_on(pm->process_command(std::move(version)));
    ASSERT_TRUE(rt.block_on(pm->flush()));
  }

  TempDir dir;
  oriel_standin::EncryptService encrypt;
  oriel_standin::ServiceStandIn standin;
  std::shared_ptr<oriel_standin::PropsService> props =
      std::make_shared<oriel_standin::PropsService>(oriel_standin::PropsService::Settings{});
  std::mutex m;
  std::vector<events::EventKind> kinds;
  // Last, so it goes first: its workers may still be delivering events into `kinds` and
  // saving to the database in `dir` when the case ends.
  oriel_core::runtime::MultiThreadRuntime rt{2, 2};
};

TEST_F(BotSessionTest, FirstBuildCreatesTheRowThenALinkedBotLogsInStopsAndResumesWithIk) {
  // Handles dropped on this thread (the bot's, the saver's) act on the runtime.
  auto inside = rt.enter();
  {
    oriel::testing::LogCapture log("oriel::store::persistence_manager");
    auto bot = build();
    ASSERT_TRUE(bot) << bot.error().message();
    const std::vector<std::string> expected = {
        "debug PersistenceManager: Ensuring device row exists.",
        "debug PersistenceManager: No device row found. Creating new device row.",
        "debug PersistenceManager: Created device row with id=1.",
        "debug PersistenceManager: Attempting to load device data via Backend."};
    auto lines = log.lines();
    lines.resize(std::min(lines.size(), expected.size()));
    EXPECT_EQ(lines, expected);
    EXPECT_EQ(bot->client()->device_snapshot()->device.push_name, "bot");
    link(*bot);
  }

  {
    oriel::testing::LogCapture log("oriel::store::persistence_manager");
    auto bot = build();
    ASSERT_TRUE(bot) << bot.error().message();
    EXPECT_TRUE(log.has("debug PersistenceManager: Loaded existing device data (PushName: 'bot'). Initializing Device."));
    EXPECT_FALSE(log.has("debug PersistenceManager: No device row found. Creating new device row."));
    auto handle = Bot::spawn(std::move(*bot));
    auto peer = standin.wait_for_connection(0);
    ASSERT_TRUE(peer);
    ASSERT_TRUE(peer->wait_for_handshake()) << peer->failure();
    EXPECT_EQ(peer->handshake_mode(), Mode::Xx);
    ASSERT_TRUE(eventually([&] { return count(events::EventKind::Connected) == 1; }));
    EXPECT_TRUE(eventually([&] { return props->requests().size() == 3; }));  // active, props, privacy
    EXPECT_TRUE(rt.block_on(handle.stop()));
    EXPECT_FALSE(handle.client()->state().is_running.load());
    EXPECT_EQ(handle.client()->device_snapshot()->device.login_counter, 1);
  }

  auto bot = build();
  ASSERT_TRUE(bot) << bot.error().message();
  EXPECT_EQ(bot->client()->device_snapshot()->device.lid, oriel_binary::Jid::lid("100200300"));
  EXPECT_EQ(bot->client()->device_snapshot()->device.props_hash, std::nullopt);
  {
    auto handle = Bot::spawn(std::move(*bot));
    auto peer = standin.wait_for_connection(1);
    ASSERT_TRUE(peer);
    ASSERT_TRUE(peer->wait_for_handshake()) << peer->failure();
    EXPECT_EQ(peer->handshake_mode(), Mode::Ik);
    ASSERT_TRUE(eventually([&] { return count(events::EventKind::Connected) == 2; }));
  }  // dropping the handle aborts the loop
}

// The login uploads the account's pre-keys; a stop lets that upload end before it
// disconnects, within its limit when the server does not answer.
TEST_F(BotSessionTest, AStopLetsTheLoginsKeyUploadEndWithinItsLimit) {
  auto inside = rt.enter();
  {
    auto bot = build();
    ASSERT_TRUE(bot) << bot.error().message();
    link(*bot);
  }
  encrypt.script("upload", std::nullopt);
  for (std::size_t round = 0; round < 2; ++round) {
    auto bot = build();
    ASSERT_TRUE(bot) << bot.error().message();
    auto handle = Bot::spawn(std::move(*bot));
    ASSERT_TRUE(eventually([&] { return encrypt.requests("upload") == round + 1; }));
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(rt.block_on(handle.stop(oriel_core::Duration::from_millis(300))));
    const bool answered = round == 1;
    // Unanswered, the stop gave up at its limit, well before the 5 s it would give an upload.
    if (!answered) {
      EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(4));
    }
    EXPECT_EQ(handle.client()->device_snapshot()->device.server_has_prekeys, answered);
  }
  // The record as stored says so too.
  auto bot = build();
  ASSERT_TRUE(bot) << bot.error().message();
  EXPECT_TRUE(bot->client()->device_snapshot()->device.server_has_prekeys);
}

}  // namespace
}  // namespace oriel::bot::bot_session_test
