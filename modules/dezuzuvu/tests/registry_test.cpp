// Fleet home, identity registry and the `id` verb.
#include <gtest/gtest.h>

#include <fstream>
#include <sys/stat.h>

#include "cli_harness.hpp"
#include "fleet_home.hpp"
#include "registry.hpp"

namespace dezuzuvu {
namespace {

namespace fs = std::filesystem;
using testing::CliTest;

constexpr const char* kRegistryFile = "config/dezuzuvu-identities.json";

constexpr const char* kBuiltinSaved =
    "{\n"
    "  \"default\": \"twilio\",\n"
    "  \"identities\": {\n"
    "    \"personal\": {\n"
    "      \"route\": \"web\"\n"
    "    },\n"
    "    \"twilio\": {\n"
    "      \"route\": \"twilio\"\n"
    "    }\n"
    "  }\n"
    "}\n";

class Registry_ : public CliTest {};

TEST_F(Registry_, FleetHomeRules) {
  const fs::path h = home_;
  struct Case {
    std::optional<std::string> marlo_home;
    std::optional<std::string> home;
    bool make_dot_marlo_dir;
    bool make_dot_marlo_file;
    fs::path expected;
  };
  const Case cases[] = {
      {"/no/such/place", h.string(), false, false, "/no/such/place"},
      {"relative/x", std::nullopt, false, false, "relative/x"},
      {"", h.string(), false, false, h / ".claude"},  // empty MARLO_HOME counts as unset
      {std::nullopt, std::nullopt, false, false, ""},
      {std::nullopt, h.string(), true, false, h / ".marlo"},
      {std::nullopt, h.string(), false, true, h / ".claude"},
  };
  for (const auto& c : cases) {
    fs::remove_all(h / ".marlo");
    if (c.make_dot_marlo_dir) fs::create_directories(h / ".marlo");
    if (c.make_dot_marlo_file) std::ofstream(h / ".marlo") << "x";
    if (c.marlo_home) ::setenv("MARLO_HOME", c.marlo_home->c_str(), 1);
    else ::unsetenv("MARLO_HOME");
    if (c.home) ::setenv("HOME", c.home->c_str(), 1);
    else ::unsetenv("HOME");
    EXPECT_EQ(fleet_home(), c.expected);
  }
}

TEST_F(Registry_, ListsTheBuiltInIdentitiesWithoutCreatingAFile) {
  const auto r = run({"id"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out,
            "  personal     web\n"
            "* twilio       twilio\n"
            "(* = default; --as <name> picks per call)\n");
  EXPECT_EQ(run({"id", "list"}).out, r.out);
  EXPECT_FALSE(fs::exists(fleet_ / "config"));
}

TEST_F(Registry_, SavedBuiltInRegistryIsByteExact) {
  EXPECT_EQ(serialise_registry(builtin_registry()), kBuiltinSaved);
  Registry empty;
  EXPECT_EQ(serialise_registry(empty), "{\n  \"default\": \"\",\n  \"identities\": {}\n}\n");
}

TEST_F(Registry_, AddWritesTheBuiltInsTogetherWithTheChange) {
  const auto r = run({"id", "add", "work", "--route", "cloud", "--prefix", "acme"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "added work\n");
  EXPECT_EQ(read_home_file(kRegistryFile),
            "{\n"
            "  \"default\": \"twilio\",\n"
            "  \"identities\": {\n"
            "    \"personal\": {\n"
            "      \"route\": \"web\"\n"
            "    },\n"
            "    \"twilio\": {\n"
            "      \"route\": \"twilio\"\n"
            "    },\n"
            "    \"work\": {\n"
            "      \"route\": \"cloud\",\n"
            "      \"prefix\": \"acme\"\n"
            "    }\n"
            "  }\n"
            "}\n");
  EXPECT_EQ(run({"id"}).out,
            "  personal     web\n"
            "* twilio       twilio\n"
            "  work         cloud  prefix acme\n"
            "(* = default; --as <name> picks per call)\n");
}

TEST_F(Registry_, RefusedEditsPrintTheirErrorAndWriteNothing) {
  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
  const Case cases[] = {
      {{"id", "add"}, "usage: id add <name> --route twilio|cloud|web [--prefix p-]"},
      {{"id", "add", "x"}, "--route twilio|cloud|web is required"},
      {{"id", "add", "x", "--route"}, "--route twilio|cloud|web is required"},
      {{"id", "add", "x", "--route", "Twilio"}, "unknown route 'Twilio' (expected: twilio, cloud, web)"},
      {{"id", "rm"}, "usage: id rm <name>"},
      {{"id", "rm", "nobody"}, "no identity 'nobody'"},
      {{"id", "remove", "nobody"}, "no identity 'nobody'"},
      {{"id", "default"}, "usage: id default <name>"},
      {{"id", "default", "nobody"}, "no identity 'nobody'"},
      {{"id", "frob"}, "unknown: id frob (expected list, add, rm, default)"},
      {{"id", "add", "caf\xe9", "--route", "web"}, "identity name \"caf\xEF\xBF\xBD\" is not UTF-8 text"},
      {{"id", "add", "x", "--route", "web", "--prefix", "\xff-"}, "prefix \"\xEF\xBF\xBD-\" is not UTF-8 text"},
  };
  for (const auto& c : cases) {
    const auto r = run(c.args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "marlo-dezuzuvu: " + c.error + "\n");
    EXPECT_FALSE(fs::exists(fleet_ / kRegistryFile)) << ::testing::PrintToString(c.args);
  }
}

TEST_F(Registry_, NamesThatCannotBeADirectoryAreRefused) {
  for (const std::string name : {"..", ".", "a/b", "../x", "a\\b", ""}) {
    const auto r = run({"id", "add", name, "--route", "web"});
    EXPECT_EQ(r.status, 1) << name;
    EXPECT_TRUE(r.err.find("cannot be used as a directory name") != std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(fleet_ / kRegistryFile));
  }
}

TEST_F(Registry_, RemovingTheDefaultPicksTheFirstRemaining) {
  write_home_file(kRegistryFile,
                  R"({"default":"b","identities":{"c":{"route":"web"},"a":{"route":"web"},"b":{"route":"cloud"}}})");
  EXPECT_EQ(run({"id", "rm", "b"}).out, "removed b\n");
  EXPECT_EQ(run({"id"}).out,
            "* a            web\n"
            "  c            web\n"
            "(* = default; --as <name> picks per call)\n");
  EXPECT_EQ(run({"id", "rm", "a"}).status, 0);
  EXPECT_EQ(run({"id", "rm", "c"}).status, 0);
  EXPECT_EQ(run({"id"}).out, "(* = default; --as <name> picks per call)\n");
  EXPECT_EQ(read_home_file(kRegistryFile), "{\n  \"default\": \"\",\n  \"identities\": {}\n}\n");
  EXPECT_EQ(run({"id", "add", "z", "--route", "web"}).status, 0);
  EXPECT_EQ(run({"id", "default", "z"}).out, "default is now z\n");
  EXPECT_EQ(run({"id"}).out, "* z            web\n(* = default; --as <name> picks per call)\n");
}

TEST_F(Registry_, AddReplacesAnIdentityAndLongNamesAreListedWhole) {
  EXPECT_EQ(run({"id", "add", "twilio", "--route", "web"}).status, 0);
  EXPECT_EQ(run({"id", "add", "a-fifteen-chars", "--route", "cloud", "--prefix"}).status, 0);
  EXPECT_EQ(run({"id"}).out,
            "  a-fifteen-chars cloud\n"
            "  personal     web\n"
            "* twilio       web\n"
            "(* = default; --as <name> picks per call)\n");
}

TEST_F(Registry_, AnUnparsableFileIsNeverOverwritten) {
  // A member missing, and a hand-edited name that is not UTF-8.
  for (const std::string broken : {"{\"default\": \"x\", \"identities\": {\"x\": {}}}",
                                   "{\"default\": \"x\", \"identities\": {\"caf\xe9\": {\"route\": \"web\"}}}"}) {
    write_home_file(kRegistryFile, broken);
    const auto listed = run({"id"});
    EXPECT_EQ(listed.status, 0);
    EXPECT_TRUE(listed.out.starts_with("  personal     web\n"));  // built-in identities serve
    for (const auto& args : std::vector<std::vector<std::string>>{
             {"id", "add", "y", "--route", "web"}, {"id", "rm", "twilio"}, {"id", "default", "personal"}}) {
      const auto r = run(args);
      EXPECT_EQ(r.status, 1);
      EXPECT_TRUE(r.err.find("not overwriting it") != std::string::npos) << r.err;
      EXPECT_TRUE(r.err.find((fleet_ / kRegistryFile).string()) != std::string::npos) << r.err;
      EXPECT_EQ(r.out, "");
    }
    EXPECT_EQ(read_home_file(kRegistryFile), broken);
  }
}

TEST(ParseRegistry, StrictWhereItMustBeLenientWhereItMayBe) {
  struct Case {
    const char* text;
    bool ok;
  };
  const Case cases[] = {
      {R"({"default":"a","identities":{"a":{"route":"web"}}})", true},
      {R"({"default":"a","identities":{}, "other": [1,2], "x": {"route": 1, "route": 2}})", true},
      {R"({"default":"a","identities":{"a":{"route":"x","prefix":null,"extra":{"route":1,"route":2}}}})", true},
      {R"({"default":"a","identities":{"a":{"route":"web"},"a":{"route":"cloud"}}})", true},
      {R"({"default":"a","default":"b","identities":{}})", false},
      {R"({"default":"a","identities":{},"identities":{}})", false},
      {R"({"default":"a","identities":{"a":{"route":"web","route":"web"}}})", false},
      {R"({"default":"a","identities":{"a":{"route":"web","prefix":"p","prefix":"q"}}})", false},
      {R"({"identities":{}})", false},
      {R"({"default":"a"})", false},
      {R"({"default":1,"identities":{}})", false},
      {R"({"default":"a","identities":{"a":{}}})", false},
      {R"({"default":"a","identities":{"a":{"route":"web","prefix":3}}})", false},
      {R"({"default":"a","identities":[]})", false},
      {R"({"default":"a","identities":{}} x)", false},
      {R"([])", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_registry(c.text).has_value(), c.ok) << c.text;
  const auto later_wins =
      parse_registry(R"({"default":"a","identities":{"a":{"route":"web"},"a":{"route":"cloud","prefix":"p"}}})");
  ASSERT_TRUE(later_wins);
  EXPECT_EQ(later_wins->get("a"), (Identity{"a", "cloud", "p"}));
}

TEST_F(Registry_, IdentityLookupsOfTheVerbs) {
  apply_env_in_process();
  // Without a file: built-ins for --as, no identity for the send path.
  auto none = sending_identity({});
  ASSERT_TRUE(none);
  EXPECT_EQ(none->first, std::nullopt);
  EXPECT_EQ(none->second, std::nullopt);
  auto overridden = sending_identity({"--provider", "web", "--as", "twilio"});
  ASSERT_TRUE(overridden);
  EXPECT_EQ(overridden->first->name, "twilio");
  EXPECT_EQ(overridden->second, "web");
  EXPECT_EQ(named_identity({"--as", "ghost"}).error(), "unknown identity 'ghost' — have: personal, twilio");
  EXPECT_EQ(web_identity({"--as", "twilio"}).error(),
            "identity 'twilio' is on the twilio route — pair/listen/recent need a web identity");
  EXPECT_EQ(web_identity({})->name, "personal");

  write_home_file(kRegistryFile,
                  R"({"default":"t","identities":{"t":{"route":"twilio","prefix":"p"},"w1":{"route":"web"},"w2":{"route":"web"}}})");
  EXPECT_EQ(web_identity({}).error(), "several web identities (w1, w2) — say which with --as <name>");
  EXPECT_EQ(web_identity({"--as", "w2", "--as", "w1"})->name, "w2");
  auto sending = sending_identity({});
  ASSERT_TRUE(sending);
  EXPECT_EQ(sending->first, (Identity{"t", "twilio", "p"}));
  EXPECT_EQ(sending->second, "twilio");

  write_home_file(kRegistryFile, R"({"default":"w2","identities":{"w1":{"route":"web"},"w2":{"route":"web"}}})");
  EXPECT_EQ(web_identity({})->name, "w2");
  write_home_file(kRegistryFile, R"({"default":"t","identities":{"t":{"route":"cloud"}}})");
  EXPECT_EQ(web_identity({}).error(), "no web identity — add one: marlo dezuzuvu id add <name> --route web");
  write_home_file(kRegistryFile, R"({"default":"gone","identities":{"t":{"route":"cloud"}}})");
  EXPECT_EQ(sending_identity({})->first, std::nullopt);
  // A file that exists but does not parse gives the built-in default.
  write_home_file(kRegistryFile, "not json");
  EXPECT_EQ(sending_identity({})->first->name, "twilio");
}

}  // namespace
}  // namespace dezuzuvu
