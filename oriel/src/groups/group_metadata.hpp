#pragma once

// The pure steps of a group metadata query: the GroupInfo a fresh answer becomes and the
// LID / phone-number pairs that answer teaches. Any thread.

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "oriel/cache_store/cached_values.hpp"
#include "groups/group_query.hpp"

namespace oriel::groups {

using cache_store::GroupInfo;

// Participants in answer order, the addressing mode, the community-announcement flag
// (always set: a "default_sub_group" child or not) and, for a LID-addressed group, the
// participants' LID user -> phone-number JID table (set only when not empty).
GroupInfo group_info_from_response(const GroupInfoResponse& response);

// (LID user, phone user) for each table entry whose phone-number JID is on the user
// server and whose two users are not empty, in table order.
std::vector<std::pair<std::string, std::string>> lid_pn_pairs_to_learn(const GroupInfo& info);

}  // namespace oriel::groups
