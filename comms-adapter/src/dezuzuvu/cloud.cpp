/*
 * Sends messages as JSON posts to an HTTP API and answers webhook subscription checks. send() asks
 * describe() whether the message is permitted, builds the document with payload(), runs it through
 * exchange() and turns the HTTP status into a Sent or an Error, with short_text() supplying the
 * error's wording. receive() empties a queue guarded by inbound_mutex_, and health() judges the
 * configuration without making a request. webhook_verify() wraps verify_subscription() for a
 * caller that has positional arguments and wants an exit code.
 */
#include "comms_adapter/dezuzuvu/cloud.hpp"

#include <openssl/crypto.h>

#include "http_answer.hpp"
#include "oriel_http_client/url_encoding.hpp"
#include "text.hpp"

namespace comms_adapter::dezuzuvu {
namespace {

using oriel_http_client::HttpRequest;

// Compares the first six characters, slash included: "image/png" gives "image", while
// "application/pdf", a bare "image" and an empty string end as "document".
std::string media_kind(std::string_view mime) {
  const std::string_view head = mime.substr(0, 6);
  if (mime.size() >= 6) {
    if (head == "image/") return "image";
    if (head == "video/") return "video";
    if (head == "audio/") return "audio";
  }
  return "document";
}

}  // namespace

// A null settings.http is replaced by a client from default_http_client(), which is why send()
// dereferences http_ without a check.
CloudChannel::CloudChannel(std::string phone_number_id, std::string access_token,
                           CloudSettings settings)
    : phone_number_id_(std::move(phone_number_id)),
      access_token_(std::move(access_token)),
      base_url_(std::move(settings.base_url)),
      http_(settings.http ? std::move(settings.http) : default_http_client()) {}

// Returns the challenge to echo back when mode and token both match, otherwise nothing.
// CRYPTO_memcmp reads token.size() bytes from both buffers, so the length test has to come first:
// "abc" against "abcd" is refused before a byte is read.
std::optional<std::string> CloudChannel::verify_subscription(std::string_view verify_token,
                                                             std::string_view mode,
                                                             std::string_view token,
                                                             std::string_view challenge) {
  // An empty verify_token ends here; two empty tokens would otherwise have equal lengths and
  // compare as a match.
  if (mode != "subscribe" || verify_token.empty()) return std::nullopt;
  // The length is not secret; the bytes are compared without an early exit.
  if (token.size() != verify_token.size() ||
      CRYPTO_memcmp(token.data(), verify_token.data(), token.size()) != 0) {
    return std::nullopt;
  }
  return std::string(challenge);
}

// The content object is stored under a key that repeats the type, so a "video/mp4" body gives
// "type": "video" next to "video": {"link": ...}. No capability is checked here; send() does that
// before it calls this.
nlohmann::ordered_json CloudChannel::payload(const Outbound& message) {
  nlohmann::ordered_json doc;
  doc["messaging_product"] = "dezuzuvu";
  doc["recipient_type"] = message.is_group ? "group" : "individual";
  doc["to"] = text::lossy_utf8(message.to.id);
  std::visit(
      [&](const auto& body) {
        using T = std::decay_t<decltype(body)>;
        nlohmann::ordered_json content = nlohmann::ordered_json::object();
        std::string kind;
        if constexpr (std::is_same_v<T, Body::Text>) {
          kind = "text";
          content["body"] = text::lossy_utf8(body.text);
          content["preview_url"] = false;
        } else if constexpr (std::is_same_v<T, Body::Template>) {
          kind = "template";
          content["name"] = text::lossy_utf8(body.name);
          // The doubled braces make an object with one key, such as {"code": "en"}, not an array.
          content["language"] = nlohmann::ordered_json{{"code", text::lossy_utf8(body.language)}};
          auto components = nlohmann::ordered_json::array();
          // A template without parameters still gets a "components" array, an empty one; otherwise
          // the parameters become one "body" component in their given order.
          if (!body.params.empty()) {
            auto parameters = nlohmann::ordered_json::array();
            for (const auto& p : body.params) {
              nlohmann::ordered_json param;
              param["type"] = "text";
              param["text"] = text::lossy_utf8(p);
              parameters.push_back(std::move(param));
            }
            nlohmann::ordered_json component;
            component["type"] = "body";
            component["parameters"] = std::move(parameters);
            components.push_back(std::move(component));
          }
          content["components"] = std::move(components);
        } else {
          // This branch takes whichever body type is neither Text nor Template, so a type added to
          // the variant must offer mime, url and caption or get its own branch. A caption on audio
          // is left out without an error.
          kind = media_kind(body.mime);
          content["link"] = text::lossy_utf8(body.url);
          if (body.caption && kind != "audio") content["caption"] = text::lossy_utf8(*body.caption);
        }
        doc["type"] = kind;
        doc[kind] = std::move(content);
      },
      message.body.value);
  return doc;
}

// Prefers the string at error.message in a JSON body; without one, the start of the raw body is
// used, cut to 160 characters so that a long error page does not fill the message.
std::string CloudChannel::short_text(std::string_view body) {
  const nlohmann::json json = text::parse_or_null(body);
  if (json.is_object()) {
    auto error = json.find("error");
    if (error != json.end()) {
      if (auto message = text::string_member(*error, "message")) return *message;
    }
  }
  return text::first_chars(body, 160);
}

ChannelInfo CloudChannel::describe() const {
  ChannelInfo info;
  info.account = phone_number_id_;
  info.platform = Platform{};
  info.details = {{"api_version", api_version_}, {"transport", "cloud"}};
  info.capabilities = Capabilities{.text = true, .media = true, .groups = false,
                                   .inbound = false, .templates = true};
  return info;
}

boost::asio::awaitable<std::expected<Sent, Error>> CloudChannel::send(Outbound outbound) {
  if (auto refusal = describe().capabilities.permits(outbound)) co_return std::unexpected(*refusal);
  const std::string url = base_url_ + "/" + api_version_ + "/" +
                          oriel_http_client::percent_encode_segment(phone_number_id_) +
                          "/messages";
  auto request =
      HttpRequest::post(url, payload(outbound).dump(-1, ' ', false,
                                                    nlohmann::json::error_handler_t::replace))
          .with_header("Authorization", "Bearer " + access_token_)
          .with_header("Content-Type", "application/json");
  auto answer = co_await exchange(*http_, std::move(request));
  if (!answer) co_return std::unexpected(answer.error());
  const std::uint16_t status = answer->status;
  if (status >= 200 && status <= 299) {
    const nlohmann::json json = text::parse_or_null(answer->body);
    // A 2xx answer counts as sent even when its body has no readable id; the id is then empty, so
    // callers can't rely on having one.
    std::string id;
    if (json.is_object()) {
      auto messages = json.find("messages");
      if (messages != json.end() && messages->is_array() && !messages->empty()) {
        id = text::string_member(messages->front(), "id").value_or("");
      }
    }
    co_return Sent{std::move(id), Delivered::Unknown};
  }
  const std::string detail = short_text(answer->body);
  if (status == 401 || status == 403) co_return std::unexpected(Error{ErrorKind::Auth, detail});
  // 429 has to be tested before the split below, which would make it Rejected. After it, 404
  // becomes Rejected with "404: ..." and 503 becomes Transport with "503: ...".
  if (status == 429) co_return std::unexpected(Error{ErrorKind::Transport, "rate limited: " + detail});
  const ErrorKind kind = status < 500 ? ErrorKind::Rejected : ErrorKind::Transport;
  co_return std::unexpected(Error{kind, std::to_string(status) + ": " + detail});
}

boost::asio::awaitable<std::expected<Received, Error>> CloudChannel::receive() {
  Received received;
  {
    std::lock_guard lock(inbound_mutex_);
    // Swapping with an empty list takes the whole queue in one step, so the lock is held briefly
    // and the queue is left empty.
    received.messages.swap(inbound_queue_);
  }
  co_return received;
}

boost::asio::awaitable<Health> CloudChannel::health() {
  if (text::trim_white_space(access_token_).empty()) {
    co_return Health::not_ready("no access token configured");
  }
  if (text::trim_white_space(phone_number_id_).empty()) {
    co_return Health::not_ready("no phone number id configured");
  }
  co_return Health::ready();
}

// Fewer than three positionals is a usage error, a failed check is exit code 1 and a match is 0;
// extra positionals are ignored. `out` is written on a match alone. A missing expected_token
// becomes an empty string, which verify_subscription() refuses.
std::expected<int, std::string> webhook_verify(const std::vector<std::string>& positionals,
                                               std::optional<std::string> expected_token,
                                               std::string& out) {
  if (positionals.size() < 3) {
    return std::unexpected("usage: dezuzuvu webhook-verify <mode> <token> <challenge>");
  }
  auto challenge = CloudChannel::verify_subscription(expected_token.value_or(""), positionals[0],
                                                     positionals[1], positionals[2]);
  if (!challenge) return 1;
  out = *challenge + "\n";
  return 0;
}

}  // namespace comms_adapter::dezuzuvu
