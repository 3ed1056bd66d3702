#pragma once
// The web route: a channel over a companion-device session in which the program is a
// linked device of a phone's account. `WebChannel` owns the running client; `Shared` is
// the state it shares with the client's event handler (and with the inbound durability
// hook), each field under its own lock, none held across an await.
//
// Received messages: when the channel has an `InboundStore`, every text the client takes
// over is committed there (the client's durability hook) before the client acknowledges
// it, and the inbox only reports the rows that were added. Without a store the inbox keeps
// the texts themselves.

#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_set>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "comms_adapter/channel.hpp"
#include "oriel/bot/bot.hpp"
#include "oriel_binary/jid.hpp"
#include "oriel_core/duration.hpp"
#include "oriel_core/sync/notify.hpp"

namespace SQLite {
class Database;
}
namespace oriel_sqlite_storage {
class SqliteStore;
}

namespace comms_adapter::dezuzuvu {

// The inbox's bound: beyond it the oldest report is dropped and counted.
inline constexpr std::size_t kInboxCapacity = 512;
// How many ids `delivered_ids` and `refused` keep each; the oldest goes first.
inline constexpr std::size_t kReceiptIdLimit = 10'000;
// How long `send` waits for a receipt counting as delivery.
inline constexpr oriel_core::Duration kDeliveryWait = oriel_core::Duration::from_secs(15);
// How long the client's sender waits for the client to log in before a send.
inline constexpr oriel_core::Duration kLoginWait = oriel_core::Duration::from_secs(20);
// The bound of `close`'s graceful stop.
inline constexpr oriel_core::Duration kCloseLimit = oriel_core::Duration::from_secs(20);
// The health reason of a session the phone logged out.
inline constexpr const char* kLoggedOutReason =
    "logged out from the phone \xE2\x80\x94 the stored session is dead, delete it and pair again";

// A failed connect attempt (its error with causes) as a user reads it: what failed, in
// plain words where the cause is known, and what to check.
std::string describe_connect_failure(std::string_view error);

// What the client last reported about linking and the connection.
struct Link {
  struct Qr {
    std::string text;  // carries the linking secret: shown, never logged
  };
  struct Code {
    std::string code;
  };
  struct Waiting {};
  struct Connected {};
  struct Dropped {
    std::string reason;
  };
  struct LoggedOut {};
  std::variant<Qr, Code, Waiting, Connected, Dropped, LoggedOut> value{Waiting{}};
};

// Called with Link::Qr or Link::Code from the client's event-delivery task, after the
// link lock is released; it may block for as long as it likes.
using OnLink = std::function<void(Link)>;

// Looks at the session database on the store's first connection, before anything in the
// file changes, and refuses a file that holds no session the channel may use (the text
// says why). It runs on a blocking thread of the verb's runtime.
using SessionCheck = std::function<std::expected<void, std::string>(SQLite::Database&)>;

// Durable storage of received texts (the message database). `commit` stores the whole
// list in one transaction and answers, per message in order, whether a row was added
// (false for one already stored); an error stores nothing. It blocks: callers run it on
// the blocking pool. Calls may come from several threads; implementations serialise them.
class InboundStore {
 public:
  virtual ~InboundStore() = default;
  virtual std::expected<std::vector<bool>, std::string> commit(const std::vector<Inbound>& messages) = 0;
};

// A set of ids that forgets its oldest entry beyond `limit`.
class BoundedIdSet {
 public:
  explicit BoundedIdSet(std::size_t limit = kReceiptIdLimit) : limit_(limit) {}
  void insert(const std::string& id);
  bool contains(const std::string& id) const { return ids_.contains(id); }
  std::size_t size() const { return ids_.size(); }

 private:
  std::size_t limit_;
  std::unordered_set<std::string> ids_;
  std::deque<std::string> order_;
};

// Id to text, forgetting its oldest id beyond `limit`; a new value for a known id replaces
// the old one and keeps its place.
class BoundedIdMap {
 public:
  explicit BoundedIdMap(std::size_t limit = kReceiptIdLimit) : limit_(limit) {}
  void set(const std::string& id, std::string value);
  std::optional<std::string> get(const std::string& id) const;
  std::size_t size() const { return values_.size(); }

