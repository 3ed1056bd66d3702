// Stanza intake: which nodes run in place, the offline-sync counting, the IQ answers, the
// routing by tag and the transport ack.

#include <exception>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "client/stanza_intake.hpp"

#include "oriel/service/ack.hpp"
#include "oriel/service/node_log.hpp"
#include "client/ack_queue.hpp"
#include "client/connection_core.hpp"
#include "client/iq_waiters.hpp"
#include "groups/phash_check_port.hpp"
#include "prekeys/offline_delivery_port.hpp"
#include "receipt/receive_answer_port.hpp"
#include "oriel_core/log.hpp"
#include "oriel_core/text/debug_format.hpp"
#include "oriel_core/text/duration_format.hpp"
#include "oriel_core/text/parse_int.hpp"

namespace oriel::client {

namespace asio = boost::asio;
using oriel_binary::NodeRef;

namespace {

// The intake's loggers, looked up once: every stanza passes through them.
struct IntakeLogs {
  std::shared_ptr<spdlog::logger> recv = oriel_core::log::logger("Client/Recv");
  std::shared_ptr<spdlog::logger> offline = oriel_core::log::logger("Client/OfflineSync");
  std::shared_ptr<spdlog::logger> node_io = oriel_core::log::logger("oriel::client::node_io");
};
const IntakeLogs& logs() {
  // The first caller builds this static while other threads wait, so the loggers are looked up at
  // first use and not at program start.
  static const IntakeLogs kLogs;
  return kLogs;
}
const std::shared_ptr<spdlog::logger>& recv_log() { return logs().recv; }
const std::shared_ptr<spdlog::logger>& offline_log() { return logs().offline; }

// A missing or unparsable count reads as 0, which count_offline takes to mean that nothing is due,
// so no sync starts.
std::uint64_t parse_count(const NodeRef& node) {
  const auto* v = node.get_attr("count");
  if (!v) return 0;
  std::string scratch;
  auto n = oriel_core::text::parse_int<std::uint64_t>(v->as_str(scratch));
  return n ? *n : 0;
}

// The start time is a plain optional, so it is read under the same mutex that count_offline holds
// to write it. With no start recorded the answer is a zero duration.
oriel_core::Duration elapsed_since(std::mutex& m, const std::optional<oriel_core::time::Instant>& started) {
  std::lock_guard lk(m);
  if (!started) return oriel_core::Duration{};
  return oriel_core::time::Instant::now().saturating_duration_since(*started);
}

// The top-level tags the intake tells apart, told from the tag's length and bytes; each
// but Other is also the slot of its route's handler in the core's known routes.
enum class Tag : std::uint8_t { Other, Ib, Iq, Receipt, Status, StreamEnd, Message, Notification };

// The length picks the candidates first, so a tag is compared with at most two literals and the
// two-byte case can index both bytes. An empty tag falls through to Other.
Tag classify(std::string_view tag) {
  switch (tag.size()) {
    case 2:
      if (tag[0] != 'i') return Tag::Other;
      return tag[1] == 'b' ? Tag::Ib : tag[1] == 'q' ? Tag::Iq : Tag::Other;
    case 6:
      return is_literal(tag, "status") ? Tag::Status : Tag::Other;
    case 7:
      return is_literal(tag, "receipt") ? Tag::Receipt : is_literal(tag, "message") ? Tag::Message : Tag::Other;
    case 12:
      return is_literal(tag, "notification") ? Tag::Notification
             : is_literal(tag, "xmlstreamend") ? Tag::StreamEnd
                                               : Tag::Other;
    default:
      return Tag::Other;
  }
}

// The attributes the intake reads, found in one pass: the first pair of each key.
struct IntakeAttrs {
  const oriel_binary::ValueRef* id = nullptr;
  const oriel_binary::ValueRef* from = nullptr;
  const oriel_binary::ValueRef* offline = nullptr;
};

IntakeAttrs scan_attrs(const NodeRef& node) {
  IntakeAttrs out;
  for (const oriel_binary::AttrRef& a : node.attrs) {
    const std::string_view key = a.key.view();
    const oriel_binary::ValueRef** slot = nullptr;
    if (is_literal(key, "id")) {
      slot = &out.id;
    } else if (is_literal(key, "from")) {
      slot = &out.from;
    } else if (is_literal(key, "offline")) {
      slot = &out.offline;
    }
    // A slot already filled is left alone, so of two "id" attributes the first counts. The stored
    // pointers lead into the node's own attributes and are valid only while the node lives.
    if (slot && !*slot) *slot = &a.value;
  }
  return out;
}

// The offline-sync counting of one stanza; `offline` is its offline attribute.
void count_offline(ConnectionState::OfflineSyncMetrics& m, prekeys::OfflineDeliveryPort& port, const NodeRef& node,
                   bool is_ib, const oriel_binary::ValueRef* offline) {
  if (is_ib) {
    const auto& log = offline_log();
    if (const NodeRef* preview = node.get_optional_child("offline_preview")) {
      const std::uint64_t count = parse_count(*preview);
      if (count > 0) {
        // The counters are reset before active turns true: the counting below starts once it sees
        // active, and in the other order a stanza on another task could be counted against the
        // previous sync's numbers.
        m.expected.store(count);
        m.processed.store(0);
        m.active.store(true);
        {
          std::lock_guard lk(m.m);
          m.started_at = oriel_core::time::Instant::now();
        }
        log->debug("Sync STARTED: Expecting {} items.", count);
      } else {
        m.active.store(false);
        log->debug("Sync COMPLETED: 0 items.");
      }
    } else if (m.active.load(std::memory_order_acquire) && node.get_optional_child("offline")) {
      const std::uint64_t n = m.processed.load();
      log->debug("Sync COMPLETED: End marker received. Processed {} items in {}", n,
                 oriel_core::text::debug_duration(elapsed_since(m.m, m.started_at)));
      // Clearing active here also keeps the marker's own stanza out of the count below, should it
      // carry an offline attribute.
      m.active.store(false);
    }
  }
  if (offline && m.active.load(std::memory_order_acquire)) {
    // fetch_add returns the old value, so adding 1 gives each stanza its own number even when
    // several tasks count at once. With 120 expected, progress is traced at 50, 100 and 120, and
    // number 120 ends the sync.
    const std::uint64_t n = m.processed.fetch_add(1) + 1;
    const std::uint64_t e = m.expected.load();
    if (n % 50 == 0 || n == e) offline_log()->trace("Sync Progress: {}/{}", n, e);
    // The port is told how many items are still due: 100 expected and 30 arrived gives 70. The
    // counts are unsigned, so a stanza beyond the expected number is clamped to 0, where the
    // subtraction would wrap to a huge value.
    port.on_stanza_arrived(e > n ? e - n : 0);
    if (n >= e) {
      offline_log()->debug("Sync COMPLETED: Processed {} items in {}", n,
                 oriel_core::text::debug_duration(elapsed_since(m.m, m.started_at)));
      m.active.store(false);
    }
  }
}

// The parameters are taken by value so that the coroutine frame owns them: `client` keeps the
// intake alive to the end. Done lowers the count in its destructor, so an exception leaving the
// handling releases the slot too.
asio::awaitable<void> process_detached(std::shared_ptr<ConnectionCore> client,
                                       std::shared_ptr<oriel_binary::OwnedNodeRef> node,
                                       std::shared_ptr<std::atomic<std::size_t>> in_flight) {
  struct Done {
    std::shared_ptr<std::atomic<std::size_t>> n;
    ~Done() { n->fetch_sub(1); }
  } done{in_flight};
  co_await client->intake().process_decrypted_node(std::move(node));
}

}  // namespace

StanzaIntake::StanzaIntake(ConnectionCore& core, Parts parts) : core_(core), parts_(parts) {}

// The answer for an ack or a receipt depends on the event handlers registered at this moment: with
// a listener for its event it may go to a task, without one it stays in the loop. A status stanza
// stays only when it is a status broadcast.
bool StanzaIntake::processes_inline(const NodeRef& node) const {
  std::string_view tag = node.tag.view();
  if (tag == "ib" || tag == "success" || tag == "failure" || tag == "message" || tag == "stream:error") return true;
  if (tag == "ack") return !parts_.event_bus.has_handler_for(events::EventKind::ServerAck);
  if (tag == "receipt") return !parts_.event_bus.has_handler_for(events::EventKind::Receipt);
  if (tag == "status") return is_status_broadcast_stanza(node);
  return false;
}

// With a limit of 8 and 8 nodes still on tasks, the next one is handled by the loop itself, which
// holds back further reading instead of piling up tasks.
bool StanzaIntake::stays_in_loop(const NodeRef& node, std::size_t limit) const {
  return processes_inline(node) || detached_nodes_->load() >= limit;
}

void StanzaIntake::spawn_detached(const std::shared_ptr<ConnectionCore>& core,
                                  std::shared_ptr<oriel_binary::OwnedNodeRef> node) {
  // Counted before the task is handed over, so the next stays_in_loop call sees it even if the
  // task has not started. The task lowers the same shared counter when it ends.
  detached_nodes_->fetch_add(1);
  auto task = process_detached(core, std::move(node), detached_nodes_);
  core_.runtime()->spawn_detached(std::move(task));
}

void StanzaIntake::log_received(const NodeRef& node) const {
  const auto& log = recv_log();
  // Checked first because rendering a node to text is work for every stanza, wasted when debug
  // logging is off.
  if (!log->should_log(spdlog::level::debug)) return;
  if (node.tag.view() == "iq") {
    // For an app state sync answer only the collection's name is logged, and the return skips the
    // full dump that would show its content.
    if (const NodeRef* sync = node.get_optional_child("sync")) {
      if (const NodeRef* collection = sync->get_optional_child("collection")) {
        const auto* name = collection->get_attr("name");
        log->debug("Received app state sync response for '{}' (hiding content).",
                   name ? name->to_string() : std::string("<unknown>"));
        return;
      }
    }
  }
  log->debug("{}", node_for_log(node));
}

asio::awaitable<void> StanzaIntake::process_decrypted_node(std::shared_ptr<oriel_binary::OwnedNodeRef> node) {
  if (auto rest = process_at_once(std::move(node))) co_await std::move(*rest);
}

namespace {

void log_intake_failure(const std::exception& e) { logs().node_io->error("Stanza processing failed: {}", e.what()); }

}  // namespace

// A null owner makes intake_at_once look the client up itself, and only if the stanza has a
// handler.
std::optional<asio::awaitable<void>> StanzaIntake::process_at_once(std::shared_ptr<oriel_binary::OwnedNodeRef> node) {
  return intake_with_owner(std::move(node), nullptr);
}

std::optional<asio::awaitable<void>> StanzaIntake::process_at_once(std::shared_ptr<oriel_binary::OwnedNodeRef> node,
                                                                   const std::shared_ptr<const void>& owner) {
  // The address of the caller's reference is enough: it is read before this returns, and a handler
  // that waits gets a copy in its own frame.
  return intake_with_owner(std::move(node), &owner);
}

std::optional<asio::awaitable<void>> StanzaIntake::intake_with_owner(std::shared_ptr<oriel_binary::OwnedNodeRef> node,
                                                                     const std::shared_ptr<const void>* owner) {
  // The caller holds the core while this runs; only a handler that waits needs a
  // reference of its own, in the frame that awaits it.
  try {
    // Dispatched ahead of the routing and of the ack shortcut, so listeners also see acks, IQ
    // answers and the stream's end.
    if (parts_.raw_node_events && parts_.event_bus.has_handler_for(events::EventKind::RawNode)) {
      parts_.event_bus.dispatch(events::RawNode{node});
    }
    // An ack may skip begin_intake only when the steps it would miss have nothing to do: no node
    // waiter to offer it to and no offline sync to count it in. Otherwise it takes the full path
    // and reaches handle_ack through the router's handler.
    if (node->root().tag.view() == "ack" && node_waiters_.count() == 0 &&
        !core_.state().offline_sync_metrics.active.load()) {
      log_received(node->root());
      handle_ack(std::move(node));
      return std::nullopt;
    }
    return intake_at_once(std::move(node), owner);
  } catch (const boost::system::system_error& e) {
    // A cancelled operation must reach the caller so that its task can stop; other standard
    // exceptions are logged and cost only this stanza.
    if (e.code() == asio::error::operation_aborted) throw;
    log_intake_failure(e);
  } catch (const std::exception& e) {
    log_intake_failure(e);
  }
  return std::nullopt;
}

std::optional<asio::awaitable<void>> StanzaIntake::intake_at_once(SharedNode node,
                                                                  const std::shared_ptr<const void>* held) {
  IntakeStep step;
  if (!begin_intake(node, step)) return std::nullopt;
  bool handled = false;
  if (step.handler) {
    // A handler feeds a service the client owns: the client stays alive while it runs,
    // held by the caller or here.
    std::shared_ptr<const void> looked_up;
    if (!held) {
      looked_up = core_.keep_alive();
      held = &looked_up;
    }
    // A null owner means the client is already gone, so the stanza is dropped without running the
    // handler or end_intake. A receipt's ack was queued earlier, in begin_intake.
    if (!*held) return std::nullopt;
    // An empty result means the handler has to wait and must be run through handle; a value is its
    // final answer, true when it took the stanza.
    auto now = step.handler->handle_at_once(core_, node, &step.ack_suppressed);
    if (!now) {
      // The step is copied into the new frame, since this function's locals are gone by the time
      // the rest is awaited.
      return finish_intake(core_.shared_from_this(), looked_up ? std::move(looked_up) : *held, std::move(node), step);
    }
    handled = *now;
  }
  end_intake(std::move(node), step, handled);
  return std::nullopt;
}

// This runs after intake_with_owner has returned and left its try block, so it repeats the same
// catch rules: cancellation passes on, other standard exceptions are logged.
asio::awaitable<void> StanzaIntake::finish_intake(std::shared_ptr<ConnectionCore> core,
                                                  [[maybe_unused]] std::shared_ptr<const void> owner,
                                                  SharedNode node, IntakeStep step) {
  // `core` keeps this intake alive, `owner` the client, while the handler waits.
  try {
    // The handler gets the address of this frame's own copy of the flag, which stays valid across
    // its waits and is read by end_intake afterwards.
    const bool handled = co_await step.handler->handle(*core, node, &step.ack_suppressed);
    end_intake(std::move(node), step, handled);
  } catch (const boost::system::system_error& e) {
    if (e.code() == asio::error::operation_aborted) throw;
    log_intake_failure(e);
  } catch (const std::exception& e) {
    log_intake_failure(e);
  }
}

void StanzaIntake::track_offline_progress(const NodeRef& node) {
  count_offline(core_.state().offline_sync_metrics, *parts_.ports.slot<prekeys::OfflineDeliveryPort>(), node,
                node.tag.view() == "ib", node.get_attr("offline"));
}

bool StanzaIntake::begin_intake(const SharedNode& node, IntakeStep& step) {
  const NodeRef& root = node->root();
  const std::string_view tag_text = root.tag.view();
  const Tag tag = classify(tag_text);
  const IntakeAttrs attrs = scan_attrs(root);
  // Counting comes before the early returns below, so an IQ answer or other stanza that never
  // reaches a handler still moves the offline sync forward.
  count_offline(core_.state().offline_sync_metrics, *parts_.ports.slot<prekeys::OfflineDeliveryPort>(), root,
                tag == Tag::Ib, attrs.offline);
  log_received(root);

  if (tag == Tag::StreamEnd) {
    // The flag changes only the wording and level of the log; the connection is ended either way.
    if (core_.state().expected_disconnect.load()) {
      recv_log()->debug("Received <xmlstreamend/>, expected disconnect.");
    } else {
      recv_log()->info("Received <xmlstreamend/> (server stream end); reconnecting.");
    }
    core_.end_connection(false);
    return false;
  }
  if (node_waiters_.count() != 0) node_waiters_.offer(root, node);
  // An answer taken by its waiter is finished here: no handler runs and no transport ack is
  // queued. An iq that nobody waits for goes on to the router.
  if (tag == Tag::Iq && attrs.id != nullptr && parts_.iq_waiters.deliver_answer(node, *attrs.id)) return false;

  step.ack = should_ack(root, attrs.from, attrs.id);
  std::string_view route = tag_text;
  Tag route_tag = tag;
  if (tag == Tag::Receipt) {
    // Its ack is queued first: the receipt can end a caller's wait, and a disconnect that
    // follows at once lets out only what was queued before it began.
    if (step.ack) parts_.acks.push(node);
    // Tells end_intake that the ack is already dealt with, so it is not queued a second time.
    step.ack_suppressed = true;
  } else if (tag == Tag::Status && is_status_broadcast_value(attrs.from)) {
    route = "message";  // a status broadcast is a message of the status chat
    route_tag = Tag::Message;
  }
  // Tags classified as Other share one value, so they cannot share a cache slot and are looked up
  // in the router each time, for instance "success" or "ack".
  step.handler = route_tag == Tag::Other ? parts_.router.find_handler(route)
                                         : known_route(static_cast<std::size_t>(route_tag), route);
  return true;
}

StanzaHandler* StanzaIntake::known_route(std::size_t slot, std::string_view tag) {
  // Notification is the last and highest tag value, 7, so this check keeps every tag's slot inside
  // the array of 8.
  static_assert(static_cast<std::size_t>(Tag::Notification) < kKnownRoutes);
  KnownRoute& known = known_routes_[slot];
  // The acquire pairs with the release below: whoever sees found set also sees the stored handler.
  // The separate flag lets a missing handler be remembered too, as null alone could not be told
  // from "not looked up yet".
  if (known.found.load(std::memory_order_acquire)) return known.handler.load(std::memory_order_relaxed);
  StanzaHandler* handler = parts_.router.find_handler(tag);
  known.handler.store(handler, std::memory_order_relaxed);
  // Must stay after the handler's store, or another thread could see found set and read a null
  // handler for a routed tag.
  known.found.store(true, std::memory_order_release);
  return handler;
}

void StanzaIntake::end_intake(SharedNode node, IntakeStep& step, bool handled) {
  const NodeRef& root = node->root();
  if (!handled) {
    recv_log()->warn("Received unknown top-level node: {}", node_for_log(root));
    // A nack needs both attributes. It replaces the ack, so the flag is set to keep the stanza
    // from getting both answers; without them the unknown stanza is only logged here.
    if (root.get_attr("id") && root.get_attr("from")) {
      parts_.ports.slot<receipt::ReceiveAnswerPort>()->spawn_stanza_nack(node, "UnrecognizedStanza");
      step.ack_suppressed = true;
    }
  }
  // For stanzas other than receipts the ack is queued only now, after the handler has finished,
  // and a handler can hold it back through ack_suppressed.
  if (step.ack && !step.ack_suppressed) parts_.acks.push(std::move(node));
}

asio::awaitable<void> StanzaIntake::process_node(SharedNode node) {
  auto self = core_.shared_from_this();
  // There is no catch here, so what is thrown before a handler starts to wait goes to the caller;
  // after that finish_intake deals with it.
  if (auto rest = intake_at_once(std::move(node), nullptr)) co_await std::move(*rest);
}

namespace {

// The ack must carry an id, which is read unchecked below; handle_ack returns before this call
// when there is none. The other attributes are optional and leave their fields unset.
void dispatch_server_ack(const events::CoreEventBus& bus, const NodeRef& ack) {
  if (!bus.has_handler_for(events::EventKind::ServerAck)) return;
  events::ServerAck payload;
  payload.id = ack.get_attr("id")->to_string();
  if (const auto* c = ack.get_attr("class")) payload.class_ = c->to_string();
  if (const auto* f = ack.get_attr("from")) payload.from = f->to_jid();
  if (const auto* t = ack.get_attr("t")) {
    std::string scratch;
    auto secs = oriel_core::text::parse_int<std::int64_t>(t->as_str(scratch));
    // Whole seconds within the calendar's range (about +-30,000 years).
    constexpr std::int64_t kLimit = 900'000'000'000;
    // The bound is checked before the multiplication, so the milliseconds cannot overflow 64 bits:
    // 1700000000 becomes 1700000000000. Text that is no number, or a value outside the limit,
    // leaves the time unset and the event still goes out.
    if (secs && *secs > -kLimit && *secs < kLimit) {
      payload.t = events::UtcDateTime(std::chrono::milliseconds(*secs * 1000));
    }
  }
  if (const auto* e = ack.get_attr("error")) payload.error = e->to_string();
  bus.dispatch(std::move(payload));
}

class AckHandler final : public StanzaHandler {
 public:
  explicit AckHandler(StanzaIntake& intake) : intake_(intake) {}
  std::string_view tag() const override { return "ack"; }
  asio::awaitable<bool> handle(ClientContext&, SharedNode node, bool*) override {
    intake_.handle_ack(std::move(node));
    // True even when handle_ack found no waiter: false would make end_intake treat the ack as an
    // unknown stanza and nack it.
    co_return true;
  }

