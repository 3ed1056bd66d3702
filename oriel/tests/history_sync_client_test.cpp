// The history task on a connected client, its media and push-name ports fakes: each
// notification is stored and runs from its row; the receipt goes first, a blob's push name,
// salt, tokens, secret rows and pairs are applied and one event carries the blob; a failed
// download or parse applies and publishes nothing.

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "client_run_support.hpp"
#include "notification/push_name_port.hpp"
#include "receipt_client_support.hpp"
#include "history_blob_builder.hpp"
#include "history_sync/history_sync_service.hpp"
#include "lid_pn_cache/lid_mapping_service.hpp"
#include "media/media_port.hpp"
#include "oriel/client/client.hpp"
#include "oriel/lid_pn_cache/lid_pn_cache.hpp"
#include "oriel/store/persistence_manager.hpp"
#include "oriel/testing/client_harness.hpp"
#include "oriel/testing/faulty_backend.hpp"
#include "oriel/testing/log_capture.hpp"
#include "oriel_binary/servers.hpp"
#include "oriel_core/sync/notify.hpp"
#include "oriel_core/time.hpp"
#include "oriel_proto/runtime.hpp"

namespace oriel::history_sync::history_sync_client_test {
namespace {

namespace asio = boost::asio;
namespace sh = oriel::standin::history;
using oriel_binary::servers::USER_SERVER;

const std::string kOwn = "15550001111";
const std::string kBob = "15550002222";
std::string pn_text(const std::string& user) { return user + "@" + std::string(USER_SERVER); }

struct FakeMedia final : media::MediaPort {
  asio::awaitable<Result> download(const oriel_core::download::Downloadable&) override {
    ++calls;
    // A held download waits until released, as a stalled host would.
    while (held) {
      auto listener = released.listen();
      if (!held) break;
      co_await listener.wait();
    }
    if (!blob) co_return std::unexpected(oriel_core::Error("Failed to download from all available media hosts"));
    co_return *blob;
  }
  void release() {
    held = false;
    released.notify_waiters();
  }
  std::optional<std::vector<std::uint8_t>> blob;
  int calls = 0;
  bool held = false;
  oriel_core::sync::Notify released;
};

struct FakePushName final : notification::PushNamePort {
  asio::awaitable<void> update_push_name_and_notify(std::string name) override {
    names.push_back(std::move(name));
    if (on_apply) on_apply();
    if (backend) {
      auto row = co_await backend->get_pending_history_sync(watched);
      if (row && *row) counted_at_apply = (*row)->attempts;
    }
  }
  std::vector<std::string> names;
  // When set: called as the push name is applied.
  std::function<void()> on_apply;
  // When set: the count of `watched`'s row as the push name is applied.
  std::shared_ptr<store::Backend> backend;
  std::string watched;
  std::optional<std::uint32_t> counted_at_apply;
};

struct History {
  // `with_faults`: the client's store is `faulty`, over the record's backend.
  explicit History(bool with_faults = false)
      : h([this, with_faults](client::ClientParts& parts) {
          parts.ports.slot<media::MediaPort>() = media;
          parts.ports.slot<notification::PushNamePort>() = push_names;
          if (!with_faults) return;
          // The harness has its runtime and record by now: the record is saved, then read
          // again through the faulty backend.
          ASSERT_TRUE(h.rt.block_on(h.record.persistence->flush()));
          faulty = std::make_shared<testing::FaultyBackend>(h.record.backend);
          auto pm = h.rt.block_on(store::PersistenceManager::create(faulty));
          ASSERT_TRUE(pm);
          parts.persistence_manager = std::move(*pm);
        }) {
    sub = h.client->event_bus().subscribe_handler(events);
    h.connect_and_start_loop();
    h.idle();
    (void)h.take_sent();
  }
  HistorySyncService& service() { return h.client->service<HistorySyncService>(); }

  // Hands one notification over, as the own-device work does, and lets its task run.
  bool run(std::optional<std::vector<std::uint8_t>> inline_blob, std::string id = "HS1") {
    oriel_core::messages::DetachedHistorySync history;
    history.notification.sync_type = oriel_proto::HistorySyncType(2);
    history.notification.field_7 = 4;
    if (inline_blob) history.payload = oriel_core::SharedBytes::from_vector(std::move(*inline_blob));
    else history.notification.direct_path = "/v/t62/blob";
    const bool kept = h.run(service().accept(std::move(id), std::move(history)));
    h.idle();
    return kept;
  }
  std::vector<oriel_binary::Node> receipts() {
    std::vector<oriel_binary::Node> out;
    for (auto& n : h.take_sent()) {
      if (n.tag == "receipt") out.push_back(std::move(n));
    }
    return out;
  }
  std::size_t secret_rows(const std::string& chat, const std::string& sender) {
    auto r = h.run(h.record.backend->get_msg_secret(chat, sender, "M1"));
    return r && *r ? 1 : 0;
  }

