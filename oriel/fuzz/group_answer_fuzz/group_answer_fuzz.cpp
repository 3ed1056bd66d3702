// Fuzzes the reading of a group metadata answer (the iq result with a "group" or
// "community" child) into the group record the send pipeline keeps, and the MEX errors a
// JSON answer yields.
//
// Input: the first byte picks the reader (mod 2); the rest is
//   0 metadata: the iq as the binary codec's node bytes (no flags byte, see oriel_binary
//     marshal::unmarshal_ref), read by GroupQueryIq::parse_response;
//   1 MEX: a JSON document; a reader error becomes a Json error, the first entry of
//     "errors" an ExtensionError (its "extensions.code" and "message") or, when that entry
//     has no 32-bit code, a PayloadParsing error, and an unparsable "data.id" an
//     InvalidJid error.
//
// Properties (std::abort when broken):
// - every participant of an answer, and of the record made from it, has a non-empty user;
//   the record keeps them in answer order and the addressing mode;
// - each LID -> phone pair of the record, and each pair it teaches, has non-empty users on
//   both sides and resolves both ways;
// - the participants merged in as a membership change are unique by user, and the merged
//   LID <-> phone table stays one-to-one;
// - the record survives its JSON form unchanged;
// - the participant list never holds more room than the answer's participant children;
// - a MEX error carries the code and text as read.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <iterator>
#include <set>
#include <span>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "groups/group_metadata.hpp"
#include "groups/group_query.hpp"
#include "groups/mex_error.hpp"
#include "oriel_binary/marshal.hpp"

#include "../fuzz_support.hpp"

