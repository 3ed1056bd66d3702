/*
 * Plays the key server for the "encrypt" requests of devices and keeps one key bundle per device
 * in memory. handle names the kind of request, counts it, applies a scripted outcome if one is
 * queued, and otherwise lets answer read or change the bundles. Uploads fill a bundle, rotation
 * replaces its signed key, and each fetch uses up one of its one-time keys. The public methods
 * that touch this state take the mutex; answer and fetch_user run under the lock that handle
 * holds.
 */
#include "oriel_standin/encrypt_service.hpp"

#include <openssl/evp.h>

#include "oriel_binary/builder.hpp"
#include "oriel_standin/service_nodes.hpp"

namespace oriel_standin {

namespace {

using oriel_binary::Jid;
using oriel_binary::Node;
using oriel_binary::NodeBuilder;
using Bytes = EncryptService::Bytes;

// A null node, a node without content and one whose content is not raw bytes all read as empty.
// That lets the callers chain lookups without checks, and number then turns a missing field into
// 0.
Bytes bytes_of(const Node* n) {
  if (!n || !n->content) return {};
  const auto* b = std::get_if<std::vector<std::uint8_t>>(&*n->content);
  return b ? *b : Bytes();
}

Bytes child_bytes(const Node& n, std::string_view tag) { return bytes_of(n.get_optional_child(tag)); }

// The big-endian number of up to the first four bytes.
std::uint32_t number(const Bytes& b) {
  std::uint32_t v = 0;
  for (std::size_t i = 0; i < b.size() && i < 4; ++i) v = (v << 8) | b[i];
  return v;
}

// Ids are written as three big-endian bytes: 66051 becomes 1, 2, 3. Bits above the low 24 are
// dropped, so larger ids would not survive the round trip.
Bytes id3(std::uint32_t id) { return {std::uint8_t(id >> 16), std::uint8_t(id >> 8), std::uint8_t(id)}; }
Bytes be4(std::uint32_t v) { return {std::uint8_t(v >> 24), std::uint8_t(v >> 16), std::uint8_t(v >> 8), std::uint8_t(v)}; }

Node bytes_node(std::string_view tag, Bytes b) { return NodeBuilder(tag).bytes(std::move(b)).build(); }

Node skey_node(const EncryptService::Bundle& b) {
  return NodeBuilder("skey")
      .children({bytes_node("id", id3(b.signed_id)), bytes_node("value", b.signed_public),
                 bytes_node("signature", b.signature)})
      .build();
}

// An upload is recognised by its registration and list children, wherever they stand, so that test
// comes first. Other requests are named after their first child, with "key" read as "fetch". A
// request without children gives an empty name, which answer rejects with 400.
std::string kind_of(const Node& request) {
  const auto* kids = request.children();
  if (!kids || kids->empty()) return {};
  if (request.get_optional_child("registration") && request.get_optional_child("list")) return "upload";
  const std::string_view tag = (*kids)[0].tag.view();
  if (tag == "key") return "fetch";
  return std::string(tag);
}

}  // namespace

std::optional<std::vector<Node>> EncryptService::handle(const Jid& device, const Node& request) {
  if (request.tag.view() != "iq" || attr_text(request, "xmlns") != "encrypt") return std::nullopt;
  const std::string kind = kind_of(request);
  std::lock_guard lk(m_);
  ++counts_[kind];
  const std::string owner = device.to_string();
  // Two levels of optional: the outer one says whether an outcome was queued, the inner one
  // whether it is an error code or silence.
  std::optional<Scripted> scripted;
  if (auto it = script_.find(kind); it != script_.end() && !it->second.empty()) {
    scripted = it->second.front();
    it->second.pop_front();
  }
  // Recorded before the scripted outcome is applied, so uploads also shows attempts that were
  // refused or left unanswered. Such attempts do not change the bundle.
  if (kind == "upload") {
    std::vector<std::uint32_t> ids;
    if (const Node* list = request.get_optional_child("list"); list && list->children()) {
      for (const Node& k : *list->children()) ids.push_back(number(child_bytes(k, "id")));
    }
    uploads_[owner].push_back(std::move(ids));
  }
  if (scripted) {
    // An empty list means the request was taken but gets no reply.
    if (!*scripted) return std::vector<Node>();
    return std::vector<Node>{iq_error(request, **scripted, "scripted")};
  }
  return answer(owner, kind, request);
}

std::vector<Node> EncryptService::answer(const std::string& owner, const std::string& kind, const Node& request) {
  std::vector<Node> kids;
  auto found = bundles_.find(owner);
  if (kind == "upload") {
    // The first upload creates the bundle. Later ones overwrite the identity and registration but
    // add to the one-time keys: ids 1 and 2 followed by 2 and 3 leave three keys, with the newer
    // value for 2.
    Bundle& b = bundles_[owner];
    b.registration_id = number(child_bytes(request, "registration"));
    b.identity = child_bytes(request, "identity");
    if (const Node* skey = request.get_optional_child("skey")) {
      b.signed_id = number(child_bytes(*skey, "id"));
      b.signed_public = child_bytes(*skey, "value");
      b.signature = child_bytes(*skey, "signature");
    }
    if (const Node* list = request.get_optional_child("list"); list && list->children()) {
      for (const Node& k : *list->children()) b.one_time[number(child_bytes(k, "id"))] = child_bytes(k, "value");
    }
  } else if (kind == "count") {
    const std::size_t n = found == bundles_.end() ? 0 : found->second.one_time.size();
    kids.push_back(NodeBuilder("count").attr("value", std::to_string(n)).build());
  } else if (kind == "digest") {
    if (found == bundles_.end()) return {iq_error(request, 404, "item-not-found")};
    const Bundle& b = found->second;
    // The digest covers the identity, the signed public key, its signature and then the one-time
    // public keys. The order matters, as a client has to hash the same bytes in the same order;
    // the keys follow the order of the id list sent along.
    Bytes material = b.identity;
    material.insert(material.end(), b.signed_public.begin(), b.signed_public.end());
    material.insert(material.end(), b.signature.begin(), b.signature.end());
    std::vector<Node> ids;
    ids.reserve(b.one_time.size());
    for (const auto& [id, key] : b.one_time) {
      ids.push_back(bytes_node("id", id3(id)));
      material.insert(material.end(), key.begin(), key.end());
    }
    Bytes hash(EVP_MAX_MD_SIZE);
    unsigned int len = 0;
    EVP_Digest(material.data(), material.size(), hash.data(), &len, EVP_sha1(), nullptr);
    // The buffer starts at the largest digest size OpenSSL has, then shrinks to the 20 bytes SHA-1
    // wrote.
    hash.resize(len);
    // Moved in, not listed in braces: a braced list copies the id list, one node per key.
    std::vector<Node> parts;
    parts.reserve(5);
    parts.push_back(bytes_node("registration", be4(b.registration_id)));
    parts.push_back(bytes_node("identity", b.identity));
    parts.push_back(skey_node(b));
    parts.push_back(NodeBuilder("list").children(std::move(ids)).build());
    parts.push_back(bytes_node("hash", std::move(hash)));
    kids.push_back(NodeBuilder("digest").children(std::move(parts)).build());
  } else if (kind == "rotate") {
    const Node* skey = request.get_optional_child_by_tag({"rotate", "skey"});
    // A rotation from a device without a bundle stores nothing, yet still gets a plain result.
    if (skey && found != bundles_.end()) {
      found->second.signed_id = number(child_bytes(*skey, "id"));
      found->second.signed_public = child_bytes(*skey, "value");
      found->second.signature = child_bytes(*skey, "signature");
    }
  } else if (kind == "fetch") {
    std::vector<Node> users;
    if (const Node* key = request.get_optional_child("key"); key && key->children()) {
      for (const Node& u : *key->children()) {
        const auto* v = u.attrs.get("jid");
        std::optional<Jid> jid;
        // The jid attribute may arrive as a parsed Jid or as text. Users whose jid is missing or
        // does not parse are left out of the reply.
        if (v && std::holds_alternative<Jid>(*v)) {
          jid = std::get<Jid>(*v);
        } else if (v) {
          if (auto parsed = Jid::from_str(oriel_binary::node_value_to_string(*v))) jid = std::move(*parsed);
        }
        if (jid) users.push_back(fetch_user(*jid));
      }
    }
    kids.push_back(NodeBuilder("list").children(std::move(users)).build());
  } else {
    return {iq_error(request, 400, "bad-request")};
  }
  return {iq_result(request, std::move(kids))};
}

// Hands out a device's bundle and removes the one-time key it includes, so no two fetches get the
// same stored key. Once they run out, the reply has the identity and signed key but no key
// element. A device without a bundle gets an error entry of its own, which leaves the other users
// in the request unaffected.
Node EncryptService::fetch_user(const Jid& jid) {
  auto found = bundles_.find(jid.to_string());
  if (found == bundles_.end()) {
    return NodeBuilder("user").attr("jid", jid).children({NodeBuilder("error").attr("code", "406").build()}).build();
  }
  Bundle& b = found->second;
  std::vector<Node> keys = {bytes_node("identity", b.identity), skey_node(b)};
  if (!b.one_time.empty()) {
    auto first = b.one_time.begin();
    // The node must be built before the erase, which invalidates the iterator.
    keys.push_back(NodeBuilder("key").children({bytes_node("id", id3(first->first)), bytes_node("value", first->second)}).build());
    b.one_time.erase(first);
  }
  return NodeBuilder("user")
      .attr("jid", jid)
      .children({bytes_node("registration", be4(b.registration_id)), NodeBuilder("keys").children(std::move(keys)).build()})
      .build();
}

// Requests on a connection with no known device are not handled, because bundles are filed by
// device. The handler holds a plain pointer, so this object must outlive it.
ServiceStandIn::Service EncryptService::as_service() {
  return [this](StandInConnection& c, const Node& n) -> std::optional<std::vector<Node>> {
    auto device = c.client_device();
    if (!device) return std::nullopt;
    return handle(*device, n);
  };
}

// Outcomes queue up per kind and each serves one request; when the queue is empty, real answers
// resume. The kind is a name kind_of returns, such as "upload" or "fetch".
void EncryptService::script(std::string kind, Scripted answer) {
  std::lock_guard lk(m_);
  script_[std::move(kind)].push_back(answer);
}

std::optional<EncryptService::Bundle> EncryptService::bundle(const Jid& device) const {
  std::lock_guard lk(m_);
  auto it = bundles_.find(device.to_string());
  if (it == bundles_.end()) return std::nullopt;
  return it->second;
}

std::vector<std::vector<std::uint32_t>> EncryptService::uploads(const Jid& device) const {
  std::lock_guard lk(m_);
  auto it = uploads_.find(device.to_string());
  return it == uploads_.end() ? std::vector<std::vector<std::uint32_t>>() : it->second;
}

// Counts each request of that kind, including those that got a scripted outcome.
std::size_t EncryptService::requests(const std::string& kind) const {
  std::lock_guard lk(m_);
  auto it = counts_.find(kind);
  return it == counts_.end() ? 0 : it->second;
}

// Replaces the whole bundle, unlike an upload, which keeps the one-time keys already there.
void EncryptService::put_bundle(const Jid& device, Bundle bundle) {
  std::lock_guard lk(m_);
  bundles_[device.to_string()] = std::move(bundle);
}

}  // namespace oriel_standin
