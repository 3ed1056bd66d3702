/*
 * Wraps errors in one another and checks that `find_cause` still reaches each by its concrete
 * type, with its fields, also through copies and `std::expected`, and that formatting prints
 * either the outer message or the whole chain.
 */
#include "oriel_core/error.hpp"

#include <expected>

#include <gtest/gtest.h>

namespace oriel_core {
namespace {

// A module error the way packages define them: a kind plus the fixed text.
class ServerError : public Error {
 public:
  explicit ServerError(int code) : Error("server error " + std::to_string(code)), code(code) {}
  int code;
};

class TransportError : public Error {
 public:
  using Error::Error;
};

TEST(ErrorChain, WrappingKeepsTheCauseWithItsTypeAcrossLayers) {
  TransportError transport("socket closed", ServerError(429));
  // `context` adds a third layer: "send failed" over the TransportError over the ServerError.
  // `cause` goes one step down, `root_cause` to the end.
  Error top = context(transport, "send failed");
  EXPECT_EQ(top.message(), "send failed");
  ASSERT_NE(top.cause(), nullptr);
  EXPECT_EQ(top.cause()->message(), "socket closed");
  EXPECT_EQ(top.root_cause().message(), "server error 429");

  const ServerError* server = find_cause<ServerError>(top);
  ASSERT_NE(server, nullptr);
  EXPECT_EQ(server->code, 429);
  EXPECT_NE(find_cause<TransportError>(top), nullptr);
  // No match gives null, so a result must be checked before it is used.
  EXPECT_EQ(find_cause<ServerError>(Error("plain")), nullptr);

  // Copies share the chain; the copy survives the original.
  Error copy = [&] {
    Error local = top;
    return local;
  }();
  EXPECT_EQ(find_cause<ServerError>(copy)->code, 429);
}

TEST(ErrorChain, FormatsOwnMessageOrWholeChain) {
  Error e("Core handshake error", Error("Server certificate verification failed", Error("bad key")));
  EXPECT_EQ(fmt::format("{}", e), "Core handshake error");
  EXPECT_EQ(fmt::format("{:#}", e), "Core handshake error: Server certificate verification failed: bad key");
  // Without a cause the long form adds no separator.
  EXPECT_EQ(fmt::format("{:#}", ServerError(5)), "server error 5");
}

TEST(ErrorChain, TravelsInExpected) {
  // The `expected` holds a plain Error, so the 401 is reachable only because the ServerError is
  // kept in the chain.
  auto fail = []() -> std::expected<int, Error> { return std::unexpected(context(ServerError(401), "login")); };
  auto r = fail();
  ASSERT_FALSE(r);
  EXPECT_EQ(find_cause<ServerError>(r.error())->code, 401);
}

}  // namespace
}  // namespace oriel_core
