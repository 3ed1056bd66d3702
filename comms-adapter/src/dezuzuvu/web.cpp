/*
 * Runs a channel over a linked-device client session. connect() opens the session store, builds
 * and spawns the client and routes its events to handle_event(), which records link state,
 * received texts, receipts and refusals in a Shared object. The channel's methods read that
 * object: receive() drains the inbox, health() maps the link, and send() waits for a login, sends,
 * then waits for news of the message id. Shared::notify wakes the waiters, which listen before
 * they look. Parts of Shared have their own mutexes; where two are held, the inbox's is taken
 * before the dropped counter's.
 */
#include "comms_adapter/dezuzuvu/web.hpp"

#include "oriel_proto/message.pb.hpp"

#include <cctype>
#include <chrono>
#include <utility>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <fmt/format.h>
#include <sqlite3.h>
#include <SQLiteCpp/Database.h>

#include "oriel/client/client.hpp"
#include "oriel/message/durability.hpp"
#include "oriel_binary/jid.hpp"
#include "oriel_core/log.hpp"
#include "oriel_core/messages/proto_helpers.hpp"
#include "oriel_core/runtime.hpp"
#include "oriel_core/runtime_impl.hpp"
#include "oriel_core/text/debug_format.hpp"
#include "oriel_core/time.hpp"
#include "oriel_sqlite_storage/sqlite_store.hpp"
#include "oriel/send/types.hpp"
#include "oriel_core/net/early_transport.hpp"

