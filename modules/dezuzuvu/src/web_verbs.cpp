#include "web_verbs.hpp"

#include <atomic>
#include <csignal>
#include <cstdio>
#include <iostream>
#include <memory>
#include <mutex>
#include <utility>

#include <fmt/format.h>
#include <SQLiteCpp/Transaction.h>

#include "args.hpp"
#include "comms_adapter/dezuzuvu/web.hpp"
#include "comms_adapter/disclose.hpp"
#include "fleet_home.hpp"
#include "idle_memory.hpp"
#include "log.hpp"
#include "message_db.hpp"
#include "qr_text.hpp"
#include "session_state.hpp"
#include "text.hpp"
#include "oriel_binary/jid.hpp"
#include "oriel_core/runtime/async_runtime.hpp"
#include "oriel_core/runtime_impl.hpp"
#include "oriel_core/time.hpp"

namespace dezuzuvu {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace ca = comms_adapter;
namespace web = comms_adapter::dezuzuvu;
using oriel_core::Duration;
using oriel_core::time::Instant;

constexpr Duration kListenPoll = Duration::from_millis(500);
// `listen` gives back what a burst left resident after this many quiet polls (4 s).
constexpr std::size_t kListenQuietPolls = 8;
constexpr Duration kPairPoll = Duration::from_millis(400);
constexpr std::uint64_t kDefaultPairTimeout = 180;
constexpr std::size_t kPrintedChars = 80;

// Progress lines go to standard error whole.
void say(const std::string& line) {
  static std::mutex m;
  std::lock_guard lock(m);
  std::fputs(line.c_str(), stderr);
  std::fflush(stderr);
}

// Blocks on standard output are written whole, one at a time.
void show(const std::string& block) {
  static std::mutex m;
  std::lock_guard lock(m);
  (void)write_stdout(block);
}

StoredMessage stored_from(const ca::Inbound& in) {
  StoredMessage m;
  m.platform_id = in.platform_id;
  m.from = in.from.id;
  m.display = in.from.display;
  m.is_group = in.is_group;
  m.from_me = in.from_me;
  if (const auto* text = std::get_if<ca::Body::Text>(&in.body.value)) m.text = text->text;
  m.at = in.at;
  return m;
}

// The message database as the web channel's inbound store: each commit is one
// BEGIN IMMEDIATE transaction on a connection with synchronous = FULL, so a row the
// client acknowledges is on disk. Opens the database at the first commit unless given an
// open connection.
class MessageDbStore final : public web::InboundStore {
 public:
  explicit MessageDbStore(fs::path path, std::unique_ptr<SQLite::Database> db = nullptr)
      : path_(std::move(path)), db_(std::move(db)) {}

  std::expected<std::vector<bool>, std::string> commit(const std::vector<ca::Inbound>& messages) override {
    std::lock_guard lock(m_);
    if (!db_) {
      auto opened = open_messages(path_);
      if (!opened) return std::unexpected(opened.error());
      db_ = std::move(*opened);
    }
    try {
      if (!durable_) {
        db_->exec("PRAGMA synchronous = FULL");
        durable_ = true;
      }
      SQLite::Transaction tx(*db_, SQLite::TransactionBehavior::IMMEDIATE);
      auto inserter = MessageInserter::prepare(*db_);
      if (!inserter) return std::unexpected(inserter.error());
      std::vector<bool> added;
      added.reserve(messages.size());
      for (const auto& in : messages) {
        auto row = inserter->store(stored_from(in));
        if (!row) return std::unexpected(row.error());  // the transaction rolls back
        added.push_back(*row);
      }
      tx.commit();
      return added;
    } catch (const std::exception& e) {
      return std::unexpected(fmt::format("storing a message: {}", e.what()));
    }
  }

