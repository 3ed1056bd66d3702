/*
 * Plays the service's side of PreKeyIqChannel so that the pre-key routines can run without a
 * connection. send() decodes each request from its bytes, notes its kind, stores the keys of an
 * upload, and then returns either a scripted error or a reply that is itself marshalled and
 * decoded. The stored bundle is what the requests share: uploads and rotations write it, count,
 * digest and key fetches read it, and a key fetch also uses up one-time keys. Tests set the script
 * and the peers before a call and read the recorded requests, uploads and rotations after it.
 */
#pragma once

// An in-process "encrypt" service for the pre-key routines: it reads each request from the
// bytes the client would put on the wire (the direct bytes, or the marshalled query),
// keeps this device's uploaded bundle, answers count and digest from it, takes rotations,
// and can be scripted to answer an error or not at all for the next requests.

#include <deque>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "prekeys/key_bundle_digest.hpp"
#include "oriel/prekeys/key_nodes.hpp"
#include "prekeys/prekey_iq.hpp"
#include "oriel/request/request_utils.hpp"
#include "oriel_binary/marshal.hpp"
#include "oriel_standin/encrypt_service.hpp"
#include "prekeys_test_support.hpp"

namespace oriel::prekeys::test {

// The state has no lock, and send() runs from start to end without suspending, so requests made on
// one thread are handled one at a time.
class FakeEncryptServer final : public PreKeyIqChannel {
 public:
  using Bundle = oriel_standin::EncryptService::Bundle;
  // One scripted answer: an IqError instead of the real answer.
  std::deque<std::optional<request::IqError>> script;
  // Empty until an upload is accepted. Until then count answers 0, digest gets a reply with no
  // children, and a rotation is recorded but changes nothing.
  std::optional<Bundle> bundle;
  std::vector<std::string> requests;             // child tag of each request ("list" for an upload)
  // Refused uploads are listed here too, although their keys are not stored.
  std::vector<std::vector<std::uint32_t>> uploads;  // ids offered by each upload, in order
  std::vector<Bytes> rotations;                  // the signed key of each rotation request
  // Peer devices whose bundles a fetch serves, by JID text: whether a one-time key is left
  // (each is handed out once). Unknown devices are refused with 406.
  std::map<std::string, bool> peers;
  // The JID text under which the uploaded bundle is served (its lowest one-time key, once).
  std::optional<std::string> bundle_owner;
  // Only is_connected() reports this; send() does not check it and answers either way.
  bool connected = true;
  bool report = true;

  std::string next_request_id() override { return "1.2-" + std::to_string(counter_++); }
  bool is_connected() const override { return connected; }
  bool reports_failures() const override { return report; }

  boost::asio::awaitable<std::expected<request::IqAnswer, request::IqError>> send(request::PreparedIq iq) override {
    Bytes wire;
    if (auto* direct = iq.as_direct()) {
      wire = *direct;
    } else {
      // A query is still a node tree, so it is built under its own id and marshalled; both
      // branches then decode from the same kind of bytes.
      request::RequestUtils utils("1.2", request::RequestUtils::new_counter());
      auto* q = iq.as_query();
      auto m = oriel_binary::marshal::marshal(utils.build_iq_node(*q, q->id));
      wire = std::move(*m);
    }
    // The first byte of the wire form is not part of the node, so decoding starts at the second;
    // the reply is cut the same way in answer_for().
    auto request = oriel_binary::OwnedNodeRef::decode(
        oriel_core::SharedBytes::from_vector(Bytes(wire.begin() + 1, wire.end())));
    const NodeRef& root = request->root();
    std::optional<request::IqError> scripted;
    // Each request uses up one entry. An empty entry means a normal answer, so {nullopt, 500} lets
    // the first request through and fails the second.
    if (!script.empty()) {
      scripted = script.front();
      script.pop_front();
    }
    const auto* kids = root.children();
    // An iq with exactly five children is recorded as "upload"; otherwise the first child's tag is
    // the kind, and an iq without children is recorded as an empty string. A change in the number
    // of children of an upload has to be followed here.
    requests.emplace_back(kids && !kids->empty() ? (kids->size() == 5 ? "upload" : std::string((*kids)[0].tag.view())) : "");
    // Recorded before the scripted error is returned, so a test can see which ids a refused upload
    // offered.
    if (requests.back() == "upload") record_upload(root, scripted.has_value());
    if (requests.back() == "rotate") {
      rotations.push_back(bytes_of(*root.get_optional_child("rotate")->get_optional_child("skey"), "value"));
    }
    // The error leaves before answer_for(), so a refused fetch spends no one-time key and a
    // refused rotation leaves the stored signed key as it was.
    if (scripted) co_return std::unexpected(*scripted);
    co_return answer_for(root, requests.back());
  }