 private:
  StanzaIntake& intake_;
};

}  // namespace

bool StanzaIntake::handle_ack(SharedNode ack) {
  const auto& root = ack->root();
  const auto* id = root.get_attr("id");
  std::optional<std::string> id_text;
  if (id) id_text = id->to_string();
  // Logged before the id is checked, so a nack without an id still leaves a trace. The code only
  // chooses the wording; the ack then takes the same path as one without an error.
  if (const auto* error = root.get_attr("error")) {
    auto log = oriel_core::log::logger("Client/Ack");
    const std::string code = error->to_string();
    const std::string shown = oriel_core::text::debug_option(id_text);
    if (code == "463") {
      log->warn(
          "Received 463 (MissingTcToken) nack for msg {}. The recipient requires a valid tctoken or cstoken. This may "
          "indicate a reachout timelock on the account.",
          shown);
    } else if (code == "479") {
      log->warn(
          "Received 479 (SmaxInvalid) nack for msg {}. A stanza field has an incorrect format (e.g. wrong JID format "
          "or content type).",
          shown);
    } else {
      log->warn(
          "Received {} nack for msg {}; the message was likely not delivered (e.g. 400 = malformed stanza, 404 = "
          "recipient not found, 503 = service unavailable).",
          code, shown);
    }
  }
  if (!id_text) return false;
  // The event goes out before the waiter is looked up, so listeners hear of acks that nobody waits
  // for.
  dispatch_server_ack(parts_.event_bus, root);
  // Taking the entry removes it, so one ack ends one wait; a repeated ack with the same id finds
  // nothing and returns false.
  std::optional<request::ResponseWaiterEntry> entry = parts_.iq_waiters.take(*id_text);
  if (!entry) return false;
  if (auto* sender = entry->iq()) {
    // A failed send is only logged: the waiter's entry existed and is used up, so the result is
    // still true.
    if (!sender->send(ack)) {
      oriel_core::log::logger("Client/Ack")
          ->warn("Failed to send ACK response to waiter for ID {}. Receiver was likely dropped.",
                 oriel_core::text::debug_option(id_text));
    }
  } else {
    // An entry that is not an IQ's holds a participant-hash check, whose data is moved out because
    // the entry ends with this call.
    parts_.ports.slot<groups::PhashCheckPort>()->check_phash_against_ack(ack->root(), std::move(*entry->phash()));
  }
  return true;
}

std::shared_ptr<StanzaHandler> make_ack_handler(StanzaIntake& intake) { return std::make_shared<AckHandler>(intake); }

}  // namespace oriel::client
