// Looking through wrappers, the per-content context, the disappearing timer and the merge of
// a device-sent copy's context.
#include <gtest/gtest.h>

#include "oriel_binary/jid.hpp"

#include "oriel_proto/message.pb.hpp"
#include "oriel_core/messages/proto_helpers.hpp"

namespace oriel_core::proto_helpers {
namespace {

using oriel_proto::Box;
using oriel_proto::Message;
using oriel_proto::MessageContextInfo;

Message wrap_dsm(Message inner) {
  Message m;
  m.device_sent_message.emplace().message = std::move(inner);
  return m;
}
Message wrap_fp(Box<oriel_proto::FutureProofMessage> Message::*field, Message inner) {
  Message m;
  (m.*field).emplace().message = std::move(inner);
  return m;
}

TEST(TextContent, Table) {
  struct Row {
    const char* name;
    Message message;
    std::optional<std::string> expected;
  };
  Message empty_text_with_ext;
  empty_text_with_ext.text = "";
  empty_text_with_ext.extended_text_message.emplace().text = "hi";
  Message empty_ext;
  empty_ext.extended_text_message.emplace().text = "";
  Message neither;
  neither.image_message.emplace();
  Message view_once_text;
  view_once_text.text = "secret";
  Message ext_without_text;
  ext_without_text.extended_text_message.emplace();
  const Row rows[] = {
      {"empty text falls back to the extended text", empty_text_with_ext, "hi"},
      {"empty extended text", empty_ext, ""},
      {"no text at all", neither, std::nullopt},
      {"extended text without its text", ext_without_text, std::nullopt},
      {"device-sent view-once text", wrap_dsm(wrap_fp(&Message::future_proof_message_37, view_once_text)), "secret"},
      {"wrappers in base order", wrap_fp(&Message::future_proof_message_40,
                                         wrap_fp(&Message::future_proof_message_58, view_once_text)), "secret"},
      {"a wrapper out of order is not looked through",
       wrap_fp(&Message::future_proof_message_58, wrap_fp(&Message::future_proof_message_40, view_once_text)),
       std::nullopt},
      {"the same wrapper twice is unwrapped once",
       wrap_fp(&Message::future_proof_message_37, wrap_fp(&Message::future_proof_message_37, view_once_text)),
       std::nullopt},
  };
  for (const Row& row : rows) {
    auto t = MessageExt::text_content(row.message);
    EXPECT_EQ(t ? std::optional<std::string>(std::string(*t)) : std::nullopt, row.expected) << row.name;
  }
}

TEST(ViewOnce, Table) {
  Message text;
  text.text = "x";
  Message video66;
  video66.video_message_66.emplace().view_once = true;
  Message image;
  image.image_message.emplace().view_once = true;
  Message image_false;
  image_false.image_message.emplace().view_once = false;
  Message ext;
  ext.extended_text_message.emplace().view_once = true;
  struct Row {
    const char* name;
    Message message;
    bool expected;
  };
  const Row rows[] = {
      {"device-sent copy wrapping field 55", wrap_dsm(wrap_fp(&Message::future_proof_message_55, text)), true},
      {"field 59 under field 40", wrap_fp(&Message::future_proof_message_40, wrap_fp(&Message::future_proof_message_59, text)), true},
      {"video at field 66 is not consulted", video66, false},
      {"flagged image", image, true},
      {"image flag false", image_false, false},
      {"flagged extended text inside field 53", wrap_fp(&Message::future_proof_message_53, ext), true},
      {"plain text", text, false},
  };
  for (const Row& row : rows) EXPECT_EQ(MessageExt::is_view_once(row.message), row.expected) << row.name;
}

TEST(ContextCarriers, ForwardedAndBotMentionsUseTheFirstContext) {
  Message m;
  m.image_message.emplace().context_info.emplace().is_forwarded = false;
  m.extended_text_message.emplace();  // earlier in the order, but no context
  m.video_message_9.emplace().context_info.emplace().is_forwarded = true;
  EXPECT_FALSE(MessageExt::is_forwarded(m));
  m.image_message->context_info.reset();
  EXPECT_TRUE(MessageExt::is_forwarded(m));
  EXPECT_FALSE(MessageExt::is_forwarded(Message{}));

  std::string pn_server(oriel_binary::server_text(oriel_binary::Server::Pn));
  struct Row {
    std::string mention;
    bool bot;
  };
  const Row rows[] = {
      {"13135550001@" + pn_server, true},
      {"13135550001:2@" + pn_server, false},
      {"131655500123@" + pn_server, true},
      {"1500@bot", true},
      {"15551234@" + pn_server, false},
      {"not a jid@unknown.server", false},
  };
  for (const Row& row : rows) {
    Message poll;
    poll.poll_creation_message_49.emplace().context_info.emplace().mentioned_jid = {"x@unknown.server", row.mention};
    EXPECT_EQ(MessageExt::mentions_any_bot(wrap_dsm(poll)), row.bot) << row.mention;
  }
}

TEST(EphemeralExpiration, GetSkipsZeroAndDoesNotUnwrap) {
  Message m;
  m.extended_text_message.emplace().context_info.emplace().expiration = 0;
  m.image_message.emplace().context_info.emplace().expiration = 604800;
  EXPECT_EQ(MessageExt::get_ephemeral_expiration(m), 604800u);
  EXPECT_EQ(MessageExt::get_ephemeral_expiration(wrap_dsm(m)), std::nullopt);
  Message invite;
  invite.newsletter_admin_invite_message.emplace().context_info.emplace().expiration = 7;
  EXPECT_EQ(MessageExt::get_ephemeral_expiration(invite), 7u);
}

TEST(EphemeralExpiration, SetTable) {
  struct Row {
    const char* name;
    void (*fill)(Message&);
    std::uint32_t seconds;
    bool answer;
    void (*check)(const Message&);
  };
  const Row rows[] = {
      {"text becomes extended text", [](Message& m) { m.text = "hi"; }, 86400, true,
       [](const Message& m) {
         EXPECT_FALSE(m.text);
         EXPECT_EQ(*m.extended_text_message->text, "hi");
         EXPECT_EQ(*m.extended_text_message->context_info->expiration, 86400u);
       }},
      {"empty message", [](Message&) {}, 86400, false, [](const Message& m) { EXPECT_EQ(m, Message{}); }},
      {"zero changes nothing", [](Message& m) { m.text = "hi"; }, 0, false,
       [](const Message& m) { EXPECT_EQ(*m.text, "hi"); }},
      {"first kind gets a new context", [](Message& m) {
         m.document_message.emplace();
         m.event_message.emplace();
       }, 60, true,
       [](const Message& m) {
         EXPECT_EQ(*m.document_message->context_info->expiration, 60u);
         EXPECT_FALSE(m.event_message->context_info);
       }},
      {"existing context keeps its other fields", [](Message& m) {
         m.event_message.emplace().context_info.emplace().is_forwarded = true;
       }, 60, true,
       [](const Message& m) {
         EXPECT_TRUE(*m.event_message->context_info->is_forwarded);
         EXPECT_EQ(*m.event_message->context_info->expiration, 60u);
       }},
      {"a kind without context stays untouched", [](Message& m) { m.reaction_message.emplace(); }, 60, false,
       [](const Message& m) { EXPECT_EQ(*m.reaction_message, oriel_proto::ReactionMessage{}); }},
  };
  for (const Row& row : rows) {
    Message m;
    row.fill(m);
    EXPECT_EQ(MessageExt::set_ephemeral_expiration(m, row.seconds), row.answer) << row.name;
    row.check(m);
  }
}

TEST(Builder, TextOnly) {
  Message m = MessageBuilderExt::text("hello");
  Message expected;
  expected.text = "hello";
  EXPECT_EQ(m, expected);
}

TEST(MergeDsmContext, Table) {
  auto ctx = [](auto fill) {
    Box<MessageContextInfo> b;
    fill(b.emplace());
    return b;
  };
  auto with_limit = ctx([](MessageContextInfo& c) {
    c.limit_sharing_14.emplace();
    c.field_2 = 1;
  });
  auto outer_full = ctx([](MessageContextInfo& c) {
    c.message_secret = std::vector<std::uint8_t>{9};
    c.message_association.emplace();
    c.bot_metadata.emplace();
    c.thread_id.resize(2);
    c.field_2 = 2;
  });

  EXPECT_FALSE(merge_dsm_context({}, {}));
  EXPECT_EQ(merge_dsm_context({}, outer_full), outer_full);

  auto only_inner = merge_dsm_context(with_limit, {});
  ASSERT_TRUE(only_inner);
  EXPECT_FALSE(only_inner->limit_sharing_14);
  EXPECT_EQ(*only_inner->field_2, 1);

  auto both = merge_dsm_context(with_limit, outer_full);
  ASSERT_TRUE(both);
  EXPECT_EQ(*both->message_secret, std::vector<std::uint8_t>{9});
  EXPECT_TRUE(both->message_association);
  EXPECT_TRUE(both->bot_metadata);
  EXPECT_FALSE(both->limit_sharing_14);  // always the outer's, which has none
  EXPECT_EQ(both->thread_id.size(), 2u);
  EXPECT_EQ(*both->field_2, 1);  // every other field stays the inner's

  auto inner_set = ctx([](MessageContextInfo& c) {
    c.message_secret = std::vector<std::uint8_t>{1};
    c.thread_id.resize(1);
  });
  auto kept = merge_dsm_context(inner_set, outer_full);
  EXPECT_EQ(*kept->message_secret, std::vector<std::uint8_t>{1});
  EXPECT_EQ(kept->thread_id.size(), 1u);
}

}  // namespace
}  // namespace oriel_core::proto_helpers