  std::shared_ptr<FakeMedia> media = std::make_shared<FakeMedia>();
  std::shared_ptr<FakePushName> push_names = std::make_shared<FakePushName>();
  std::shared_ptr<testing::FaultyBackend> faulty;
  testing::ClientHarness h;
  std::shared_ptr<client::test::EventLog> events =
      std::make_shared<client::test::EventLog>(events::InterestMask::of({events::EventKind::LazyHistorySync}));
  events::Subscription sub;
};

sh::Bytes full_blob() {
  sh::StoredMessage m;
  m.id = "M1";
  m.message_secret = sh::secret(5);
  m.timestamp = static_cast<std::uint64_t>(oriel_core::time::now_secs() - 60);
  sh::Conversation chat{pn_text(kBob), {m}, sh::Bytes{1, 2, 3}, 1'700'000'000, std::nullopt};
  return sh::Blob()
      .conversation(chat)
      .push_name(kOwn, "Me")
      .nct_salt({9, 9})
      .lid_mapping(pn_text(kBob), "900000002@lid")
      .compressed();
}

TEST(HistorySyncClientTest, InlineBlobIsConfirmedAppliedAndPublished) {
  History t;
  const sh::Bytes blob = full_blob();
  t.run(blob);
  auto receipts = t.receipts();
  ASSERT_EQ(receipts.size(), 1u);
  EXPECT_EQ(client::test::attr(receipts[0], "id"), "HS1");
  EXPECT_EQ(client::test::attr(receipts[0], "type"), "hist_sync");
  EXPECT_EQ(client::test::attr(receipts[0], "to"), pn_text(kOwn));
  EXPECT_EQ(t.media->calls, 0);
  EXPECT_EQ(t.push_names->names, (std::vector<std::string>{"Me"}));
  auto token = t.h.run(t.h.record.backend->get_tc_token(kBob));
  ASSERT_TRUE(token && *token);
  EXPECT_EQ((*token)->token, (std::vector<std::uint8_t>{1, 2, 3}));
  EXPECT_EQ(t.secret_rows(pn_text(kBob), pn_text(kBob)), 1u);
  auto& lids = t.h.client->service<lid_pn_cache::LidMappingService>();
  EXPECT_EQ(t.h.run(lids.cache()->get_current_lid(kBob)), "900000002");
  const auto salt = t.h.client->persistence_manager()->get_device_snapshot()->device.nct_salt;
  ASSERT_TRUE(salt);
  EXPECT_EQ(std::vector<std::uint8_t>(salt->data(), salt->data() + salt->size()), (std::vector<std::uint8_t>{9, 9}));
  auto published = t.events->all<events::LazyHistorySync>();
  ASSERT_EQ(published.size(), 1u);
  EXPECT_EQ(published[0].payload.span().size(), blob.size());
  EXPECT_TRUE(std::equal(blob.begin(), blob.end(), published[0].payload.data()));
  EXPECT_EQ(published[0].sync_type, 2);
  EXPECT_EQ(published[0].field_7, 4u);
  EXPECT_EQ(t.service().activity()->counts().active_tasks, 0u);
}

TEST(HistorySyncClientTest, FailuresConfirmButApplyNothing) {
  sh::Bytes cut_blob = full_blob();
  cut_blob.resize(20);
  struct Case {
    const char* name;
    std::optional<sh::Bytes> inline_blob;
    const char* error_line;
    const char* end_line;
  } cases[] = {
      {"every host fails", std::nullopt,
       "Failed to download history sync blob: Failed to download from all available media hosts",
       "History sync HS1 kept for a later run (1 of 5 runs used)"},
      {"cut blob", cut_blob, "Failed to process HistorySync data:",
       "History sync HS1 given up (Some(2), 1 runs, accepted 0s ago, its blob of 20 bytes does not parse)"},
  };
  for (const auto& c : cases) {
    History t;
    testing::LogCapture logs("oriel::history_sync");
    t.run(c.inline_blob);
    EXPECT_EQ(t.receipts().size(), 1u) << c.name;
    const auto has = [&](std::string_view text) {
      for (const auto& line : logs.lines()) {
        if (line.find(text) != std::string::npos) return true;
      }
      return false;
    };
    EXPECT_TRUE(has(c.error_line)) << c.name;
    EXPECT_TRUE(has(c.end_line)) << c.name;
    EXPECT_TRUE(t.push_names->names.empty()) << c.name;
    EXPECT_TRUE(t.events->all<events::LazyHistorySync>().empty()) << c.name;
  }
}

// A notification without a message id has nothing to be confirmed or stored under: it is
// named in a warn line and not run.
TEST(HistorySyncClientTest, ANotificationWithoutAnIdIsNamedAndNotRun) {
  History t;
  testing::LogCapture logs("oriel::history_sync", spdlog::level::warn);
  t.media->blob = full_blob();
  EXPECT_TRUE(t.run(std::nullopt, ""));
  EXPECT_TRUE(t.receipts().empty());
  EXPECT_EQ(t.media->calls, 0);
  EXPECT_TRUE(t.events->all<events::LazyHistorySync>().empty());
  ASSERT_EQ(logs.lines().size(), 1u);
  EXPECT_NE(logs.lines()[0].find("History sync without a message id ignored (Some(2))"), std::string::npos);
}

TEST(HistorySyncClientTest, AcceptedTasksRunOnTheWorker) {
  History t;
  for (int i = 0; i < 3; ++i) {
    oriel_core::messages::DetachedHistorySync history;
    history.payload = oriel_core::SharedBytes::from_vector(sh::Blob().push_name(kOwn, "Me" + std::to_string(i)).compressed());
    EXPECT_TRUE(t.h.rt.block_on(t.service().accept("Q" + std::to_string(i), std::move(history))));
  }
  t.h.idle();
  EXPECT_EQ(t.receipts().size(), 3u);
  EXPECT_EQ(t.events->all<events::LazyHistorySync>().size(), 3u);
  EXPECT_EQ(t.service().activity()->counts().active_tasks, 0u);
  EXPECT_EQ(t.service().activity()->counts().payload_bytes, 0u);
}

}  // namespace
}  // namespace oriel::history_sync::history_sync_client_test

namespace oriel::history_sync::history_sync_client_test {
namespace {

// A payload of 262,144 bytes or more is parsed on the blocking pool, with the same outcome.
TEST(HistorySyncClientTest, LargePayloadIsParsedOffTheTask) {
  History t;
  std::mt19937 rng(7);
  sh::Bytes noise(300'000);
  for (auto& b : noise) b = static_cast<std::uint8_t>(rng());
  sh::Blob blob;
  blob.pb().bytes(30, noise);  // a field the parse skips, which does not compress
  blob.push_name(kOwn, "Large");
  t.media->blob = blob.compressed();
  ASSERT_GE(t.media->blob->size(), HistorySyncService::kInlineParseLimit);
  t.run(std::nullopt);
  EXPECT_EQ(t.push_names->names, (std::vector<std::string>{"Large"}));
  EXPECT_EQ(t.events->all<events::LazyHistorySync>().size(), 1u);
}

}  // namespace
}  // namespace oriel::history_sync::history_sync_client_test

// ---- Accepted notifications are stored and run from their row ----

namespace oriel::history_sync::history_sync_client_test {
namespace {

// A notification whose blob is on the media hosts (or inline).
oriel_core::messages::DetachedHistorySync notification(std::optional<sh::Bytes> inline_blob = std::nullopt) {
  oriel_core::messages::DetachedHistorySync history;
  history.notification.sync_type = oriel_proto::HistorySyncType(2);
  if (inline_blob) {
    history.payload = oriel_core::SharedBytes::from_vector(std::move(*inline_blob));
  } else {
    history.notification.direct_path = "/v/t62/blob";
    history.notification.file_length = 1234;
  }
  return history;
}

struct Stored : History {
  using History::History;
  bool accept(const std::string& id, oriel_core::messages::DetachedHistorySync history) {
    const bool accepted = h.run(service().accept(id, std::move(history)));
    h.idle();
    return accepted;
  }
  // The login's rerun of the stored notifications, and what it sets off.
  void resume() {
    {
      auto inside = h.rt.enter();
      service().resume_stored_history_syncs();
    }
    h.idle();
  }
  std::optional<store::PendingHistorySync> row(const std::string& id) {
    return h.run(h.record.backend->get_pending_history_sync(id)).value();
  }
  std::size_t rows() { return h.run(h.record.backend->count_pending_history_syncs()).value(); }
};

bool has_line(const testing::LogCapture& logs, std::string_view text) {
  for (const auto& line : logs.lines()) {
    if (line.find(text) != std::string::npos) return true;
  }
  return false;
}

// The row is there when accept returns, records the receipt and the run as the task goes,
// and is gone once the blob is applied; a later rerun finds nothing to do.
TEST(HistorySyncStoredTest, AcceptStoresTheNotificationAndTheAppliedBlobDeletesIt) {
  Stored t;
  t.media->held = true;
  t.media->blob = full_blob();
  ASSERT_TRUE(t.accept("HS1", notification()));
  auto row = t.row("HS1");
  ASSERT_TRUE(row);
  auto decoded = oriel_proto::decode<oriel_proto::HistorySyncNotification>(row->notification);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->direct_path, std::optional<std::string>("/v/t62/blob"));
  EXPECT_FALSE(row->payload);
  EXPECT_EQ(row->accepted_at, oriel_core::time::now_secs());
  // The task is in its download: the receipt went out; the run counts only once the hosts
  // refuse the blob or it is opened.
  EXPECT_EQ(row->attempts, 0u);
  EXPECT_TRUE(row->receipt_sent);
  EXPECT_EQ(t.receipts().size(), 1u);
  // Handed over again while it runs: not queued twice.
  EXPECT_TRUE(t.accept("HS1", notification()));
  t.resume();
  EXPECT_EQ(t.media->calls, 1);