namespace comms_adapter::dezuzuvu {
namespace {

namespace asio = boost::asio;
namespace ev = oriel::events;

auto log() { return oriel_core::log::logger("comms_adapter::dezuzuvu::web"); }

// Guards seam_slot(). Both are function-local statics, built on first use, so they work regardless
// of the order in which other static objects are initialised.
std::mutex& seam_mutex() {
  static std::mutex m;
  return m;
}
// Hands out a reference without locking; callers hold seam_mutex() for as long as they use it.
std::optional<ConnectSeam>& seam_slot() {
  static std::optional<ConnectSeam> seam;
  return seam;
}

// A message that was read or played must have arrived, so those receipts count as well. With
// another type the id is not recorded, and await_delivery() goes on waiting.
bool counts_as_delivery(const oriel::receipt::ReceiptType& type) {
  using T = oriel::receipt::ReceiptType;
  switch (type.value) {
    case T::Delivered:
    case T::Read:
    case T::ReadSelf:
    case T::Played:
    case T::PlayedSelf:
      return true;
    default:
      return false;
  }
}

}  // namespace

namespace {

// The client's durability hook over the channel's inbound store: the texts of a commit are
// stored (the rest taken over without a row) before the client acknowledges them.
class StoreHook final : public oriel::message::InboundDurabilityHook {
 public:
  explicit StoreHook(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
  // An error from take_over() is passed back to the client, so a batch the store did not take is
  // not reported as committed.
  asio::awaitable<std::expected<void, oriel::message::InboundHookError>> commit(
      std::vector<ev::InboundMessage> messages) override {
    auto stored = co_await take_over(shared_, std::move(messages));
    if (!stored) co_return std::unexpected(oriel::message::InboundHookError(std::move(stored.error())));
    co_return std::expected<void, oriel::message::InboundHookError>();
  }

 private:
  std::shared_ptr<Shared> shared_;
};

}  // namespace

// ---- bounded id records ----

void BoundedIdSet::insert(const std::string& id) {
  // A repeated id keeps its old place in the order and is not renewed. With a limit of 2,
  // inserting a, b, a, c drops a. ids_ and order_ hold the same ids, which is what lets the loop
  // below trim both together.
  if (!ids_.insert(id).second) return;
  order_.push_back(id);
  while (order_.size() > limit_) {
    ids_.erase(order_.front());
    order_.pop_front();
  }
}

void BoundedIdMap::set(const std::string& id, std::string value) {
  auto [it, inserted] = values_.insert_or_assign(id, std::move(value));
  (void)it;
  // Setting a known id replaces its value but not its age; queuing it a second time would make a
  // later eviction remove the entry too early.
  if (!inserted) return;
  order_.push_back(id);
  while (order_.size() > limit_) {
    values_.erase(order_.front());
    order_.pop_front();
  }
}

std::optional<std::string> BoundedIdMap::get(const std::string& id) const {
  auto it = values_.find(id);
  if (it == values_.end()) return std::nullopt;
  return it->second;
}

// ---- Shared ----

namespace {

// Appends one message to a locked inbox; beyond the capacity the oldest goes and
// `dropped` counts it. Returns the new entry, built in place.
Inbound& append_locked(Shared& shared) {
  // The caller holds inbox_mutex, and dropped_mutex is taken inside it. Code that needs both must
  // keep this order, or two threads could wait for each other.
  if (shared.inbox.size() >= kInboxCapacity) {
    shared.inbox.pop_front();
    std::lock_guard dropped_lock(shared.dropped_mutex);
    ++shared.dropped;
  }
  return shared.inbox.emplace_back();
}

}  // namespace

void Shared::push_now(Inbound message) {
  std::lock_guard inbox_lock(inbox_mutex);
  append_locked(*this) = std::move(message);
}

// Does the work of push_now() without suspending, for callers that need an awaitable.
asio::awaitable<void> Shared::push(Inbound message) {
  push_now(std::move(message));
  co_return;
}

// Returns a copy, so the caller can inspect the link after the lock is released.
Link Shared::current_link() {
  std::lock_guard lock(link_mutex);
  return link;
}

void Shared::set_link(Link next) {
  std::lock_guard lock(link_mutex);
  link = std::move(next);
}

std::optional<std::string> Shared::failure() {
  std::lock_guard lock(store_failure_mutex);
  return store_failure;
}

void Shared::record_failure(std::string error) {
  std::lock_guard lock(store_failure_mutex);
  // The first failure is kept and later ones are ignored, so the reported error is the one that
  // began the trouble.
  if (!store_failure) store_failure = std::move(error);
}

std::optional<std::string> Shared::connect_trouble() {
  std::lock_guard lock(trouble_mutex);
  // A refusal by the service outranks a failed connect attempt, since it shows the service was
  // reached and said no.
  return refusal ? refusal : unreachable;
}

// Turns a raw connect error into a sentence with a cause and something to check. "Could not
// resolve host" matches "resolve" and is reported as a host that could not be resolved, with the
// original text in brackets.
std::string describe_connect_failure(std::string_view error) {
  struct Cause {
    std::string_view needle;  // found in the error text, case ignored
    std::string_view what;
    std::string_view check;
  };
  // Searched from the top, and the first needle found wins: a text with both "refused" and "timed
  // out" is reported as refused. Needles must be lower case because the error text is lowered
  // before the search.
  static constexpr Cause kCauses[] = {
      {"resolve", "the service's host could not be resolved", "check the network connection and DNS"},
      {"refused", "the connection to the service was refused", "check the network connection, firewall and proxy"},
      {"couldn't connect", "the service could not be reached", "check the network connection, firewall and proxy"},
      {"failed to connect", "the service could not be reached", "check the network connection, firewall and proxy"},
      {"no route", "there is no route to the service", "check the network connection"},
      {"timed out", "the service did not answer in time", "check the network connection"},
      {"certificate", "the service's certificate was not accepted", "check the system clock and CA certificates"},
  };
  std::string lower(error);
  // The cast to unsigned char is needed because std::tolower is undefined for negative values,
  // which bytes of UTF-8 text can be.
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (const Cause& cause : kCauses) {
    if (lower.find(cause.needle) != std::string::npos) {
      return fmt::format("no connection to the service: {} ({}) \xE2\x80\x94 {}", cause.what, error, cause.check);
    }
  }
  // With no known cause the error text itself takes the cause's place.
  return fmt::format("no connection to the service: {} \xE2\x80\x94 check the network connection", error);
}

// ---- received messages ----

namespace {

// The text content of a received message, none when it has none (or lacks its parts).
std::optional<std::string_view> text_of(const ev::InboundMessage& message) {
  if (!message.message || !message.info) return std::nullopt;
  return oriel_core::proto_helpers::MessageExt::text_content(*message.message);
}

// Fills `in` from a message with text content `text`.
void fill_inbound(Inbound& in, std::string_view text, const oriel_core::types::MessageInfo& info) {
  // The text is copied, so the view need not outlive this call.
  in.body = Body{Body::Text{std::string(text)}};
  in.from.id = std::string(info.source.sender.user_view());
  // Without a push name, display keeps the value it was created with.
  if (!info.push_name.empty()) in.from.display = info.push_name;
  in.is_group = info.source.is_group;
  in.platform_id = info.id;
  // Rounded down to whole seconds, so a time of 12.9 s is stored as 12.
  in.at = std::chrono::floor<std::chrono::seconds>(info.timestamp).time_since_epoch().count();
  in.from_me = info.source.is_from_me;
}

// Without a store: the texts of `messages` go straight into the inbox, built in place
// under one hold of its lock.
void queue_texts(Shared& shared, const std::vector<ev::InboundMessage>& messages) {
  std::lock_guard inbox_lock(shared.inbox_mutex);
  for (const auto& m : messages) {
    // A text from text_of() means that info is set, so dereferencing it needs no further test.
    // Messages without text are skipped and take no place in the inbox.
    if (auto text = text_of(m)) fill_inbound(append_locked(shared), *text, *m.info);
  }
}

// With a store: commits the texts of `messages` on the blocking pool and queues those
// whose rows were added. `messages` is shared so that an event's list is not copied.
asio::awaitable<std::expected<void, std::string>> store_and_queue(
    std::shared_ptr<Shared> shared, std::shared_ptr<const std::vector<ev::InboundMessage>> messages) {
  // The batch is shared with the job below, which runs on another thread; its own references to
  // batch and store keep both alive until it has finished.
  auto batch = std::make_shared<std::vector<Inbound>>();
  batch->reserve(messages->size());
  for (const auto& m : *messages) {
    if (auto text = text_of(m)) fill_inbound(batch->emplace_back(), *text, *m.info);
  }
  // With no text in the list the store is not called, and the list still counts as taken over.
  if (batch->empty()) co_return std::expected<void, std::string>();
  auto store = shared->store;
  oriel_core::runtime_impl::DefaultRuntime rt;
  auto job = [store, batch]() { return store->commit(*batch); };
  std::expected<std::vector<bool>, std::string> added = std::unexpected(std::string("the store did not answer"));
  try {
    // The commit may block, so it runs off the coroutine's thread. A failed task is turned into
    // the same kind of error as a failed commit, so the code below has one case to handle.
    added = co_await oriel_core::runtime::blocking(rt, std::move(job));
  } catch (const oriel_core::runtime::BlockingTaskFailed& e) {
    added = std::unexpected(std::string(e.what()));
  }
  // The loop below indexes `added` by batch position, so an answer of another length is treated as
  // a failure before it can be read out of range.
  if (added && added->size() != batch->size()) {
    added = std::unexpected(fmt::format("the store answered for {} of {} messages", added->size(), batch->size()));
  }
  if (!added) {
    log()->warn("received messages not stored: {}", added.error());
    // The error is copied here because it is moved into the result on the next line. Nothing from
    // the batch is queued after a failure.
    shared->record_failure(added.error());
    co_return std::unexpected(std::move(added.error()));
  }
  {
    std::lock_guard inbox_lock(shared->inbox_mutex);
    for (std::size_t i = 0; i < batch->size(); ++i) {
      // Queued after the commit, so what a reader sees is already stored. An answer of true,
      // false, true for three texts queues the first and the third.
      if ((*added)[i]) append_locked(*shared) = std::move((*batch)[i]);
    }
  }
  co_return std::expected<void, std::string>();
}

}  // namespace

std::optional<Inbound> inbound_from_message(const ev::InboundMessage& message) {
  auto text = text_of(message);
  if (!text) return std::nullopt;
  std::optional<Inbound> in(std::in_place);
  fill_inbound(*in, *text, *message.info);
  return in;
}

// The one entry for the durability hook, with or without a store. The list is moved into a shared
// const vector because that is the form in which store_and_queue() also gets an event's own list.
asio::awaitable<std::expected<void, std::string>> take_over(std::shared_ptr<Shared> shared,
                                                           std::vector<ev::InboundMessage> messages) {
  if (!shared->store) {
    queue_texts(*shared, messages);
    co_return std::expected<void, std::string>();
  }
  auto list = std::make_shared<const std::vector<ev::InboundMessage>>(std::move(messages));
  auto stored = store_and_queue(std::move(shared), std::move(list));
  co_return co_await std::move(stored);
}

// ---- the event handler ----

asio::awaitable<void> handle_event(oriel::bot::SharedEvent event, std::shared_ptr<Shared> shared,
                                   std::shared_ptr<const OnLink> on_link) {
  // A missing event or state makes this a no-op. on_link may be null or hold an empty function;
  // both are tested before it is called.
  if (!event || !shared) co_return;
  const ev::Event& e = *event;
  // The service was reached: an earlier failed attempt no longer says why there is no
  // connection.
  const auto reached = [&shared] {
    std::lock_guard lock(shared->trouble_mutex);
    shared->unreachable.reset();
  };
  // Records why a login was refused. The inner block releases trouble_mutex before the wake, so a
  // woken waiter can take it at once.
  const auto refused_login = [&shared](std::string why) {
    {
      std::lock_guard lock(shared->trouble_mutex);
      shared->refusal = std::move(why);
    }
    shared->notify.notify_waiters();
  };
  if (e.get<ev::Connected>() || e.get<ev::PairSuccess>()) {
    reached();
    shared->set_link(Link{Link::Connected{}});
    shared->notify.notify_waiters();
  } else if (const auto* failed = e.get<ev::ConnectAttemptFailed>()) {
    {
      std::lock_guard lock(shared->trouble_mutex);
      // The reason is kept for connect_trouble(), so wait_for_login() can end with it and need not
      // run to its limit.
      shared->unreachable = describe_connect_failure(failed->error);
    }
    shared->notify.notify_waiters();
  } else if (const auto* failure = e.get<ev::ConnectFailure>()) {
    refused_login(fmt::format("the service refused the login (reason {}{}{}) \xE2\x80\x94 try again later",
                              failure->reason.raw(), failure->message ? ": " : "", failure->message.value_or("")));
  } else if (const auto* ban = e.get<ev::TemporaryBan>()) {
    refused_login(fmt::format("the service has banned this account for {}s (code {}) \xE2\x80\x94 wait until it ends",
                              ban->expire.secs, ban->code));
  } else if (e.get<ev::ClientOutdated>()) {
    refused_login("the service refused this client as outdated \xE2\x80\x94 update the program");
  } else if (e.get<ev::Disconnected>()) {
    // A logout ends the connection too; the drop that follows must not hide it (the client
    // does not reconnect after a logout).
    std::lock_guard lock(shared->link_mutex);
    // The test and the write share one hold of the lock, so a logout can't slip in between them.
    // set_link() takes the same lock, which is why the link is assigned directly.
    if (!std::holds_alternative<Link::LoggedOut>(shared->link.value)) {
      shared->link = Link{Link::Dropped{"socket closed; the client will retry"}};
    }
  } else if (e.get<ev::LoggedOut>()) {
    shared->set_link(Link{Link::LoggedOut{}});
    shared->notify.notify_waiters();
  } else if (const auto* qr = e.get<ev::PairingQrCode>()) {
    reached();
    shared->set_link(Link{Link::Qr{qr->code}});
    // The callback gets its own Link and runs with none of the locks of `shared` held, so it may
    // query the channel's state.
    if (on_link && *on_link) (*on_link)(Link{Link::Qr{qr->code}});
  } else if (const auto* code = e.get<ev::PairingCode>()) {
    reached();
    shared->set_link(Link{Link::Code{code->code}});
    if (on_link && *on_link) (*on_link)(Link{Link::Code{code->code}});
  } else if (const auto* batch = e.get<ev::Messages>()) {
    // Messages the durability hook took over are already stored and queued.
    if (!batch->hook_committed && batch->messages) {
      if (!shared->store) {
        queue_texts(*shared, *batch->messages);
      } else {
        auto storing = store_and_queue(shared, batch->messages);
        auto stored = co_await std::move(storing);
        (void)stored;  // a failure is kept in `shared`
      }
    }
  } else if (const auto* receipt = e.get<ev::Receipt>()) {
    // The ids are recorded even if nobody waits for them yet: a receipt can arrive before send()
    // reaches await_delivery(), whose first look then finds it.
    if (counts_as_delivery(receipt->receipt_type)) {
      {
        std::lock_guard lock(shared->delivered_mutex);
        for (const auto& id : receipt->message_ids) shared->delivered_ids.insert(id);
      }
      shared->notify.notify_waiters();
    }
  } else if (const auto* ack = e.get<ev::ServerAck>()) {
    // An ack without an error is ignored, since it does not show that the recipient got the
    // message.
    if (ack->error) {
      {
        std::lock_guard lock(shared->refused_mutex);
        shared->refused.set(ack->id, *ack->error);
      }
      shared->notify.notify_waiters();
    }
  }
  co_return;
}

// ---- the channel ----

namespace {

// Why a login will not come (a logout, a refusal, a failed connect attempt); none while
// one may.
std::optional<std::string> login_obstacle(Shared& shared) {
  // A logout is reported ahead of older connect trouble.
  if (std::holds_alternative<Link::LoggedOut>(shared.current_link().value)) return std::string(kLoggedOutReason);
  return shared.connect_trouble();
}

// Completes when either listener is woken. Cancelled, it ends with operation_aborted as
// one wait does: both waits end so, and the race would throw them as multiple_exceptions,
// which a timeout passes on as an error. Both must outlive it.
asio::awaitable<void> either(oriel_core::sync::Notify::Listener* a, oriel_core::sync::Notify::Listener* b) {
  using namespace asio::experimental::awaitable_operators;
  try {
    (void)co_await (a->wait() || b->wait());
  } catch (const asio::multiple_exceptions& both) {
    std::rethrow_exception(both.first_exception());
  }
}

}  // namespace

// Waits until the client is logged in, something in `shared` shows that no login will come, or the
// limit runs out. A null `shared` is allowed; obstacles then go unseen and the client's own event
// is the one thing that wakes the wait. With a limit of zero the state is still looked at before
// giving up.
asio::awaitable<std::expected<void, std::string>> wait_for_login(std::shared_ptr<oriel::client::Client> client,
                                                                std::shared_ptr<Shared> shared,
                                                                oriel_core::Duration limit) {
  using oriel_core::time::Instant;
  const Instant deadline = Instant::now() + limit;
  oriel_core::runtime_impl::DefaultRuntime rt;
  for (;;) {
    // Listen before looking, so a change between the look and the wait is not missed.
    auto login = client->state().connection_state_event.listen();
    std::optional<oriel_core::sync::Notify::Listener> change;
    if (shared) change.emplace(shared->notify.listen());
    // The login is tested before the obstacles, so a refusal recorded earlier does not fail a
    // client that is logged in now.
    if (client->state().logged_in.load()) co_return std::expected<void, std::string>();
    if (shared) {
      if (auto why = login_obstacle(*shared)) co_return std::unexpected(std::move(*why));
    }
    const Instant now = Instant::now();
    if (now >= deadline) break;
    // Both listeners are locals of this loop pass, which keeps them alive while either() works
    // through its pointers.
    auto wait = change ? either(&login, &*change) : login.wait();
    // The time left is computed afresh on each pass, so wakes don't extend the limit: with 30 s
    // allowed, a wake after 12 s leaves 18 s.
    auto woke = co_await oriel_core::runtime::timeout(rt, deadline.saturating_duration_since(now), std::move(wait));
    if (!woke) break;
  }
  // One last look, for a login that came just as the time ran out.
  if (client->state().logged_in.load()) co_return std::expected<void, std::string>();
  co_return std::unexpected(fmt::format("no connection to the service within {}s", limit.secs));
}

// Builds the sender a channel uses unless a seam replaces it. It waits for the login first, so a
// send right after connect() does not fail merely because the client is still connecting.
MessageSender client_message_sender(std::shared_ptr<Shared> shared) {
  return [shared](std::shared_ptr<oriel::client::Client> client, oriel_binary::Jid to,
                  std::shared_ptr<const oriel_proto::Message> message)
             -> asio::awaitable<std::expected<std::string, std::string>> {
    auto up = co_await wait_for_login(client, shared, kLoginWait);
    if (!up) co_return std::unexpected(std::move(up.error()));
    auto send = client->send_message(std::move(to), *message);
    auto sent = co_await std::move(send);
    if (!sent) co_return std::unexpected(sent.error().message());
    co_return std::move(sent->message_id);
  };
}

// send_message_ is made from shared_, so shared_ must be declared before it in the class: members
// are initialised in declaration order, whatever the order here.
WebChannel::WebChannel(std::string identity_name, std::string session_db)
    : identity_name_(std::move(identity_name)),
      session_db_(std::move(session_db)),
      shared_(Shared::create()),
      send_message_(client_message_sender(shared_)) {}

WebChannel WebChannel::pair_by_phone(std::string phone) && {
  pair_phone_ = std::move(phone);
  return std::move(*this);
}

// The store is written without a lock, and event handling reads it without one, so it has to be
// set before connect() starts the client. The same test of the store decides in connect() whether
// the durability hook is installed.
WebChannel WebChannel::with_inbound_store(std::shared_ptr<InboundStore> store) && {
  shared_->store = std::move(store);
  return std::move(*this);
}

// Takes effect in connect(), which moves the check out of the channel and into the store's
// configuration.
WebChannel WebChannel::with_session_check(SessionCheck check) && {
  session_check_ = std::move(check);
  return std::move(*this);
}

namespace {

// The session store's connections close without a checkpoint: each syncs the log instead,
// and the log and shared-memory files stay for the next run, which reads the log back. A
// close would otherwise sync the log, the database and (for a log made afresh) the
// directory, empty or delete the log, and the next run's first write would sync a new
// log's header. The log is checkpointed during a run once it holds this many pages, which
// also bounds what the next open reads back.
constexpr int kSessionLogPages = 128;

std::shared_ptr<const oriel_sqlite_storage::ConnectionInit> session_log_rules() {
  // Made once and then shared by every later call. The function holds no state of its own; it
  // applies its settings to whichever connection it is given.
  static const auto init = std::make_shared<const oriel_sqlite_storage::ConnectionInit>(
      [](SQLite::Database& db) -> std::expected<void, oriel_core::Error> {
        int persist = 1;
        // SQLite reads the flag through the pointer; 1 asks it to leave the log and shared-memory
        // files in place when the last connection closes.
        sqlite3_file_control(db.getHandle(), "main", SQLITE_FCNTL_PERSIST_WAL, &persist);
        if (sqlite3_db_config(db.getHandle(), SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr) != SQLITE_OK)
          return std::unexpected(oriel_core::Error("setting the session store to close without a checkpoint"));
        try {
          // exec() reports trouble by throwing, while this hook reports it by its result, so the
          // exception is translated here.
          db.exec(fmt::format("PRAGMA wal_autocheckpoint = {}", kSessionLogPages));
        } catch (const std::exception& e) {
          return std::unexpected(oriel_core::Error(fmt::format("setting the log's checkpoint size: {}", e.what())));
        }
        return {};
      });
  return init;
}

}  // namespace

// Takes the channel by value and gives it back with a running session; on failure the caller gets
// the error and the channel is gone. The order matters: the configuration is complete before the
// store opens, and the store is open before the client is built and spawned.
asio::awaitable<std::expected<WebChannel, Error>> WebChannel::connect(WebChannel channel, OnLink on_link) {
  std::shared_ptr<Shared> shared = channel.shared_;
  auto link_callback = std::make_shared<const OnLink>(std::move(on_link));
  // The handler holds `shared` and not the channel, so the channel object can be moved while
  // events arrive.
  oriel::bot::EventCallback handler = [shared, link_callback](oriel::bot::SharedEvent event,
                                                              std::shared_ptr<oriel::client::Client>) {
    return handle_event(std::move(event), shared, link_callback);
  };
  auto runtime = std::make_shared<oriel_core::runtime_impl::DefaultRuntime>();
  auto builder = oriel::bot::Bot::builder().with_runtime(runtime).on_event(std::move(handler));
  if (channel.pair_phone_) {
    oriel_core::pair_code::PairCodeOptions options;
    options.phone_number = *channel.pair_phone_;
    options.show_push_notification = true;
    // No platform id: the client derives it from its own profile.
    builder = std::move(builder).with_pair_code_options(std::move(options));
  }
  // Installed for a channel with a store; without one, received texts reach the inbox through
  // handle_event() instead.
  if (shared->store) builder.config().inbound_durability_hook = std::make_shared<StoreHook>(shared);
  std::function<void(const std::shared_ptr<oriel::client::Client>&)> on_client;
  std::function<std::shared_ptr<oriel::store::Backend>(std::shared_ptr<oriel::store::Backend>)> wrap_backend;
  {
    std::lock_guard lock(seam_mutex());
    if (seam_slot()) {
      // configure runs with seam_mutex() held, so it must not call set_connect_seam_for_testing(),
      // which locks the same mutex. The other functions are copied out and called after the lock
      // is released.
      if (seam_slot()->configure) seam_slot()->configure(builder.config());
      if (seam_slot()->send_message) channel.send_message_ = seam_slot()->send_message;
      on_client = seam_slot()->on_client;
      wrap_backend = seam_slot()->wrap_backend;
    }
  }
  // The connection is opened while the session store opens and the client is built; the
  // client's first connect takes it. A store that fails drops it: an opening still under
  // way is cancelled, a connection made is closed.
  auto& factory = builder.config().transport_factory;
  // Wraps the factory the configuration holds at this point, including one put there by the seam's
  // configure, which is why the seam is applied first.
  factory = std::make_shared<oriel_core::net::EarlyTransportFactory>(std::move(factory), *runtime);

  oriel_sqlite_storage::SqliteStoreConfig store_config;
  store_config.path = channel.session_db_;
  store_config.connection_init = session_log_rules();
  if (channel.session_check_) {
    // A check that refuses makes the open fail, and its text ends up in the "session store" error
    // below.
    store_config.admit = std::make_shared<const oriel_sqlite_storage::ConnectionInit>(
        [check = std::move(channel.session_check_)](SQLite::Database& db) -> std::expected<void, oriel_core::Error> {
          if (auto admitted = check(db); !admitted) return std::unexpected(oriel_core::Error(std::move(admitted.error())));
          return {};
        });
  }
  auto opened = co_await oriel_sqlite_storage::SqliteStore::open(std::move(store_config));
  if (!opened) {
    co_return std::unexpected(
        Error{ErrorKind::Transport, fmt::format("session store {}: {}", channel.session_db_, opened.error().message())});
  }
  // Two handles to one store: the concrete type is kept for sync_log_ahead() in close(), while the
  // client gets the general one, which the seam may wrap in something else.
  std::shared_ptr<oriel_sqlite_storage::SqliteStore> store = *opened;
  std::shared_ptr<oriel::store::Backend> backend = std::move(*opened);
  if (wrap_backend) backend = wrap_backend(std::move(backend));
  auto built = co_await std::move(builder).with_backend(std::move(backend)).build();
  if (!built) {
    co_return std::unexpected(
        Error{ErrorKind::Transport, fmt::format("building the client: {}", built.error().message())});
  }
  auto client = built->client();
  // Called before the spawn, so an observer gets the client before it starts to run.
  if (on_client) on_client(client);
  // A session left from an earlier connect() is let go before the new client starts.
  channel.live_.reset();
  auto handle = oriel::bot::Bot::spawn(std::move(*built));
  channel.live_.emplace(Live{std::move(client), std::move(handle), std::move(store)});
  co_return std::move(channel);
}

// Stops the client and releases the session. Without a session, so also on a second call, it does
// nothing; afterwards send() and health() answer as for a channel that was not connected.
asio::awaitable<void> WebChannel::close() {
  if (!live_) co_return;
  using namespace asio::experimental::awaitable_operators;
  // The session log goes to disk while the client stops; the store's close then syncs only
  // what the stop itself wrote.
  const bool ended = co_await (live_->handle.stop(kCloseLimit) && live_->store->sync_log_ahead());
  if (!ended) log()->warn("the client did not stop within {}s", kCloseLimit.secs);
  live_.reset();
}

ChannelInfo WebChannel::describe() const {
  ChannelInfo info;
  info.account = identity_name_;
  info.platform = Platform{};
  // "paired" tells whether connect() has set up a session, not whether the link is up; health()
  // answers that.
  info.details = {{"paired", live_ ? "yes" : "no"},
                  {"session", session_db_},
                  {"transport", "web-multidevice"},
                  {"warning", "unofficial protocol; automated use can get the number banned"}};
  info.capabilities = Capabilities{.text = true, .media = true, .groups = true, .inbound = true, .templates = false};
  return info;
}

// Sends one text and waits for its fate. A missing session, an unsuitable body and a bad address
// are refused before anything is sent; after that, errors are of kind Transport.
asio::awaitable<std::expected<Sent, Error>> WebChannel::send(Outbound outbound) {
  if (!live_) {
    co_return std::unexpected(
        Error{ErrorKind::Unsupported, "the web transport has no session \xE2\x80\x94 call connect() and pair first"});
  }
  if (auto refusal = describe().capabilities.permits(outbound)) co_return std::unexpected(std::move(*refusal));
  const auto* text = std::get_if<Body::Text>(&outbound.body.value);
  if (!text) {
    co_return std::unexpected(
        Error{ErrorKind::Unsupported, "the web transport sends text only so far; media is not wired yet"});
  }
  auto jid = oriel_binary::Jid::from_str(outbound.to.id);
  if (!jid) {
    co_return std::unexpected(Error{ErrorKind::Other, fmt::format("address {}: {}", oriel_core::text::debug_str(outbound.to.id),
                                                                  jid.error().display())});
  }
  auto message = std::make_shared<const oriel_proto::Message>(oriel_core::proto_helpers::MessageBuilderExt::text(text->text));
  auto client = live_->client;
  // A coroutine lambda reads its captures from the function object, not from its own frame, so
  // this local copy keeps them alive until `pending` has finished.
  MessageSender sender = send_message_;
  auto pending = sender(client, std::move(*jid), std::move(message));
  auto sent = co_await std::move(pending);
  if (!sent) co_return std::unexpected(Error{ErrorKind::Transport, fmt::format("send: {}", sent.error())});
  const std::string id = *sent;
  auto outcome = co_await await_delivery(id, kDeliveryWait);
  switch (outcome.kind) {
    case DeliveryOutcome::Kind::Delivered:
      co_return Sent{id, Delivered::Yes};
    case DeliveryOutcome::Kind::TimedOut:
      // A timeout is a success with Delivered::No: the message was handed over and just no receipt
      // came in time. Reporting an error here would invite a second send.
      co_return Sent{id, Delivered::No};
    case DeliveryOutcome::Kind::Refused:
      break;
  }
  co_return std::unexpected(Error{
      ErrorKind::Transport,
      fmt::format("the server refused message {} with error {} \xE2\x80\x94 nothing was delivered", id, outcome.error)});
}

// Waits for a receipt or a refusal of `id`. Other messages' news wakes it too, as notify is
// shared, so each wake leads to a fresh look at both records.
asio::awaitable<DeliveryOutcome> WebChannel::await_delivery(std::string id, oriel_core::Duration limit) {
  using oriel_core::time::Instant;
  const Instant deadline = Instant::now() + limit;
  std::shared_ptr<Shared> shared = shared_;
  oriel_core::runtime_impl::DefaultRuntime rt;
  for (;;) {
    // Listen before looking, so a wake between the look and the wait is not lost.
    auto listener = shared->notify.listen();
    {
      std::lock_guard lock(shared->refused_mutex);
      // A refusal is looked for before a receipt and so wins if both are recorded.
      if (auto error = shared->refused.get(id)) co_return DeliveryOutcome{DeliveryOutcome::Kind::Refused, *error};
    }
    {
      std::lock_guard lock(shared->delivered_mutex);
      if (shared->delivered_ids.contains(id)) co_return DeliveryOutcome{DeliveryOutcome::Kind::Delivered, {}};
    }
    const Instant now = Instant::now();
    // The default outcome stands for a wait that ran out, so the type's default kind matters to
    // the switch in send().
    if (now >= deadline) co_return DeliveryOutcome{};
    auto wait = listener.wait();
    auto woke = co_await oriel_core::runtime::timeout(rt, deadline.saturating_duration_since(now), std::move(wait));
    if (!woke) co_return DeliveryOutcome{};
  }
}

asio::awaitable<std::expected<Received, Error>> WebChannel::receive() {
  Received got;
  {
    std::lock_guard lock(shared_->inbox_mutex);
    // The entries are moved out and the emptied shells cleared under one hold of the lock, so no
    // message is lost or handed out twice.
    got.messages.assign(std::make_move_iterator(shared_->inbox.begin()), std::make_move_iterator(shared_->inbox.end()));
    shared_->inbox.clear();
  }
  std::uint64_t dropped = 0;
  {
    std::lock_guard lock(shared_->dropped_mutex);
    // Read and reset in one step, so a drop is reported in a single read. If three texts arrive at
    // a full inbox, three old ones go and the next note says 3.
    dropped = std::exchange(shared_->dropped, 0);
  }
  // The dropped entries were reports of stored rows (or, without a store, texts); what is
  // still queued is handed out either way.
  if (dropped != 0) {
    got.note = fmt::format("inbox overflowed: {} message(s) dropped before this read (capacity {}) \xE2\x80\x94 drain more often",
                           dropped, kInboxCapacity);
  }
  co_return got;
}

// Without a session the link is not consulted. Otherwise a copy of it is mapped: the pairing
// states are "not ready", with the code to enter where there is one, and a dropped or logged-out
// link is "down".
asio::awaitable<Health> WebChannel::health() {
  if (!live_) co_return Health::not_ready("not paired \xE2\x80\x94 the web transport has no session yet");
  const Link link = shared_->current_link();
  // std::visit needs an overload for every alternative, so a state added to Link fails to compile
  // until it is mapped here.
  struct Map {
    Health operator()(const Link::Waiting&) const { return Health::not_ready("waiting for the QR to be scanned"); }
    Health operator()(const Link::Qr&) const { return Health::not_ready("waiting for the QR to be scanned"); }
    Health operator()(const Link::Code& c) const {
      return Health::not_ready(fmt::format("enter {} in DezuzUvu > Linked Devices", c.code));
    }
    Health operator()(const Link::Connected&) const { return Health::ready(); }
    Health operator()(const Link::Dropped& d) const { return Health::down(d.reason); }
    Health operator()(const Link::LoggedOut&) const { return Health::down(kLoggedOutReason); }
  };
  co_return std::visit(Map{}, link.value);
}

// Affects later connect() calls; a channel already connected keeps the functions it copied.
// Passing nullopt removes the seam.
void set_connect_seam_for_testing(std::optional<ConnectSeam> seam) {
  std::lock_guard lock(seam_mutex());
  seam_slot() = std::move(seam);
}

}  // namespace comms_adapter::dezuzuvu
