// `listen` as a program killed with SIGKILL at each point of its receive pipeline, live and
// in the offline drain, then restarted until the stand-in holds nothing for it: every
// message the stand-in saw acknowledged is in messages.db once with its text, nothing is
// lost, and `inbox`, run after every run, hands each message out once. And `listen`
// stopped by the operator's SIGTERM, and by a second signal during its close.

#include <sys/wait.h>

#include <csignal>
#include <fstream>
#include <map>
#include <sstream>

#include <SQLiteCpp/SQLiteCpp.h>
#include <nlohmann/json.hpp>

#include "kill_harness.hpp"
#include "oriel_http_client/testing/fake_http_server.hpp"

namespace dezuzuvu {
namespace {

namespace fs = std::filesystem;
using oriel_standin::kill::Kill;
using oriel_standin::kill::SinkEntry;

class ListenKillTest : public oriel_standin::kill::KillHarness {
 protected:
  static void SetUpTestSuite() {
    start_suite(DEZUZUVU_LISTEN_CHILD);
    version_ = new oriel_http_client::testing::FakeHttpServer();
    version_->set_handler([](const oriel_http_client::testing::RecordedRequest&) {
      return oriel_http_client::testing::reply(200, "self.client_revision=1000000001;");
    });
  }
  static void TearDownTestSuite() {
    delete version_;
    version_ = nullptr;
    end_suite();
  }

  // The fleet home of a receiver; its default web identity's session lives in it.
  static fs::path home(const fs::path& dir) { return dir / "fleet"; }
  fs::path session_db(const fs::path& dir) const override {
    return home(dir) / "var" / "dezuzuvu" / "personal" / "session.db";
  }
  std::vector<std::string> run_args(const Receiver& r) const override {
    return {"--home", home(r.dir).string(), "--version", version_->base_url()};
  }
  // The rows of messages.db.
  std::vector<SinkEntry> kept(const Receiver& r) const override {
    std::vector<SinkEntry> out;
    const fs::path path = r.db.parent_path() / "messages.db";
    if (!fs::exists(path)) return out;
    SQLite::Database db(path.string(), SQLite::OPEN_READONLY);
    SQLite::Statement q(db, "SELECT from_id, platform_id, body, is_group FROM messages");
    while (q.executeStep()) {
      SinkEntry e;
      e.sender = q.getColumn(0).getString();
      e.id = q.getColumn(1).getString();
      e.text = q.getColumn(2).getString();
      e.chat = q.getColumn(3).getInt64() != 0 ? "group" : e.sender;
      out.push_back(std::move(e));
    }
    return out;
  }

  // The fleet's intake after each run: what `inbox` hands out, body by body.
  void after_run(const Receiver& r) override {
    for (const auto& body : inbox(r)) ++handed_[body];
  }
  // Once more at the end: each kept message was handed out once, and nothing else.
  void after_scenario(const Receiver& r, const oriel_standin::kill::Sender&) override {
    for (const auto& body : inbox(r)) ++handed_[body];
    std::map<std::string, int> expected;
    for (const auto& e : kept(r)) ++expected[e.text];
    EXPECT_EQ(handed_, expected);
    handed_.clear();
  }

  // Runs the program's `inbox --json` on the receiver's fleet home (the sender allowed) in
  // a forked child; the bodies it printed.
  std::vector<std::string> inbox(const Receiver& r) {
    const fs::path allow = home(r.dir) / "config" / "dezuzuvu-allow.json";
    if (!fs::exists(allow)) {
      fs::create_directories(allow.parent_path());
      std::ofstream(allow) << "[\"+" << oriel_standin::kill::kSenderPn << "\"]\n";
    }
    oriel_standin::kill::Child child(fork_server(), {"--verb", "inbox", "--home", home(r.dir).string()},
                                     r.dir / "inbox.out");
    const auto status = child.finish(10'000);
    const std::string out = child.text();
    EXPECT_EQ(status, std::optional<int>(0)) << out;
    std::vector<std::string> bodies;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
      if (!line.starts_with("{")) continue;  // a log line
      auto j = nlohmann::json::parse(line, nullptr, false);
      EXPECT_FALSE(j.is_discarded()) << line;
      if (!j.is_discarded()) bodies.push_back(j.value("body", ""));
    }
    return bodies;
  }

  static oriel_http_client::testing::FakeHttpServer* version_;
  std::map<std::string, int> handed_;
};

oriel_http_client::testing::FakeHttpServer* ListenKillTest::version_ = nullptr;

TEST_F(ListenKillTest, LiveCrashPointsLoseNothingAcknowledged) { run_kills(oriel_standin::kill::live_kills()); }

TEST_F(ListenKillTest, DrainCrashPointsLoseNothingAcknowledged) { run_kills(oriel_standin::kill::drain_kills()); }

// SIGTERM closes the connection and ends listen with its stop line and exit 0; SIGTERM and
// then SIGINT while the close waits (for a message held before its commit) ends it at once
// by the second signal. Either way every message the stand-in saw acknowledged is stored.
TEST_F(ListenKillTest, StopSignalsCloseOrEndAtOnceLosingNothingAcknowledged) {
  struct Case {
    const char* what;
    bool second_signal;
  };
  for (const Case& c : {Case{"SIGTERM", false}, Case{"SIGTERM, then SIGINT during the close", true}}) {
    SCOPED_TRACE(c.what);
    auto r = make_receiver(next_device());
    oriel_standin::kill::Sender sender(runtime(), r.bundle, r.device);
    const std::string prefix = c.second_signal ? "S2-" : "S1-";
    auto messages = oriel_standin::kill::five_messages(sender, prefix);
    std::vector<std::string> extra;
    if (c.second_signal) extra = {"--pause-id", prefix + "D3"};
    auto child = start(r, extra);
    ASSERT_TRUE(child->said("live", 10'000)) << child->output();
    for (auto& m : messages) mailbox().enqueue(r.device, m);
    if (c.second_signal) {
      ASSERT_TRUE(child->said("paused", 10'000)) << child->output();
    } else {
      ASSERT_TRUE(settle(*child, r, sender)) << child->output();
      ASSERT_TRUE(mailbox().pending(r.device).empty()) << child->output();
    }
    child->signal(SIGTERM);
    if (c.second_signal) {
      ASSERT_TRUE(child->said("SIGTERM: closing the connection (a second signal ends it at once)", 10'000))
          << child->output();
      child->signal(SIGINT);
    }
    const auto status = child->finish(30'000);
    ASSERT_TRUE(status) << child->output();
    if (c.second_signal) {
      EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGINT) << child->output();
    } else {
      EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << child->output();
      EXPECT_NE(child->text().find("stopped after 5 message(s); the session stays linked\n"), std::string::npos)
          << child->output();
    }
    check_kept(r, sender);
  }
}

}  // namespace
}  // namespace dezuzuvu
