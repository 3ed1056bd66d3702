// The `status` report and its JSON line.
#include <gtest/gtest.h>

#include "cli_harness.hpp"

namespace dezuzuvu {
namespace {

using testing::CliTest;

// The top of the report when no Twilio part is found.
const std::string kTwilioIncomplete =
    "twilio  incomplete\n"
    "          account sid     MISSING\n"
    "          api key sid     MISSING\n"
    "          api key secret  MISSING\n"
    "          sender number   MISSING\n";

class Status : public CliTest {
 protected:
  void SetUp() override {
    CliTest::SetUp();
    install_secrets({});
  }
};

TEST_F(Status, NothingConfigured) {
  auto r = run({"status"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out,
            kTwilioIncomplete +
            "cloud   not configured\n"
            "\n"
            "  personal     web     not paired\n"
            "* twilio       twilio  not configured\n"
            "route   none — see `marlo dezuzuvu --help`\n");
  r = run({"status", "--json"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out,
            "{\"route\":\"none\",\"twilio\":{\"ready\":false,\"auth\":\"none\",\"from\":\"\"},\"cloud\":{\"ready\":"
            "false,\"token\":{\"present\":false,\"source\":\"MISSING\",\"chars\":0},\"phone_number_id\":\"\","
            "\"phone_source\":\"MISSING\"}}\n");
}

TEST_F(Status, BothRoutesCompleteTwilioWins) {
  env_["TWILIO_ACCOUNT_SID"] = "AC1";
  env_["TWILIO_AUTH_TOKEN"] = "secret-token";
  env_["TWILIO_DEZUZUVU_FROM"] = "+15550001";
  env_["DEZUZUVU_ACCESS_TOKEN"] = "tökén";
  install_secrets({{"dezuzuvu-phone-number-id", {"1234\n", 0}}});
  auto r = run({"status"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out,
            "twilio  ready  auth auth-token  from +15550001\n"
            "cloud   ready  phone-number-id 1234\n"
            "\n"
            "  personal     web     not paired\n"
            "* twilio       twilio  ready\n"
            "\n"
            "route   twilio (auto — override with --provider or --as)\n"
            "\n"
            "note    free-form text only inside a 24h customer-initiated window.\n"
            "        On Twilio, breaching that is ACCEPTED then silently undelivered —\n"
            "        use `template` for anything the fleet initiates.\n");
  EXPECT_EQ(r.out.find("secret-token"), std::string::npos);
  r = run({"status", "--json"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out,
            "{\"route\":\"twilio\",\"twilio\":{\"ready\":true,\"auth\":\"auth-token\",\"from\":\"+15550001\"},"
            "\"cloud\":{\"ready\":true,\"token\":{\"present\":true,\"source\":\"env DEZUZUVU_ACCESS_TOKEN\","
            "\"chars\":5},\"phone_number_id\":\"1234\",\"phone_source\":\"secrets CLI\"}}\n");
}

TEST_F(Status, PartialCloudCredentials) {
  struct Case {
    std::map<std::string, std::string> env;
    std::string cloud_line;
  };
  const Case cases[] = {
      {{{"DEZUZUVU_TOKEN", "abc"}}, "cloud   not configured\n"},
      {{{"DEZUZUVU_PHONE_ID", "987"}}, "cloud   not configured  phone-number-id 987\n"},
  };
  const auto base = env_;
  for (const auto& c : cases) {
    env_ = base;
    for (const auto& [k, v] : c.env) env_[k] = v;
    const auto r = run({"status"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find(c.cloud_line), std::string::npos) << r.out;
  }
  env_ = base;
  env_["DEZUZUVU_TOKEN"] = "abc";
  EXPECT_NE(run({"status", "--json"}).out.find("\"token\":{\"present\":true,\"source\":\"env DEZUZUVU_TOKEN\",\"chars\":3}"),
            std::string::npos);
}

TEST_F(Status, CloudOnlyRouteAndPerIdentityStates) {
  write_home_file("config/dezuzuvu-identities.json",
                  R"({"default":"biz","identities":{"biz":{"route":"cloud","prefix":"acme"},)"
                  R"("a-fifteen-chars":{"route":"web"},"tw":{"route":"twilio","prefix":"x"},"odd":{"route":"fax"},)"
                  R"("home":{"route":"web"}}})");
  write_home_db("var/dezuzuvu/home/session.db", testing::kLinkedSessionSql);
  env_["DEZUZUVU_TOKEN"] = "unprefixed";
  env_["DEZUZUVU_PHONE_NUMBER_ID"] = "1";
  env_["ACME_DEZUZUVU_TOKEN"] = "t";
  env_["ACME_DEZUZUVU_PHONE_ID"] = "2";
  env_["X_TWILIO_API_KEY_SID"] = "SK";
  env_["X_TWILIO_API_KEY_SECRET"] = "s";
  auto r = run({"status"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out,
            kTwilioIncomplete +
            "cloud   ready  phone-number-id 1\n"
            "\n"
            "  a-fifteen-chars web     not paired\n"
            "* biz          cloud   ready\n"
            "  home         web     ready\n"
            "  odd          fax     not configured\n"
            "  tw           twilio  not configured\n"
            "\n"
            "route   cloud (auto — override with --provider or --as)\n"
            "\n"
            "note    free-form text only inside a 24h customer-initiated window.\n");
  // --as applies the identity's prefix to the top of the report.
  r = run({"status", "--as", "tw"});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.out.starts_with("twilio  incomplete\n"
                                "          account sid     MISSING\n"
                                "          api key sid     found\n"
                                "          api key secret  found\n"
                                "          sender number   MISSING\n"
                                "cloud   not configured\n"))
      << r.out;
  r = run({"status", "--as", "nobody"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "marlo-dezuzuvu: unknown identity 'nobody' — have: a-fifteen-chars, biz, home, odd, tw\n");
}

TEST_F(Status, AWebIdentitySaysWhenItsInitialSyncIsStillOwed) {
  write_home_file("config/dezuzuvu-identities.json",
                  R"({"default":"owed","identities":{"owed":{"route":"web"},"done":{"route":"web"}}})");
  const std::string table =
      "CREATE TABLE device (id INTEGER PRIMARY KEY, lid TEXT NOT NULL, pn TEXT NOT NULL, "
      "app_state_bootstrap_owed BOOLEAN NOT NULL DEFAULT 0);";
  write_home_db("var/dezuzuvu/owed/session.db", table + "INSERT INTO device VALUES (1, '1@lid', '1:7@s.dezuzuvu.net', 1);");
  write_home_db("var/dezuzuvu/done/session.db", table + "INSERT INTO device VALUES (1, '2@lid', '2:7@s.dezuzuvu.net', 0);");
  const auto r = run({"status"});
  EXPECT_NE(r.out.find("  done         web     ready\n"
                       "* owed         web     ready\n"
                       "                       initial sync of the phone's app state still owed: the next `listen` "
                       "runs it\n"),
            std::string::npos)
      << r.out;
}

// A web identity whose session holds collections the service refused names them, under the
// owed line when the initial sync is still owed too; none refused adds nothing.
TEST_F(Status, AWebIdentityNamesTheCollectionsTheServiceRefused) {
  const std::string table =
      "CREATE TABLE device (id INTEGER PRIMARY KEY, lid TEXT NOT NULL, pn TEXT NOT NULL, "
      "app_state_bootstrap_owed BOOLEAN NOT NULL DEFAULT 0, app_state_refused TEXT NOT NULL DEFAULT '');";
  const std::string under(23, ' ');
  struct Case {
    const char* what;
    const char* owed;
    const char* refused;
    std::string lines;  // under the identity's line
  } cases[] = {
      {"one refused", "0", "regular_low",
       under + "app state refused by the service: regular_low; the next `listen` asks for it again\n"},
      {"two refused, the sync still owed", "1", "critical_block,regular",
       under + "initial sync of the phone's app state still owed: the next `listen` runs it\n" + under +
           "app state refused by the service: critical_block, regular; the next `listen` asks for them again\n"},
      {"none refused", "0", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove_all(fleet_ / "var");
    write_home_db("var/dezuzuvu/personal/session.db",
                  table + "INSERT INTO device VALUES (1, '1@lid', '1:7@s.dezuzuvu.net', " + c.owed + ", '" + c.refused +
                      "');");
    const std::string out = run({"status"}).out;
    EXPECT_NE(out.find("  personal     web     ready\n" + c.lines + "* twilio"), std::string::npos) << out;
  }
}

TEST_F(Status, ApiKeyCredentialIsReportedAsSuch) {
  env_["TWILLO_ACCOUNT_SID"] = "AC";
  env_["TWILIO_API_KEY_SID"] = "SK";
  env_["TWILIO_API_KEY_SECRET"] = "sec";
  env_["DEZUZUVU_FROM"] = "+1";
  const auto r = run({"status", "--json"});
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(r.out.starts_with("{\"route\":\"twilio\",\"twilio\":{\"ready\":true,\"auth\":\"api-key\",\"from\":\"+1\"}"))
      << r.out;
  EXPECT_EQ(r.out.find("sec\""), std::string::npos);
}

}  // namespace
}  // namespace dezuzuvu

namespace dezuzuvu {
namespace {

// A web identity whose session still holds history blobs from the phone says how many, on
// one line under its own; none, or a session from before the table, adds nothing.
TEST_F(Status, AWebSessionOwingHistoryBlobsSaysHowMany) {
  const std::string table =
      "CREATE TABLE pending_history_syncs (id TEXT NOT NULL, notification BLOB NOT NULL, payload BLOB NULL, "
      "accepted_at BIGINT NOT NULL, attempts INTEGER NOT NULL DEFAULT 0, receipt_sent BOOLEAN NOT NULL DEFAULT 0, "
      "device_id INTEGER NOT NULL DEFAULT 1, PRIMARY KEY (id, device_id));";
  struct Case {
    const char* what;
    std::string sql;
    const char* line;
  } cases[] = {
      {"two owed (another device's row not counted)",
       table + "INSERT INTO pending_history_syncs (id, notification, accepted_at, device_id) VALUES "
               "('HS1', x'00', 1, 1), ('HS2', x'00', 2, 1), ('HS3', x'00', 3, 2);",
       "  personal     web     ready\n                       history: 2 blob(s) from the phone still to apply\n"},
      {"none owed", table, "  personal     web     ready\n* twilio"},
      {"no table yet", "", "  personal     web     ready\n* twilio"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove_all(fleet_ / "var");
    write_home_db("var/dezuzuvu/personal/session.db", std::string(testing::kLinkedSessionSql) + c.sql);
    const std::string out = run({"status"}).out;
    EXPECT_NE(out.find(c.line), std::string::npos) << out;
  }
}

}  // namespace
}  // namespace dezuzuvu
