#pragma once
// The Cloud API route: one JSON document per message, posted to the sending number's
// messages resource with a bearer token. Also holds the webhook subscription rule.

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "comms_adapter/channel.hpp"
#include "oriel_http_client/http_client.hpp"

namespace comms_adapter::dezuzuvu {

struct CloudSettings {
  // "https://" and the endpoint's host, no trailing slash. Tests point it at 127.0.0.1;
  // the program never takes it from outside input.
  std::string base_url = "https://cloud.dezuzuvu.com";
  // The HTTP client; none means a new client with default settings.
  std::shared_ptr<oriel_http_client::HttpClient> http;
};

class CloudChannel final : public Channel {
 public:
  static constexpr std::string_view kApiVersion = "v22.0";

  // Never fails; `health` tells whether the two values are usable.
  CloudChannel(std::string phone_number_id, std::string access_token, CloudSettings settings = {});

  // The challenge when `mode` is "subscribe", `verify_token` is not empty and `token`
  // equals it; else nothing. The tokens are compared in constant time.
  static std::optional<std::string> verify_subscription(std::string_view verify_token,
                                                        std::string_view mode,
                                                        std::string_view token,
                                                        std::string_view challenge);
  // The request document for one message, keys in their fixed order.
  static nlohmann::ordered_json payload(const Outbound& message);
  // The error text of a response body: its "error"."message", else its first 160
  // characters.
  static std::string short_text(std::string_view body);

  ChannelInfo describe() const override;
  boost::asio::awaitable<std::expected<Sent, Error>> send(Outbound outbound) override;
  // Takes whatever waits in the inbound queue (nothing fills it on this route).
  boost::asio::awaitable<std::expected<Received, Error>> receive() override;
  boost::asio::awaitable<Health> health() override;

 private:
  std::string phone_number_id_;
  std::string access_token_;
  std::string api_version_{kApiVersion};
  std::string base_url_;
  std::shared_ptr<oriel_http_client::HttpClient> http_;
  std::mutex inbound_mutex_;
  std::vector<Inbound> inbound_queue_;
};

// The `webhook-verify` verb: arguments mode, token and challenge. Prints the challenge
// and answers 0 when the handshake is accepted, prints nothing and answers 1 otherwise;
// fewer than three positionals give the usage text as the error.
std::expected<int, std::string> webhook_verify(const std::vector<std::string>& positionals,
                                               std::optional<std::string> expected_token,
                                               std::string& out);

}  // namespace comms_adapter::dezuzuvu
