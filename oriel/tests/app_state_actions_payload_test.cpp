// The action payloads of a sync action value, decoded from bytes written by field number.

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "oriel_proto/appstate.pb.hpp"
#include "oriel_proto/runtime.hpp"
#include "oriel_standin/action_value_writer.hpp"

namespace oriel_proto::app_state_actions_payload_test {
namespace {

using namespace oriel_standin::wire_writer;

constexpr std::uint64_t kAllOnes = ~std::uint64_t{0};
constexpr std::uint64_t k2p32plus1 = 4294967297;
constexpr std::uint64_t k2p32plus5 = 4294967301;
const Bytes kBadUtf8{0xC3, 0x28};

TEST(AppStateActionPayloads, DecodeByTheirTables) {
  using Check = std::function<void(const SyncActionValue&)>;
  struct Case {
    const char* what;
    Bytes value;  // the sync action value
    Check check;
  };
  const Case cases[] = {
      {"empty pin", delimited(5, {}), [](const auto& v) { EXPECT_FALSE(v.pin_action->field_1); }},
      {"a bool of 2 is true", delimited(4, varint(1, 2)), [](const auto& v) { EXPECT_EQ(v.mute_action->field_1, true); }},
      {"user password enums past their sets",
       delimited(51, delimited(2, cat({varint(1, 2), varint(2, 3)}))),
       [](const auto& v) {
         EXPECT_FALSE(v.chat_lock_settings->user_password->field_1);
         EXPECT_FALSE(v.chat_lock_settings->user_password->field_2);
       }},
      {"user password keeps the valid value", delimited(51, delimited(2, cat({varint(1, 1), varint(1, 5)}))),
       [](const auto& v) { EXPECT_EQ(v.chat_lock_settings->user_password->field_1, UserPassword::Enum1::VALUE_1); }},
      {"interactive message field 1 absent, 1 and 0",
       cat({delimited(77, {}), delimited(77, varint(1, 1)), delimited(77, varint(1, 0))}),
       [](const auto& v) { EXPECT_EQ(v.interactive_message_action->field_1, InteractiveMessageAction::Enum1::VALUE_1); }},
      {"arg value: the number after the bytes wins",
       delimited(51, delimited(2, delimited(3, delimited(2, cat({text(1, "ab"), varint(2, kAllOnes)}))))),
       [](const auto& v) {
         const auto& kind = v.chat_lock_settings->user_password->transformer_arg.at(0).arg_value->kind;
         ASSERT_EQ(kind.index(), 2u);
         EXPECT_EQ(std::get<2>(kind), -1);  // the low 32 bits
       }},
      {"arg value: the bytes after the number win",
       delimited(51, delimited(2, delimited(3, delimited(2, cat({varint(2, 5), text(1, "ab")}))))),
       [](const auto& v) {
         EXPECT_EQ(v.chat_lock_settings->user_password->transformer_arg.at(0).arg_value->kind.index(), 1u);
       }},
      {"two archive ranges merge",
       cat({delimited(17, delimited(2, delimited(3, delimited(1, text(3, "A"))))),
            delimited(17, delimited(2, delimited(3, delimited(1, text(3, "B")))))}),
       [](const auto& v) {
         const auto& msgs = v.archive_chat_action->sync_action_message_range->sync_action_message;
         ASSERT_EQ(msgs.size(), 2u);
         EXPECT_EQ(msgs[0].message_key->id, "A");
         EXPECT_EQ(msgs[1].message_key->id, "B");
       }},
      {"a 64-bit field keeps every bit", delimited(18, varint(2, kAllOnes)),
       [](const auto& v) { EXPECT_EQ(v.delete_message_for_me_action->field_2, -1); }},
      {"salt present and empty", delimited(80, delimited(1, {})),
       [](const auto& v) { EXPECT_EQ(v.nct_salt_sync_action->salt, Bytes{}); }},
      {"salt absent", delimited(80, {}), [](const auto& v) { EXPECT_FALSE(v.nct_salt_sync_action->salt); }},
      {"the later salt wins", delimited(80, cat({delimited(1, {1}), delimited(1, {2, 3})})),
       [](const auto& v) { EXPECT_EQ(v.nct_salt_sync_action->salt, (Bytes{2, 3})); }},
      {"note edit 0 and 3 dropped", delimited(55, cat({varint(1, 0), varint(1, 3)})),
       [](const auto& v) { EXPECT_FALSE(v.note_edit_action->field_1); }},
      {"note edit 2 kept", delimited(55, varint(1, 2)),
       [](const auto& v) { EXPECT_EQ(v.note_edit_action->field_1, NoteEditAction::Enum1::VALUE_2); }},
      {"primary features in wire order", delimited(24, cat({text(1, "a"), text(1, "b"), text(1, "c")})),
       [](const auto& v) { EXPECT_EQ(v.primary_feature->field_1, (std::vector<std::string>{"a", "b", "c"})); }},
      {"a 32-bit field keeps the low bits", delimited(19, varint(1, k2p32plus1)),
       [](const auto& v) { EXPECT_EQ(v.field_19->field_1, 1); }},
      {"label order unpacked then packed", delimited(47, cat({varint(1, 3), varint(1, 1), packed(1, {2, 4}), packed(1, {})})),
       [](const auto& v) { EXPECT_EQ(v.label_reordering_action->field_1, (std::vector<std::int32_t>{3, 1, 2, 4})); }},
      {"label edit enum 16 and -1 dropped", delimited(14, cat({varint(7, 15), varint(7, 16), varint(7, kAllOnes)})),
       [](const auto& v) { EXPECT_EQ(v.label_edit_action->field_7, LabelEditAction::Enum7::VALUE_15); }},
      {"label edit enum keeps the low 32 bits", delimited(14, cat({varint(7, k2p32plus5), varint(2, k2p32plus1)})),
       [](const auto& v) {
         EXPECT_EQ(v.label_edit_action->field_7, LabelEditAction::Enum7::VALUE_5);
         EXPECT_EQ(v.label_edit_action->field_2, 1);
       }},
      {"label association false is present", delimited(15, varint(1, 0)),
       [](const auto& v) { EXPECT_EQ(v.label_association_action->field_1, false); }},
      {"call log: 11 dropped, two records merge",
       cat({delimited(42, delimited(1, cat({varint(1, 10), delimited(14, text(1, "p1"))}))),
            delimited(42, delimited(1, cat({varint(1, 11), delimited(14, text(1, "p2")), varint(3, 4)})))}),
       [](const auto& v) {
         const auto& r = *v.call_log_action->call_log_record;
         EXPECT_EQ(r.field_1, CallLogRecord::Enum1::VALUE_10);
         EXPECT_FALSE(r.field_3);
         ASSERT_EQ(r.participant_info.size(), 2u);
         EXPECT_EQ(r.participant_info[1].field_1, "p2");
       }},
      {"call log enum keeps the low 32 bits", delimited(42, delimited(1, varint(1, k2p32plus5))),
       [](const auto& v) { EXPECT_EQ(v.call_log_action->call_log_record->field_1, CallLogRecord::Enum1::VALUE_5); }},
      {"emoji weight is a float", delimited(11, delimited(1, fixed32(2, {0x00, 0x00, 0x80, 0x3F}))),
       [](const auto& v) { EXPECT_EQ(v.recent_emoji_weights_action->recent_emoji_weight.at(0).field_2, 1.0f); }},
      {"avatar enum 3 dropped, stickers in order",
       delimited(72, cat({varint(1, 3), delimited(2, text(1, "s1")), delimited(2, text(1, "s2"))})),
       [](const auto& v) {
         EXPECT_FALSE(v.avatar_updated_action->field_1);
         ASSERT_EQ(v.avatar_updated_action->sticker_action.size(), 2u);
         EXPECT_EQ(v.avatar_updated_action->sticker_action[1].field_1, "s2");
       }},
      {"bytes need no UTF-8", cat({delimited(33, delimited(2, kBadUtf8)), delimited(43, delimited(1, kBadUtf8))}),
       [](const auto& v) {
         EXPECT_EQ(v.sticker_action->field_2, kBadUtf8);
         EXPECT_EQ(v.ugc_bot->field_1, kBadUtf8);
       }},
      {"push name", delimited(7, cat({text(1, "Ann"), varint(2, 1)})),
       [](const auto& v) { EXPECT_EQ(v.push_name_setting->name, "Ann"); }},
      {"settings enum keeps the earlier value", delimited(78, cat({varint(5, 2), varint(5, 7), varint(34, 1)})),
       [](const auto& v) { EXPECT_EQ(v.settings_sync_action->field_5, SettingsSyncAction::Enum5::VALUE_2); }},
      {"username start mode 0 and 3 dropped", delimited(59, cat({varint(1, 0), varint(1, 3)})),
       [](const auto& v) { EXPECT_FALSE(v.username_chat_start_mode_action->field_1); }},
      {"status privacy packed 0, 5, 4 then 3", delimited(44, cat({packed(6, {0, 5, 4}), varint(6, 3)})),
       [](const auto& v) {
         using M = StatusPrivacyAction::StatusDistributionMode;
         EXPECT_EQ(v.status_privacy_action->field_6, (std::vector<M>{M::VALUE_0, M::VALUE_4, M::VALUE_3}));
       }},
      {"campaign enum 0 and 6 dropped, 3 kept over 9",
       cat({delimited(81, cat({varint(9, 0), varint(9, 6)})), delimited(81, cat({varint(9, 3), varint(9, 9)}))}),
       [](const auto& v) {
         EXPECT_EQ(v.business_broadcast_campaign_action->field_9, BusinessBroadcastCampaignAction::Enum9::VALUE_3);
       }},
      {"marketing enum 1 dropped", delimited(38, varint(3, 1)),
       [](const auto& v) { EXPECT_FALSE(v.marketing_message_action->field_3); }},
      {"payment terms: plain fields", delimited(63, cat({varint(1, 1), varint(2, 5)})),
       [](const auto& v) {
         EXPECT_EQ(v.payment_tos_action->field_1, PaymentTosAction::Enum1::VALUE_0);
         EXPECT_TRUE(v.payment_tos_action->field_2);
       }},
      {"merchant partner 2 dropped after 1", delimited(57, cat({varint(1, 1), varint(1, 2)})),
       [](const auto& v) {
         EXPECT_EQ(v.merchant_payment_partner_action->field_1, MerchantPaymentPartnerAction::Enum1::VALUE_1);
       }},
      {"waffle state skips its field 1", delimited(58, cat({text(1, "x"), varint(2, 1)})),
       [](const auto& v) {
         EXPECT_EQ(v.waffle_account_link_state_action->field_2, WaffleAccountLinkStateAction::Enum2::VALUE_1);
       }},
      {"a map key given again replaces its value",
       delimited(70, cat({delimited(2, cat({text(1, "a"), text(2, "1")})), delimited(2, cat({text(1, "b"), text(2, "2")})),
                          delimited(2, cat({text(1, "a"), text(2, "3")})), delimited(2, text(2, "no key")),
                          delimited(2, cat({text(1, ""), text(2, "empty key")}))})),
       [](const auto& v) {
         std::vector<std::pair<std::string, std::string>> entries;
         for (const auto& e : v.music_user_id_action->field_2) entries.emplace_back(e.key.value_or(""), e.value.value_or(""));
         EXPECT_EQ(entries, (std::vector<std::pair<std::string, std::string>>{{"b", "2"}, {"a", "3"}, {"", "empty key"}}));
       }},
      {"map entries of merged repeats replace by key",
       cat({delimited(70, delimited(2, cat({text(1, "k"), text(2, "old")}))),
            delimited(70, cat({text(1, "id"), delimited(2, cat({text(1, "k"), text(2, "new")}))}))}),
       [](const auto& v) {
         ASSERT_EQ(v.music_user_id_action->field_2.size(), 1u);
         EXPECT_EQ(v.music_user_id_action->field_2[0].value, "new");
         EXPECT_EQ(v.music_user_id_action->field_1, "id");
       }},
      {"broadcast participant without field 1", delimited(69, delimited(2, text(2, "b"))),
       [](const auto& v) {
         const auto& p = v.business_broadcast_list_action->broadcast_list_participant.at(0);
         EXPECT_EQ(p.field_1, "");
         EXPECT_EQ(p.field_2, "b");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto got = decode<SyncActionValue>(c.value);
    ASSERT_TRUE(got) << got.error().message();
    c.check(*got);
  }
}

TEST(AppStateActionPayloads, RefuseTheirWrongForms) {
  struct Case {
    Bytes value;
    const char* error;
  };
  const Case cases[] = {
      {delimited(21, varint(1, 1)), "wire type mismatch on field 1: expected 2, got 0"},
      {delimited(3, delimited(4, {1})), "wire type mismatch on field 4: expected 0, got 2"},
      {delimited(47, fixed32(1, {1, 0, 0, 0})), "wire type mismatch on field 1: expected 2, got 5"},
      {delimited(44, fixed32(6, {1, 0, 0, 0})), "wire type mismatch on field 6: expected 2, got 5"},
      {delimited(11, delimited(1, varint(2, 1))), "wire type mismatch on field 2: expected 5, got 0"},
      {delimited(11, delimited(1, Bytes{0x15, 0x00, 0x00, 0x80})), "unexpected end of buffer"},
      {delimited(24, cat({text(1, "a"), delimited(1, kBadUtf8)})), "invalid UTF-8 in string field"},
      {delimited(33, delimited(1, kBadUtf8)), "invalid UTF-8 in string field"},
      {delimited(7, delimited(1, kBadUtf8)), "invalid UTF-8 in string field"},
      {delimited(78, Bytes{0x94, 0x02}), "invalid wire type: 4"},  // field 34, wire type 4
  };
  for (const auto& c : cases) {
    auto got = decode<SyncActionValue>(c.value);
    ASSERT_FALSE(got) << c.error;
    EXPECT_EQ(got.error().message(), c.error);
  }
}

// Every member of the record, numbered as the other device writes them.
TEST(AppStateActionPayloads, ARecordWithEveryMemberDecodesWhole) {
  std::vector<std::uint32_t> members{2, 3, 4, 5, 7, 8, 11};
  for (std::uint32_t n = 14; n <= 89; ++n) {
    if (n != 25 && n != 65 && n != 67 && n != 73) members.push_back(n);
  }
  ASSERT_EQ(members.size(), 79u);
  Bytes value = varint(1, 1'700'000'000'000);
  Bytes written = value;
  for (auto n : members) {
    value = cat({value, delimited(n, {})});
    // Written back, the plain enum of member 77 shows its initial value.
    written = cat({written, delimited(n, n == 77 ? varint(1, 1) : Bytes{})});
  }
  auto got = decode<SyncActionValue>(value);
  ASSERT_TRUE(got) << got.error().message();
  // Written back in field order, each member present: the same bytes.
  EXPECT_EQ(encode(*got), written);
}

}  // namespace
}  // namespace oriel_proto::app_state_actions_payload_test
