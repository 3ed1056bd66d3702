// Action values written by field number, as another device of the account writes them,
// reach the stand-in's collection as records and come out of one sync as their effects:
// the chat and label events with their payloads, the push name stored and announced with
// one presence; a record carrying every member is taken whole and passed over.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "../client_run_support.hpp"
#include "app_state_fake_support.hpp"
#include "oriel/store/persistence_manager.hpp"
#include "oriel/testing/app_state_service_peer.hpp"
#include "oriel_proto/appstate.pb.hpp"
#include "oriel_standin/action_value_writer.hpp"
#include "oriel_standin/app_state_service.hpp"
#include "oriel_standin/service_nodes.hpp"
#include "presence/presence_port.hpp"

namespace oriel::app_state::app_state_action_values_test {
namespace {

using oriel::testing::AppStateServicePeer;

using oriel_appstate::PatchName;
using oriel_binary::Node;
using Operation = oriel_standin::AppStateService::Operation;
using namespace oriel_standin::wire_writer;
using K = events::EventKind;

const std::string kAccount = "15550001111";
const std::string kChat = "15550002222@s.dezuzuvu.net";
constexpr std::uint64_t kAt = 1'700'000'000'000;

struct CountingPresence final : presence::PresencePort {
  boost::asio::awaitable<Result> set_available() override {
    ++available;
    co_return Result{};
  }
  boost::asio::awaitable<void> resubscribe_subscriptions() override { co_return; }
  int available = 0;
};

class AppStateActionValuesTest : public ::testing::Test {
 protected:
  AppStateActionValuesTest() {
    fixture.presence = client::PortSlot<presence::PresencePort>(presence);
    const Bytes key_id{0, 0, 0, 1};
    standin->add_key(kAccount, key_id, Bytes(32, 0x42));
    store::AppStateSyncKey k;
    k.key_data = Bytes(32, 0x42);
    EXPECT_TRUE(fixture.ctx.run(fixture.ctx.backend()->set_sync_key(key_id, k)));
    fixture.ctx.answer_iqs("w:sync:app:state", "set", [this](const Node& iq) { return (*standin->answer(kAccount, iq))[0]; });
    sub = fixture.ctx.event_bus().subscribe_handler(events);
  }

  // One sync of the collection, as the login's sync runs it.
  void sync() {
    auto r = fixture.ctx.run(
        AppStateServicePeer::process_app_state_sync_task(fixture.service, PatchName::RegularHigh, false));
    ASSERT_TRUE(r) << r.error().message();
  }
  void add(const std::string& index, const Bytes& value) {
    standin->add_mutation(kAccount, "regular_high", Operation::SET, index, value);
  }

  testing::ServiceOnFakeContext fixture;
  std::shared_ptr<CountingPresence> presence = std::make_shared<CountingPresence>();
  std::shared_ptr<oriel_standin::AppStateService> standin = std::make_shared<oriel_standin::AppStateService>();
  std::shared_ptr<client::test::EventLog> events = std::make_shared<client::test::EventLog>();
  events::Subscription sub;
};

TEST_F(AppStateActionValuesTest, ValuesWrittenByFieldNumberComeOutAsTheirEffects) {
  // C archived up to a range of two messages, a message starred, label 7 edited, the push
  // name set, and a record with all 79 members under an index no dispatcher takes.
  const Bytes range = delimited(2, cat({varint(1, 1'699'999'999), delimited(3, delimited(1, cat({text(1, kChat), text(3, "M1")}))),
                                        delimited(3, delimited(1, cat({text(1, kChat), varint(2, 1), text(3, "M2")})))}));
  add(R"(["archive",")" + kChat + R"("])", cat({varint(1, kAt), delimited(17, cat({varint(1, 1), range}))}));
  add(R"(["star",")" + kChat + R"(","M1","1","0"])", cat({varint(1, kAt), delimited(2, varint(1, 1))}));
  add(R"(["label_edit","7"])", cat({varint(1, kAt), delimited(14, cat({text(1, "Work"), varint(2, 3)}))}));
  add(R"(["setting_pushName"])", cat({varint(1, kAt), delimited(7, text(1, "Phone A"))}));
  Bytes every = varint(1, kAt);
  std::vector<std::uint32_t> members{2, 3, 4, 5, 7, 8, 11};
  for (std::uint32_t n = 14; n <= 89; ++n) {
    if (n != 25 && n != 65 && n != 67 && n != 73) members.push_back(n);
  }
  for (auto n : members) every = cat({every, delimited(n, {})});
  add(R"(["not_an_action"])", every);
  sync();

  auto archived = events->all<events::ArchiveUpdate>();
  ASSERT_EQ(archived.size(), 1u);
  EXPECT_EQ(archived[0].jid.to_string(), kChat);
  ASSERT_TRUE(archived[0].action && archived[0].action->sync_action_message_range);
  const auto& msgs = archived[0].action->sync_action_message_range->sync_action_message;
  ASSERT_EQ(msgs.size(), 2u);
  EXPECT_EQ(msgs[1].message_key->id, "M2");
  EXPECT_EQ(msgs[1].message_key->from_me, true);
  auto starred = events->all<events::StarUpdate>();
  ASSERT_EQ(starred.size(), 1u);
  EXPECT_EQ(starred[0].message_id, "M1");
  EXPECT_TRUE(starred[0].from_me);
  EXPECT_EQ(starred[0].action->field_1, true);
  auto labels = events->all<events::LabelEditUpdate>();
  ASSERT_EQ(labels.size(), 1u);
  EXPECT_EQ(labels[0].label_id, "7");
  EXPECT_EQ(labels[0].action->field_1, "Work");
  auto names = events->all<events::SelfPushNameUpdated>();
  ASSERT_EQ(names.size(), 1u);
  EXPECT_EQ(names[0].old_name, "");
  EXPECT_EQ(names[0].new_name, "Phone A");
  EXPECT_EQ(presence->available, 1);
  EXPECT_EQ(fixture.ctx.persistence_manager()->get_device_snapshot()->device.push_name, "Phone A");
  EXPECT_TRUE(fixture.ctx.run(fixture.ctx.backend()->pending_app_state_mutations("regular_high")).value().empty());
}

}  // namespace
}  // namespace oriel::app_state::app_state_action_values_test
