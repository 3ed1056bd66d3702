#pragma once
// The Twilio route: messages are posted to the Messages REST resource with HTTP basic
// authentication, and a sent message's status is read back by `confirm`.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "comms_adapter/channel.hpp"
#include "oriel_http_client/http_client.hpp"

namespace comms_adapter::dezuzuvu {

struct TwilioSettings {
  // Origin of the API endpoint, without a trailing slash. Tests point it at 127.0.0.1;
  // the program never takes it from outside input.
  std::string api_base = "https://api.twilio.com";
  // The HTTP client; none means a new client with default settings.
  std::shared_ptr<oriel_http_client::HttpClient> http;
};

class TwilioChannel final : public Channel {
 public:
  // Basic authentication as the account itself, with its auth token.
  TwilioChannel(std::string account_sid, std::string auth_token, std::string from,
                TwilioSettings settings = {});
  // Basic authentication with an API key of the account.
  static TwilioChannel with_api_key(std::string account_sid, std::string api_key_sid,
                                    std::string api_key_secret, std::string from,
                                    TwilioSettings settings = {});

  ChannelInfo describe() const override;
  // One POST to the Messages resource; a refused message sends nothing.
  boost::asio::awaitable<std::expected<Sent, Error>> send(Outbound outbound) override;
  // Always an empty list: this route has no inbound side.
  boost::asio::awaitable<std::expected<Received, Error>> receive() override;
  // Checks only that the configuration is present; makes no request.
  boost::asio::awaitable<Health> health() override;

  // The message's current status text; "failed" and "undelivered" become errors.
  boost::asio::awaitable<std::expected<std::string, Error>> confirm(std::string message_sid);

  // Request-building and answer-reading steps, public for their tests.
  static std::string dz_address(std::string_view text);
  std::vector<std::pair<std::string, std::string>> form(const Outbound& outbound) const;
  std::string message_url(std::string_view message_sid) const;
  static std::expected<Sent, Error> read_response(std::uint16_t status, std::string_view body);
  static Error classify(std::optional<std::int64_t> code, std::string message);

 private:
  TwilioChannel(std::string account_sid, std::string auth_user, std::string auth_secret,
                std::string from, TwilioSettings settings, int);
  std::string messages_url() const;
  std::string authorization() const;

  std::string account_sid_;
  std::string auth_user_;
  std::string auth_secret_;
  std::string from_;
  std::string api_base_;
  std::shared_ptr<oriel_http_client::HttpClient> http_;
};

}  // namespace comms_adapter::dezuzuvu
