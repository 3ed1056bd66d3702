/*
 * Drives the event bus through its public calls and checks who receives what, in which order, and
 * when a handler is let go. Handlers enter through subscribe_handler, and dispatch hands one
 * shared event to those whose interest mask covers its kind. The returned Subscription owns the
 * registration: replacing or destroying it removes the handler, while detaching gives up that
 * control and leaves the handler in place. Some tests repeat this with dispatching threads running
 * against subscription changes. The rest pin the kind numbers, the in-place payload build, and the
 * comparison and decoding rules of a few event types.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "oriel/events/event_bus.hpp"

namespace events_bus_test {
namespace {

using namespace oriel::events;

// Records every event it gets, with the handler's name, into a shared log.
struct Recorder : EventHandler {
  struct Seen {
    int who;
    EventKind kind;
    // Kept for comparing identity only. The log holds no reference to the event, so the pointer
    // must not be followed once delivery is over.
    const Event* event;
  };
  Recorder(int who, InterestMask mask, std::shared_ptr<std::vector<Seen>> log) : who(who), mask(mask), log(std::move(log)) {}
  void handle_event(std::shared_ptr<const Event> e) override {
    // Logging comes before the hook, so whatever on_event does to the bus happens after this
    // handler's own entry is in place.
    log->push_back({who, e->kind(), e.get()});
    if (on_event) on_event();
  }
  InterestMask interest() const override { return mask; }
  int who;
  InterestMask mask;
  // Several recorders append to the same vector, which makes its order the delivery order across
  // handlers. It has no lock, so a Recorder suits tests that dispatch from one thread.
  std::shared_ptr<std::vector<Seen>> log;
  std::function<void()> on_event;
};

TEST(EventBus, DeliversByInterestInSubscriptionOrder) {
  CoreEventBus bus;
  for (unsigned k = 0; k < 64; ++k) EXPECT_FALSE(bus.has_handler_for(static_cast<EventKind>(k)));
  bus.dispatch(Connected{});  // nobody listens: dropped

  auto log = std::make_shared<std::vector<Recorder::Seen>>();
  auto zero = std::make_shared<Recorder>(0, InterestMask::none(), log);
  auto first = std::make_shared<Recorder>(1, InterestMask::of({EventKind::Connected}), log);
  auto second = std::make_shared<Recorder>(2, InterestMask::of({EventKind::Notification}), log);
  auto third = std::make_shared<Recorder>(3, InterestMask::of({EventKind::Connected, EventKind::Notification}), log);
  std::vector<Subscription> subs;
  subs.push_back(bus.subscribe_handler(zero));
  EXPECT_FALSE(bus.has_handler_for(EventKind::Connected));  // an empty interest adds no bit
  subs.push_back(bus.subscribe_handler(first));
  subs.push_back(bus.subscribe_handler(second));
  subs.push_back(bus.subscribe_handler(third));
  // Ids start at 1 and follow subscription order. The handler with the empty interest still uses
  // one up, so the fourth subscription gets 4.
  EXPECT_EQ(subs[0].id(), 1u);
  EXPECT_EQ(subs[1].id(), 2u);
  EXPECT_EQ(subs[3].id(), 4u);
  EXPECT_TRUE(bus.has_handler_for(EventKind::Connected));
  EXPECT_TRUE(bus.has_handler_for(EventKind::Notification));
  EXPECT_FALSE(bus.has_handler_for(EventKind::Receipt));

  bus.dispatch(Connected{});
  bus.dispatch(Event(Notification{}));  // the Event form takes the same path
  bus.dispatch(Receipt{});
  // Connected reaches 1 and 3, Notification reaches 2 and 3, and Receipt reaches nobody, which
  // gives 2 + 2 + 0 = 4 entries.
  ASSERT_EQ(log->size(), 4u);
  EXPECT_EQ((*log)[0].who, 1);
  EXPECT_EQ((*log)[1].who, 3);
  EXPECT_EQ((*log)[0].event, (*log)[1].event);  // one allocation shared by every handler
  EXPECT_EQ((*log)[2].who, 2);
  EXPECT_EQ((*log)[3].who, 3);
  EXPECT_EQ((*log)[3].kind, EventKind::Notification);
  for (auto& s : subs) std::move(s).detach();
}

TEST(EventBus, SubscribingFromAHandlerSeesOnlyLaterEvents) {
  CoreEventBus bus;
  auto log = std::make_shared<std::vector<Recorder::Seen>>();
  auto late = std::make_shared<Recorder>(2, InterestMask::all(), log);
  auto early = std::make_shared<Recorder>(1, InterestMask::all(), log);
  Subscription late_sub;
  early->on_event = [&] {
    // Without the is_active check the second dispatch would subscribe the same handler again. The
    // lambda refers to late_sub, late and bus by reference, so they must be alive whenever early
    // receives an event.
    if (!late_sub.is_active()) late_sub = bus.subscribe_handler(late);
  };
  Subscription early_sub = bus.subscribe_handler(early);
  bus.dispatch(StreamReplaced{});
  // The first dispatch adds late while it is running, yet logs one entry, from early. The second
  // logs early and then late, so the size becomes 3 and index 2 belongs to late.
  ASSERT_EQ(log->size(), 1u);
  bus.dispatch(StreamReplaced{});
  ASSERT_EQ(log->size(), 3u);
  EXPECT_EQ((*log)[2].who, 2);

  // Dropping a live subscription removes its handler; a detached one stays.
  late_sub = Subscription();
  std::move(early_sub).detach();
  EXPECT_EQ(bus.handler_count(), 1u);
  bus.dispatch(StreamReplaced{});
  // With late removed, the third dispatch adds a single entry from early: 3 + 1 = 4.
  EXPECT_EQ(log->size(), 4u);
  EXPECT_TRUE(bus.has_handler_for(EventKind::PairError));  // the union never loses bits
}

// Dispatchers on several threads while handlers are added: every handler that was there
// before the first dispatch sees every event, and no snapshot is freed while in use.
TEST(EventBus, DispatchesWhileSubscribingFromOtherThreads) {
  struct Counter : EventHandler {
    void handle_event(std::shared_ptr<const Event>) override { seen.fetch_add(1, std::memory_order_relaxed); }
    InterestMask interest() const override { return InterestMask::of({EventKind::Receipt}); }
    // Atomic because four threads may run handle_event on the same object at once. Relaxed
    // increments are enough, since the totals are read after the joins, which order them before
    // the read.
    std::atomic<int> seen{0};
  };
  CoreEventBus bus;
  auto first = std::make_shared<Counter>();
  // The returned Subscription is a temporary. Without detach it would be destroyed at the end of
  // this statement and take the handler off the bus again.
  std::move(bus.subscribe_handler(first)).detach();
  constexpr int kThreads = 4;
  constexpr int kEvents = 2000;
  std::vector<std::shared_ptr<Counter>> later;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&bus] {
      for (int i = 0; i < kEvents; ++i) bus.dispatch(Receipt{});
    });
  }
  for (int i = 0; i < 50; ++i) {
    later.push_back(std::make_shared<Counter>());
    // How many events a late handler sees depends on timing, so the test can only bound its count
    // from above by the total dispatched.
    std::move(bus.subscribe_handler(later.back())).detach();
  }
  for (auto& t : threads) t.join();
  // Subscribed before any thread started, this handler must see exactly 4 * 2000 = 8000 events.
  EXPECT_EQ(first->seen.load(), kThreads * kEvents);
  for (const auto& c : later) EXPECT_LE(c->seen.load(), kThreads * kEvents);
  EXPECT_EQ(bus.handler_count(), 51u);
}

// A handler removed while events are dispatched is let go once no dispatch can still reach
// it: removed from inside its own delivery, or from another thread while others dispatch.
TEST(EventBus, RemovedHandlerIsReleasedOnceDispatchEnds) {
  struct Counter : EventHandler {
    void handle_event(std::shared_ptr<const Event>) override {
      seen.fetch_add(1, std::memory_order_relaxed);
      if (on_event) on_event();
    }
    InterestMask interest() const override { return InterestMask::of({EventKind::Receipt}); }
    std::atomic<int> seen{0};
    std::function<void()> on_event;
  };
  CoreEventBus bus;
  auto keep = std::make_shared<Counter>();
  std::move(bus.subscribe_handler(keep)).detach();

  // From inside: the dispatch that runs the removal still holds the old handler list.
  auto self = std::make_shared<Counter>();
  Subscription self_sub = bus.subscribe_handler(self);
  // Assigning an empty Subscription destroys the old one, which unsubscribes the handler in the
  // middle of its own delivery.
  self->on_event = [&self_sub] { self_sub = Subscription(); };
  bus.dispatch(Receipt{});
  bus.dispatch(Receipt{});
  // The first dispatch counts once and then removes the handler, so the second no longer reaches
  // it.
  EXPECT_EQ(self->seen.load(), 1);
  self->on_event = nullptr;
  // One reference means the local pointer is the sole owner left: neither the bus nor an old
  // handler list still holds the object.
  EXPECT_EQ(self.use_count(), 1);

  // From another thread, while four threads dispatch.
  std::vector<std::shared_ptr<Counter>> gone;
  std::vector<Subscription> subs;
  for (int i = 0; i < 20; ++i) {
    gone.push_back(std::make_shared<Counter>());
    subs.push_back(bus.subscribe_handler(gone.back()));
  }
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&bus] {
      for (int i = 0; i < 2000; ++i) bus.dispatch(Receipt{});
    });
  }
  // The removals run on this thread while the other four dispatch, so a handler can leave the bus
  // while a delivery to it is still under way.
  for (auto& s : subs) s = Subscription();
  for (auto& t : threads) t.join();
  bus.dispatch(Receipt{});
  // The use counts are read after the joins, when no other thread can still hold a handler. A
  // count of 1 leaves just the pointer in gone.
  for (const auto& c : gone) EXPECT_EQ(c.use_count(), 1);
  // Two dispatches from the first half, 4 * 2000 from the threads and one after the joins make
  // 8003. The removals around it must not cost this handler an event.
  EXPECT_EQ(keep->seen.load(), 2 + 4 * 2000 + 1);
  EXPECT_EQ(bus.handler_count(), 1u);
}

TEST(EventBus, KindTable) {
  struct Case {
    Event event;
    unsigned kind;
  };
  // The numbers are written as literals rather than taken from the enum, so a kind that shifts
  // makes this table fail.
  std::vector<Case> cases{{Connected{}, 0},
                          {Disconnected{}, 1},
                          {PairingQrCode{}, 5},
                          {PairCodeRefresh{}, 7},
                          {ClientOutdated{}, 9},
                          {Messages{}, 10},
                          {GroupUpdate{}, 21},
                          {MissedCall{}, 24},
                          {SelfPushNameUpdated{}, 27},
                          {PinUpdate{}, 28},
                          {LabelAssociationUpdate{}, 38},
                          {DirtyState{}, 42},
                          {StreamError{}, 49},
                          {ServerAck{}, 57},
                          {QrCodesExpired{}, 58},
                          {PairCodeFailed{}, 59},
                          {AppStateSyncFailed{}, 60},
                          {ConnectAttemptFailed{}, 61}};
  for (const auto& c : cases) EXPECT_EQ(kind_number(c.event.kind()), c.kind);
  // Every variant has its own kind, none of them reserved.
  std::vector<bool> used(64, false);
  std::size_t count = 0;
  // The fold expression visits the alternatives of the payload variant by index. It marks each
  // one's kind in used and counts it, so two alternatives sharing a kind would leave fewer marks
  // than the count.
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    ((used[kind_number(std::variant_alternative_t<I, Event::Payload>::kKind)] = true, ++count), ...);
  }(std::make_index_sequence<std::variant_size_v<Event::Payload>>{});
  EXPECT_EQ(count, 59u);
  // 59 marks among the 62 numbers from 0 to 61 leave three gaps, which the next line names: 8, 25
  // and 26. A kind above 61 would make this count fall short.
  EXPECT_EQ(std::count(used.begin(), used.begin() + 62, true), 59);
  EXPECT_FALSE(used[8] || used[25] || used[26]);
}

// The in-place build hands std::variant a conversion to the payload: the payload must be
// the conversion's own result, never a temporary moved into the variant (a payload that
// cannot move compiles only then).
TEST(EventBus, InPlaceBuildMovesNoPayload) {
  struct Pinned {
    Pinned() = default;
    // Deleting the move constructor also suppresses the implicit copy, so any struct with a Pinned
    // member can be neither moved nor copied.
    Pinned(Pinned&&) = delete;
  };
  struct Payload {
    int number;
    std::string text;
    Pinned pinned;
  };
  std::string text = "built in place";
  // The lambda returns a prvalue, and guaranteed copy elision lets it initialize the variant's
  // storage directly. Starting from int as the first alternative makes index 1 show that the
  // payload was chosen.
  std::variant<int, Payload> v(std::in_place_type<Payload>,
                               detail::built_by<Payload>([&] { return Payload{7, std::move(text), {}}; }));
  ASSERT_EQ(v.index(), 1u);
  EXPECT_EQ(std::get<1>(v).number, 7);
  EXPECT_EQ(std::get<1>(v).text, "built in place");
}

TEST(EventTypes, ChatMessageIdComparesAgentsOnlyOffAgentlessServers) {
  using oriel_binary::Jid;
  using oriel_binary::Server;
  auto with_agent = [](Server s, std::uint8_t agent) {
    Jid j("123", s);
    j.agent = agent;
    return j;
  };
  const Jid user_a = with_agent(Server::Pn, 0);
  const Jid user_b = with_agent(Server::Pn, 5);
  const Jid group_a = with_agent(Server::Group, 0);
  const Jid group_b = with_agent(Server::Group, 5);
  EXPECT_EQ((ChatMessageId{user_a, "m"}), (ChatMessageId{user_b, "m"}));
  // Equal ids must hash alike, or an unordered container would miss an entry whose id differs only
  // in an agent that equality ignores.
  EXPECT_EQ(std::hash<ChatMessageId>{}({user_a, "m"}), std::hash<ChatMessageId>{}({user_b, "m"}));
  EXPECT_NE((ChatMessageId{group_a, "m"}), (ChatMessageId{group_b, "m"}));
  EXPECT_NE((ChatMessageId{user_a, "m"}), (ChatMessageId{user_a, "n"}));
}

TEST(EventTypes, ConnectFailureReasonFromCode) {
  struct Case {
    std::uint32_t code;
    ConnectFailureReason::Value value;
    const char* debug;
  };
  // A code without a named value becomes Unknown but keeps its number: 404 and 2147483647 have the
  // same value and still print different debug text.
  for (const Case& c : std::vector<Case>{{400, ConnectFailureReason::Generic, "Generic"},
                                         {401, ConnectFailureReason::LoggedOut, "LoggedOut"},
                                         {405, ConnectFailureReason::ClientOutdated, "ClientOutdated"},
                                         {503, ConnectFailureReason::ServiceUnavailable, "ServiceUnavailable"},
                                         {404, ConnectFailureReason::Unknown, "Unknown(404)"},
                                         {2147483647, ConnectFailureReason::Unknown, "Unknown(2147483647)"}}) {
    auto r = ConnectFailureReason::from_code(c.code);
    EXPECT_EQ(r.value(), c.value);
    EXPECT_EQ(r.debug(), c.debug);
  }
  EXPECT_NE(ConnectFailureReason::from_code(404), ConnectFailureReason::from_code(410));
  EXPECT_EQ(LazyHistorySync{}.with_peer_data_request_session_id("s1").peer_data_request_session_id, "s1");
}

}  // namespace
}  // namespace events_bus_test