 private:
  std::size_t limit_;
  std::map<std::string, std::string> values_;
  std::deque<std::string> order_;
};

// The state shared by the channel, the event handler and the durability hook. Every member
// may be used from any thread.
struct Shared {
  std::mutex inbox_mutex;
  std::deque<Inbound> inbox;  // oldest first, at most kInboxCapacity
  std::mutex dropped_mutex;
  std::uint64_t dropped = 0;  // reports discarded since the last receive
  std::mutex link_mutex;
  Link link;
  std::mutex delivered_mutex;
  BoundedIdSet delivered_ids;
  std::mutex refused_mutex;
  BoundedIdMap refused;
  // Wakes every waiter on delivered_ids, refused, link or trouble; stores nothing for later
  // listeners.
  oriel_core::sync::Notify notify;
  // Why the client has no connection to the service: the last failed connect attempt
  // (described, cleared once the service is reached) and the service's refusal of the
  // login (kept).
  std::mutex trouble_mutex;
  std::optional<std::string> unreachable;
  std::optional<std::string> refusal;
  // Set once, before the client starts; none keeps texts in the inbox only.
  std::shared_ptr<InboundStore> store;
  // The first failure of `store`; the listen verb ends on it.
  std::mutex store_failure_mutex;
  std::optional<std::string> store_failure;

  static std::shared_ptr<Shared> create() { return std::make_shared<Shared>(); }
  // Appends one message; beyond the capacity the oldest goes and `dropped` counts it.
  boost::asio::awaitable<void> push(Inbound message);
  void push_now(Inbound message);
  Link current_link();
  void set_link(Link link);
  std::optional<std::string> failure();
  void record_failure(std::string error);
  // The refusal, else the connect failure; none while neither holds.
  std::optional<std::string> connect_trouble();
};

// The Inbound for one received message: its text content, sender user part, push name
// (none when empty), group and from-me flags, id and time; none without text content.
std::optional<Inbound> inbound_from_message(const oriel::events::InboundMessage& message);

// Stores `messages` (texts and others) through shared->store on the blocking pool and
// queues the texts whose rows were added; without a store it queues every text. A store
// error is recorded in `shared` and returned; nothing is queued then.
boost::asio::awaitable<std::expected<void, std::string>> take_over(
    std::shared_ptr<Shared> shared, std::vector<oriel::events::InboundMessage> messages);

// Applies one client event to `shared`: the link state, received messages the durability
// hook did not take over, receipts counting as delivery, refusing acknowledgements. Never
// fails. Runs on the client's event-delivery task.
boost::asio::awaitable<void> handle_event(oriel::bot::SharedEvent event, std::shared_ptr<Shared> shared,
                                          std::shared_ptr<const OnLink> on_link);

// Sends one message through the client with the default send options: the message id,
// or the send error's text.
using MessageSender = std::function<boost::asio::awaitable<std::expected<std::string, std::string>>(
    std::shared_ptr<oriel::client::Client>, oriel_binary::Jid to, std::shared_ptr<const oriel_proto::Message>)>;
// The sender of a connected channel: the client's one-to-one and group send, once the
// client has logged in (connect returns while the connection is still being made; a send
// before the login finds no connection for its device queries). Fails as wait_for_login
// does when no login comes.
MessageSender client_message_sender(std::shared_ptr<Shared> shared = nullptr);
// Waits until `client` has logged in, at most `limit` on the monotonic clock. Without a
// login: "no connection to the service within 20s" at the limit, or sooner, when `shared`
// (optional) shows a logout, a refusal or a failed connect attempt, that reason.
boost::asio::awaitable<std::expected<void, std::string>> wait_for_login(std::shared_ptr<oriel::client::Client> client,
                                                                       std::shared_ptr<Shared> shared,
                                                                       oriel_core::Duration limit);

// The running client of a connected channel.
struct Live {
  std::shared_ptr<oriel::client::Client> client;
  oriel::bot::BotHandle handle;
  // The client's session store, its log synced while the client stops.
  std::shared_ptr<oriel_sqlite_storage::SqliteStore> store;
};

// How the delivery wait ended.
struct DeliveryOutcome {
  enum class Kind { Delivered, TimedOut, Refused };
  Kind kind = Kind::TimedOut;
  std::string error;  // for Refused: the acknowledgement's error text
};

class WebChannel final : public Channel {
 public:
  // A channel with no pair phone, a fresh Shared and no live client.
  WebChannel(std::string identity_name, std::string session_db);
  WebChannel(WebChannel&&) noexcept = default;
  WebChannel& operator=(WebChannel&&) noexcept = default;
  ~WebChannel() override = default;