 private:
  std::mutex m_;
  fs::path path_;
  std::unique_ptr<SQLite::Database> db_;
  bool durable_ = false;
};

// One connection's work needs few threads: each more is started and joined by every run
// and keeps its stack and heap arena resident through a long `listen`.
constexpr unsigned kWorkerThreads = 2;
constexpr unsigned kBlockingThreads = 4;

std::expected<std::unique_ptr<oriel_core::runtime::MultiThreadRuntime>, std::string> build_runtime() {
  try {
    return std::make_unique<oriel_core::runtime::MultiThreadRuntime>(kWorkerThreads, kBlockingThreads);
  } catch (const std::exception& e) {
    return std::unexpected(fmt::format("runtime: {}", e.what()));
  }
}

web::OnLink ignore_links() {
  return [](web::Link) {};
}

web::WebChannel make_channel(const std::string& name, const fs::path& session, const fs::path& messages,
                             std::unique_ptr<SQLite::Database> db = nullptr) {
  auto store = std::make_shared<MessageDbStore>(messages, std::move(db));
  return web::WebChannel(name, lossy_utf8(session.string())).with_inbound_store(std::move(store));
}

// The first `count` Unicode scalar values of valid UTF-8 text.
std::string first_chars(const std::string& text, std::size_t count) {
  std::size_t seen = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
      if (seen == count) return text.substr(0, i);
      ++seen;
    }
  }
  return text;
}

// Reads the channel's reports of stored messages, counting them into *count and, unless
// quiet, printing one line each. `channel` and `count` belong to the awaiting frame.
asio::awaitable<void> report_received(web::WebChannel* channel, bool quiet, std::uint64_t* count) {
  auto got = co_await channel->receive();
  if (!got) {
    log::logger("dezuzuvu::listen")->warn("{}", got.error().display());
    co_return;
  }
  if (got->note) log::logger("dezuzuvu::listen")->warn("{}", *got->note);
  for (const auto& in : got->messages) {
    ++*count;
    const auto* text = std::get_if<ca::Body::Text>(&in.body.value);
    if (quiet || !text) continue;
    const char* arrow = in.from_me ? "\xE2\x86\x92" : "\xE2\x86\x90";
    const std::string& name = in.from.display ? *in.from.display : in.from.id;
    say(fmt::format("{} {}: {}\n", arrow, name, first_chars(text->text, kPrintedChars)));
  }
}

// SIGINT and SIGTERM end `listen` through its poll loop.
std::atomic<int> g_stop_signal{0};
extern "C" void note_stop_signal(int sig) { g_stop_signal.store(sig); }

class StopSignals {
 public:
  StopSignals() {
    g_stop_signal.store(0);
    struct sigaction sa {};
    sa.sa_handler = note_stop_signal;
    sigemptyset(&sa.sa_mask);
    ::sigaction(SIGINT, &sa, &old_int_);
    ::sigaction(SIGTERM, &sa, &old_term_);
  }
  ~StopSignals() {
    ::sigaction(SIGINT, &old_int_, nullptr);
    ::sigaction(SIGTERM, &old_term_, nullptr);
  }
  // From now on either signal has its default action and ends the process at once: the
  // close may take its whole bound, and an operator who asks again does not wait for it.
  // Nothing is lost by that: a message is acknowledged only once it is stored.
  static void default_action() {
    struct sigaction sa {};
    sa.sa_handler = SIG_DFL;
    sigemptyset(&sa.sa_mask);
    ::sigaction(SIGINT, &sa, nullptr);
    ::sigaction(SIGTERM, &sa, nullptr);
  }

 private:
  struct sigaction old_int_ {};
  struct sigaction old_term_ {};
};

const char* signal_name(int sig) { return sig == SIGINT ? "SIGINT" : sig == SIGTERM ? "SIGTERM" : "a signal"; }

