/*
 * Converts signed and one-time pre-keys to and from their stanza nodes, with ids carried as three
 * big-endian bytes. Parsing checks the tag first, then takes each child through shared helpers
 * that turn a missing child or missing bytes into a PreKeyError. The first check that fails ends
 * the parse, so a returned key has passed its length checks.
 */
#include "oriel/prekeys/key_nodes.hpp"

#include <fmt/format.h>

#include "oriel_binary/builder.hpp"
#include "prekeys/key_node_helpers.hpp"

namespace oriel::prekeys {

namespace {

using oriel_binary::Node;
using oriel_binary::NodeBuilder;
using oriel_binary::NodeRef;

// The byte content of the child `tag` of `node`: "<tag> child not found" or "missing bytes
// in <tag>" when it cannot be had.
std::expected<std::span<const std::uint8_t>, PreKeyError> child_bytes(const NodeRef& node, std::string_view tag) {
  const NodeRef* child = node.get_optional_child(tag);
  if (child == nullptr) return fail(fmt::format("<{}> child not found", tag));
  const auto* bytes = child->content_bytes();
  if (bytes == nullptr) return fail(fmt::format("missing bytes in <{}>", tag));
  // The result is a view, not a copy: it is usable only while the node's bytes live.
  return *bytes;
}

std::expected<std::uint32_t, PreKeyError> read_node_id(const NodeRef& node) {
  auto id = child_bytes(node, "id");
  if (!id) return std::unexpected(std::move(id).error());
  // The exact size is what makes first<3>() valid below; on a shorter span that call is undefined.
  if (id->size() != 3) return fail(fmt::format("Expected 3 bytes for ID, got {}", id->size()));
  return decode_key_id(id->first<3>());
}

}  // namespace

// Keeps the low 24 bits: 0x01020304 becomes 02 03 04. Only ids up to 0xFFFFFF therefore come back
// unchanged from decode_key_id.
std::array<std::uint8_t, 3> encode_key_id(std::uint32_t id) noexcept {
  return {static_cast<std::uint8_t>(id >> 16), static_cast<std::uint8_t>(id >> 8), static_cast<std::uint8_t>(id)};
}

std::uint32_t decode_key_id(std::span<const std::uint8_t, 3> b) noexcept {
  // Each byte is widened before its shift, so the arithmetic stays unsigned: 01 00 02 gives 65538.
  return (std::uint32_t{b[0]} << 16) | (std::uint32_t{b[1]} << 8) | std::uint32_t{b[2]};
}

// Reads at most the first four bytes as a big-endian number and ignores the rest. Empty input
// gives 0, and 01 02 gives 258.
std::uint32_t content_number(std::span<const std::uint8_t> bytes) noexcept {
  std::uint32_t v = 0;
  for (std::size_t i = 0; i < bytes.size() && i < 4; ++i) v = (v << 8) | bytes[i];
  return v;
}

// Writes the children in a fixed order, while try_from_node_ref asks for them by tag and does not
// rely on that order.
Node SignedPreKeyNode::into_node() const {
  const auto id_bytes = encode_key_id(id);
  std::vector<Node> kids;
  kids.reserve(3);
  kids.push_back(bytes_node("id", id_bytes));
  kids.push_back(bytes_node("value", public_key));
  kids.push_back(bytes_node("signature", signature));
  return NodeBuilder("skey").children(std::move(kids)).build();
}

std::expected<SignedPreKeyNode, PreKeyError> SignedPreKeyNode::try_from_node_ref(const NodeRef& node) {
  if (node.tag.view() != "skey") return fail(fmt::format("expected <skey>, got <{}>", node.tag.view()));
  auto id = read_node_id(node);
  if (!id) return std::unexpected(std::move(id).error());
  auto value = child_bytes(node, "value");
  if (!value) return std::unexpected(std::move(value).error());
  if (value->size() != 32) return fail("signed prekey public key must be 32 bytes");
  auto signature = child_bytes(node, "signature");
  if (!signature) return std::unexpected(std::move(signature).error());
  if (signature->size() != 64) return fail("signed prekey signature must be 64 bytes");
  // Filled by position: the 32-byte key, the 64-byte signature, then the id. The two byte fields
  // are built alike, so keep their order when editing.
  return SignedPreKeyNode{{value->begin(), value->end()}, {signature->begin(), signature->end()}, *id};
}

Node OneTimePreKeyNode::into_node() const {
  const auto id_bytes = encode_key_id(id);
  std::vector<Node> kids;
  kids.reserve(2);
  kids.push_back(bytes_node("id", id_bytes));
  kids.push_back(bytes_node("value", public_key));
  return NodeBuilder("key").children(std::move(kids)).build();
}

std::expected<OneTimePreKeyNode, PreKeyError> OneTimePreKeyNode::try_from_node_ref(const NodeRef& node) {
  if (node.tag.view() != "key") return fail(fmt::format("expected <key>, got <{}>", node.tag.view()));
  auto id = read_node_id(node);
  if (!id) return std::unexpected(std::move(id).error());
  auto value = child_bytes(node, "value");
  if (!value) return std::unexpected(std::move(value).error());
  // Checked before the struct is built, so a key of another length is reported as an error and
  // never cut or padded.
  if (value->size() != 32) return fail("one-time prekey public key must be 32 bytes");
  return OneTimePreKeyNode{{value->begin(), value->end()}, *id};
}

}  // namespace oriel::prekeys
