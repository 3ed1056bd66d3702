// Differential test against libprotobuf records of the same schema (reference code only):
// random messages built through reflection and serialised by libprotobuf decode with our
// records and re-encode to bytes that libprotobuf reads back as the same message. Fields
// whose rules differ on purpose (implicit presence) are left unset.
#include <gtest/gtest.h>

#include <random>
#include <set>
#include <string>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>
#include <google/protobuf/util/message_differencer.h>

#include "message_oracle.pb.h"

#include "oriel_proto/message.pb.hpp"
#include "oriel/options.pb.h"
#include "oriel_core/messages/codec.hpp"

namespace oriel_core::messages {
namespace {

namespace pb = google::protobuf;

// The records of the envelope and the core content kinds; fields holding other records
// (tested with their own schema) are left unset.
bool own_record(const pb::Descriptor* d) {
  static const std::set<std::string> kOwn = {
      "Message", "Message.SenderKeyDistributionMessage", "Message.Call", "Message.Chat", "MessageKey",
      "GroupRootKeyShare", "GroupRootKeyShareEntry", "PlaceholderMessage", "PollCreationMessage",
      "PollCreationMessage.Option", "PollUpdateMessage", "PollEncValue", "PollUpdateMessageMetadata",
      "PollResultSnapshotMessage", "PollResultSnapshotMessage.PollVote", "PollAddOptionMessage", "EventMessage",
      "EventInviteMessage", "EncEventResponseMessage", "ReactionMessage", "EncReactionMessage",
      "EncCommentMessage", "CommentMessage", "PinInChatMessage", "KeepInChatMessage",
      "StatusNotificationMessage", "StatusQuestionAnswerMessage", "QuestionResponseMessage",
      "StatusQuotedMessage", "StatusStickerInteractionMessage", "CallLogMessage",
      "CallLogMessage.CallParticipant", "BCallMessage", "ScheduledCallCreationMessage",
      "ScheduledCallEditMessage", "GroupInviteMessage", "NewsletterAdminInviteMessage",
      "NewsletterFollowerInviteMessage", "MessageHistoryBundle", "MessageHistoryNotice",
      "MessageHistoryMetadata", "DeviceSentMessage", "FutureProofMessage", "SecretEncryptedMessage",
      "RootSecretDistributeMessage", "ConditionalRevealMessage", "RequestPhoneNumberMessage",
      "AIRichResponseUnifiedResponse"};
  std::string name = d->full_name().substr(d->file()->package().size() + 1);
  return kOwn.count(name) != 0;
}

class RandomFill {
 public:
  explicit RandomFill(std::uint64_t seed) : rng_(seed) {}

  void fill(pb::Message& m, int depth) {
    const pb::Descriptor* d = m.GetDescriptor();
    const pb::Reflection* r = m.GetReflection();
    // Sparse, like real content: a few fields per record.
    int wanted = 1 + static_cast<int>(rng_() % 4);
    for (int k = 0; k < wanted && d->field_count() > 0; ++k) {
      const pb::FieldDescriptor* f = d->field(static_cast<int>(rng_() % d->field_count()));
      // Maps and implicit-presence fields follow other rules in the two families.
      if (f->is_map() || f->options().GetExtension(oriel::options::implicit)) continue;
      if (f->type() == pb::FieldDescriptor::TYPE_MESSAGE && (depth == 0 || !own_record(f->message_type()))) continue;
      int n = f->is_repeated() ? static_cast<int>(rng_() % 3) : 1;
      for (int i = 0; i < n; ++i) set(m, r, f, depth);
    }
  }

 private:
  std::string text() {
    static const char* pieces[] = {"", "a", "hello", "\xc3\xa9t\xc3\xa9", "\xf0\x9f\x91\x8d", "1234@s"};
    return pieces[rng_() % 6];
  }
  std::int64_t integer() {
    switch (rng_() % 4) {
      case 0: return 0;
      case 1: return static_cast<std::int64_t>(rng_() % 128);
      case 2: return -static_cast<std::int64_t>(rng_() % 1000);
      default: return static_cast<std::int64_t>(rng_());
    }
  }

  void set(pb::Message& m, const pb::Reflection* r, const pb::FieldDescriptor* f, int depth) {
    using F = pb::FieldDescriptor;
    bool rep = f->is_repeated();
    switch (f->cpp_type()) {
      case F::CPPTYPE_INT32: rep ? r->AddInt32(&m, f, static_cast<std::int32_t>(integer())) : r->SetInt32(&m, f, static_cast<std::int32_t>(integer())); break;
      case F::CPPTYPE_INT64: rep ? r->AddInt64(&m, f, integer()) : r->SetInt64(&m, f, integer()); break;
      case F::CPPTYPE_UINT32: rep ? r->AddUInt32(&m, f, static_cast<std::uint32_t>(integer())) : r->SetUInt32(&m, f, static_cast<std::uint32_t>(integer())); break;
      case F::CPPTYPE_UINT64: rep ? r->AddUInt64(&m, f, static_cast<std::uint64_t>(integer())) : r->SetUInt64(&m, f, static_cast<std::uint64_t>(integer())); break;
      case F::CPPTYPE_DOUBLE: rep ? r->AddDouble(&m, f, static_cast<double>(integer()) / 8) : r->SetDouble(&m, f, static_cast<double>(integer()) / 8); break;
      case F::CPPTYPE_FLOAT: rep ? r->AddFloat(&m, f, static_cast<float>(integer() % 1000) / 4) : r->SetFloat(&m, f, static_cast<float>(integer() % 1000) / 4); break;
      case F::CPPTYPE_BOOL: rep ? r->AddBool(&m, f, rng_() & 1) : r->SetBool(&m, f, rng_() & 1); break;
      case F::CPPTYPE_ENUM: {
        const pb::EnumDescriptor* e = f->enum_type();
        const pb::EnumValueDescriptor* v = e->value(static_cast<int>(rng_() % e->value_count()));
        rep ? r->AddEnum(&m, f, v) : r->SetEnum(&m, f, v);
        break;
      }
      case F::CPPTYPE_STRING: {
        std::string s = text();
        if (f->type() == F::TYPE_BYTES && rng_() % 2) s.push_back(static_cast<char>(0xff));
        rep ? r->AddString(&m, f, s) : r->SetString(&m, f, s);
        break;
      }
      case F::CPPTYPE_MESSAGE:
        fill(rep ? *r->AddMessage(&m, f) : *r->MutableMessage(&m, f), depth - 1);
        break;
    }
  }

  std::mt19937_64 rng_;
};

TEST(MessageOracle, LibprotobufEncodingsDecodeAndRoundTrip) {
  RandomFill random(20261215);
  int compared = 0;
  for (int i = 0; i < 3000; ++i) {
    oriel_oracle::Message reference;
    random.fill(reference, 4);
    std::string wire = reference.SerializeAsString();
    std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(wire.data()), wire.size());
    auto ours = codec::message_decode(bytes);
    ASSERT_TRUE(ours) << ours.error().message() << "\n" << reference.DebugString();
    std::vector<std::uint8_t> reencoded = codec::message_to_vec(*ours);
    EXPECT_EQ(reencoded.size(), codec::message_encoded_len(*ours));
    oriel_oracle::Message back;
    ASSERT_TRUE(back.ParseFromArray(reencoded.data(), static_cast<int>(reencoded.size())));
    ASSERT_TRUE(pb::util::MessageDifferencer::Equals(reference, back))
        << reference.DebugString() << "\n---\n" << back.DebugString();
    ++compared;
  }
  EXPECT_EQ(compared, 3000);
}

}  // namespace
}  // namespace oriel_core::messages
