// The chat-action and label dispatchers and the mutation dispatch over mutations as the
// sync hands them over, on the fake context.

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app_state/actions/chat_actions.hpp"
#include "app_state/actions/mutation_dispatcher.hpp"
#include "client_run_support.hpp"
#include "oriel/store/persistence_manager.hpp"
#include "oriel/testing/fake_client_context.hpp"
#include "oriel/testing/log_capture.hpp"
#include "oriel_appstate/decode.hpp"
#include "presence/presence_port.hpp"

namespace oriel::app_state::app_state_actions_dispatch_test {
namespace {

namespace asio = boost::asio;
using events::EventKind;
using oriel_appstate::Mutation;
using oriel_proto::SyncActionValue;
using Op = oriel_proto::SyncdMutation::Operation;

const std::string kChat = oriel_binary::Jid::pn("15550002222").to_string();
const std::string kGroup = oriel_binary::Jid::group("120363000000000001").to_string();
const std::string kMember = oriel_binary::Jid::pn("15550003333").to_string();

Mutation mutation(std::vector<std::string> index, std::function<void(SyncActionValue&)> fill = nullptr,
                  Op op = Op::SET) {
  Mutation m;
  m.operation = op;
  m.index = std::move(index);
  if (fill) {
    m.action_value.emplace();
    m.action_value->timestamp = 1'700'000'000'123;
    fill(*m.action_value);
  }
  return m;
}

struct Recorder {
  Recorder() { sub = ctx.event_bus().subscribe_handler(events); }
  oriel::testing::FakeClientContext ctx;
  std::shared_ptr<client::test::EventLog> events = std::make_shared<client::test::EventLog>();
  events::Subscription sub;
};

TEST(AppStateActions, ChatAndLabelMutationsBecomeTheirEvents) {
  using Check = std::function<void(const client::test::EventLog&)>;
  struct Case {
    const char* what;
    Mutation m;
    bool chat;   // what dispatch_chat_mutation answers
    bool label;  // what dispatch_label_mutation answers
    std::vector<EventKind> kinds;
    const char* warning;  // the skip line, "" for none
    Check check;
  };
  const auto archive = [](SyncActionValue& v) {
    auto& a = v.archive_chat_action.emplace();
    a.field_1 = true;
    auto& range = a.sync_action_message_range.emplace();
    range.field_1 = 42;
    for (int i = 0; i < 2; ++i) range.sync_action_message.emplace_back().message_key.emplace().id = "M" + std::to_string(i);
  };
  const Case cases[] = {
      {"remove of a chat action", mutation({"mute", kChat}, [](auto& v) { v.mute_action.emplace(); }, Op::REMOVE),
       false, false, {}, "", nullptr},
      {"empty index", mutation({}), false, false, {}, "", nullptr},
      {"name in another case", mutation({"Mute", kChat}, [](auto& v) { v.mute_action.emplace(); }), false, false, {},
       "", nullptr},
      {"missing chat", mutation({"mute"}), true, false, {}, "warning Skipping chat mutation 'mute': missing JID in index",
       nullptr},
      {"bad chat", mutation({"pin", "a@b@c"}, [](auto& v) { v.pin_action.emplace(); }), true, false, {},
       "warning Skipping chat mutation 'pin': malformed JID 'a@b@c'", nullptr},
      {"pin_v1 without value", mutation({"pin_v1", kChat}), true, false, {}, "", nullptr},
      {"pin_v1", mutation({"pin_v1", kChat}, [](auto& v) { v.pin_action.emplace().field_1 = true; }), true, false,
       {EventKind::PinUpdate}, "",
       [](const auto& log) {
         auto e = log.template all<events::PinUpdate>().at(0);
         EXPECT_EQ(e.jid.to_string(), kChat);
         EXPECT_EQ(e.timestamp.time_since_epoch().count(), 1'700'000'000'123);
         EXPECT_EQ(e.action->field_1, true);
         EXPECT_TRUE(e.from_full_sync);
       }},
      {"mute without its member", mutation({"mute", kChat}, [](auto& v) { v.pin_action.emplace(); }), true, false, {},
       "", nullptr},
      {"archive keeps its range", mutation({"archive", kChat}, archive), true, false, {EventKind::ArchiveUpdate}, "",
       [](const auto& log) {
         auto e = log.template all<events::ArchiveUpdate>().at(0);
         ASSERT_TRUE(e.action && e.action->sync_action_message_range);
         EXPECT_EQ(e.action->sync_action_message_range->field_1, 42);
         ASSERT_EQ(e.action->sync_action_message_range->sync_action_message.size(), 2u);
         EXPECT_EQ(e.action->sync_action_message_range->sync_action_message[1].message_key->id, "M1");
       }},
      {"mark_chat_as_read", mutation({"mark_chat_as_read", kChat}, [](auto& v) { v.mark_chat_as_read_action.emplace(); }),
       true, false, {EventKind::MarkChatAsReadUpdate}, "", nullptr},
      {"contact", mutation({"contact", kChat}, [](auto& v) { v.contact_action.emplace().field_1 = "Ann"; }), true,
       false, {EventKind::ContactUpdate}, "",
       [](const auto& log) { EXPECT_EQ(log.template all<events::ContactUpdate>().at(0).action->field_1, "Ann"); }},
      {"clearChat with flags", mutation({"clearChat", kChat, "1", "0"}, [](auto& v) { v.clear_chat_action.emplace(); }),
       true, false, {EventKind::ClearChatUpdate}, "",
       [](const auto& log) {
         auto e = log.template all<events::ClearChatUpdate>().at(0);
         EXPECT_TRUE(e.delete_starred);
         EXPECT_FALSE(e.delete_media);
         EXPECT_EQ(e.action, nullptr);  // the action names no range
       }},
      {"clearChat without flags", mutation({"clearChat", kChat}, [](auto& v) { v.clear_chat_action.emplace(); }), true,
       false, {EventKind::ClearChatUpdate}, "",
       [](const auto& log) {
         auto e = log.template all<events::ClearChatUpdate>().at(0);
         EXPECT_FALSE(e.delete_starred);
         EXPECT_FALSE(e.delete_media);
       }},
      {"deleteChat deletes media by default",
       mutation({"deleteChat", kChat},
                [](auto& v) { v.delete_chat_action.emplace().sync_action_message_range.emplace().field_2 = 7; }),
       true, false, {EventKind::DeleteChatUpdate}, "",
       [](const auto& log) {
         auto e = log.template all<events::DeleteChatUpdate>().at(0);
         EXPECT_TRUE(e.delete_media);
         ASSERT_NE(e.action, nullptr);
         EXPECT_EQ(e.action->field_2, 7);
       }},
      {"deleteChat keeping media", mutation({"deleteChat", kChat, "0"}, [](auto& v) { v.delete_chat_action.emplace(); }),
       true, false, {EventKind::DeleteChatUpdate}, "",
       [](const auto& log) { EXPECT_FALSE(log.template all<events::DeleteChatUpdate>().at(0).delete_media); }},
      {"userStatusMute", mutation({"userStatusMute", kChat}, [](auto& v) { v.user_status_mute_action.emplace(); }),
       true, false, {EventKind::UserStatusMuteUpdate}, "",
       [](const auto& log) { EXPECT_FALSE(log.template all<events::UserStatusMuteUpdate>().at(0).muted); }},
      {"star from me", mutation({"star", kChat, "ID1", "1", "0"}, [](auto& v) { v.star_action.emplace().field_1 = true; }),
       true, false, {EventKind::StarUpdate}, "",
       [](const auto& log) {
         auto e = log.template all<events::StarUpdate>().at(0);
         EXPECT_EQ(e.chat_jid.to_string(), kChat);
         EXPECT_EQ(e.message_id, "ID1");
         EXPECT_TRUE(e.from_me);
         EXPECT_FALSE(e.participant);
       }},
      {"star with four elements", mutation({"star", kChat, "ID1", "1"}, [](auto& v) { v.star_action.emplace(); }), true,
       false, {}, "warning Skipping star mutation: expected 5 index elements, got 4", nullptr},
      {"star with a bad participant", mutation({"star", kGroup, "ID1", "0", "x@y@z"}, [](auto& v) { v.star_action.emplace(); }),
       true, false, {}, "warning Skipping star mutation: malformed participant JID 'x@y@z'", nullptr},
      {"deleteMessageForMe in a group",
       mutation({"deleteMessageForMe", kGroup, "ID2", "0", kMember},
                [](auto& v) { v.delete_message_for_me_action.emplace().field_2 = -1; }),
       true, false, {EventKind::DeleteMessageForMeUpdate}, "",
       [](const auto& log) {
         auto e = log.template all<events::DeleteMessageForMeUpdate>().at(0);
         EXPECT_FALSE(e.from_me);
         ASSERT_TRUE(e.participant);
         EXPECT_EQ(e.participant->to_string(), kMember);
         EXPECT_EQ(e.action->field_2, -1);
       }},
      {"label_edit", mutation({"label_edit", "7"}, [](auto& v) { v.label_edit_action.emplace().field_1 = "Work"; }),
       false, true, {EventKind::LabelEditUpdate}, "",
       [](const auto& log) {
         auto e = log.template all<events::LabelEditUpdate>().at(0);
         EXPECT_EQ(e.label_id, "7");
         EXPECT_EQ(e.action->field_1, "Work");
       }},
      {"label_edit without label id", mutation({"label_edit"}), false, true, {},
       "warning Skipping label mutation 'label_edit': missing label id in index", nullptr},
      {"label_jid", mutation({"label_jid", "7", kChat}, [](auto& v) { v.label_association_action.emplace().field_1 = true; }),
       false, true, {EventKind::LabelAssociationUpdate}, "",
       [](const auto& log) {
         auto e = log.template all<events::LabelAssociationUpdate>().at(0);
         EXPECT_EQ(e.label_id, "7");
         EXPECT_EQ(e.jid.to_string(), kChat);
       }},
      {"label_jid without chat", mutation({"label_jid", "7"}, [](auto& v) { v.label_association_action.emplace(); }),
       false, true, {}, "warning Skipping label_jid mutation: missing chat JID in index", nullptr},
      {"label_jid with a bad chat",
       mutation({"label_jid", "7", "a@b@c"}, [](auto& v) { v.label_association_action.emplace(); }), false, true, {},
       "warning Skipping label_jid mutation: malformed chat JID 'a@b@c'", nullptr},
      {"remove of a label", mutation({"label_edit", "7"}, [](auto& v) { v.label_edit_action.emplace(); }, Op::REMOVE),
       false, false, {}, "", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Recorder r;
    oriel::testing::LogCapture log("Client/ChatActions");
    const auto bus = r.ctx.event_bus();
    EXPECT_EQ(chat_actions::dispatch_chat_mutation(bus, c.m, true), c.chat);
    EXPECT_EQ(labels::dispatch_label_mutation(bus, c.m, true), c.label);
    EXPECT_EQ(r.events->kinds(), c.kinds);
    if (*c.warning != '\0') {
      EXPECT_TRUE(log.has(c.warning)) << ::testing::PrintToString(log.lines());
    }
    if (c.check) c.check(*r.events);
  }
}

TEST(AppStateActions, AnActionWithoutTimestampIsDatedAtTheEpoch) {
  Recorder r;
  auto m = mutation({"pin", kChat}, [](auto& v) { v.pin_action.emplace(); });
  m.action_value->timestamp.reset();
  chat_actions::dispatch_chat_mutation(r.ctx.event_bus(), m, false);
  auto e = r.events->all<events::PinUpdate>().at(0);
  EXPECT_EQ(e.timestamp.time_since_epoch().count(), 0);
  EXPECT_FALSE(e.from_full_sync);
}

// Records each presence sent; fails when asked to.
struct FakePresence final : presence::PresencePort {
  asio::awaitable<Result> set_available() override {
    ++sent;
    if (fail) co_return std::unexpected(oriel_core::Error("offline"));
    co_return Result();
  }
  asio::awaitable<void> resubscribe_subscriptions() override { co_return; }
  int sent = 0;
  bool fail = false;
};

struct Dispatch : Recorder {
  void run(const Mutation& m, bool full_sync = false) { ctx.run(dispatcher.dispatch_mutation(m, full_sync)); }
  const store::Device& device() { return ctx.persistence_manager()->get_device_snapshot()->device; }
  std::vector<std::pair<std::string, std::string>> renames() {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& e : events->all<events::SelfPushNameUpdated>()) {
      EXPECT_TRUE(e.from_server);
      out.emplace_back(e.old_name, e.new_name);
    }
    return out;
  }
  std::shared_ptr<FakePresence> presence = std::make_shared<FakePresence>();
  client::PortSlot<presence::PresencePort> presence_slot{presence};
  actions::MutationDispatcher dispatcher{ctx, presence_slot};
};

Mutation push_name(std::optional<std::string> name, std::string kind = "setting_pushName", Op op = Op::SET) {
  return mutation({std::move(kind)}, [&](SyncActionValue& v) { v.push_name_setting.emplace().name = name; }, op);
}

TEST(AppStateActions, TheFirstPushNameIsStoredAnnouncedAndFollowedByOnePresence) {
  Dispatch d;
  oriel::testing::LogCapture log("Client/AppState");
  d.run(push_name("Ann"));
  EXPECT_EQ(d.device().push_name, "Ann");
  EXPECT_EQ(d.renames(), (std::vector<std::pair<std::string, std::string>>{{"", "Ann"}}));
  EXPECT_EQ(d.presence->sent, 1);
  EXPECT_TRUE(log.has("debug Sending presence after receiving initial pushname from app state sync"));

  d.run(push_name("Ann"));  // unchanged: nothing written, announced or sent
  EXPECT_TRUE(log.has("debug Push name mutation received but name unchanged: 'Ann'"));
  d.run(push_name("Bea"));  // a rename: no presence
  EXPECT_EQ(d.device().push_name, "Bea");
  EXPECT_EQ(d.renames(), (std::vector<std::pair<std::string, std::string>>{{"", "Ann"}, {"Ann", "Bea"}}));
  EXPECT_EQ(d.presence->sent, 1);
}

TEST(AppStateActions, PushNameMutationsThatChangeNothing) {
  const Mutation cases[] = {
      push_name(std::nullopt),
      push_name("Ann", "setting_pushname"),
      push_name("Ann", "setting_pushName", Op::REMOVE),
      mutation({"setting_pushName"}),
  };
  for (const auto& m : cases) {
    Dispatch d;
    d.run(m);
    EXPECT_EQ(d.device().push_name, "");
    EXPECT_TRUE(d.events->kinds().empty());
    EXPECT_EQ(d.presence->sent, 0);
  }
}

TEST(AppStateActions, AFailedPresenceKeepsTheNameAndTheEvent) {
  Dispatch d;
  d.presence->fail = true;
  oriel::testing::LogCapture log("Client/AppState");
  d.run(push_name("Ann"));
  EXPECT_EQ(d.device().push_name, "Ann");
  EXPECT_EQ(d.renames().size(), 1u);
  EXPECT_TRUE(log.has("warning Failed to send presence after pushname sync: offline"))
      << ::testing::PrintToString(log.lines());
}

TEST(AppStateActions, TheNctSaltIsStoredAndCleared) {
  const auto salt = [](std::optional<std::vector<std::uint8_t>> bytes) {
    return mutation({"nct_salt_sync"}, [&](SyncActionValue& v) { v.nct_salt_sync_action.emplace().salt = bytes; });
  };
  const std::vector<std::uint8_t> stored{1, 2, 3};
  struct Case {
    const char* what;
    Mutation m;
    std::optional<std::vector<std::uint8_t>> after;  // the salt after it, from {1, 2, 3}
    const char* line;
  };
  const Case cases[] = {
      {"set", salt(std::vector<std::uint8_t>{9, 8}), std::vector<std::uint8_t>{9, 8},
       "debug Stored NCT salt via app state sync (2 bytes)"},
      {"empty", salt(std::vector<std::uint8_t>{}), stored, "warning nct_salt_sync mutation has empty salt, ignoring"},
      {"absent salt", salt(std::nullopt), stored, "warning nct_salt_sync mutation missing salt in action value"},
      {"no value", mutation({"nct_salt_sync"}), stored, "warning nct_salt_sync mutation missing salt in action value"},
      {"remove", mutation({"nct_salt_sync"}, nullptr, Op::REMOVE), std::nullopt,
       "debug Removing NCT salt via app state sync"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Dispatch d;
    d.run(salt(stored));
    oriel::testing::LogCapture log("Client/AppState");
    d.run(c.m);
    const auto& now = d.device().nct_salt;
    ASSERT_EQ(now.has_value(), c.after.has_value());
    if (now) {
      EXPECT_EQ(std::vector<std::uint8_t>(now->span().begin(), now->span().end()), *c.after);
    }
    EXPECT_TRUE(log.has(c.line)) << ::testing::PrintToString(log.lines());
  }
}

TEST(AppStateActions, ChatMutationsReachTheBusThroughTheDispatch) {
  Dispatch d;
  d.run(mutation({"star", kChat, "ID1", "0", "0"}, [](auto& v) { v.star_action.emplace(); }), true);
  d.run(mutation({"star", kChat, "ID1", "0", "0"}, [](auto& v) { v.star_action.emplace(); }, Op::REMOVE), true);
  d.run(mutation({"label_jid", "7", kChat}, [](auto& v) { v.label_association_action.emplace(); }), true);
  EXPECT_EQ(d.events->kinds(), (std::vector<EventKind>{EventKind::StarUpdate, EventKind::LabelAssociationUpdate}));
  EXPECT_TRUE(d.events->all<events::StarUpdate>().at(0).from_full_sync);
}

}  // namespace
}  // namespace oriel::app_state::app_state_actions_dispatch_test
