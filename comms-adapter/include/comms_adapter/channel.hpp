#pragma once
// What every messaging route has in common: the values that cross a channel, the
// capability check, the channel error and the `Channel` interface itself.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace comms_adapter {

// The content of a message.
struct Body {
  struct Text {
    std::string text;
  };
  // On Twilio `name` is the Content SID (its language is fixed by the Content record);
  // on the Cloud API it is the template name and `language` its language code.
  struct Template {
    std::string name;
    std::string language;
    std::vector<std::string> params;
  };
  struct Media {
    std::optional<std::string> caption;
    std::string url;
    std::string mime;
  };
  std::variant<Text, Template, Media> value;
};

struct Address {
  std::string id;  // a phone number in any written form, or a JID text
  std::optional<std::string> display;
};

struct Outbound {
  Body body;
  Address to;
  bool is_group = false;
  std::string reference;  // kept for callers; no channel reads it
};

struct Inbound {
  Body body;
  Address from;
  bool is_group = false;
  std::string platform_id;
  std::int64_t at = 0;  // Unix seconds
  bool from_me = false;
};

enum class Delivered { Yes, No, Unknown };

struct Sent {
  std::string id;
  Delivered delivered = Delivered::Unknown;
};

struct Received {
  std::vector<Inbound> messages;  // oldest first
  std::optional<std::string> note;
};

struct Health {
  enum class State { Ready, NotReady, Down };
  State state = State::Ready;
  std::string reason;

  static Health ready() { return {State::Ready, {}}; }
  static Health not_ready(std::string reason) { return {State::NotReady, std::move(reason)}; }
  static Health down(std::string reason) { return {State::Down, std::move(reason)}; }
  bool operator==(const Health&) const = default;
};

enum class ErrorKind { Transport, Auth, Unsupported, Rejected, Other };

// A channel operation's failure: a kind and a message. `display()` is the text people see.
struct Error {
  ErrorKind kind = ErrorKind::Other;
  std::string message;

  std::string display() const;
  bool operator==(const Error&) const = default;
};

struct Outbound;

struct Capabilities {
  bool text = false;
  bool media = false;
  bool groups = false;
  bool inbound = false;
  bool templates = false;

  // The check every `send` makes before any traffic: nothing when the channel can carry
  // the message, else an `Unsupported` error naming what it cannot do.
  std::optional<Error> permits(const Outbound& outbound) const;
};

// The messaging platform a channel speaks to; the free-text form names any other.
struct Platform {
  enum class Kind { DezuzUvu, Other };
  Kind kind = Kind::DezuzUvu;
  std::string other;
  bool operator==(const Platform&) const = default;
};

struct ChannelInfo {
  std::string account;
  Platform platform;
  std::map<std::string, std::string> details;  // sorted by key
  Capabilities capabilities;
};

// A route by which messages are sent or received. The asynchronous operations run on the
// runtime of the awaiting task; the channel must outlive the awaitables it returns.
class Channel {
 public:
  virtual ~Channel() = default;
  virtual ChannelInfo describe() const = 0;
  virtual boost::asio::awaitable<std::expected<Sent, Error>> send(Outbound outbound) = 0;
  virtual boost::asio::awaitable<std::expected<Received, Error>> receive() = 0;
  virtual boost::asio::awaitable<Health> health() = 0;
};

}  // namespace comms_adapter
