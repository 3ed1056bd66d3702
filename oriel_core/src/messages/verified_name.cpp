#include "oriel_core/messages/verified_name.hpp"

#include <string>

#include "oriel_binary/attrs.hpp"
#include "oriel_proto/codec/device.hpp"

namespace oriel_core::messages {

types::VerifiedName verified_name_from_node(const oriel_binary::NodeRef& node) {
  oriel_binary::AttrParserRef a(node);
  types::VerifiedName v;
  v.name = a.optional_string("name");
  if (!v.name) {
    if (const auto* child = node.get_optional_child("name")) {
      if (auto text = child->content_str()) v.name = std::string(*text);
    }
  }
  v.serial = a.optional_string("serial");
  v.issuer = a.optional_string("issuer");
  const auto* bytes = node.content_bytes();
  if (bytes == nullptr) return v;
  v.certificate.emplace(bytes->begin(), bytes->end());
  auto cert = oriel_proto::codec::verified_name_certificate_decode(*bytes);
  if (!cert || !cert->details) return v;
  auto details = oriel_proto::codec::verified_name_certificate_details_decode(*cert->details);
  if (!details) return v;
  if (!v.name && details->verified_name) v.name = details->verified_name;
  if (!v.serial && details->serial) v.serial = std::to_string(*details->serial);
  if (!v.issuer && details->issuer) v.issuer = details->issuer;
  return v;
}

}  // namespace oriel_core::messages
