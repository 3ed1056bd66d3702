/*
 * Reads sync response nodes into patch lists: the collection's name, its flags, an optional
 * snapshot reference, the decoded patches and a possible error. Both entry points copy the
 * response into an owned tree and hand collection nodes to parse_single_collection. A collection
 * marked as failed still parses successfully and carries the failure in list.error, whereas a
 * missing name or an undecodable patch makes the parse itself fail.
 */
#include "oriel_appstate/patch_decode.hpp"

#include <array>

#include <fmt/format.h>

#include "oriel_binary/attrs.hpp"
#include "oriel_proto/codec/appstate.hpp"

namespace oriel_appstate {

namespace {

struct NameRow {
  PatchName name;
  std::string_view wire;
  std::string_view debug;
};
// Indexed by enum value in as_str and debug_name, so the rows must stay in PatchName's order.
constexpr std::array<NameRow, 6> kPatchNames = {{
    {PatchName::CriticalBlock, "critical_block", "CriticalBlock"},
    {PatchName::CriticalUnblockLow, "critical_unblock_low", "CriticalUnblockLow"},
    {PatchName::RegularLow, "regular_low", "RegularLow"},
    {PatchName::RegularHigh, "regular_high", "RegularHigh"},
    {PatchName::Regular, "regular", "Regular"},
    {PatchName::Unknown, "unknown", "Unknown"},
}};

}  // namespace

std::string_view as_str(PatchName name) { return kPatchNames[static_cast<std::size_t>(name)].wire; }
std::string_view debug_name(PatchName name) { return kPatchNames[static_cast<std::size_t>(name)].debug; }

PatchName patch_name_from_wire(std::string_view wire) {
  for (const auto& row : kPatchNames) {
    if (row.wire == wire && row.name != PatchName::Unknown) return row.name;
  }
  return PatchName::Unknown;
}

namespace patch_decode {

using oriel_binary::AttrParser;
using oriel_binary::Node;

namespace {

const std::vector<std::uint8_t>* bytes_of(const Node& n) {
  return n.content ? std::get_if<std::vector<std::uint8_t>>(&*n.content) : nullptr;
}

CollectionSyncError error_of(const Node& collection) {
  const Node* child = collection.get_optional_child("error");
  if (child == nullptr) return {CollectionSyncError::Retryable{0, "missing <error> child"}};
  AttrParser attrs(*child);  // its failures are ignored
  const std::uint16_t code = parse_error_code(attrs.optional_string("code").value_or("0"));
  std::string text = attrs.optional_string("text").value_or("");
  // Codes 400 and 404 are treated as final, 409 as a conflict, and the rest, including an
  // unreadable code that parses to 0, as retryable.
  if (code == 400 || code == 404) return {CollectionSyncError::Fatal{code, std::move(text)}};
  if (code == 409) {
    // has_more_patches sits on the collection, not on the <error> child, hence a second parser.
    AttrParser again(collection);
    return {CollectionSyncError::Conflict{again.optional_bool("has_more_patches")}};
  }
  return {CollectionSyncError::Retryable{code, std::move(text)}};
}

}  // namespace

// Parses a decimal that must fit 16 bits, with 0 as the result of a failure: "+409" gives 409,
// while "", "4x" and "70000" give 0. A caller cannot tell a literal 0 from bad text.
std::uint16_t parse_error_code(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return 0;
  std::uint32_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return 0;
    v = v * 10 + static_cast<std::uint32_t>(c - '0');
    // Checked after each digit, so v stays small enough that the next multiplication cannot
    // overflow.
    if (v > 65535) return 0;
  }
  return static_cast<std::uint16_t>(v);
}

std::expected<PatchList, oriel_core::Error> parse_single_collection(const Node& collection) {
  AttrParser attrs(collection);
  auto name = attrs.optional_string("name");
  if (!name) return std::unexpected(oriel_core::Error("collection missing 'name' attribute"));
  PatchList list;
  list.has_more_patches = attrs.optional_bool("has_more_patches");
  if (attrs.optional_string("type") == "error") list.error = error_of(collection);
  // Attribute errors recorded by the parser surface here, before the snapshot and patches are
  // read.
  if (auto done = attrs.finish(); !done) return std::unexpected(oriel_core::Error(done.error().message()));

  if (const Node* snap = collection.get_optional_child("snapshot")) {
    if (const auto* b = bytes_of(*snap)) {
      // An undecodable snapshot reference is dropped and the list goes on without one, unlike a
      // patch, whose decode failure rejects the collection.
      if (auto ref = oriel_proto::codec::external_blob_reference_decode(*b)) list.snapshot_ref = std::move(*ref);
    }
  }
  if (const Node* patches = collection.get_optional_child("patches")) {
    if (const auto* children = patches->children()) {
      for (const Node& p : *children) {
        if (p.tag != "patch") continue;
        const auto* b = bytes_of(p);
        if (b == nullptr) continue;
        auto patch = oriel_proto::codec::syncd_patch_decode(*b);
        if (!patch) {
          return std::unexpected(oriel_core::Error(fmt::format("failed to unmarshal patch: {}", patch.error().message())));
        }
        list.patches.push_back(std::move(*patch));
      }
    }
  }
  // An unfamiliar name becomes PatchName::Unknown instead of an error.
  list.name = patch_name_from_wire(*name);
  return list;
}

std::expected<PatchList, oriel_core::Error> parse_patch_list_ref(const oriel_binary::NodeRef& response) {
  // The collection pointer below points into this copy, which must outlive the parse.
  const Node owned = response.to_owned();
  const Node* collection = owned.get_optional_child_by_tag({"sync", "collection"});
  if (collection == nullptr) return std::unexpected(oriel_core::Error("missing sync/collection"));
  return parse_single_collection(*collection);
}

std::expected<std::vector<PatchList>, oriel_core::Error> parse_patch_lists_ref(const oriel_binary::NodeRef& response) {
  const Node owned = response.to_owned();
  // The response may itself be the sync node or contain it as a child.
  const Node* sync = owned.tag == "sync" ? &owned : owned.get_optional_child("sync");
  if (sync == nullptr) return std::unexpected(oriel_core::Error("missing sync node in response"));
  std::vector<PatchList> out;
  const auto* children = sync->children();
  if (children == nullptr) return out;
  for (const Node& c : *children) {
    if (c.tag != "collection") continue;
    auto list = parse_single_collection(c);
    // One bad collection fails the whole response; the lists already parsed are dropped.
    if (!list) return std::unexpected(list.error());
    out.push_back(std::move(*list));
  }
  return out;
}

}  // namespace patch_decode
}  // namespace oriel_appstate
