/*
 * Turns a parsed group answer into the GroupInfo that the cache and the sends share, and extracts
 * from its LID table the user pairs that the answer teaches.
 */
#include "groups/group_metadata.hpp"

#include <map>

namespace oriel::groups {

GroupInfo group_info_from_response(const GroupInfoResponse& response) {
  std::vector<Jid> participants;
  participants.reserve(response.participants.size());
  std::map<std::string, Jid> lid_to_pn;
  const bool lid_group = response.addressing_mode == AddressingMode::Lid;
  for (const GroupParticipantResponse& p : response.participants) {
    participants.push_back(p.jid);
    // The key is the user of the participant's main JID, not of its separate `lid` field. If a
    // participant is listed twice, the later phone number wins; one without a phone number gets no
    // entry.
    if (lid_group && p.phone_number) lid_to_pn.insert_or_assign(std::string(p.jid.user_view()), *p.phone_number);
  }
  GroupInfo info(std::move(participants), response.addressing_mode);
  info.is_community_announce = response.default_sub_group;
  if (!lid_to_pn.empty()) info.set_lid_to_pn_map(std::move(lid_to_pn));
  return info;
}

std::vector<std::pair<std::string, std::string>> lid_pn_pairs_to_learn(const GroupInfo& info) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& [lid_user, pn] : info.lid_to_pn_map) {
    // A side without a user (a table read back from the store) teaches nothing.
    if (pn.server != oriel_binary::Server::Pn || lid_user.empty() || pn.user_view().empty()) continue;
    out.emplace_back(lid_user, std::string(pn.user_view()));
  }
  return out;
}

}  // namespace oriel::groups
