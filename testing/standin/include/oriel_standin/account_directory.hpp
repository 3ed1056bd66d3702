#pragma once
// The stand-in's account directory: per account a phone (device 0 with real Signal keys;
// its identity key is the account key), the linked companions with their device ids and
// key indexes, the phone-number and LID users, and a raw id in the key-index list the phone
// signs. As a Service it answers usync "devices" and "lid" queries from what it holds and
// records every query with the hints it carried; it builds the notifications the service
// pushes when devices come and go or a phone re-keys, and it records the client's acks.
// All members may be called from any thread (one mutex).

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "oriel_binary/jid.hpp"
#include "oriel_binary/node.hpp"
#include "oriel_signal/core/curve.hpp"
#include "oriel_standin/service_standin.hpp"

namespace oriel_standin {

struct DirectoryDevice {
  std::uint16_t id = 0;
  std::uint32_t key_index = 0;  // 0 for the phone
};

struct DirectoryAccount {
  std::string pn;   // phone-number user text
  std::string lid;  // LID user text
  oriel_signal::KeyPair account_key;  // the phone's identity key pair
  std::uint32_t raw_id = 0;
  std::uint32_t current_index = 0;  // the newest key index handed out
  std::int64_t list_ts = 0;         // when the key-index list was last signed
  std::vector<DirectoryDevice> companions;
};

// One usync query as the directory received it.
struct RecordedUsyncQuery {
  std::string protocol;  // "devices" or "lid"
  std::string context;
  std::vector<std::string> users;  // the "jid" of each user, in order
  // Per user text form: the "devices" hint's device_hash and ts, when sent.
  std::map<std::string, std::pair<std::string, std::string>> hints;
};

class AccountDirectory {
 public:
  // Adds an account whose phone gets fresh identity keys. `list_ts` dates its first
  // key-index list.
  void add_account(std::string pn, std::string lid, std::uint32_t raw_id, std::int64_t list_ts = 1'700'000'000);
  // Links a companion with the next key index (returned); the list is signed again.
  std::uint32_t link_companion(const std::string& pn, std::uint16_t device);
  // Unlinks it; false when it was not linked.
  bool unlink_companion(const std::string& pn, std::uint16_t device);
  // New phone identity keys and a new raw id: every companion is gone.
  void rekey_phone(const std::string& pn, std::uint32_t new_raw_id);
  // A copy of the account, none when unknown.
  std::optional<DirectoryAccount> account(const std::string& pn) const;

  // The device-list hash the directory gives the account ("2:" and the device ids).
  std::string device_hash(const std::string& pn) const;
  // The encoded signed key-index list (details signed with the account key).
  std::vector<std::uint8_t> signed_key_index_list(const std::string& pn) const;

  // Answers usync get iqs of the "devices" or "lid" protocol; every other node is left
  // to the next service. A user the directory does not know is answered without devices.
  // With `answer_by_lid`, a phone-number user's device list comes under its LID (with a
  // "lid" result so the client can match it).
  ServiceStandIn::Service service(bool answer_by_lid = false);

  // Notifications the service pushes (ids n1, n2, ... per directory).
  oriel_binary::Node devices_notification(const std::string& op, const std::string& pn, std::uint16_t device);
  oriel_binary::Node devices_update_notification(const std::string& pn, std::string contact_hash);
  oriel_binary::Node account_sync_devices(const std::string& pn);
  // An account_sync from the account `pn` naming its push name (and its device list when
  // asked).
  oriel_binary::Node account_sync_push_name(const std::string& pn, const std::string& name, bool with_devices = false);
  // A contacts notification to `to_pn`: the contact `old_pn` now has the number `new_pn`,
  // with its old and new LID users when given.
  oriel_binary::Node contacts_modify(const std::string& to_pn, const std::string& old_pn, const std::string& new_pn,
                                     std::optional<std::string> old_lid, std::optional<std::string> new_lid);
  oriel_binary::Node identity_change(const std::string& pn, bool offline = false);
  oriel_binary::Node prekey_low();
  oriel_binary::Node digest_check();

  // What the client sent: the usync queries answered, and every ack.
  std::vector<RecordedUsyncQuery> queries() const;
  std::size_t query_count() const;
  std::vector<oriel_binary::Node> acks() const;
  // Called (outside the lock, on the server thread) with each usync query before it is
  // answered; it may change the directory.
  void set_before_answer(std::function<void(const oriel_binary::Node&)> hook);

 private:
  std::string next_id();
  // An encrypt notification from the service itself around `child`.
  oriel_binary::Node server_encrypt(oriel_binary::Node child);
  oriel_binary::Node key_index_list_node(const DirectoryAccount& a) const;
  std::vector<std::uint8_t> signed_list_locked(const DirectoryAccount& a) const;
  std::optional<std::vector<oriel_binary::Node>> answer(const oriel_binary::Node& node, bool answer_by_lid);
  const DirectoryAccount* find_locked(std::string_view user) const;

  mutable std::mutex m_;
  std::map<std::string, DirectoryAccount> accounts_;  // by phone-number user
  std::vector<RecordedUsyncQuery> queries_;
  std::vector<oriel_binary::Node> acks_;
  std::function<void(const oriel_binary::Node&)> before_answer_;
  std::uint64_t next_id_ = 0;
};

}  // namespace oriel_standin
