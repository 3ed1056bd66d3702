/*
 * Sends messages through Twilio's REST API as form posts and can later ask for a message's status.
 * send() checks the message against describe(), encodes form() and passes the answer to
 * read_response(); confirm() fetches one message by its sid. Both use authorization() and
 * exchange(), and both end in terminal_failure() and classify() when a message's own state reports
 * a failure, so the error kinds agree. receive() returns an empty result, and health() judges the
 * configuration without making a request.
 */
#include "comms_adapter/dezuzuvu/twilio.hpp"

#include "http_answer.hpp"
#include "oriel_http_client/url_encoding.hpp"
#include "text.hpp"

namespace comms_adapter::dezuzuvu {
namespace {

using oriel_http_client::HttpRequest;

bool is_success(std::uint16_t status) { return status >= 200 && status <= 299; }

// Looks at the message's own state, which can report a failure inside a 2xx answer. States other
// than "undelivered" and "failed" give nothing, so a message still under way is not taken for an
// error.
std::optional<Error> terminal_failure(const nlohmann::json& json, std::string_view status) {
  if (status != "undelivered" && status != "failed") return std::nullopt;
  const std::string message =
      text::string_member(json, "error_message").value_or("no error_message");
  return TwilioChannel::classify(text::i64_member(json, "error_code"),
                                 std::string(status) + ": " + message);
}

}  // namespace

// The common constructor behind the two public ways in; the unnamed int is ignored, and both
// callers pass 0. auth_user is separate from account_sid because an API key signs in under its own
// sid while the URLs still name the account.
TwilioChannel::TwilioChannel(std::string account_sid, std::string auth_user,
                             std::string auth_secret, std::string from, TwilioSettings settings,
                             int)
    : account_sid_(std::move(account_sid)),
      auth_user_(std::move(auth_user)),
      auth_secret_(std::move(auth_secret)),
      from_(std::move(from)),
      api_base_(std::move(settings.api_base)),
      http_(settings.http ? std::move(settings.http) : default_http_client()) {}

// With an auth token the account sid is also the user name, so it is passed twice and copied, not
// moved.
TwilioChannel::TwilioChannel(std::string account_sid, std::string auth_token, std::string from,
                             TwilioSettings settings)
    : TwilioChannel(account_sid, account_sid, std::move(auth_token), std::move(from),
                    std::move(settings), 0) {}

TwilioChannel TwilioChannel::with_api_key(std::string account_sid, std::string api_key_sid,
                                          std::string api_key_secret, std::string from,
                                          TwilioSettings settings) {
  return TwilioChannel(std::move(account_sid), std::move(api_key_sid), std::move(api_key_secret),
                       std::move(from), std::move(settings), 0);
}

// Normalises a number to "dezuzuvu:+" and its digits: " dezuzuvu:+1 (555) 010-0000 " becomes
// "dezuzuvu:+15550100000". The prefix is nine characters with its colon. Text without digits
// yields the bare "dezuzuvu:+", with no error raised here.
std::string TwilioChannel::dz_address(std::string_view text) {
  std::string_view rest = text::trim_white_space(text);
  if (rest.starts_with("dezuzuvu:")) rest.remove_prefix(9);
  std::string out = "dezuzuvu:+";
  for (char c : rest) {
    if (c >= '0' && c <= '9') out.push_back(c);
  }
  return out;
}

// Builds the fields in order, From and To first. A media caption travels as Body beside MediaUrl,
// and a template's name is sent as ContentSid; its language is not sent.
std::vector<std::pair<std::string, std::string>> TwilioChannel::form(
    const Outbound& outbound) const {
  std::vector<std::pair<std::string, std::string>> fields{{"From", dz_address(from_)},
                                                          {"To", dz_address(outbound.to.id)}};
  std::visit(
      [&](const auto& body) {
        using T = std::decay_t<decltype(body)>;
        if constexpr (std::is_same_v<T, Body::Text>) {
          fields.emplace_back("Body", text::lossy_utf8(body.text));
        } else if constexpr (std::is_same_v<T, Body::Template>) {
          fields.emplace_back("ContentSid", text::lossy_utf8(body.name));
          if (!body.params.empty()) {
            nlohmann::ordered_json vars = nlohmann::ordered_json::object();
            for (std::size_t i = 0; i < body.params.size(); ++i) {
              // Variables are numbered from 1, so the parameters "Ann" and "7" become
              // {"1":"Ann","2":"7"}.
              vars[std::to_string(i + 1)] = text::lossy_utf8(body.params[i]);
            }
            fields.emplace_back("ContentVariables",
                                vars.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
          }
        } else {
          if (body.caption) fields.emplace_back("Body", text::lossy_utf8(*body.caption));
          fields.emplace_back("MediaUrl", text::lossy_utf8(body.url));
        }
      },
      outbound.body.value);
  return fields;
}

std::string TwilioChannel::messages_url() const {
  return api_base_ + "/2010-04-01/Accounts/" +
         oriel_http_client::percent_encode_segment(account_sid_) + "/Messages.json";
}

// The sid is encoded as one path segment, so a slash or question mark in it can't change which
// resource is addressed.
std::string TwilioChannel::message_url(std::string_view message_sid) const {
  return api_base_ + "/2010-04-01/Accounts/" +
         oriel_http_client::percent_encode_segment(account_sid_) + "/Messages/" +
         oriel_http_client::percent_encode_segment(message_sid) + ".json";
}

std::string TwilioChannel::authorization() const {
  return "Basic " + text::base64(auth_user_ + ":" + auth_secret_);
}

// Code 63018 is the one treated as Transport; another code, or none, means Rejected. A code is put
// in front of the text, so 21211 with "bad number" reads "21211: bad number".
Error TwilioChannel::classify(std::optional<std::int64_t> code, std::string message) {
  if (code == 63018) return {ErrorKind::Transport, "rate limited (63018): " + message};
  if (code) return {ErrorKind::Rejected, std::to_string(*code) + ": " + message};
  return {ErrorKind::Rejected, std::move(message)};
}

// Turns a status and body into the result of send(). An unparsable body is passed on as a null
// document, so string_member() and i64_member() must accept one; the message text is then empty
// and the sid too.
std::expected<Sent, Error> TwilioChannel::read_response(std::uint16_t status,
                                                        std::string_view body) {
  const nlohmann::json json = text::parse_or_null(body);
  if (!is_success(status)) {
    const std::string message = text::string_member(json, "message").value_or("");
    if (status == 401 || status == 403) {
      return std::unexpected(
          Error{ErrorKind::Auth, message.empty() ? "Twilio rejected the credentials" : message});
    }
    if (status == 429) return std::unexpected(Error{ErrorKind::Transport, "rate limited: " + message});
    // By now 401, 403 and 429 are dealt with, so what remains below 500 goes to classify() with
    // the API's own code, which can still make it Transport.
    if (status < 500) return std::unexpected(classify(text::i64_member(json, "code"), message));
    return std::unexpected(Error{ErrorKind::Transport, std::to_string(status) + ": " + message});
  }
  if (auto state = text::string_member(json, "status")) {
    if (auto failure = terminal_failure(json, *state)) return std::unexpected(*failure);
  }
  return Sent{text::string_member(json, "sid").value_or(""), Delivered::Unknown};
}

ChannelInfo TwilioChannel::describe() const {
  ChannelInfo info;
  info.account = account_sid_;
  info.platform = Platform{};
  // The kind of sign-in is read off the user name: one starting with "SK" is reported as an API
  // key, anything else as an auth token.
  info.details = {
      {"auth", auth_user_.size() >= 2 && auth_user_.starts_with("SK") ? "api-key" : "auth-token"},
      {"from", dz_address(from_)},
      {"template_addressing",
       "ContentSid (HX\xE2\x80\xA6) in Body::Template.name; language is baked into the Content "
       "record"},
      {"transport", "twilio"},
  };
  info.capabilities = Capabilities{.text = true, .media = true, .groups = false,
                                   .inbound = false, .templates = true};
  return info;
}

boost::asio::awaitable<std::expected<Sent, Error>> TwilioChannel::send(Outbound outbound) {
  if (auto refusal = describe().capabilities.permits(outbound)) co_return std::unexpected(*refusal);
  auto request = HttpRequest::post(messages_url(), oriel_http_client::form_urlencode(form(outbound)))
                     .with_header("Authorization", authorization())
                     .with_header("Content-Type", "application/x-www-form-urlencoded");
  auto answer = co_await exchange(*http_, std::move(request));
  if (!answer) co_return std::unexpected(answer.error());
  co_return read_response(answer->status, answer->body);
}

// Returns the status text, or "unknown" when a 2xx body lacks one. A failed request is a Transport
// error because it says nothing about the message; a message that itself failed goes through
// terminal_failure() and usually comes back as Rejected.
boost::asio::awaitable<std::expected<std::string, Error>> TwilioChannel::confirm(
    std::string message_sid) {
  auto request = HttpRequest::get(message_url(message_sid))
                     .with_header("Authorization", authorization());
  auto answer = co_await exchange(*http_, std::move(request));
  if (!answer) co_return std::unexpected(answer.error());
  if (!is_success(answer->status)) {
    co_return std::unexpected(Error{ErrorKind::Transport, std::to_string(answer->status) +
                                                              ": could not read message status"});
  }
  const nlohmann::json json = text::parse_or_null(answer->body);
  std::string status = text::string_member(json, "status").value_or("unknown");
  if (auto failure = terminal_failure(json, status)) co_return std::unexpected(*failure);
  co_return status;
}

boost::asio::awaitable<std::expected<Received, Error>> TwilioChannel::receive() {
  co_return Received{};
}

// Whitespace counts as missing. auth_user_ is not looked at, so the answer covers account sid,
// secret and sender.
boost::asio::awaitable<Health> TwilioChannel::health() {
  if (text::trim_white_space(account_sid_).empty() || text::trim_white_space(auth_secret_).empty()) {
    co_return Health::not_ready("no Twilio account sid / credential configured");
  }
  if (text::trim_white_space(from_).empty()) co_return Health::not_ready("no sender number configured");
  co_return Health::ready();
}

}  // namespace comms_adapter::dezuzuvu