asio::awaitable<VerbResult> listen_body(std::string name, fs::path session, fs::path messages,
                                        std::shared_ptr<std::unique_ptr<SQLite::Database>> db, bool quiet) {
  auto channel = make_channel(name, session, messages, std::move(*db));
  auto connected = co_await web::WebChannel::connect(std::move(channel), ignore_links());
  if (!connected) co_return std::unexpected(connected.error().display());
  web::WebChannel ch = std::move(*connected);
  say(fmt::format("listening; messages \xE2\x86\x92 {}\n", messages.string()));
  oriel_core::runtime_impl::DefaultRuntime rt;
  std::uint64_t count = 0;
  std::optional<std::string> down;
  int stop_signal = 0;
  // Whether the operator was told that there is no connection; told again once there is.
  bool said_unconnected = false;
  IdleRelease idle(kListenQuietPolls);
  for (;;) {
    const std::uint64_t before = count;
    co_await report_received(&ch, quiet, &count);
    if (ch.shared()->failure()) break;
    auto health = co_await ch.health();
    if (health.state == ca::Health::State::Down) {
      down = health.reason;
      break;
    }
    if (idle.poll(health.state == ca::Health::State::Ready, count != before)) release_idle_memory();
    if (health.state == ca::Health::State::Ready) {
      if (said_unconnected) say("connected\n");
      said_unconnected = false;
    } else if (auto trouble = ch.shared()->connect_trouble(); trouble && !said_unconnected) {
      say(fmt::format("not connected: {}; retrying\n", *trouble));
      said_unconnected = true;
    }
    if ((stop_signal = g_stop_signal.load()) != 0) break;
    co_await rt.sleep(kListenPoll);
    if ((stop_signal = g_stop_signal.load()) != 0) break;
  }
  if (stop_signal != 0) {
    StopSignals::default_action();
    say(fmt::format("{}: closing the connection (a second signal ends it at once)\n", signal_name(stop_signal)));
  }
  // The stop commits what the client still holds; its reports are counted too.
  co_await ch.close();
  co_await report_received(&ch, quiet, &count);
  if (auto failure = ch.shared()->failure()) co_return std::unexpected(*failure);
  if (stop_signal != 0) {
    say(fmt::format("stopped after {} message(s); the session stays linked\n", count));
    co_return 0;
  }
  co_return std::unexpected(fmt::format("connection lost after {} message(s): {}", count, down.value_or("")));
}

// Optional "+" then one or more ASCII digits, within 64 bits.
std::optional<std::uint64_t> parse_whole_seconds(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    if (__builtin_mul_overflow(value, 10u, &value) || __builtin_add_overflow(value, static_cast<unsigned>(c - '0'), &value))
      return std::nullopt;
  }
  return value;
}

void print_link(const web::Link& link) {
  if (const auto* code = std::get_if<web::Link::Code>(&link.value)) {
    show(fmt::format(
        "\n  Open DezuzUvu on your phone:\n    Settings > Linked Devices > Link a Device > Link with phone number\n"
        "  and enter:  {}\n\n",
        code->code));
  } else if (const auto* qr = std::get_if<web::Link::Qr>(&link.value)) {
    show(qr_link_block(qr->text));
  }
}

// A stored session is linked already: the service's acceptance of its login is the link.
// The connected event waits for the critical app-state sync as well, which is the next
// `listen`'s, as after a new link. Ends early on a logout, a refusal or a failed connect
// attempt, with its reason; at the timeout, with what it waited for.
asio::awaitable<VerbResult> await_restored_login(web::WebChannel* ch, std::uint64_t timeout) {
  auto up = co_await web::wait_for_login(ch->live()->client, ch->shared(), Duration::from_secs(timeout));
  if (!up) co_return std::unexpected(fmt::format("pairing failed: {}", up.error()));
  show("paired \xE2\x80\x94 the session is stored and survives a restart\n");
  co_return 0;
}

