// Credential lookup: environment first, then the secrets command, under prefixes.
#include <gtest/gtest.h>

#include <fstream>

#include "cli_harness.hpp"
#include "credentials.hpp"

namespace dezuzuvu {
namespace {

using testing::CliTest;
using Names = std::vector<std::string>;

// Checks how a credential is found: the environment names are tried in order, then a scripted
// secrets command is asked name by name, and the first usable value wins. Most tests call the
// lookup functions inside the test process, so SetUp builds the temporary home and then replaces
// this process's environment, which keeps the developer's own credentials out. A test installs its
// secrets script before the lookup and reads the script's log afterwards to see which names were
// asked for, and in what order. The environment is shared by the whole process, so a test that
// loops over cases has to reset it each time.
class Credentials : public CliTest {
 protected:
  void SetUp() override {
    CliTest::SetUp();
    apply_env_in_process();
  }
  // Changes only the test process and overwrites an existing value. A program started with run
  // takes its variables from env_ and does not see this one.
  void set(const char* name, const char* value) { ::setenv(name, value, 1); }
};

TEST(PrefixedNames, DeriveEnvironmentAndSecretForms) {
  using credential_names::cloud_token;
  using credential_names::twilio_account_sid;
  struct Case {
    std::optional<std::string> prefix;
    const CredentialNames* row;
    Names env;
    Names secrets;
  };
  // Trailing hyphens are dropped before one separator is added, so "acme-" and "acme--" give the
  // same names. The environment form is upper-cased with hyphens turned into underscores (eu-west
  // becomes EU_WEST_), while the secret form keeps the prefix as written. An empty prefix is not
  // the same as none: it still adds the separator, as in _DEZUZUVU_TOKEN. Upper-casing follows
  // Unicode, so the sharp s becomes SS.
  const Case cases[] = {
      {std::nullopt, &cloud_token, {"DEZUZUVU_TOKEN", "DEZUZUVU_ACCESS_TOKEN"}, {"dezuzuvu-token", "DEZUZUVU_TOKEN"}},
      {"acme-", &cloud_token, {"ACME_DEZUZUVU_TOKEN", "ACME_DEZUZUVU_ACCESS_TOKEN"},
       {"acme-dezuzuvu-token", "acme-DEZUZUVU_TOKEN"}},
      {"acme--", &cloud_token, {"ACME_DEZUZUVU_TOKEN", "ACME_DEZUZUVU_ACCESS_TOKEN"},
       {"acme-dezuzuvu-token", "acme-DEZUZUVU_TOKEN"}},
      {"eu-west", &twilio_account_sid, {"EU_WEST_TWILIO_ACCOUNT_SID", "EU_WEST_TWILLO_ACCOUNT_SID"},
       {"eu-west-TWILLO_ACCOUNT_SID", "eu-west-TWILIO_ACCOUNT_SID"}},
      {"", &cloud_token, {"_DEZUZUVU_TOKEN", "_DEZUZUVU_ACCESS_TOKEN"}, {"-dezuzuvu-token", "-DEZUZUVU_TOKEN"}},
      {"-", &cloud_token, {"_DEZUZUVU_TOKEN", "_DEZUZUVU_ACCESS_TOKEN"}, {"-dezuzuvu-token", "-DEZUZUVU_TOKEN"}},
      {"stra\xc3\x9f" "e", &cloud_token, {"STRASSE_DEZUZUVU_TOKEN", "STRASSE_DEZUZUVU_ACCESS_TOKEN"},
       {"stra\xc3\x9f" "e-dezuzuvu-token", "stra\xc3\x9f" "e-DEZUZUVU_TOKEN"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(prefixed(c.prefix, c.row->env, true), c.env);
    EXPECT_EQ(prefixed(c.prefix, c.row->secrets, false), c.secrets);
  }
}

TEST_F(Credentials, EnvironmentValuesAreTrimmedAndBlankOnesSkipped) {
  // With no answers installed, a value can come only from the environment.
  install_secrets({});
  set("DEZUZUVU_TOKEN", "  tok-1\n");
  auto c = credentials(std::nullopt);
  ASSERT_TRUE(c.access_token);
  EXPECT_EQ(c.access_token->value, "tok-1");
  EXPECT_EQ(source_label(c.access_token), "env DEZUZUVU_TOKEN");
  set("DEZUZUVU_TOKEN", " \t\xe2\x80\x83 ");  // em space is white space too
  set("DEZUZUVU_ACCESS_TOKEN", "tok-2");
  c = credentials(std::nullopt);
  EXPECT_EQ(c.access_token->value, "tok-2");
  EXPECT_EQ(source_label(c.access_token), "env DEZUZUVU_ACCESS_TOKEN");
  set("DEZUZUVU_ACCESS_TOKEN", "\xff\xfe");  // not UTF-8: missing
  // The first name is still blank from the step before, so both environment names fail here and
  // the secrets command has nothing to add.
  EXPECT_EQ(credentials(std::nullopt).access_token, std::nullopt);
  EXPECT_EQ(source_label(std::nullopt), "MISSING");
}

TEST_F(Credentials, SecretsCommandIsAskedNameByNameUntilOneAnswers) {
  install_secrets({{"dezuzuvu-token", {"from-cli\n", 0}}, {"DEZUZUVU_PHONE_NUMBER_ID", {"555\n", 0}}});
  const auto c = credentials(std::nullopt);
  ASSERT_TRUE(c.access_token);
  EXPECT_EQ(c.access_token->value, "from-cli");
  EXPECT_EQ(source_label(c.access_token), "secrets CLI");
  EXPECT_EQ(c.phone_number_id->value, "555");
  // DEZUZUVU_TOKEN is absent because the token's first secret name already answered. The phone
  // number ID needed both of its names, since the first one exited with 1.
  EXPECT_EQ(secrets_calls(), (Names{"dezuzuvu-token", "dezuzuvu-phone-number-id", "DEZUZUVU_PHONE_NUMBER_ID"}));
}

TEST_F(Credentials, SecretsCommandAnswersThatCountAsMissing) {
  // "failing" prints a usable value but exits with 1, so the status decides before the text does.
  // "blank" succeeds but is empty once trimmed.
  install_secrets({{"failing", {"value", 1}}, {"blank", {" \n\t", 0}}, {"good", {" v \n", 0}}});
  EXPECT_EQ(secrets_cli("failing"), std::nullopt);
  EXPECT_EQ(secrets_cli("blank"), std::nullopt);
  EXPECT_EQ(secrets_cli("unknown"), std::nullopt);
  EXPECT_EQ(secrets_cli("good"), "v");
  EXPECT_EQ(secrets_cli("it's; rm -rf x"), std::nullopt);  // passed as one argument, no shell
  EXPECT_EQ(secrets_calls().back(), "it's; rm -rf x");
  ::setenv("HOME", "\xff", 1);
  // The same name answered a few lines above, so only the changed HOME can be the reason. A HOME
  // that is not UTF-8, or not set at all, means a missing secret and not an error.
  EXPECT_EQ(secrets_cli("good"), std::nullopt);
  ::unsetenv("HOME");
  EXPECT_EQ(secrets_cli("good"), std::nullopt);
}

TEST_F(Credentials, SecretsCommandThatHangsCostsOneTimeLimitPerProcess) {
  const auto bin = home_ / ".local" / "bin";
  std::filesystem::create_directories(bin);
  // The script logs the name it was asked for, prints a line and then hangs; that early line must
  // not be taken for an answer. exec puts sleep in the shell's place, so ending that one process
  // leaves no sleeping child behind.
  std::ofstream(bin / "secrets") << "#!/bin/sh\nprintf '%s\\n' \"$2\" >> \"$HOME/secrets.log\"\n"
                                    "echo early\nexec sleep 30\n";
  std::filesystem::permissions(bin / "secrets", std::filesystem::perms::owner_all);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(resolve({}, {"first", "second", "third"}, std::chrono::milliseconds(200)), std::nullopt);
  // The bound only shows that the 30 second sleep was not waited out; three limits of 200 ms would
  // fit in it as well. That the second and third names were skipped is shown by the log below.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  EXPECT_EQ(secrets_calls(), Names{"first"});
  // Even a command that would now answer is not started again by this process.
  install_secrets({{"good", {"v", 0}}});
  EXPECT_EQ(secrets_cli("good"), std::nullopt);
  // The new script would have logged "good" too, so the unchanged log shows that it was never
  // started, not merely that its answer was ignored.
  EXPECT_EQ(secrets_calls(), Names{"first"});
}

TEST_F(Credentials, SecretsAnswerLongerThanTheLimitCountsAsMissing) {
  const auto bin = home_ / ".local" / "bin";
  std::filesystem::create_directories(bin);
  // "limit" prints 1048575 letters and a newline, 1048576 bytes in all, which is just allowed;
  // trimming the newline leaves the limit minus one. "over" prints one byte more than the limit.
  // "endless" never finishes, so the reader has to stop by size and cannot wait for the end of the
  // output.
  std::ofstream(bin / "secrets") << "#!/bin/sh\ncase \"$2\" in\n"
                                    "  endless|dezuzuvu-token) exec yes s3cr3t ;;\n"
                                    "  limit) head -c 1048575 /dev/zero | tr '\\0' v; echo ;;\n"
                                    "  over) head -c 1048577 /dev/zero | tr '\\0' v ;;\n"
                                    "esac\n";
  std::filesystem::permissions(bin / "secrets", std::filesystem::perms::owner_all);
  const auto limit = secrets_cli("limit");
  ASSERT_TRUE(limit);
  EXPECT_EQ(limit->size(), kSecretsOutputLimit - 1);
  EXPECT_EQ(secrets_cli("over"), std::nullopt);
  EXPECT_EQ(secrets_cli("endless"), std::nullopt);

  // Through the program: the debug line names the secret, never its value.
  env_["MARLO_DEZUZUVU_LOG"] = "debug";
  // The child does its own lookup through the same script, where dezuzuvu-token takes the endless
  // branch.
  const auto r = run({"status", "--json"});
  EXPECT_NE(r.err.find("more than 1048576 bytes for dezuzuvu-token; counted as missing"), std::string::npos)
      << r.err;
  EXPECT_EQ(r.err.find("s3cr3t"), std::string::npos);
  EXPECT_NE(r.out.find(R"("token":{"present":false,"source":"MISSING")"), std::string::npos) << r.out;
}

TEST_F(Credentials, PrefixedIdentityReadsOnlyItsOwnNames) {
  install_secrets({{"acme-dezuzuvu-token", {"acme-secret", 0}}});
  set("DEZUZUVU_TOKEN", "unprefixed");
  set("ACME_DEZUZUVU_PHONE_ID", "42");
  const auto c = credentials("acme-");
  EXPECT_EQ(c.access_token->value, "acme-secret");
  EXPECT_EQ(source_label(c.phone_number_id), "env ACME_DEZUZUVU_PHONE_ID");
  // The token must not fall back to the unprefixed variable, which is set. One call is enough: the
  // first secret name answered, and the phone number ID came from the environment.
  EXPECT_EQ(secrets_calls(), Names{"acme-dezuzuvu-token"});
}

TEST_F(Credentials, TwilioSetNeedsAccountAuthenticationAndSender) {
  install_secrets({});
  struct Case {
    std::map<std::string, std::string> env;
    std::optional<std::string> auth;  // "key" or the auth token; none = incomplete
    TwilioParts parts;
  };
  // A complete API key pair wins over an auth token (second case), but a key SID without its
  // secret falls back to the token (third). The last three lack the sender, the account and any
  // usable authentication, in that order. The flags stand for account, key SID, key secret and
  // sender; none of them reports the auth token, as the fourth case shows.
  const Case cases[] = {
      {{{"TWILLO_ACCOUNT_SID", "AC"}, {"TWILIO_AUTH_TOKEN", "tok"}, {"DEZUZUVU_FROM", "+1"}}, "tok", {true, false, false, true}},
      {{{"TWILIO_ACCOUNT_SID", "AC"}, {"TWILIO_API_KEY", "SK"}, {"TWILIO_API_SECRET", "s"},
        {"TWILIO_AUTH_TOKEN", "tok"}, {"TWILIO_DEZUZUVU_FROM", "+1"}}, "key", {true, true, true, true}},
      {{{"TWILIO_ACCOUNT_SID", "AC"}, {"TWILIO_API_KEY_SID", "SK"}, {"TWILLO_AUTH_TOKEN", "tok"},
        {"TWILLO_DEZUZUVU_FROM", "+1"}}, "tok", {true, true, false, true}},
      {{{"TWILIO_ACCOUNT_SID", "AC"}, {"TWILIO_AUTH_TOKEN", "tok"}}, std::nullopt, {true, false, false, false}},
      {{{"TWILIO_AUTH_TOKEN", "tok"}, {"DEZUZUVU_FROM", "+1"}}, std::nullopt, {false, false, false, true}},
      {{{"TWILIO_ACCOUNT_SID", "AC"}, {"TWILIO_API_KEY_SID", "SK"}, {"DEZUZUVU_FROM", "+1"}}, std::nullopt, {true, true, false, true}},
  };
  for (const auto& c : cases) {
    // Clears what the case before has set. Without it the fourth case would still find the sender
    // of the third and count as complete.
    apply_env_in_process();
    for (const auto& [k, v] : c.env) set(k.c_str(), v.c_str());
    const auto t = twilio_credentials(std::nullopt);
    EXPECT_EQ(t.has_value(), c.auth.has_value()) << ::testing::PrintToString(c.env);
    // A mismatch was already reported by the check above, which does not stop the test, so both
    // sides must be present before they are read.
    if (t && c.auth) {
      EXPECT_EQ(t->account_sid, "AC");
      EXPECT_EQ(t->from, "+1");
      if (*c.auth == "key") {
        // Has to be a fatal check, since std::get throws when the variant holds the other
        // alternative.
        ASSERT_TRUE(std::holds_alternative<TwilioApiKey>(t->auth));
        EXPECT_EQ(std::get<TwilioApiKey>(t->auth).sid, "SK");
      } else {
        ASSERT_TRUE(std::holds_alternative<TwilioAuthToken>(t->auth));
        EXPECT_EQ(std::get<TwilioAuthToken>(t->auth).token, *c.auth);
      }
    }
    // The parts are reported one by one even when the set as a whole is incomplete.
    const auto p = twilio_parts(std::nullopt);
    EXPECT_EQ(p.account_sid, c.parts.account_sid);
    EXPECT_EQ(p.api_key_sid, c.parts.api_key_sid);
    EXPECT_EQ(p.api_key_secret, c.parts.api_key_secret);
    EXPECT_EQ(p.sender, c.parts.sender);
  }
}

TEST_F(Credentials, EmptyEnvironmentRunsTheSecretsCommandForEveryName) {
  install_secrets({});
  EXPECT_EQ(twilio_credentials(std::nullopt), std::nullopt);
  // Nothing answers, so the search runs to its end: a missing account does not cut it short. The
  // order is account, sender, key SID, key secret and auth token, with both spellings of each; the
  // auth token is the one asked for under TWILIO first. Each name starts the command once, so a
  // further name adds a process to every lookup that finds nothing.
  EXPECT_EQ(secrets_calls(),
            (Names{"TWILLO_ACCOUNT_SID", "TWILIO_ACCOUNT_SID", "TWILLO_DEZUZUVU_FROM", "TWILIO_DEZUZUVU_FROM",
                   "TWILLO_API_KEY_SID", "TWILIO_API_KEY_SID", "TWILLO_API_KEY_SECRET", "TWILIO_API_KEY_SECRET",
                   "TWILIO_AUTH_TOKEN", "TWILLO_AUTH_TOKEN"}));
}

}  // namespace
}  // namespace dezuzuvu
