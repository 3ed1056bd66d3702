/*
 * Checks the kind, text and cause of store errors, and that they can still be found after
 * wrapping. A table drives the first test through the factory functions; the second builds a chain
 * of context, store error and derived error, then searches it by type. The plain message leaves
 * the cause out, and only the alternate format prints the whole chain.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "oriel_core/store/error.hpp"

namespace oriel_core::store {
namespace {

struct Case {
  StoreError error;
  StoreError::Kind kind;
  std::string message;
  const char* cause;  // nullptr: no cause
};

TEST(StoreErrorTest, EveryVariantHasItsTextAndCause) {
  const std::vector<Case> cases = {
      {StoreError::io(Error("disk full")), StoreError::Kind::Io, "I/O error", "disk full"},
      {StoreError::serialization(Error("bad blob")), StoreError::Kind::Serialization,
       "serialization/deserialization error", "bad blob"},
      {StoreError::validation("key too short"), StoreError::Kind::Validation, "data validation failed: key too short",
       nullptr},
      {StoreError::connection(Error("pool timed out")), StoreError::Kind::Connection, "database connection error",
       "pool timed out"},
      {StoreError::database(Error("constraint failed")), StoreError::Kind::Database, "database operation error",
       "constraint failed"},
      {StoreError::retries_exhausted("save_device_data"), StoreError::Kind::RetriesExhausted,
       "database operation 'save_device_data' exhausted retries", nullptr},
      {StoreError::migration(Error("no such table")), StoreError::Kind::Migration, "migration error", "no such table"},
      {StoreError::invalid_config("empty path"), StoreError::Kind::InvalidConfig,
       "store configuration is invalid: empty path", nullptr},
      {StoreError::device_not_found(-7), StoreError::Kind::DeviceNotFound, "device with ID -7 not found", nullptr},
      {StoreError::device_not_found(2147483647), StoreError::Kind::DeviceNotFound,
       "device with ID 2147483647 not found", nullptr},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.message);
    EXPECT_EQ(c.error.kind(), c.kind);
    // Ties the table's order to the enum's values, so a new row must keep that order. Rows 0 to 8
    // match their index; row 9, the second device_not_found, is capped by min to 8, the same kind
    // as row 8.
    EXPECT_EQ(static_cast<int>(c.kind), std::min<int>(static_cast<int>(i), 8));  // tag = variant order
    EXPECT_EQ(c.error.message(), c.message);
    EXPECT_EQ(fmt::format("{}", c.error), c.message);
    if (c.cause) {
      // Stops the test on a null cause, which the next line would dereference.
      ASSERT_NE(c.error.cause(), nullptr);
      EXPECT_EQ(c.error.cause()->message(), c.cause);
    } else {
      EXPECT_EQ(c.error.cause(), nullptr);
    }
  }
}

// A derived error keeps its type as the cause, and a store error survives context wrapping.
class SqlError : public Error {
 public:
  explicit SqlError(int code) : Error("sql failure"), code(code) {}
  int code;
};

TEST(StoreErrorTest, CauseKeepsItsTypeThroughContextWrapping) {
  Error wrapped = context(StoreError::database(SqlError(5)), "failed to save device");
  // The "#" form joins the chain from the outermost context to the innermost cause with ": ".
  EXPECT_EQ(fmt::format("{:#}", wrapped), "failed to save device: database operation error: sql failure");
  const auto* store = find_cause<StoreError>(wrapped);
  ASSERT_NE(store, nullptr);
  EXPECT_EQ(store->kind(), StoreError::Kind::Database);
  const auto* sql = find_cause<SqlError>(wrapped);
  ASSERT_NE(sql, nullptr);
  // Reading 5 back shows that the SqlError was stored whole, not sliced down to its Error base.
  EXPECT_EQ(sql->code, 5);
}

}  // namespace
}  // namespace oriel_core::store