asio::awaitable<VerbResult> pair_body(std::string name, fs::path session, fs::path messages, bool existed,
                                      std::optional<std::string> phone, std::uint64_t timeout) {
  say(fmt::format("session: {}\n", session.string()));
  if (existed) say("a session already exists here \xE2\x80\x94 restoring it; no code will be shown\n");
  auto channel = make_channel(name, session, messages);
  if (!existed) {
    if (phone) {
      channel = std::move(channel).pair_by_phone(*phone);
    } else {
      say("no --phone given; pairing by QR\n");
    }
  }
  auto connected = co_await web::WebChannel::connect(std::move(channel), print_link);
  if (!connected) co_return std::unexpected(connected.error().display());
  web::WebChannel ch = std::move(*connected);
  if (existed) {
    VerbResult restored = co_await await_restored_login(&ch, timeout);
    co_await ch.close();
    co_return restored;
  }
  // The clock starts once the client runs. A timeout past the clock's range has no deadline.
  std::optional<Instant> deadline;
  const Instant start = Instant::now();
  if (timeout <= std::numeric_limits<std::uint64_t>::max() / 1'000'000'000u) {
    const std::uint64_t nanos = timeout * 1'000'000'000u;
    if (start.nanos() <= std::numeric_limits<std::uint64_t>::max() - nanos) deadline = Instant(start.nanos() + nanos);
  }
  oriel_core::runtime_impl::DefaultRuntime rt;
  VerbResult result = 0;
  for (;;) {
    auto health = co_await ch.health();
    if (health.state == ca::Health::State::Ready) {
      show("paired \xE2\x80\x94 the session is stored and survives a restart\n");
      result = 0;
      break;
    }
    if (health.state == ca::Health::State::Down) {
      result = std::unexpected(fmt::format("pairing failed: {}", health.reason));
      break;
    }
    // No code can be shown without the service: a failed attempt (or a refusal) ends the
    // wait with its reason rather than a timeout about a code that never came.
    if (auto trouble = ch.shared()->connect_trouble()) {
      result = std::unexpected(fmt::format("pairing failed: {}", *trouble));
      break;
    }
    if (deadline && Instant::now() >= *deadline) {
      result = std::unexpected(fmt::format(
          "no link after {}s \xE2\x80\x94 the code expires in about three minutes; re-run `marlo dezuzuvu pair` for a "
          "fresh one",
          timeout));
      break;
    }
    co_await rt.sleep(kPairPoll);
  }
  co_await ch.close();
  co_return result;
}

std::optional<SendCloseMarks> g_close_marks;

void mark(const std::function<void()> SendCloseMarks::*which) {
  if (g_close_marks && (*g_close_marks).*which) ((*g_close_marks).*which)();
}

std::string no_send_session(const fs::path& session, const std::string& name) {
  return fmt::format(
      "no session at {} \xE2\x80\x94 the web route sends as a paired number, so run `marlo dezuzuvu pair --as {}` first",
      session.string(), name);
}

asio::awaitable<VerbResult> send_body(std::string name, fs::path session, fs::path messages, std::string digits,
                                      std::string text) {
  // The session store's own first connection tells whether the file holds a linked
  // device, before the store changes anything in it: one open of the file, not two.
  auto unlinked = std::make_shared<std::atomic<bool>>(false);
  auto channel = make_channel(name, session, messages)
                     .with_session_check([unlinked](SQLite::Database& db) -> std::expected<void, std::string> {
                       // An unreadable file is opened as the store, which then says what is wrong.
                       if (session_state_of(db) != SessionState::Unlinked) return {};
                       unlinked->store(true);
                       return std::unexpected(std::string("no linked device"));
                     });
  auto connected = co_await web::WebChannel::connect(std::move(channel), ignore_links());
  if (!connected) {
    if (unlinked->load()) co_return std::unexpected(no_send_session(session, name));
    co_return std::unexpected(connected.error().display());
  }
  web::WebChannel ch = std::move(*connected);
  ca::Outbound outbound;
  outbound.body = ca::Body{ca::Body::Text{std::move(text)}};
  outbound.to.id = oriel_binary::Jid::pn(digits).to_string();
  auto sent = co_await ch.send(std::move(outbound));
  if (!sent) {
    co_await ch.close();
    co_return std::unexpected(sent.error().display());
  }
  show(send_result_line(*sent));
  // What arrived meanwhile is already in the message database; the reports count the rows.
  mark(&SendCloseMarks::closing);
  co_await ch.close();
  mark(&SendCloseMarks::closed);
  auto got = co_await ch.receive();
  if (got && !got->messages.empty()) {
    say(fmt::format("(+{} inbound message(s) recorded while sending)\n", got->messages.size()));
  }
  if (auto failure = ch.shared()->failure()) {
    // The message went out: a second send on exit 1 would repeat it, so this only warns.
    say(fmt::format("warning: messages received while sending were not recorded: {}\n", *failure));
  }
  co_return 0;
}

