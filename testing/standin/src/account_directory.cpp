#include "oriel_standin/account_directory.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "oriel_binary/builder.hpp"
#include "oriel_proto/device.pb.hpp"
#include "oriel_proto/runtime.hpp"
#include "oriel_signal/crypto/primitives.hpp"
#include "oriel_standin/service_nodes.hpp"

#include "node_reading.hpp"

namespace oriel_standin {

using oriel_binary::Jid;
using oriel_binary::Node;
using oriel_binary::NodeBuilder;

namespace {

oriel_signal::KeyPair fresh_keys() {
  oriel_signal::crypto::OsRandom rng;
  return oriel_signal::KeyPair::generate(rng);
}

// "2:", the raw id, the list's time and the companion ids: changes whenever the list does.
std::string list_hash(const DirectoryAccount& a) {
  std::string h = fmt::format("2:{}:{}", a.raw_id, a.list_ts);
  for (const auto& d : a.companions) h += fmt::format(".{}", d.id);
  return h;
}

}  // namespace

void AccountDirectory::add_account(std::string pn, std::string lid, std::uint32_t raw_id, std::int64_t list_ts) {
  DirectoryAccount a{pn, std::move(lid), fresh_keys(), raw_id, 0, list_ts, {}};
  std::lock_guard lk(m_);
  accounts_.insert_or_assign(std::move(pn), std::move(a));
}

std::uint32_t AccountDirectory::link_companion(const std::string& pn, std::uint16_t device) {
  std::lock_guard lk(m_);
  auto& a = accounts_.at(pn);
  a.current_index += 1;
  a.list_ts += 1;
  std::erase_if(a.companions, [&](const DirectoryDevice& d) { return d.id == device; });
  a.companions.push_back({device, a.current_index});
  return a.current_index;
}

bool AccountDirectory::unlink_companion(const std::string& pn, std::uint16_t device) {
  std::lock_guard lk(m_);
  auto& a = accounts_.at(pn);
  a.list_ts += 1;
  return std::erase_if(a.companions, [&](const DirectoryDevice& d) { return d.id == device; }) != 0;
}

void AccountDirectory::rekey_phone(const std::string& pn, std::uint32_t new_raw_id) {
  std::lock_guard lk(m_);
  auto& a = accounts_.at(pn);
  a.account_key = fresh_keys();
  a.raw_id = new_raw_id;
  a.current_index = 0;
  a.list_ts += 1;
  a.companions.clear();
}

std::optional<DirectoryAccount> AccountDirectory::account(const std::string& pn) const {
  std::lock_guard lk(m_);
  auto it = accounts_.find(pn);
  if (it == accounts_.end()) return std::nullopt;
  return it->second;
}

const DirectoryAccount* AccountDirectory::find_locked(std::string_view user) const {
  for (const auto& [pn, a] : accounts_) {
    if (pn == user || a.lid == user) return &a;
  }
  return nullptr;
}

std::string AccountDirectory::device_hash(const std::string& pn) const {
  std::lock_guard lk(m_);
  return list_hash(accounts_.at(pn));
}

std::vector<std::uint8_t> AccountDirectory::signed_list_locked(const DirectoryAccount& a) const {
  oriel_proto::ADVKeyIndexList list;
  list.raw_id = a.raw_id;
  list.timestamp = static_cast<std::uint64_t>(a.list_ts);
  list.current_index = a.current_index;
  for (const auto& d : a.companions) list.valid_indexes.push_back(d.key_index);
  oriel_proto::ADVSignedKeyIndexList s;
  s.details = oriel_proto::encode(list);
  oriel_signal::crypto::OsRandom rng;
  auto sig = a.account_key.private_key.calculate_signature(*s.details, rng);
  s.field_2 = std::vector<std::uint8_t>(sig.begin(), sig.end());
  return oriel_proto::encode(s);
}

std::vector<std::uint8_t> AccountDirectory::signed_key_index_list(const std::string& pn) const {
  std::lock_guard lk(m_);
  return signed_list_locked(accounts_.at(pn));
}

Node AccountDirectory::key_index_list_node(const DirectoryAccount& a) const {
  return NodeBuilder("key-index-list").attr("ts", a.list_ts).bytes(signed_list_locked(a)).build();
}

std::string AccountDirectory::next_id() { return fmt::format("n{}", ++next_id_); }

std::optional<std::vector<Node>> AccountDirectory::answer(const Node& node, bool answer_by_lid) {
  if (node.tag.view() == "ack") {
    std::lock_guard lk(m_);
    acks_.push_back(node);
    return std::nullopt;  // others may want to see it too
  }
  if (node.tag.view() != "iq" || attr_text(node, "xmlns") != "usync") return std::nullopt;
  const Node* usync = child(node, "usync");
  const Node* query = usync ? child(*usync, "query") : nullptr;
  const Node* list = usync ? child(*usync, "list") : nullptr;
  if (!query || !list) return std::nullopt;
  const bool devices = child(*query, "devices") != nullptr;
  const bool lids = child(*query, "lid") != nullptr;
  if (!devices && !lids) return std::nullopt;

  RecordedUsyncQuery rec{devices ? "devices" : "lid", attr_text(*usync, "context"), {}, {}};
  if (const auto* users = list->children()) {
    for (const Node& u : *users) {
      std::string jid = attr_text(u, "jid");
      if (const Node* hint = child(u, "devices")) {
        rec.hints[jid] = {attr_text(*hint, "device_hash"), attr_text(*hint, "ts")};
      }
      rec.users.push_back(std::move(jid));
    }
  }
  std::function<void(const Node&)> hook;
  {
    std::lock_guard lk(m_);
    hook = before_answer_;
  }
  if (hook) hook(node);

  std::lock_guard lk(m_);
  std::vector<Node> out_users;
  for (const std::string& text : rec.users) {
    auto jid = Jid::from_str(text);
    if (!jid) continue;
    const DirectoryAccount* a = find_locked(jid->user_view());
    std::vector<Node> kids;
    Jid listed = *jid;
    if (devices) {
      if (a) {
        std::vector<Node> devs;
        devs.push_back(NodeBuilder("device").attr("id", std::uint32_t{0}).build());
        for (const auto& d : a->companions) {
          devs.push_back(NodeBuilder("device").attr("id", std::uint32_t{d.id}).attr("key-index", d.key_index).build());
        }
        std::vector<Node> parts;
        parts.push_back(NodeBuilder("device-list").attr("hash", list_hash(*a)).children(std::move(devs)).build());
        parts.push_back(key_index_list_node(*a));
        kids.push_back(NodeBuilder("devices").children(std::move(parts)).build());
        if (answer_by_lid && jid->server == oriel_binary::Server::Pn) listed = Jid::lid(a->lid);
      } else {
        kids.push_back(NodeBuilder("devices").children(std::vector<Node>{}).build());
      }
    }
    NodeBuilder user("user");
    if ((lids || (answer_by_lid && devices)) && a && jid->server == oriel_binary::Server::Pn) {
      kids.push_back(NodeBuilder("lid").attr("val", Jid::lid(a->lid)).build());
    }
    if (listed.server == oriel_binary::Server::Lid && jid->server == oriel_binary::Server::Pn) {
      out_users.push_back(std::move(user).attr("jid", listed).attr("pn_jid", *jid).children(std::move(kids)).build());
    } else {
      out_users.push_back(std::move(user).attr("jid", *jid).children(std::move(kids)).build());
    }
  }
  queries_.push_back(std::move(rec));
  std::vector<Node> result_kids;
  result_kids.push_back(NodeBuilder(devices ? "devices" : "lid").build());
  Node answer_usync = NodeBuilder("usync")
                          .attr("sid", attr_text(*usync, "sid"))
                          .children(std::vector<Node>{NodeBuilder("result").children(std::move(result_kids)).build(),
                                                      NodeBuilder("list").children(std::move(out_users)).build()})
                          .build();
  std::vector<Node> out;
  out.push_back(iq_result(node, {std::move(answer_usync)}));
  return out;
}

ServiceStandIn::Service AccountDirectory::service(bool answer_by_lid) {
  return [this, answer_by_lid](StandInConnection&, const Node& node) { return answer(node, answer_by_lid); };
}

Node AccountDirectory::devices_notification(const std::string& op, const std::string& pn, std::uint16_t device) {
  std::lock_guard lk(m_);
  const auto& a = accounts_.at(pn);
  std::uint32_t key_index = 0;
  for (const auto& d : a.companions) {
    if (d.id == device) key_index = d.key_index;
  }
  NodeBuilder dev("device");
  dev = std::move(dev).attr("jid", Jid::pn(pn).with_device(device)).attr("lid", Jid::lid(a.lid).with_device(device));
  if (key_index != 0) dev = std::move(dev).attr("key-index", key_index);
  std::vector<Node> kids;
  kids.push_back(key_index_list_node(a));
  kids.push_back(std::move(dev).build());
  Node operation = op == "add"      ? NodeBuilder("add").children(std::move(kids)).build()
                   : op == "remove" ? NodeBuilder("remove").children(std::move(kids)).build()
                                    : NodeBuilder("update").build();
  return NodeBuilder("notification")
      .attr("type", "devices")
      .attr("id", next_id())
      .attr("from", Jid::pn(pn))
      .attr("lid", Jid::lid(a.lid))
      .attr("t", a.list_ts)
      .children(std::vector<Node>{std::move(operation)})
      .build();
}

Node AccountDirectory::devices_update_notification(const std::string& pn, std::string contact_hash) {
  std::lock_guard lk(m_);
  return NodeBuilder("notification")
      .attr("type", "devices")
      .attr("id", next_id())
      .attr("from", Jid::pn(pn))
      .children(std::vector<Node>{NodeBuilder("update").attr("hash", std::move(contact_hash)).build()})
      .build();
}

Node AccountDirectory::account_sync_devices(const std::string& pn) {
  std::lock_guard lk(m_);
  const auto& a = accounts_.at(pn);
  std::vector<Node> devs;
  devs.push_back(NodeBuilder("device").attr("jid", Jid::pn(pn)).build());
  for (const auto& d : a.companions) {
    devs.push_back(NodeBuilder("device").attr("jid", Jid::pn(pn).with_device(d.id)).attr("key-index", d.key_index).build());
  }
  std::string hash = list_hash(a);
  return NodeBuilder("notification")
      .attr("type", "account_sync")
      .attr("id", next_id())
      .attr("from", Jid::pn(pn))
      .attr("t", a.list_ts)
      .children(std::vector<Node>{NodeBuilder("devices").attr("dhash", std::move(hash)).children(std::move(devs)).build()})
      .build();
}

Node AccountDirectory::account_sync_push_name(const std::string& pn, const std::string& name, bool with_devices) {
  Node base = with_devices ? account_sync_devices(pn) : Node();
  std::lock_guard lk(m_);
  std::vector<Node> children;
  if (with_devices) {
    if (const auto* list = base.children()) children = *list;
  }
  return NodeBuilder("notification")
      .attr("type", "account_sync")
      .attr("id", next_id())
      .attr("from", Jid::pn(pn))
      .attr("pushname", name)
      .children(std::move(children))
      .build();
}

Node AccountDirectory::contacts_modify(const std::string& to_pn, const std::string& old_pn, const std::string& new_pn,
                                       std::optional<std::string> old_lid, std::optional<std::string> new_lid) {
  std::lock_guard lk(m_);
  NodeBuilder modify("modify");
  modify = std::move(modify).attr("old", Jid::pn(old_pn)).attr("new", Jid::pn(new_pn));
  if (old_lid) modify = std::move(modify).attr("old_lid", Jid::lid(*old_lid));
  if (new_lid) modify = std::move(modify).attr("new_lid", Jid::lid(*new_lid));
  return NodeBuilder("notification")
      .attr("type", "contacts")
      .attr("id", next_id())
      .attr("from", Jid::pn(to_pn))
      .children(std::vector<Node>{std::move(modify).build()})
      .build();
}

Node AccountDirectory::identity_change(const std::string& pn, bool offline) {
  std::lock_guard lk(m_);
  const auto& a = accounts_.at(pn);
  NodeBuilder b("notification");
  b = std::move(b).attr("type", "encrypt").attr("id", next_id()).attr("from", Jid::pn(pn)).attr("lid", Jid::lid(a.lid));
  if (offline) b = std::move(b).attr("offline", "1");
  return std::move(b).children(std::vector<Node>{NodeBuilder("identity").build()}).build();
}

Node AccountDirectory::server_encrypt(Node child) {
  std::lock_guard lk(m_);
  return NodeBuilder("notification")
      .attr("type", "encrypt")
      .attr("id", next_id())
      .attr("from", Jid("", oriel_binary::Server::Pn))
      .children(std::vector<Node>{std::move(child)})
      .build();
}

Node AccountDirectory::prekey_low() { return server_encrypt(NodeBuilder("count").attr("value", "3").build()); }

Node AccountDirectory::digest_check() { return server_encrypt(NodeBuilder("digest").build()); }

std::vector<RecordedUsyncQuery> AccountDirectory::queries() const {
  std::lock_guard lk(m_);
  return queries_;
}

std::size_t AccountDirectory::query_count() const {
  std::lock_guard lk(m_);
  return queries_.size();
}

std::vector<Node> AccountDirectory::acks() const {
  std::lock_guard lk(m_);
  return acks_;
}

void AccountDirectory::set_before_answer(std::function<void(const Node&)> hook) {
  std::lock_guard lk(m_);
  before_answer_ = std::move(hook);
}

}  // namespace oriel_standin