  // The channel with `pair_phone` set to `phone` exactly as given.
  WebChannel pair_by_phone(std::string phone) &&;
  // The channel with an inbound store, installed by connect as the client's durability
  // hook and used by the event handler. Set it before connect.
  WebChannel with_inbound_store(std::shared_ptr<InboundStore> store) &&;
  // The channel whose connect opens the session store only if `check` admits the file; a
  // refused file stays as it was and connect fails with "session store {path}: data
  // validation failed: {text}". Set it before connect.
  WebChannel with_session_check(SessionCheck check) &&;

  // Opens the session store, builds the client with the event handler and, with a pair
  // phone, pair-code options, spawns it and keeps it in `live` (dropping an earlier one).
  // Transport errors "session store {path}: {error}" and "building the client: {error}".
  // Runs inside the verb's runtime; does not wait for the connection.
  static boost::asio::awaitable<std::expected<WebChannel, Error>> connect(WebChannel channel, OnLink on_link);

  // The bounded graceful stop of the client (at most kCloseLimit): disconnects, which
  // flushes the pending commits, receipts, device record and secrets, and waits for the
  // connection loop; then drops the client. Nothing without a live client.
  boost::asio::awaitable<void> close();

  ChannelInfo describe() const override;
  boost::asio::awaitable<std::expected<Sent, Error>> send(Outbound outbound) override;
  boost::asio::awaitable<std::expected<Received, Error>> receive() override;
  boost::asio::awaitable<Health> health() override;

  // Waits until `id` was refused or delivered, or `limit` passed on the monotonic clock;
  // a refusal wins over a delivery seen at the same look. Independent of the connection.
  boost::asio::awaitable<DeliveryOutcome> await_delivery(std::string id, oriel_core::Duration limit);

  const std::string& identity_name() const { return identity_name_; }
  const std::string& session_db() const { return session_db_; }
  const std::optional<std::string>& pair_phone() const { return pair_phone_; }
  const std::shared_ptr<Shared>& shared() const { return shared_; }
  const std::optional<Live>& live() const { return live_; }

 private:
  std::string identity_name_;
  std::string session_db_;
  std::optional<std::string> pair_phone_;
  SessionCheck session_check_;
  std::shared_ptr<Shared> shared_;
  std::optional<Live> live_;
  MessageSender send_message_;
};

// Test-only: what connect changes so that tests reach the stand-in. `configure` is applied
// to the bot's configuration after connect has set it up (transport, version lookup,
// hooks, extra callbacks) and before the session store is opened, so its backend is not
// set yet; `wrap_backend`, when set, takes the opened store's place; `send_message`, when
// set, replaces the channel's sender; `on_client` sees the built client before its
// connection loop starts. The program never sets it. None restores the plain set-up.
struct ConnectSeam {
  std::function<void(oriel::bot::BotConfig&)> configure;
  std::function<std::shared_ptr<oriel::store::Backend>(std::shared_ptr<oriel::store::Backend>)> wrap_backend;
  MessageSender send_message;
  std::function<void(const std::shared_ptr<oriel::client::Client>&)> on_client;
};
void set_connect_seam_for_testing(std::optional<ConnectSeam> seam);

}  // namespace comms_adapter::dezuzuvu