namespace {

using Bytes = std::span<const std::uint8_t>;
using oriel::groups::AddressingMode;
using oriel::groups::GroupInfo;
using oriel::groups::MexError;

void check(bool ok) {
  if (!ok) std::abort();
}

void check_table(const GroupInfo& info) {
  for (const auto& [lid, pn] : info.lid_to_pn_map) {
    check(!lid.empty() && !pn.user.view().empty());
    auto back = info.phone_jid_for_lid_user(lid);
    check(back && *back == pn);
  }
}

void metadata(Bytes in) {
  const std::vector<std::uint8_t> stanza(in.begin(), in.end());
  auto root = oriel_binary::marshal::unmarshal_ref(stanza);
  if (!root) return;
  const oriel::groups::GroupQueryIq query = oriel::groups::GroupQueryIq::with_phash(
      oriel_binary::Jid::group("120363000000000001"), std::nullopt);
  auto answer = query.parse_response(*root);
  if (!answer || !answer->has_value()) return;
  const oriel::groups::GroupInfoResponse& response = **answer;

  const oriel_binary::NodeRef* el = root->get_optional_child("group");
  if (el == nullptr) el = root->get_optional_child("community");
  check(el != nullptr);
  auto children = el->get_children_by_tag("participant");
  const auto count = static_cast<std::size_t>(std::distance(children.begin(), children.end()));
  check(response.participants.size() == count);
  check(response.participants.capacity() <= count);
  for (const auto& p : response.participants) check(!p.jid.user.view().empty());

  const GroupInfo info = oriel::groups::group_info_from_response(response);
  check(info.participants.size() == response.participants.size());
  for (std::size_t i = 0; i < info.participants.size(); ++i) check(info.participants[i] == response.participants[i].jid);
  check(info.addressing_mode == response.addressing_mode);
  check(info.is_community_announce == response.default_sub_group);
  check(info.addressing_mode == AddressingMode::Lid || info.lid_to_pn_map.empty());
  check_table(info);
  for (const auto& [lid_user, pn_user] : oriel::groups::lid_pn_pairs_to_learn(info)) {
    check(!lid_user.empty() && !pn_user.empty());
    auto pn = info.phone_jid_for_lid_user(lid_user);
    check(pn && pn->user.view() == pn_user);
    check(info.lid_user_for_phone_user(pn_user).has_value());
  }

  auto again = GroupInfo::deserialize(info.serialize());
  check(again.has_value() && *again == info);

  // The same members arriving as an add notification.
  GroupInfo merged({}, response.addressing_mode);
  std::vector<oriel::cache_store::GroupParticipantInfo> added;
  for (const auto& p : response.participants) added.push_back({p.jid, p.phone_number});
  merged.add_participants(added);
  std::set<std::string, std::less<>> users;
  for (const auto& p : merged.participants) check(users.emplace(p.user.view()).second);
  std::set<std::string, std::less<>> phones;
  for (const auto& [lid, pn] : merged.lid_to_pn_map) {
    check(phones.emplace(pn.user.view()).second);
    check(merged.lid_user_for_phone_user(pn.user.view()) == lid);
  }
}

void mex(Bytes in) {
  const std::string_view text(reinterpret_cast<const char*>(in.data()), in.size());
  nlohmann::json doc;
  try {
    doc = nlohmann::json::parse(text);
  } catch (const nlohmann::json::exception& e) {
    const MexError error = MexError::json(e.what());
    check(error.kind() == MexError::Kind::Json && error.text() == e.what() && error.code() == 0);
    check(error.message() == "JSON error" && error.cause() != nullptr && error.cause()->message() == e.what());
    (void)error.debug();
    return;
  }
  if (!doc.is_object()) return;
  if (auto errors = doc.find("errors"); errors != doc.end() && errors->is_array() && !errors->empty()) {
    const nlohmann::json& first = (*errors)[0];
    std::string message;
    if (first.is_object()) {
      if (auto m = first.find("message"); m != first.end() && m->is_string()) message = m->get<std::string>();
    }
    const nlohmann::json* code = nullptr;
    if (first.is_object()) {
      if (auto ext = first.find("extensions"); ext != first.end() && ext->is_object()) {
        if (auto c = ext->find("code"); c != ext->end() && c->is_number_integer()) code = &*c;
      }
    }
    if (code != nullptr && code->get<std::int64_t>() >= INT32_MIN && code->get<std::int64_t>() <= INT32_MAX &&
        (code->is_number_unsigned() ? code->get<std::uint64_t>() <= INT32_MAX : true)) {
      const auto value = static_cast<std::int32_t>(code->get<std::int64_t>());
      const MexError error = MexError::extension_error(value, message);
      check(error.kind() == MexError::Kind::ExtensionError && error.code() == value && error.text() == message);
      check(error.message() == fmt::format("MEX extension error: code={}, message='{}'", value, message));
      check(error.cause() == nullptr && error.jid_error() == nullptr && error.iq_error() == nullptr);
      (void)error.debug();
    } else {
      const std::string dumped = first.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
      const MexError error = MexError::payload_parsing(dumped);
      check(error.kind() == MexError::Kind::PayloadParsing && error.text() == dumped && error.code() == 0);
      check(error.message() == "MEX payload parsing error: " + dumped);
      (void)error.debug();
    }
    return;
  }
  if (auto data = doc.find("data"); data != doc.end() && data->is_object()) {
    if (auto id = data->find("id"); id != data->end() && id->is_string()) {
      auto jid = oriel_binary::Jid::from_str(id->get<std::string>());
      if (jid) return;
      const std::string why = jid.error().display();
      const MexError error = MexError::invalid_jid(jid.error());
      check(error.kind() == MexError::Kind::InvalidJid && error.jid_error() != nullptr);
      check(error.jid_error()->display() == why && error.cause() != nullptr && error.cause()->message() == why);
      check(error.message() == "MEX payload contained an invalid JID");
      (void)error.debug();
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  oriel::fuzz::log_to_nothing();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const Bytes in(data + 1, size - 1);
  if (data[0] % 2 == 0) {
    metadata(in);
  } else {
    mex(in);
  }
  return 0;
}
