#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "oriel/request/iq_error.hpp"
#include "oriel/request/iq_spec.hpp"
#include "oriel_binary/builder.hpp"
#include "oriel_binary/marshal.hpp"

namespace request_iq_error_test {
namespace {

using oriel::request::ClientError;
using oriel::request::InfoQuery;
using oriel::request::IqError;
using oriel::request::ServerErrorCode;
using oriel::socket::EncryptSendError;
using oriel::socket::EncryptSendErrorKind;
using oriel::socket::SocketError;
using oriel_core::Error;

EncryptSendError send_error(EncryptSendErrorKind k) { return EncryptSendError(k, Error("below")); }

TEST(IqError, MessagesOfEveryKind) {
  struct Case {
    IqError error;
    std::string message;
  };
  std::vector<Case> cases{
      {IqError::timeout(), "IQ request timed out"},
      {IqError::not_connected(), "client is not connected"},
      {IqError::socket(SocketError::socket_closed()), "socket error"},
      {IqError::encrypt_send(send_error(EncryptSendErrorKind::Crypto)), "encrypted send pipeline failed"},
      {IqError::client_state(ClientError::not_logged_in()), "client state prevented send"},
      {IqError::disconnected(oriel_binary::NodeBuilder("xmlstreamend").build()),
       "received disconnect node during IQ wait: " + oriel_binary::NodeBuilder("xmlstreamend").build().debug()},
      {IqError::server_error(404, "nope", std::nullopt, std::nullopt),
       "received a server error response: code=404, text='nope'"},
      {IqError::unexpected_response_type(std::nullopt), "received unexpected IQ response type: None"},
      {IqError::internal_channel_closed(), "internal channel closed unexpectedly"},
      {IqError::duplicate_request_id("1.2-3"), "IQ request ID is already in flight: 1.2-3"},
      {IqError::encode_error(Error("boom")), "failed to encode IQ request"},
      {IqError::parse_error(Error("boom")), "failed to parse IQ response"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error.message(), c.message);

  EXPECT_EQ(ClientError::socket(SocketError::socket_closed()).message(), "socket error: socket is closed");
  EXPECT_EQ(ClientError::encrypt_send(send_error(EncryptSendErrorKind::Transport)).message(),
            "encrypt/send error: transport error");
  EXPECT_EQ(ClientError::iq(IqError::timeout()).message(), "IQ request failed: IQ request timed out");
  EXPECT_EQ(ClientError::internal(Error("inner text")).message(), "inner text");
  EXPECT_EQ(IqError::parse_error(Error("boom")).cause()->message(), "boom");
}

TEST(IqError, TransportUnavailableFollowsTheWrappedErrors) {
  struct Case {
    const char* name;
    IqError error;
    bool unavailable;
  };
  std::vector<Case> cases{
      {"not connected", IqError::not_connected(), true},
      {"disconnected", IqError::disconnected(oriel_binary::NodeBuilder("xmlstreamend").build()), true},
      {"channel closed", IqError::internal_channel_closed(), true},
      {"timeout", IqError::timeout(), false},
      {"socket", IqError::socket(SocketError::socket_closed()), false},
      {"server error", IqError::server_error(500, "", std::nullopt, std::nullopt), false},
      {"send transport", IqError::encrypt_send(send_error(EncryptSendErrorKind::Transport)), true},
      {"send closed", IqError::encrypt_send(send_error(EncryptSendErrorKind::ChannelClosed)), true},
      {"send poisoned", IqError::encrypt_send(send_error(EncryptSendErrorKind::Poisoned)), true},
      {"send crypto", IqError::encrypt_send(send_error(EncryptSendErrorKind::Crypto)), false},
      {"send framing", IqError::encrypt_send(send_error(EncryptSendErrorKind::Framing)), false},
      {"state not logged in", IqError::client_state(ClientError::not_logged_in()), false},
      {"state not connected", IqError::client_state(ClientError::not_connected()), true},
      {"state iq not connected", IqError::client_state(ClientError::iq(IqError::not_connected())), true},
      {"state iq timeout", IqError::client_state(ClientError::iq(IqError::timeout())), false},
      {"state send transport",
       IqError::client_state(ClientError::encrypt_send(send_error(EncryptSendErrorKind::Transport))), true},
      {"state socket", IqError::client_state(ClientError::socket(SocketError::socket_closed())), false},
      {"state internal", IqError::client_state(ClientError::internal(Error("x"))), false},
      {"state iq state not connected",
       IqError::client_state(ClientError::iq(IqError::client_state(ClientError::not_connected()))), true},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error.is_transport_unavailable(), c.unavailable) << c.name;
}

TEST(IqError, SendStepFailuresMapOntoIqKinds) {
  EXPECT_EQ(ClientError::not_connected().into_iq_error().kind(), IqError::Kind::NotConnected);
  EXPECT_EQ(ClientError::socket(SocketError::socket_closed()).into_iq_error().kind(), IqError::Kind::Socket);
  auto es = ClientError::encrypt_send(send_error(EncryptSendErrorKind::Poisoned)).into_iq_error();
  EXPECT_EQ(es.kind(), IqError::Kind::EncryptSend);
  EXPECT_TRUE(es.is_transport_unavailable());
  for (const ClientError& e : {ClientError::not_logged_in(), ClientError::iq(IqError::timeout()),
                               ClientError::internal(Error("x"))}) {
    IqError m = e.into_iq_error();
    EXPECT_EQ(m.kind(), IqError::Kind::ClientState);
    ASSERT_NE(m.client_error(), nullptr);
    EXPECT_EQ(m.client_error()->kind(), e.kind());
  }
}

TEST(ServerErrorCode, FoundAnywhereInTheChain) {
  ServerErrorCode code(429, "rate", std::string("wait"), 5u);
  EXPECT_EQ(code.message(), "server error: code=429, text='rate'");

  Error wrapped = oriel_core::context(oriel_core::context(code, "middle"), "outer");
  const ServerErrorCode* found = ServerErrorCode::from_error_chain(wrapped);
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(*found, code);
  EXPECT_EQ(ServerErrorCode::from_error_chain(oriel_core::context(Error("a"), "b")), nullptr);

  // A server error answer wrapped by a feature's own error still shows its code.
  Error feature = oriel_core::context(ClientError::iq(IqError::server_error(403, "no", std::nullopt, 9u)), "fetch");
  ASSERT_NE(ServerErrorCode::from_error_chain(feature), nullptr);
  EXPECT_EQ(ServerErrorCode::from_error_chain(feature)->code(), 403);
  EXPECT_EQ(ServerErrorCode::from_error_chain(feature)->backoff(), 9u);
}

// An exchange that reads the count attribute of its answer.
struct CountSpec {
  using Response = int;
  InfoQuery build_iq() const {
    InfoQuery q = InfoQuery::get_ref("encrypt", oriel_binary::Jid("", oriel_binary::Server::Pn), std::nullopt);
    q.timeout = oriel_core::Duration(std::chrono::seconds(5));
    return q;
  }
  std::expected<int, Error> parse_response(const oriel_binary::NodeRef& root) const {
    const auto* v = root.get_attr("count");
    if (v == nullptr) return std::unexpected(Error("no count"));
    return std::stoi(v->to_string());
  }
};

// An exchange that writes its iq itself, or fails to.
struct DirectSpec {
  using Response = void;
  bool fail = false;
  InfoQuery build_iq() const { return InfoQuery{}; }
  std::expected<void, Error> parse_response(const oriel_binary::NodeRef&) const { return {}; }
  std::expected<bool, Error> encode_iq_direct(std::string_view id, std::vector<std::uint8_t>& buf) const {
    if (fail) return std::unexpected(Error("too big"));
    auto bytes = oriel_binary::marshal::marshal(oriel_binary::NodeBuilder("iq").attr("id", std::string(id)).build());
    buf = std::move(*bytes);
    return true;
  }
};

static_assert(oriel::request::IqSpec<CountSpec>);
static_assert(oriel::request::IqSpec<DirectSpec>);

TEST(IqSpec, PrepareAndParse) {
  CountSpec count;
  auto q = oriel::request::prepare_iq(count, "7.7-0");
  ASSERT_TRUE(q.has_value());
  ASSERT_NE(q->as_query(), nullptr);
  EXPECT_EQ(q->as_query()->namespace_, "encrypt");
  EXPECT_EQ(q->as_query()->effective_timeout(), oriel_core::Duration(std::chrono::seconds(5)));

  DirectSpec direct;
  auto d = oriel::request::prepare_iq(direct, "7.7-1");
  ASSERT_TRUE(d.has_value());
  ASSERT_TRUE(d->is_direct());
  auto decoded = oriel_binary::marshal::unmarshal_ref(std::span(*d->as_direct()).subspan(1));
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(decoded->get_attr("id")->to_string(), "7.7-1");

  direct.fail = true;
  auto f = oriel::request::prepare_iq(direct, "7.7-2");
  ASSERT_FALSE(f.has_value());
  EXPECT_EQ(f.error().kind(), IqError::Kind::EncodeError);
  EXPECT_EQ(f.error().cause()->message(), "too big");

  oriel_binary::Node ok = oriel_binary::NodeBuilder("iq").attr("count", "12").build();
  EXPECT_EQ(oriel::request::parse_spec_response(count, ok.as_node_ref()).value(), 12);
  oriel_binary::Node bad = oriel_binary::NodeBuilder("iq").build();
  auto p = oriel::request::parse_spec_response(count, bad.as_node_ref());
  ASSERT_FALSE(p.has_value());
  EXPECT_EQ(p.error().message(), "failed to parse IQ response");
  EXPECT_EQ(p.error().cause()->message(), "no count");
  EXPECT_TRUE(oriel::request::parse_spec_response(direct, bad.as_node_ref()).has_value());
}

}  // namespace
}  // namespace request_iq_error_test