 private:
  using NodeRef = oriel_binary::NodeRef;

  // Gives empty bytes both when the child is absent and when its content is not bytes.
  static Bytes bytes_of(const NodeRef& n, std::string_view tag) {
    const NodeRef* c = n.get_optional_child(tag);
    const auto* b = c ? c->content_bytes() : nullptr;
    return b ? Bytes(b->begin(), b->end()) : Bytes();
  }

  void record_upload(const NodeRef& root, bool refused) {
    std::vector<std::uint32_t> ids;
    // Works on a copy: new one-time keys join those already held, and an id offered again gets the
    // new value. The stored bundle changes only at the last line.
    Bundle next = bundle.value_or(Bundle{});
    const NodeRef* list = root.get_optional_child("list");
    for (const NodeRef& k : list->get_children_by_tag("key")) {
      const Bytes id = bytes_of(k, "id");
      // The fixed span reads three bytes, so a key in the list must carry an id of at least that
      // length.
      const std::uint32_t v = decode_key_id(std::span<const std::uint8_t, 3>(id.data(), 3));
      ids.push_back(v);
      next.one_time[v] = bytes_of(k, "value");
    }
    uploads.push_back(ids);
    if (refused) return;
    next.registration_id = content_number(bytes_of(root, "registration"));
    next.identity = bytes_of(root, "identity");
    const NodeRef* skey = root.get_optional_child("skey");
    const Bytes sid = bytes_of(*skey, "id");
    next.signed_id = decode_key_id(std::span<const std::uint8_t, 3>(sid.data(), 3));
    next.signed_public = bytes_of(*skey, "value");
    next.signature = bytes_of(*skey, "signature");
    bundle = next;
  }

