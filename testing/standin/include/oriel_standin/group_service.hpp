#pragma once
// The stand-in's groups: a test creates a group (members with their devices, addressing
// mode, the LID table), and the service answers the "w:g2" metadata query (not-modified,
// by leaving the group out, when the query's participant hash matches the member list),
// acks each group `message` with its own participant hash over the member devices, and
// hands every member device but the sender one copy of the message with the `skmsg` and
// that device's `participants` entry. All members may be called from any thread.

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "oriel_binary/jid.hpp"
#include "oriel_binary/node.hpp"
#include "oriel_standin/service_standin.hpp"

namespace oriel_standin {

struct GroupMember {
  oriel_binary::Jid jid;                          // as the group addresses it (LID or phone number)
  std::optional<oriel_binary::Jid> phone_number;  // sent in a LID-addressed group
  std::vector<std::uint16_t> devices{0};
};

struct StandInGroup {
  oriel_binary::Jid jid;  // on the group server
  bool lid_addressed = false;
  std::string subject = "group";
  std::vector<GroupMember> members;
  // Answer the metadata query with a "default_sub_group" child.
  bool community_announce = false;
};

class GroupService {
 public:
  // The copy of a group message one device is handed.
  using Delivery = std::function<void(const oriel_binary::Jid& device, oriel_binary::Node message)>;
  // A "w:gp2" notification one device is pushed.
  using Push = std::function<void(const oriel_binary::Jid& device, oriel_binary::Node notification)>;

  void create_group(StandInGroup group);
  // A member joins without any notification to the clients.
  void add_member_silently(const oriel_binary::Jid& group, GroupMember member);
  // Member changes made by `by` and announced: the group changes (its "w:g2" answers
  // follow), then every member device, and a removed member's, is pushed one "w:gp2"
  // notification ("add", "remove", or "modify" for a number change, after which the member
  // is listed as `renamed`).
  void add_member(const oriel_binary::Jid& group, GroupMember member, const oriel_binary::Jid& by);
  void remove_member(const oriel_binary::Jid& group, const oriel_binary::Jid& member, const oriel_binary::Jid& by);
  void change_member_number(const oriel_binary::Jid& group, const oriel_binary::Jid& member, GroupMember renamed,
                            const oriel_binary::Jid& by);
  // Where the notifications go (default: only recorded).
  void set_notification_push(Push push);
  std::vector<oriel_binary::Node> notifications() const;
  // Devices of a member come and go (the participant hash of acks follows).
  void set_member_devices(const oriel_binary::Jid& group, const oriel_binary::Jid& member,
                          std::vector<std::uint16_t> devices);
  // The hash a query must carry to be answered not-modified.
  std::optional<std::string> participants_hash(const oriel_binary::Jid& group) const;
  // The hash acks of a message from `sender` carry.
  std::optional<std::string> devices_hash(const oriel_binary::Jid& group, const oriel_binary::Jid& sender) const;

  // Answers "w:g2" queries (an iq error 404 for an unknown group) and takes group
  // `message` stanzas from `sender_pn` (the connection's phone-number device); leaves the
  // rest to the next service.
  std::optional<std::vector<oriel_binary::Node>> answer(const oriel_binary::Node& node,
                                                        const std::optional<oriel_binary::Jid>& sender_pn);
  static ServiceStandIn::Service as_service(std::shared_ptr<GroupService> service);

  // Called with each metadata query before it is answered, outside the lock, on the
  // server's thread.
  void set_before_answer(std::function<void(const oriel_binary::Node&)> hook);
  // Answer every metadata query not-modified, whatever hash it carries.
  void set_always_not_modified(bool on);
  // Where relayed copies go (default: only recorded).
  void set_delivery(Delivery delivery);

  std::vector<oriel_binary::Node> queries() const;
  std::vector<oriel_binary::Node> messages() const;
  // (device, copy) of every relayed message, in order.
  std::vector<std::pair<oriel_binary::Jid, oriel_binary::Node>> deliveries() const;

 private:
  const StandInGroup* find_locked(const oriel_binary::Jid& group) const;
  std::vector<oriel_binary::Jid> devices_locked(const StandInGroup& g) const;
  std::optional<std::string> devices_hash_locked(const StandInGroup& g, const oriel_binary::Jid& sender) const;
  // Applies `change` to the group (it returns the change's element), then pushes the
  // notification to the member devices before and after the change.
  void announce(const oriel_binary::Jid& group, const oriel_binary::Jid& by,
                const std::function<oriel_binary::Node(StandInGroup&)>& change);

  mutable std::mutex m_;
  std::vector<StandInGroup> groups_;
  std::vector<oriel_binary::Node> queries_;
  std::vector<oriel_binary::Node> messages_;
  std::vector<std::pair<oriel_binary::Jid, oriel_binary::Node>> deliveries_;
  Delivery delivery_;
  Push push_;
  std::vector<oriel_binary::Node> notifications_;
  std::uint64_t next_notification_ = 0;
  std::function<void(const oriel_binary::Node&)> before_answer_;
  bool always_not_modified_ = false;
};

}  // namespace oriel_standin
