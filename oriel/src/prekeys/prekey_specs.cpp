/*
 * Builds the queries by which this device publishes, counts, compares and rotates its keys, and
 * reads the count and digest answers. The node-building paths end in encrypt_query, which supplies
 * the common envelope. The upload has a second path, encode_iq_direct, which streams the stanza
 * through PreKeyUploadIqNode into a byte buffer without building a node tree. The two upload paths
 * must stay in step: a child added, removed or reordered in one has to change in the other,
 * together with the list counts written ahead of the children.
 */
#include "prekeys/prekey_specs.hpp"

#include <fmt/format.h>

#include "oriel_binary/builder.hpp"
#include "oriel_binary/encoder.hpp"
#include "oriel_core/text/parse_int.hpp"
#include "oriel_signal/core/curve.hpp"
#include "prekeys/key_node_helpers.hpp"

// Returns the encoder's failure from the enclosing writer.
#define PREKEY_WRITE(expr)                                             \
  do {                                                                 \
    if (auto r_ = (expr); !r_) return oriel_binary::Unexpected(std::move(r_).error()); \
  } while (0)

namespace oriel::prekeys {

namespace {

using oriel_binary::BinaryResult;
using oriel_binary::Encoder;
using oriel_binary::Node;
using oriel_binary::NodeBuilder;
using oriel_binary::NodeContent;
using oriel_binary::NodeRef;
using request::InfoQuery;
using request::InfoQueryType;

// Shared by both upload paths so that they send the same key type byte.
constexpr std::uint8_t kDjbKeyType = static_cast<std::uint8_t>(oriel_signal::KeyType::Djb);

// Leaves the request id unset; `execute` fills it in before the query is sent.
InfoQuery encrypt_query(InfoQueryType type, std::vector<Node> children) {
  InfoQuery q;
  q.namespace_ = kEncryptNamespace;
  q.query_type = type;
  q.to = user_server_jid();
  q.content = NodeContent(std::move(children));
  return q;
}

// Most significant byte first, with leading zeros kept: 0x00012345 becomes 00 01 23 45. The
// registration id therefore takes four bytes whatever its value.
std::array<std::uint8_t, 4> be32(std::uint32_t v) {
  return {static_cast<std::uint8_t>(v >> 24), static_cast<std::uint8_t>(v >> 16), static_cast<std::uint8_t>(v >> 8),
          static_cast<std::uint8_t>(v)};
}

// ---- direct encoding of the upload ----

// A node with no attributes and a byte content: [list 2, tag, bytes].
BinaryResult<void> write_bytes_child(Encoder& e, std::string_view tag, std::span<const std::uint8_t> bytes) {
  PREKEY_WRITE(e.write_list_start(2));
  PREKEY_WRITE(e.write_string(tag));
  return e.write_bytes_item(bytes);
}

// A node with no attributes whose content is `count` children written by `body`.
template <class F>
BinaryResult<void> write_parent(Encoder& e, std::string_view tag, std::size_t count, F&& body) {
  // The count goes out before the children, so it cannot be corrected afterwards. `body` must
  // write exactly `count` items, or a reader would take the following bytes for part of this list.
  PREKEY_WRITE(e.write_list_start(2));
  PREKEY_WRITE(e.write_string(tag));
  PREKEY_WRITE(e.write_list_start(count));
  return body();
}

// The "iq" of an upload written straight into bytes; the same items, in the same order,
// as the node that build_iq gives.
class PreKeyUploadIqNode final : public oriel_binary::EncodeNode {
 public:
  // Keeps a view of the id and a reference to the spec, copying neither, so both must outlive the
  // node. encode_iq_direct meets this by using the node only within its own call.
  PreKeyUploadIqNode(std::string_view id, const PreKeyUploadSpec& spec) : id_(id), spec_(spec) {}

  std::string_view tag() const override { return "iq"; }
  // Must equal the number of name and value pairs that encode_attrs writes, now id, xmlns, type
  // and to.
  std::size_t attrs_len() const override { return 4; }
  bool has_content() const override { return true; }

  BinaryResult<void> encode_attrs(Encoder& e) const override {
    PREKEY_WRITE(e.write_string("id"));
    PREKEY_WRITE(e.write_string(id_));
    PREKEY_WRITE(e.write_string("xmlns"));
    PREKEY_WRITE(e.write_string(kEncryptNamespace));
    PREKEY_WRITE(e.write_string("type"));
    PREKEY_WRITE(e.write_string(request::to_string(InfoQueryType::Set)));
    PREKEY_WRITE(e.write_string("to"));
    return e.write_jid_owned(user_server_jid());
  }

