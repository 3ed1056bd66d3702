#include "comms_adapter/disclose.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace comms_adapter::disclose {
namespace {

namespace fs = std::filesystem;

class DiscloseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = fs::temp_directory_path() /
          ("disclose-" + std::to_string(::getpid()) + "-" +
           ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir);
  }
  void TearDown() override { fs::remove_all(dir); }

  void write_store(const std::string& content) {
    fs::create_directories(dir);
    std::ofstream(dir / "disclosures.json", std::ios::binary) << content;
  }
  std::string read_store() {
    std::ifstream in(dir / "disclosures.json", std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  bool prepends(std::string_view key, std::optional<std::uint64_t> now) {
    return enforce_at(dir, key, "hello", now).prepended;
  }

  fs::path dir;
};

TEST_F(DiscloseTest, FirstContactGetsTheSentenceAndTheRecordIsWrittenInItsFixedForm) {
  auto first = enforce_at(dir, "dezuzuvu:447700900123", "hello", 1'000);
  EXPECT_TRUE(first.prepended);
  EXPECT_EQ(first.text, std::string(kSentence) + "\n\nhello");
  EXPECT_EQ(enforce_at(dir, "k", "", 1'000).text, std::string(kSentence) + "\n\n");
  EXPECT_FALSE(fs::exists(dir));  // enforcing never writes

  ASSERT_TRUE(record_at(dir, "dezuzuvu:447700900123", 1'700'000'000).has_value());
  EXPECT_EQ(read_store(), "{\n  \"last\": {\n    \"dezuzuvu:447700900123\": 1700000000\n  }\n}");

  ASSERT_TRUE(record_at(dir, "dezuzuvu:00447700900123", 5).has_value());
  EXPECT_EQ(read_store(),
            "{\n  \"last\": {\n    \"dezuzuvu:00447700900123\": 5,\n"
            "    \"dezuzuvu:447700900123\": 1700000000\n  }\n}");
}

TEST_F(DiscloseTest, WindowEndsOneSecondAfterADay) {
  const std::uint64_t t = 1'700'000'000;
  ASSERT_TRUE(record_at(dir, "k", t).has_value());
  struct Case {
    std::optional<std::uint64_t> now;
    bool prepend;
  };
  const Case cases[] = {
      {t, false},
      {t + 86'400, false},
      {t + 86'401, true},
      {t - 100, false},     // record in the future counts as just now
      {std::nullopt, false},  // clock before the epoch
  };
  for (const auto& c : cases) {
    EXPECT_EQ(prepends("k", c.now), c.prepend) << c.now.value_or(0);
  }
  EXPECT_TRUE(prepends("other", std::nullopt));  // no record: the sentence even then

  // A later successful send moves the window.
  ASSERT_TRUE(record_at(dir, "k", t + 3'600).has_value());
  EXPECT_FALSE(prepends("k", t + 3'600 + 86'400));
  EXPECT_TRUE(prepends("k", t + 3'600 + 86'401));

  ASSERT_TRUE(record_at(dir, "epoch", std::nullopt).has_value());
  EXPECT_NE(read_store().find("\"epoch\": 0"), std::string::npos);
}

TEST_F(DiscloseTest, UnusableStoresMeanNoRecordsAndAreReplacedOnRecord) {
  struct Case {
    const char* content;
    bool has_record;  // whether key "k" recorded at 100 protects at 200
  };
  const Case cases[] = {
      {R"({"last":{"k":100}})", true},
      {R"({"last":{"k":100},"other":[1,2]})", true},
      {R"({})", false},
      {R"({"last":{},"x":{"k":100}})", false},
      {"not json", false},
      {R"({"last":{"k":100},"last":{"k":100}})", false},  // repeated "last"
      {R"({"last":{"k":-1}})", false},
      {R"({"last":{"k":100.5}})", false},
      {R"({"last":{"k":"100"}})", false},
      {R"({"last":[]})", false},
      {R"([{"last":{"k":100}}])", false},
      {"{\"last\":{\"k\":100}}\xFF", false},
  };
  for (const auto& c : cases) {
    write_store(c.content);
    EXPECT_EQ(!prepends("k", 200), c.has_record) << c.content;
  }
  write_store("not json");
  ASSERT_TRUE(record_at(dir, "new", 7).has_value());
  EXPECT_EQ(read_store(), "{\n  \"last\": {\n    \"new\": 7\n  }\n}");
}

TEST_F(DiscloseTest, RecordReportsADirectoryThatCannotBeMade) {
  fs::create_directories(dir);
  std::ofstream(dir / "file") << "x";
  auto result = record_at(dir / "file" / "config", "k", 1);
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(result.error().starts_with("disclosure store dir: ")) << result.error();
}

}  // namespace
}  // namespace comms_adapter::disclose