template <class Body>
VerbResult run_on_runtime(Body body) {
  auto rt = build_runtime();
  if (!rt) return std::unexpected(rt.error());
  VerbResult result = (*rt)->block_on(std::move(body));
  rt->reset();
  return result;
}

}  // namespace

std::shared_ptr<web::InboundStore> message_db_store(fs::path path) {
  return std::make_shared<MessageDbStore>(std::move(path));
}

std::string send_result_line(const ca::Sent& sent) {
  switch (sent.delivered) {
    case ca::Delivered::Yes:
      return fmt::format("delivered {}\n", sent.id);
    case ca::Delivered::No:
      return fmt::format(
          "sent {} \xE2\x80\x94 accepted, but no delivery receipt within 15s (recipient offline, or that number is "
          "not on DezuzUvu)\n",
          sent.id);
    case ca::Delivered::Unknown:
      break;
  }
  return fmt::format("sent {}\n", sent.id);
}

VerbResult listen_verb(const Args& args) {
  const bool quiet = has_flag(args, "--quiet");
  auto identity = web_identity(args);
  if (!identity) return std::unexpected(identity.error());
  auto session = session_path(identity->name);
  if (!session) return std::unexpected(session.error());
  // A database left by a link that never completed holds no session.
  if (!counts_as_session(session_state(*session))) {
    return std::unexpected(fmt::format("no session at {} \xE2\x80\x94 run `marlo dezuzuvu pair --as {}` first",
                                       session->string(), identity->name));
  }
  auto messages = messages_path(identity->name);
  if (!messages) return std::unexpected(messages.error());
  auto db = open_messages(*messages);
  if (!db) return std::unexpected(db.error());
  StopSignals signals;
  limit_heap_arenas();
  auto held = std::make_shared<std::unique_ptr<SQLite::Database>>(std::move(*db));
  return run_on_runtime(listen_body(identity->name, *session, *messages, std::move(held), quiet));
}

VerbResult pair_verb(const Args& args) {
  std::uint64_t timeout = kDefaultPairTimeout;
  if (auto value = first_flag_value(args, "--timeout")) {
    auto parsed = parse_whole_seconds(*value);
    if (!parsed) return std::unexpected(std::string("--timeout wants whole seconds"));
    timeout = *parsed;
  }
  std::optional<std::string> phone;
  if (auto value = first_flag_value(args, "--phone")) {
    std::string digits = normalise(*value);
    if (!digits.empty()) phone = std::move(digits);
  }
  auto identity = web_identity(args);
  if (!identity) return std::unexpected(identity.error());
  auto session = session_path(identity->name);
  if (!session) return std::unexpected(session.error());
  // The session holds the device's keys: its directory is private.
  if (session->has_parent_path()) {
    if (auto made = create_directories(session->parent_path(), 0700); !made) return std::unexpected(made.error());
  }
  // A database whose link never completed is linked afresh, with the options given.
  const bool existed = counts_as_session(session_state(*session));
  auto messages = messages_path(identity->name);
  if (!messages) return std::unexpected(messages.error());
  return run_on_runtime(pair_body(identity->name, *session, *messages, existed, std::move(phone), timeout));
}

void set_send_close_marks_for_testing(std::optional<SendCloseMarks> marks) { g_close_marks = std::move(marks); }

VerbResult send_via_web(const WebSend& send) {
  std::string name;
  if (send.identity && send.identity->route == "web") {
    name = send.identity->name;
  } else {
    auto fallback = load_registry().default_web();
    if (!fallback) return std::unexpected(fallback.error());
    name = fallback->name;
  }
  const std::string digits = normalise(send.recipient);
  auto session = session_path(name);
  if (!session) return std::unexpected(session.error());
  // Whether the file holds a linked device is read by the session store's open.
  if (!path_exists(*session)) return std::unexpected(no_send_session(*session, name));
  auto messages = messages_path(name);
  if (!messages) return std::unexpected(messages.error());
  VerbResult result = run_on_runtime(send_body(name, *session, *messages, digits, send.text));
  if (result && *result == 0) (void)comms_adapter::disclose::record(send.config_dir, send.disclosure_key);
  return result;
}

}  // namespace dezuzuvu