  BinaryResult<void> encode_content(Encoder& e) const override {
    // Five children follow: registration, type, identity, list and skey. The number has to change
    // with them.
    PREKEY_WRITE(e.write_list_start(5));
    const auto reg = be32(spec_.registration_id);
    PREKEY_WRITE(write_bytes_child(e, "registration", reg));
    const std::uint8_t type = kDjbKeyType;
    PREKEY_WRITE(write_bytes_child(e, "type", std::span<const std::uint8_t>(&type, 1)));
    PREKEY_WRITE(write_bytes_child(e, "identity", spec_.identity_key));
    // With no one-time keys this still writes the "list" node, with a child count of 0, so the
    // five children above remain five.
    PREKEY_WRITE(write_parent(e, "list", spec_.pre_keys.size(), [&]() -> BinaryResult<void> {
      for (const UploadPreKey& k : spec_.pre_keys) {
        // The encoded id is a local that the inner lambda captures by reference; this works
        // because write_parent runs the lambda before it returns.
        const auto id = encode_key_id(k.id);
        PREKEY_WRITE(write_parent(e, "key", 2, [&]() -> BinaryResult<void> {
          PREKEY_WRITE(write_bytes_child(e, "id", id));
          return write_bytes_child(e, "value", k.public_key);
        }));
      }
      return {};
    }));
    const auto skey_id = encode_key_id(spec_.signed_pre_key_id);
    return write_parent(e, "skey", 3, [&]() -> BinaryResult<void> {
      PREKEY_WRITE(write_bytes_child(e, "id", skey_id));
      PREKEY_WRITE(write_bytes_child(e, "value", spec_.signed_pre_key_public));
      return write_bytes_child(e, "signature", spec_.signed_pre_key_signature);
    });
  }

