// Decoding a sync action's data: one whose value archives a chat with a range of 20
// messages, and one whose value carries all 79 members, our records against the reference
// library's records of the same schema, in one run.
#include <cstdint>
#include <string>
#include <vector>

#include "appstate_oracle.pb.h"
#include "oracle_fixture.hpp"
#include "oriel_proto/appstate.pb.hpp"

namespace {

using namespace oriel_proto;

SyncActionData with_index(std::string index) {
  SyncActionData d;
  d.index = std::vector<std::uint8_t>(index.begin(), index.end());
  d.field_3 = std::vector<std::uint8_t>(16, 0);
  d.field_4 = 2;
  return d;
}

SyncActionData archive_with_range() {
  const std::string chat = "15550002222@s.dezuzuvu.net";
  SyncActionData d = with_index(R"(["archive",")" + chat + R"("])");
  auto& v = d.value.emplace();
  v.timestamp = 1'765'800'000'000;
  auto& a = v.archive_chat_action.emplace();
  a.field_1 = true;
  auto& range = a.sync_action_message_range.emplace();
  range.field_1 = 1'765'799'000;
  range.field_2 = 1'765'798'000;
  for (int i = 0; i < 20; ++i) {
    auto& m = range.sync_action_message.emplace_back();
    auto& k = m.message_key.emplace();
    k.remote_jid = chat;
    k.from_me = i % 2 == 0;
    k.id = "3EB0C4D5E6F7A8B9C0D1" + std::to_string(100 + i);
    m.field_2 = 1'765'799'000 - 60 * i;
  }
  return d;
}

// Every member present (empty records), each of its fields given once, by the reference.
SyncActionData every_member() {
  oriel_oracle::SyncActionData theirs;
  theirs.set_index(R"(["setting_everything"])");
  auto* value = theirs.mutable_value();
  value->set_timestamp(1'765'800'000'000);
  const auto* desc = value->GetDescriptor();
  const auto* refl = value->GetReflection();
  for (int i = 0; i < desc->field_count(); ++i) {
    const auto* f = desc->field(i);
    if (f->type() == google::protobuf::FieldDescriptor::TYPE_MESSAGE) refl->MutableMessage(value, f);
  }
  const std::string bytes = theirs.SerializeAsString();
  return decode<SyncActionData>(bytes).value();
}

using Fixture = bench::OracleFixture<SyncActionData, oriel_oracle::SyncActionData>;

const Fixture& archive() { static const Fixture f(archive_with_range()); return f; }
const Fixture& every() { static const Fixture f(every_member()); return f; }

BENCHMARK(bench::decode_ours<archive>)->Name("ArchiveWith20Messages/Decode/ours");
BENCHMARK(bench::decode_reference<archive>)->Name("ArchiveWith20Messages/Decode/libprotobuf");
BENCHMARK(bench::decode_ours<every>)->Name("All79Members/Decode/ours");
BENCHMARK(bench::decode_reference<every>)->Name("All79Members/Decode/libprotobuf");

}  // namespace
