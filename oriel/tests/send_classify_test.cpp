#include <gtest/gtest.h>

#include <string>

#include "send/classify.hpp"

#include "oriel_proto/message.pb.hpp"

namespace send_classify_test {
namespace {

namespace cl = oriel::send::classify;
using oriel_core::types::EditAttribute;
using oriel_proto::Message;

Message text(std::string t) {
  Message m;
  m.text = std::move(t);
  return m;
}

Message wrap(Message inner, oriel_proto::Box<oriel_proto::FutureProofMessage> Message::*field) {
  Message outer;
  (outer.*field).emplace().message = std::move(inner);
  return outer;
}

Message with_secret_kind(int kind) {
  Message m;
  m.secret_encrypted_message.emplace().kind = static_cast<oriel_proto::SecretEncryptedMessage_Field4Enum>(kind);
  return m;
}

Message extended(std::optional<std::string> url) {
  Message m;
  m.extended_text_message.emplace().url = std::move(url);
  return m;
}

TEST(SendClassify, StanzaAndMediaTypes) {
  struct Case {
    const char* name;
    Message m;
    std::string_view type;
    std::optional<std::string_view> media;
  };
  Message image;
  image.image_message.emplace();
  Message dsm;
  dsm.device_sent_message.emplace().message = image;
  Message gif;
  gif.video_message_9.emplace().is_gif = true;
  Message video;
  video.video_message_9.emplace().is_gif = false;
  Message ptt;
  ptt.audio_message.emplace().ptt = true;
  Message live;
  live.location_message.emplace().is_live = true;
  Message reaction;
  reaction.reaction_message.emplace();
  Message poll;
  poll.poll_creation_message_111.emplace();
  Message doc;
  doc.document_message.emplace();
  const Case cases[] = {
      {"twice wrapped text", wrap(wrap(text("hi"), &Message::future_proof_message_37), &Message::future_proof_message_40),
       "text", std::nullopt},
      {"text in 58 stays wrapped", wrap(text("hi"), &Message::future_proof_message_58), "text", std::nullopt},
      {"image in 58 is not unwrapped", wrap(image, &Message::future_proof_message_58), "text", std::nullopt},
      {"device-sent image", dsm, "media", "image"},
      {"blank link", extended("   "), "text", std::nullopt},
      {"no link", extended(std::nullopt), "text", std::nullopt},
      {"link", extended("https://x"), "media", "url"},
      {"gif", gif, "media", "gif"},
      {"video", video, "media", "video"},
      {"ptt", ptt, "media", "ptt"},
      {"live location", live, "media", "livelocation"},
      {"document", doc, "media", "document"},
      {"sticker wrapper holding text", wrap(text("x"), &Message::future_proof_message_74), "text", "sticker"},
      {"secret kind 3", with_secret_kind(3), "media", std::nullopt},
      {"secret kind 1", with_secret_kind(1), "event", std::nullopt},
      {"secret kind 2", with_secret_kind(2), "text", std::nullopt},
      {"secret kind 5", with_secret_kind(5), "poll", std::nullopt},
      {"reaction beats text", [&] { Message r = reaction; r.text = "x"; return r; }(), "reaction", std::nullopt},
      {"poll 111", poll, "poll", std::nullopt},
      {"empty", Message{}, "media", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(cl::stanza_type_from_message(c.m), c.type) << c.name;
    EXPECT_EQ(cl::media_type_from_message(c.m), c.media) << c.name;
  }
}

TEST(SendClassify, HidingDecryptFailures) {
  Message protocol0;
  protocol0.protocol_message.emplace().type = static_cast<oriel_proto::ProtocolMessage_Type>(0);
  Message protocol4;
  protocol4.protocol_message.emplace().type = static_cast<oriel_proto::ProtocolMessage_Type>(4);
  Message edited;
  edited.protocol_message.emplace().edited_message = text("new");
  Message vote;
  vote.poll_update_message.emplace().vote.emplace();
  Message no_vote;
  no_vote.poll_update_message.emplace();
  struct Case {
    const char* name;
    Message m;
    bool hide;
  };
  const Case cases[] = {
      {"plain text", text("x"), false},  {"protocol type 0", protocol0, false}, {"protocol type 4", protocol4, true},
      {"edited", edited, true},          {"vote", vote, true},                  {"update without vote", no_vote, false},
      {"secret kind 3", with_secret_kind(3), false}, {"secret kind 4", with_secret_kind(4), true},
  };
  for (const auto& c : cases) EXPECT_EQ(cl::should_hide_decrypt_fail(c.m), c.hide) << c.name;

  const Message plain = text("x");
  EXPECT_FALSE(cl::should_hide_decrypt_fail_for_send(EditAttribute::from_wire("7"), plain));
  EXPECT_FALSE(cl::should_hide_decrypt_fail_for_send(EditAttribute::from_wire(""), plain));
  EXPECT_TRUE(cl::should_hide_decrypt_fail_for_send(EditAttribute::from_wire("1"), plain));
  EXPECT_TRUE(cl::should_hide_decrypt_fail_for_send(EditAttribute::from_wire("custom"), plain));
  EXPECT_TRUE(cl::should_hide_decrypt_fail_for_send(EditAttribute::from_wire("8"), protocol4));
}

TEST(SendClassify, PeerOptionsFollowTheRequestType) {
  for (int t : {0, 1, 2, 3, 4, 5, 9}) {
    Message m;
    m.protocol_message.emplace().peer_data_operation_request_message.emplace().peer_data_operation_request_type =
        static_cast<oriel_proto::PeerDataOperationRequestType>(t);
    const auto o = cl::peer_message_options_from_message(m);
    EXPECT_EQ(o.force, t == 2 || t == 3 || t == 4 || t == 9) << t;
    EXPECT_EQ(o.privacy_sensitive, t == 3) << t;
  }
  Message missing;
  missing.protocol_message.emplace().peer_data_operation_request_message.emplace();
  EXPECT_EQ(cl::peer_message_options_from_message(missing), cl::PeerMessageOptions{});
  EXPECT_EQ(cl::peer_message_options_from_message(text("x")), cl::PeerMessageOptions{});
}

}  // namespace
}  // namespace send_classify_test