 private:
  std::string_view id_;
  const PreKeyUploadSpec& spec_;
};

// Room for the envelope and the fixed children, and for one "key" node per key (about 52
// bytes each), so the stanza is written without growing the buffer.
constexpr std::size_t kUploadFixedReserve = 256;
// An upload of 100 keys with a 64-byte signature reserves 256 + 6,400 + 64 = 6,720 bytes. These
// are capacity hints only: a larger stanza would still be written, at the cost of a reallocation.
constexpr std::size_t kUploadPerKeyReserve = 64;

}  // namespace

oriel_binary::Jid user_server_jid() { return oriel_binary::Jid(std::string_view(), oriel_binary::Server::Pn); }

// ---- upload ----

InfoQuery PreKeyUploadSpec::build_iq() const {
  std::vector<Node> keys;
  keys.reserve(pre_keys.size());
  for (const UploadPreKey& k : pre_keys) {
    // The array is copied into a vector because the node owns its bytes, whereas the direct path
    // writes straight from the spec.
    keys.push_back(OneTimePreKeyNode{{k.public_key.begin(), k.public_key.end()}, k.id}.into_node());
  }
  const auto reg = be32(registration_id);
  const std::uint8_t type = kDjbKeyType;
  std::vector<Node> children;
  children.reserve(5);
  children.push_back(bytes_node("registration", reg));
  children.push_back(bytes_node("type", std::span<const std::uint8_t>(&type, 1)));
  children.push_back(bytes_node("identity", identity_key));
  children.push_back(NodeBuilder("list").children(std::move(keys)).build());
  children.push_back(
      SignedPreKeyNode{{signed_pre_key_public.begin(), signed_pre_key_public.end()}, signed_pre_key_signature,
                       signed_pre_key_id}
          .into_node());
  return encrypt_query(InfoQueryType::Set, std::move(children));
}

std::expected<bool, PreKeyError> PreKeyUploadSpec::encode_iq_direct(std::string_view id,
                                                                    std::vector<std::uint8_t>& out) const {
  // Clearing keeps the capacity, so a caller that passes the same buffer again can avoid a new
  // allocation.
  out.clear();
  out.reserve(kUploadFixedReserve + kUploadPerKeyReserve * pre_keys.size() + signed_pre_key_signature.size());
  out.push_back(0);  // flags byte of an uncompressed payload
  oriel_binary::VecByteWriter writer(out);
  Encoder encoder(writer);
  const PreKeyUploadIqNode node(id, *this);
  if (auto r = encoder.write_node(node); !r) {
    // The encoder may have written part of the stanza before failing; emptying the buffer keeps a
    // truncated stanza from being sent.
    out.clear();
    return fail(fmt::format("failed to encode pre-key upload: {}", r.error().message()));
  }
  return true;
}

// ---- count ----

InfoQuery PreKeyCountSpec::build_iq() const {
  std::vector<Node> children;
  children.push_back(NodeBuilder("count").build());
  return encrypt_query(InfoQueryType::Get, std::move(children));
}

// An unreadable count is reported as 0 and not as an error, so a caller that uploads below a
// threshold will then upload.
std::expected<std::uint64_t, PreKeyError> PreKeyCountSpec::parse_response(const NodeRef& root) const {
  const NodeRef* count = root.get_optional_child("count");
  if (count == nullptr) return fail("Missing <count> node in response");
  const auto* value = count->get_attr("value");
  if (value == nullptr) return 0;
  std::string scratch;
  auto n = oriel_core::text::parse_int<std::uint64_t>(value->as_str(scratch));
  return n.value_or(0);
}

// ---- digest ----

InfoQuery DigestKeyBundleSpec::build_iq() const {
  std::vector<Node> children;
  children.push_back(NodeBuilder("digest").build());
  return encrypt_query(InfoQueryType::Get, std::move(children));
}

// Strict about what the comparison cannot do without and lenient about the rest. Missing digest,
// registration, identity or hash nodes are errors, as are an identity or hash without bytes, while
// absent signed key fields become 0 or empty vectors.
std::expected<DigestKeyBundleResponse, PreKeyError> DigestKeyBundleSpec::parse_response(const NodeRef& root) const {
  const NodeRef* digest = root.get_optional_child("digest");
  if (digest == nullptr) return fail("missing <digest> child in response");

  // Accepts null so that optional children can be passed straight from the lookup. A missing node
  // and one without byte content both give 0.
  const auto number_of = [](const NodeRef* n) -> std::uint32_t {
    const auto* b = n ? n->content_bytes() : nullptr;
    return b ? content_number(*b) : 0;
  };
  const auto bytes_of = [](const NodeRef* n) -> std::vector<std::uint8_t> {
    const auto* b = n ? n->content_bytes() : nullptr;
    return b ? std::vector<std::uint8_t>(b->begin(), b->end()) : std::vector<std::uint8_t>();
  };
  const auto non_empty_bytes = [](const NodeRef& parent,
                                  std::string_view tag) -> std::expected<std::vector<std::uint8_t>, PreKeyError> {
    const NodeRef* n = parent.get_optional_child(tag);
    if (n == nullptr) return fail(fmt::format("<{}> child not found", tag));
    const auto* b = n->content_bytes();
    if (b == nullptr || b->empty()) return fail(fmt::format("missing or empty bytes in <{}>", tag));
    return std::vector<std::uint8_t>(b->begin(), b->end());
  };

  DigestKeyBundleResponse out;
  const NodeRef* reg = digest->get_optional_child("registration");
  if (reg == nullptr) return fail("<registration> child not found");
  // Only the presence of the node was checked, so a "registration" without byte content yields id
  // 0.
  out.registration_id = number_of(reg);

  auto identity = non_empty_bytes(*digest, "identity");
  if (!identity) return std::unexpected(std::move(identity).error());
  out.identity = std::move(*identity);

  if (const NodeRef* skey = digest->get_optional_child("skey")) {
    out.signed_pre_key_id = number_of(skey->get_optional_child("id"));
    out.signed_pre_key_public = bytes_of(skey->get_optional_child("value"));
    out.signed_pre_key_signature = bytes_of(skey->get_optional_child("signature"));
  }
  if (const NodeRef* list = digest->get_optional_child("list")) {
    if (const auto* kids = list->children()) {
      out.pre_key_ids.reserve(kids->size());
      // Takes the number from the child's own content and does not look at its tag. An unreadable
      // child is stored as 0 instead of being dropped, so positions still match the answer, whose
      // order the digest comparison depends on.
      for (const NodeRef& k : *kids) out.pre_key_ids.push_back(number_of(&k));
    }
  }

  auto hash = non_empty_bytes(*digest, "hash");
  if (!hash) return std::unexpected(std::move(hash).error());
  out.hash = std::move(*hash);
  return out;
}

// ---- rotate ----

InfoQuery RotateSignedPreKeySpec::build_iq() const {
  // The signed key is wrapped twice, as "skey" inside "rotate", whereas an upload places "skey"
  // directly among the query's children.
  std::vector<Node> skey;
  skey.push_back(SignedPreKeyNode{{public_key.begin(), public_key.end()}, signature, id}.into_node());
  std::vector<Node> children;
  children.push_back(NodeBuilder("rotate").children(std::move(skey)).build());
  return encrypt_query(InfoQueryType::Set, std::move(children));
}

}  // namespace oriel::prekeys

#undef PREKEY_WRITE