  t.media->release();
  t.h.idle();
  EXPECT_EQ(t.push_names->names, (std::vector<std::string>{"Me"}));
  EXPECT_EQ(t.events->all<events::LazyHistorySync>().size(), 1u);
  EXPECT_FALSE(t.row("HS1"));
  // Applied: neither a rerun nor the same notification again runs it a second time; the
  // notification sent again only gets its receipt again.
  t.resume();
  EXPECT_TRUE(t.receipts().empty());
  EXPECT_TRUE(t.accept("HS1", notification()));
  EXPECT_EQ(t.rows(), 0u);
  EXPECT_EQ(t.media->calls, 1);
  EXPECT_EQ(t.receipts().size(), 1u);
  EXPECT_EQ(t.events->all<events::LazyHistorySync>().size(), 1u);
  EXPECT_EQ(t.service().activity()->counts().active_tasks, 0u);
}

// Every host failing: the blob is kept, not lost; the next login's rerun downloads it again
// and applies it, without a second receipt. An inline blob takes the same road.
TEST(HistorySyncStoredTest, AFailedDownloadIsKeptAndTheRerunAppliesIt) {
  Stored t;
  testing::LogCapture logs("oriel::history_sync");
  ASSERT_TRUE(t.accept("HS1", notification()));
  EXPECT_TRUE(has_line(logs, "Failed to download history sync blob: Failed to download from all available media hosts"));
  EXPECT_TRUE(has_line(logs, "History sync HS1 kept for a later run (1 of 5 runs used)"));
  EXPECT_FALSE(has_line(logs, "lost"));
  auto row = t.row("HS1");
  ASSERT_TRUE(row);
  EXPECT_EQ(row->attempts, 1u);
  EXPECT_TRUE(row->receipt_sent);
  EXPECT_EQ(t.receipts().size(), 1u);
  EXPECT_TRUE(t.push_names->names.empty());

  t.media->blob = full_blob();
  t.resume();
  EXPECT_EQ(t.media->calls, 2);
  EXPECT_TRUE(t.receipts().empty());
  EXPECT_EQ(t.push_names->names, (std::vector<std::string>{"Me"}));
  EXPECT_EQ(t.events->all<events::LazyHistorySync>().size(), 1u);
  EXPECT_FALSE(t.row("HS1"));

  // Inline: stored with its blob, applied, deleted.
  ASSERT_TRUE(t.accept("HS2", notification(full_blob())));
  EXPECT_FALSE(t.row("HS2"));
  EXPECT_EQ(t.media->calls, 2);
  EXPECT_EQ(t.receipts().size(), 1u);
  EXPECT_EQ(t.events->all<events::LazyHistorySync>().size(), 2u);
}

// A stored inline notification runs from its row alone after a restart of the program.
TEST(HistorySyncStoredTest, AStoredRowRunsWithItsInlineBlobAndWithoutASecondReceipt) {
  Stored t;
  const sh::Bytes blob = full_blob();
  oriel_proto::HistorySyncNotification n;
  n.sync_type = oriel_proto::HistorySyncType(2);
  store::PendingHistorySync row{"HS7", oriel_proto::encode(n), blob, oriel_core::time::now_secs() - 60, 1, true};
  ASSERT_TRUE(t.h.run(t.h.record.backend->put_pending_history_sync(row)).value());
  t.resume();
  EXPECT_TRUE(t.receipts().empty());
  EXPECT_EQ(t.media->calls, 0);
  EXPECT_EQ(t.push_names->names, (std::vector<std::string>{"Me"}));
  auto published = t.events->all<events::LazyHistorySync>();
  ASSERT_EQ(published.size(), 1u);
  EXPECT_EQ(published[0].payload.span().size(), blob.size());
  EXPECT_FALSE(t.row("HS7"));
}

// A notification is given up after five counted runs (every host refused it each time).
// Refusals count at most once per spacing: logins in quick succession during one outage
// download again but spend no run.
TEST(HistorySyncStoredTest, ANotificationPastItsRunsIsDroppedWithAWarning) {
  Stored t;
  testing::LogCapture logs("oriel::history_sync", spdlog::level::warn);
  auto& clock = t.h.rt.clock();
  ASSERT_TRUE(t.accept("HS1", notification()));
  for (int i = 0; i < 2; ++i) {
    clock.set_wall_millis(clock.now_millis() + (HistorySyncService::kRefusalSpacingSecs - 1) * 1000 / 2);
    t.resume();
  }
  EXPECT_EQ(t.media->calls, 3);
  EXPECT_EQ(t.row("HS1")->attempts, 1u);
  EXPECT_TRUE(has_line(logs, "History sync HS1: every media host refused its blob again 149s after the last counted "
                             "refusal; not counted (1 of 5 runs used)"));
  for (int i = 1; i < 5; ++i) {
    clock.set_wall_millis(clock.now_millis() + HistorySyncService::kRefusalSpacingSecs * 1000);
    t.resume();
  }
  EXPECT_EQ(t.media->calls, 7);
  EXPECT_EQ(t.row("HS1")->attempts, 5u);
  t.media->blob = full_blob();  // too late: it is not even downloaded
  t.resume();
  EXPECT_EQ(t.media->calls, 7);
  EXPECT_FALSE(t.row("HS1"));
  std::size_t given_up = 0;
  for (const auto& line : logs.lines()) given_up += line.find("given up") != std::string::npos;
  EXPECT_EQ(given_up, 1u);
  EXPECT_TRUE(has_line(logs, "History sync HS1 given up (Some(2), 5 runs, accepted 1499s ago)"));
  EXPECT_TRUE(t.push_names->names.empty());
  EXPECT_EQ(t.receipts().size(), 1u);
  t.resume();
  EXPECT_EQ(t.media->calls, 7);
}

// Rows accepted eight days ago: the age bound never drops an inline blob, which is in the
// row; an external blob gets one more run and is dropped (one warn line naming it) only
// when the hosts refuse it.
TEST(HistorySyncStoredTest, PastTheAgeBoundAnInlineBlobRunsAndAnExternalOneGetsOneMoreTry) {
  struct Case {
    const char* name;
    bool inline_blob;
    bool served;  // the hosts serve the external blob
    bool applied;
  } cases[] = {
      {"inline", true, false, true},
      {"external, served", false, true, true},
      {"external, refused", false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Stored t;
    testing::LogCapture logs("oriel::history_sync", spdlog::level::warn);
    oriel_proto::HistorySyncNotification n;
    n.sync_type = oriel_proto::HistorySyncType(2);
    std::optional<std::vector<std::uint8_t>> payload;
    if (c.inline_blob) {
      payload = full_blob();
    } else {
      n.direct_path = "/v/t62/blob";
      n.file_length = 1234;
    }
    if (c.served) t.media->blob = full_blob();
    const std::int64_t accepted = oriel_core::time::now_secs() - 8 * 24 * 3600;
    store::PendingHistorySync row{"HS1", oriel_proto::encode(n), payload, accepted, 0, true};
    ASSERT_TRUE(t.h.run(t.h.record.backend->put_pending_history_sync(row)).value());
    t.resume();
    EXPECT_EQ(t.media->calls, c.inline_blob ? 0 : 1);
    EXPECT_FALSE(t.row("HS1"));
    EXPECT_EQ(t.push_names->names.size(), c.applied ? 1u : 0u);
    EXPECT_EQ(t.h.run(t.h.record.backend->history_sync_applied("HS1", {})).value(), c.applied);
    std::size_t given_up = 0;
    for (const auto& line : logs.lines()) given_up += line.find("History sync HS1 given up") != std::string::npos;
    EXPECT_EQ(given_up, c.applied ? 0u : 1u);
    if (!c.applied) {
      EXPECT_TRUE(has_line(logs, "History sync HS1 given up (Some(2), 1 runs, accepted 691200s ago, past the age bound)"));
    }
    EXPECT_TRUE(t.receipts().empty());
  }
}

// A download that ends because the client stops or its connection drops costs the blob none
// of its runs, however often; the run that opens the blob counts before its yield is applied.
TEST(HistorySyncStoredTest, AStopOrADisconnectDuringTheDownloadCostsNoRun) {
  struct Case {
    const char* name;
    std::atomic<bool> client::ConnectionState::*flag;  // cleared while the download hangs
  } cases[] = {
      {"the client stopping", &client::ConnectionState::is_running},
      {"the connection lost", &client::ConnectionState::socket_ready},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Stored t;
    testing::LogCapture logs("oriel::history_sync", spdlog::level::warn);
    t.push_names->backend = t.h.record.backend;
    t.push_names->watched = "HS1";
    auto& flag = t.h.client->state().*c.flag;
    for (std::uint32_t run = 0; run <= HistorySyncService::kMaxAttempts; ++run) {
      t.media->held = true;
      if (run == 0) {
        ASSERT_TRUE(t.accept("HS1", notification()));
      } else {
        t.resume();
      }
      ASSERT_EQ(t.media->calls, static_cast<int>(run + 1));
      flag.store(false);
      t.media->release();
      t.h.idle();
      flag.store(true);
      auto row = t.row("HS1");
      ASSERT_TRUE(row);
      EXPECT_EQ(row->attempts, 0u);
    }
    EXPECT_FALSE(has_line(logs, "HS1"));
    t.media->blob = full_blob();
    t.resume();
    EXPECT_EQ(t.push_names->names, (std::vector<std::string>{"Me"}));
    EXPECT_EQ(t.push_names->counted_at_apply, std::optional<std::uint32_t>(1));
    EXPECT_FALSE(t.row("HS1"));
    EXPECT_EQ(t.receipts().size(), 1u);
  }
}

// A blob that does not parse never will: dropped at once with its warn line.
TEST(HistorySyncStoredTest, AnUnparsableBlobIsDroppedWithTheLossLine) {
  Stored t;
  testing::LogCapture logs("oriel::history_sync", spdlog::level::warn);
  sh::Bytes cut = full_blob();
  cut.resize(20);
  ASSERT_TRUE(t.accept("HS1", notification(cut)));
  EXPECT_TRUE(has_line(logs, "History sync HS1 given up (Some(2), 1 runs, accepted 0s ago, its blob of 20 bytes does "
                             "not parse)"));
  EXPECT_FALSE(t.row("HS1"));
  EXPECT_EQ(t.receipts().size(), 1u);
}

}  // namespace
}  // namespace oriel::history_sync::history_sync_client_test

// ---- Applied once across processes ----

namespace oriel::history_sync::history_sync_client_test {
namespace {

const sh::Bytes kBlobSha(32, 0x3c);

oriel_core::messages::DetachedHistorySync named_blob(const sh::Bytes& sha) {
  auto history = notification();
  history.notification.file_sha256 = sha;
  return history;
}

// The applied blob leaves a record of its message id and hash in place of its row, which
// the owed count does not include.
TEST(HistorySyncAppliedTest, AnAppliedBlobLeavesItsRecordInPlaceOfTheRow) {
  Stored t;
  t.media->blob = full_blob();
  ASSERT_TRUE(t.accept("HS1", named_blob(kBlobSha)));
  EXPECT_EQ(t.push_names->names, (std::vector<std::string>{"Me"}));
  EXPECT_EQ(t.rows(), 0u);
  auto& backend = t.h.record.backend;
  EXPECT_TRUE(t.h.run(backend->history_sync_applied("HS1", {})).value());
  EXPECT_TRUE(t.h.run(backend->history_sync_applied("other", kBlobSha)).value());
}

// What an earlier process left after applying HS1: no row, its record. The phone sending
// the same message again, or the same blob in a new message, gets the receipt of that
// message and nothing is downloaded, applied, stored or published; a record older than the
// rows' age bound (virtual wall time) is purged at the login, and the notification is new
// again.
TEST(HistorySyncAppliedTest, ANotificationAppliedByAnEarlierProcessIsConfirmedAndNotAppliedAgain) {
  struct Case {
    const char* name;
    const char* id;            // the message the phone sends
    std::int64_t later_secs;   // wall time moved before the login
    bool applied;              // the blob applied this time
  } cases[] = {
      {"same message after a restart", "HS1", 0, false},
      {"same blob in a new message after a restart", "HS2", 0, false},
      {"record just inside the age bound", "HS1", HistorySyncService::kMaxAgeSecs - 1, false},
      {"record past the age bound, purged at the login", "HS1", HistorySyncService::kMaxAgeSecs, true},
  };
  for (const auto& c : cases) {
    Stored t;
    auto& backend = t.h.record.backend;
    const std::int64_t applied_at = oriel_core::time::now_secs();
    ASSERT_TRUE(t.h.run(backend->mark_history_sync_applied({"HS1", kBlobSha, applied_at}, 16))) << c.name;
    if (c.later_secs) t.h.rt.clock().set_wall_millis(t.h.rt.clock().now_millis() + c.later_secs * 1000);
    t.resume();
    EXPECT_EQ(t.h.run(backend->history_sync_applied("HS1", {})).value(), !c.applied) << c.name;
    t.media->blob = full_blob();
    ASSERT_TRUE(t.accept(c.id, named_blob(kBlobSha))) << c.name;
    auto receipts = t.receipts();
    ASSERT_EQ(receipts.size(), 1u) << c.name;
    EXPECT_EQ(client::test::attr(receipts[0], "id"), c.id) << c.name;
    EXPECT_EQ(client::test::attr(receipts[0], "type"), "hist_sync") << c.name;
    EXPECT_EQ(t.media->calls, c.applied ? 1 : 0) << c.name;
    EXPECT_EQ(t.push_names->names.size(), c.applied ? 1u : 0u) << c.name;
    EXPECT_EQ(t.events->all<events::LazyHistorySync>().size(), c.applied ? 1u : 0u) << c.name;
    EXPECT_EQ(t.rows(), 0u) << c.name;
    // Applied again after the purge: it leaves a fresh record.
    if (c.applied) {
      EXPECT_TRUE(t.h.run(backend->history_sync_applied(c.id, {})).value()) << c.name;
    }
  }
}

// A stored row whose blob was applied meanwhile under another message (the same SHA-256),
// as a second copy of the phone's notification is: the rerun only confirms it, with a
// receipt when its row says none went, and deletes the row; nothing is downloaded or applied.
TEST(HistorySyncAppliedTest, ALateStoredRowOfAnAppliedBlobIsOnlyConfirmed) {
  for (const bool receipt_sent : {false, true}) {
    SCOPED_TRACE(receipt_sent ? "its receipt went" : "no receipt yet");
    Stored t;
    auto& backend = t.h.record.backend;
    t.media->blob = full_blob();
    ASSERT_TRUE(t.h.run(backend->mark_history_sync_applied({"HS1", kBlobSha, oriel_core::time::now_secs()}, 16)));
    store::PendingHistorySync row{"HS2", oriel_proto::encode(named_blob(kBlobSha).notification), std::nullopt,
                                  oriel_core::time::now_secs() - 60, 0, receipt_sent};
    ASSERT_TRUE(t.h.run(backend->put_pending_history_sync(row)).value());
    t.resume();
    EXPECT_FALSE(t.row("HS2"));
    EXPECT_EQ(t.media->calls, 0);
    EXPECT_TRUE(t.push_names->names.empty());
    EXPECT_TRUE(t.events->all<events::LazyHistorySync>().empty());
    auto receipts = t.receipts();
    ASSERT_EQ(receipts.size(), receipt_sent ? 0u : 1u);
    if (!receipt_sent) {
      EXPECT_EQ(client::test::attr(receipts[0], "id"), "HS2");
      EXPECT_EQ(client::test::attr(receipts[0], "type"), "hist_sync");
    }
  }
}

}  // namespace
}  // namespace oriel::history_sync::history_sync_client_test

// ---- A notification whose row cannot be written ----

namespace oriel::history_sync::history_sync_client_test {
namespace {

// Fills the row table (64 rows of other notifications).
void fill_rows(Stored& t) {
  for (std::uint64_t i = 0; i < HistorySyncService::kMaxStoredNotifications; ++i) {
    store::PendingHistorySync row{"F" + std::to_string(i), oriel_proto::encode(notification().notification),
                                  std::nullopt, oriel_core::time::now_secs(), 0, true};
    ASSERT_TRUE(t.h.run(t.h.record.backend->put_pending_history_sync(row)).value());
  }
}

// The row's write failing or the table full: the notification is not kept (no receipt,
// nothing downloaded or applied, one warn line), so its message must come again; delivered
// again with the store healthy, it is stored and applied once, its receipt first.
TEST(HistorySyncUnstoredTest, ANotificationWithoutARowIsNotKeptAndComesAgain) {
  struct Case {
    const char* name;
    bool failed_write;
    const char* line;
  } cases[] = {
      {"the row's write fails", true,
       "History sync HS1 not stored (database operation error); its message is left unacknowledged to come again"},
      {"64 rows stored", false,
       "History sync HS1 not stored: 64 notifications are stored already; its message is left unacknowledged"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Stored t(c.failed_write);
    testing::LogCapture logs("oriel::history_sync", spdlog::level::warn);
    if (c.failed_write) {
      t.faulty->fail_nth("put_pending_history_sync", 1, store::StoreError::database(oriel_core::Error("disk I/O error")));
    } else {
      fill_rows(t);
    }
    t.media->blob = full_blob();
    EXPECT_FALSE(t.accept("HS1", notification()));
    EXPECT_TRUE(has_line(logs, c.line));
    EXPECT_FALSE(t.row("HS1"));
    EXPECT_EQ(t.media->calls, 0);
    EXPECT_TRUE(t.receipts().empty());
    EXPECT_TRUE(t.push_names->names.empty());
    EXPECT_EQ(t.service().activity()->counts().active_tasks, 0u);

    if (!c.failed_write) {
      for (std::uint64_t i = 0; i < HistorySyncService::kMaxStoredNotifications; ++i) {
        ASSERT_TRUE(t.h.run(t.h.record.backend->delete_pending_history_sync("F" + std::to_string(i))));
      }
    }
    std::optional<std::size_t> receipts_at_apply;
    t.push_names->on_apply = [&] { receipts_at_apply = t.receipts().size(); };
    EXPECT_TRUE(t.accept("HS1", notification()));
    EXPECT_EQ(receipts_at_apply, std::optional<std::size_t>(1));
    EXPECT_EQ(t.push_names->names, (std::vector<std::string>{"Me"}));
    EXPECT_EQ(t.events->all<events::LazyHistorySync>().size(), 1u);
    EXPECT_EQ(t.media->calls, 1);
    EXPECT_EQ(t.rows(), 0u);
    EXPECT_TRUE(t.h.run(t.h.record.backend->history_sync_applied("HS1", {})).value());
  }
}

// What one frame carries is stored: a notification past 64 KiB (a long string the schema
// carries) and an inline blob alike, applied from the row.
TEST(HistorySyncUnstoredTest, ALargeNotificationIsStoredAndApplied) {
  Stored t;
  t.media->held = true;
  t.media->blob = full_blob();
  auto large = notification();
  large.notification.direct_path = "/v/t62/" + std::string(70'000, 'b');
  ASSERT_TRUE(t.accept("HS1", std::move(large)));
  auto row = t.row("HS1");
  ASSERT_TRUE(row);
  EXPECT_GT(row->notification.size(), 70'000u);
  t.media->release();
  t.h.idle();
  EXPECT_EQ(t.push_names->names, (std::vector<std::string>{"Me"}));
  EXPECT_EQ(t.receipts().size(), 1u);
  EXPECT_EQ(t.rows(), 0u);
}

}  // namespace
}  // namespace oriel::history_sync::history_sync_client_test

// ---- Owed receipts, counts that cannot be stored, local failures, copies ----

namespace oriel::history_sync::history_sync_client_test {
namespace {

// A receipt that fails to send is owed: the blob is applied and recorded, and a row without
// its blob stays until a later run sends the receipt and only confirms.
TEST(HistorySyncRunTest, AReceiptThatFailedToSendIsSentByTheNextRun) {
  store::PendingHistorySync left;
  {
    Stored t;
    testing::LogCapture logs("oriel::history_sync", spdlog::level::warn);
    t.h.server_end->fail_writes("write refused");
    ASSERT_TRUE(t.accept("HS1", notification(full_blob())));
    EXPECT_EQ(t.push_names->names, (std::vector<std::string>{"Me"}));
    EXPECT_EQ(t.events->all<events::LazyHistorySync>().size(), 1u);
    EXPECT_TRUE(t.h.run(t.h.record.backend->history_sync_applied("HS1", {})).value());
    auto row = t.row("HS1");
    ASSERT_TRUE(row);
    EXPECT_FALSE(row->receipt_sent);
    EXPECT_FALSE(row->payload);
    EXPECT_TRUE(has_line(logs, "History sync HS1 applied; its receipt did not go and is sent by the next run"));
    left = *row;
  }
  // The next process: the row and the record as the first left them.
  Stored t;
  auto& backend = t.h.record.backend;
  ASSERT_TRUE(t.h.run(backend->mark_history_sync_applied({"HS1", {}, oriel_core::time::now_secs()}, 16)));
  ASSERT_TRUE(t.h.run(backend->put_pending_history_sync(left)).value());
  t.resume();
  auto receipts = t.receipts();
  ASSERT_EQ(receipts.size(), 1u);
  EXPECT_EQ(client::test::attr(receipts[0], "id"), "HS1");
  EXPECT_FALSE(t.row("HS1"));
  EXPECT_TRUE(t.push_names->names.empty());
  EXPECT_TRUE(t.events->all<events::LazyHistorySync>().empty());
}

// A run whose count cannot be stored does not open the blob; a local failure (a store write
// of the yield) keeps the row and its runs, past the age bound too; the next run applies it.
TEST(HistorySyncRunTest, LocalFailuresKeepTheRowAndItsRuns) {
  struct Case {
    const char* name;
    const char* op;
    std::uint64_t nth;
    bool opened;  // the blob was parsed
  } cases[] = {
      {"the count's write", "update_pending_history_sync", 1, false},
      {"the message secrets' write", "put_msg_secrets", 1, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Stored t(true);
    testing::LogCapture logs("oriel::history_sync", spdlog::level::warn);
    t.media->blob = full_blob();
    oriel_proto::HistorySyncNotification n = notification().notification;
    const std::int64_t accepted = oriel_core::time::now_secs() - 8 * 24 * 3600;
    store::PendingHistorySync row{"HS1", oriel_proto::encode(n), std::nullopt, accepted, 2, true};
    ASSERT_TRUE(t.h.run(t.h.record.backend->put_pending_history_sync(row)).value());
    t.faulty->fail_nth(c.op, c.nth, store::StoreError::database(oriel_core::Error("disk I/O error")));
    t.resume();
    EXPECT_EQ(t.media->calls, 1);
    EXPECT_EQ(t.push_names->names.size(), c.opened ? 1u : 0u);
    EXPECT_TRUE(t.events->all<events::LazyHistorySync>().empty());
    auto kept = t.row("HS1");
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->attempts, 2u);
    EXPECT_TRUE(has_line(logs, "History sync HS1 kept for a later run after a local failure (2 of 5 runs used)"));
    EXPECT_FALSE(has_line(logs, "given up"));
    if (!c.opened) {
      EXPECT_TRUE(has_line(logs, "History sync HS1: run 3 not recorded (database operation error); its blob is not "
                                 "opened"));
    }

    t.resume();
    EXPECT_EQ(t.events->all<events::LazyHistorySync>().size(), 1u);
    EXPECT_FALSE(t.row("HS1"));
    EXPECT_TRUE(t.h.run(t.h.record.backend->history_sync_applied("HS1", {})).value());
  }
}

// Two copies of one blob under different message ids, running at the same time: one
// downloads and applies it, the other waits and is only confirmed.
TEST(HistorySyncRunTest, TwoCopiesOfABlobRunningAtOnceApplyOnce) {
  Stored t;
  t.media->held = true;
  t.media->blob = full_blob();
  ASSERT_TRUE(t.accept("HS1", named_blob(kBlobSha)));
  ASSERT_TRUE(t.accept("HS2", named_blob(kBlobSha)));
  EXPECT_EQ(t.media->calls, 1);
  t.media->release();
  t.h.idle();
  EXPECT_EQ(t.media->calls, 1);
  EXPECT_EQ(t.push_names->names.size(), 1u);
  EXPECT_EQ(t.events->all<events::LazyHistorySync>().size(), 1u);
  EXPECT_EQ(t.receipts().size(), 2u);
  EXPECT_EQ(t.rows(), 0u);
  EXPECT_TRUE(t.h.run(t.h.record.backend->history_sync_applied("HS2", {})).value());
}

}  // namespace
}  // namespace oriel::history_sync::history_sync_client_test