  // A kind with no branch, such as "upload", is answered with an empty result, which the client
  // takes as success.
  request::IqAnswer answer_for(const NodeRef& root, const std::string& kind) {
    std::vector<Node> kids;
    if (kind == "count") {
      const std::size_t n = bundle ? bundle->one_time.size() : 0;
      kids.push_back(NodeBuilder("count").attr("value", std::to_string(n)).build());
    } else if (kind == "digest" && bundle) {
      std::vector<Node> ids;
      std::vector<std::span<const std::uint8_t>> keys;
      // Ids and keys are gathered in one pass, so the list sent and the keys hashed have the same
      // order. The spans point into the bundle, which must not change before the hash is computed.
      for (const auto& [id, key] : bundle->one_time) {
        const auto b = encode_key_id(id);
        ids.push_back(bytes_node("id", Bytes(b.begin(), b.end())));
        keys.push_back(key);
      }
      const auto sid = encode_key_id(bundle->signed_id);
      const auto hash = compute_key_bundle_digest(bundle->identity, bundle->signed_public, bundle->signature, keys);
      const std::uint32_t r = bundle->registration_id;
      // The registration id goes out as four bytes, highest first: 12345 becomes 0, 0, 0x30, 0x39.
      kids.push_back(parent("digest", {bytes_node("registration", Bytes{std::uint8_t(r >> 24), std::uint8_t(r >> 16),
                                                                         std::uint8_t(r >> 8), std::uint8_t(r)}),
                                       bytes_node("identity", bundle->identity),
                                       skey_node(Bytes(sid.begin(), sid.end()), bundle->signed_public, bundle->signature),
                                       parent("list", std::move(ids)), bytes_node("hash", hash)}));
    } else if (kind == "key") {
      std::vector<Node> users;
      for (const NodeRef& u : root.get_optional_child("key")->get_children_by_tag("user")) {
        const auto jid = u.get_attr("jid")->to_jid();
        // The uploaded bundle takes precedence over an entry in peers. With no bundle yet, the
        // owner is looked up in peers like anyone else.
        if (bundle && bundle_owner == jid->to_string()) {
          users.push_back(own_bundle_user(*jid));
          continue;
        }
        auto it = peers.find(jid->to_string());
        if (it == peers.end()) {
          // The refusal sits inside this user's entry, so the other users of the same fetch are
          // still served.
          users.push_back(NodeBuilder("user").attr("jid", *jid).children({NodeBuilder("error").attr("code", "406").build()}).build());
          continue;
        }
        std::vector<Node> parts = {bytes_node("registration", {0, 0, 0, 9}), bytes_node("identity", filled(32, 1)),
                                   skey_node({0, 0, 2}, filled(32, 3), filled(64, 4))};
        if (it->second) parts.push_back(key_node("key", {0, 0, 5}, filled(32, 2)));
        // Later fetches still get the identity and the signed key, but no one-time key.
        it->second = false;
        users.push_back(NodeBuilder("user").attr("jid", *jid).children(std::move(parts)).build());
      }
      kids.push_back(parent("list", std::move(users)));
    } else if (kind == "rotate") {
      const NodeRef* skey = root.get_optional_child("rotate")->get_optional_child("skey");
      // Only the signed key's id, value and signature are replaced; the identity and the one-time
      // keys stay.
      if (bundle) {
        const Bytes sid = bytes_of(*skey, "id");
        bundle->signed_id = decode_key_id(std::span<const std::uint8_t, 3>(sid.data(), 3));
        bundle->signed_public = bytes_of(*skey, "value");
        bundle->signature = bytes_of(*skey, "signature");
      }
    }
    const Node reply = answer(std::move(kids));
    auto bytes = oriel_binary::marshal::marshal(reply);
    auto owned = oriel_binary::OwnedNodeRef::decode(
        oriel_core::SharedBytes::from_vector(Bytes(bytes->begin() + 1, bytes->end())));
    return std::make_shared<const oriel_binary::OwnedNodeRef>(std::move(*owned));
  }

  // Nests the key material under "keys" and leaves the registration beside it, whereas the peers'
  // entries are flat, so the client's parser meets both layouts.
  Node own_bundle_user(const oriel_binary::Jid& jid) {
    const std::uint32_t r = bundle->registration_id;
    const auto sid = encode_key_id(bundle->signed_id);
    std::vector<Node> keys = {bytes_node("identity", bundle->identity),
                              skey_node(Bytes(sid.begin(), sid.end()), bundle->signed_public, bundle->signature)};
    if (!bundle->one_time.empty()) {
      auto first = bundle->one_time.begin();
      const auto id = encode_key_id(first->first);
      keys.push_back(key_node("key", Bytes(id.begin(), id.end()), first->second));
      // Erased only after the node is built, because erasing ends the iterator that the id and
      // value are read through.
      bundle->one_time.erase(first);
    }
    return NodeBuilder("user")
        .attr("jid", jid)
        .children({bytes_node("registration", Bytes{std::uint8_t(r >> 24), std::uint8_t(r >> 16), std::uint8_t(r >> 8),
                                                    std::uint8_t(r)}),
                   parent("keys", std::move(keys))})
        .build();
  }

  std::uint64_t counter_ = 0;
};

inline request::IqError server_error(std::uint16_t code) {
  return request::IqError::server_error(code, "scripted", std::nullopt, std::nullopt);
}

}  // namespace oriel::prekeys::test
