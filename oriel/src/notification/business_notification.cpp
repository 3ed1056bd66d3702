#include "notification/business_notification.hpp"

#include <array>
#include <limits>

#include <fmt/format.h>

#include "notification/attr_read.hpp"
#include "oriel_binary/attrs.hpp"
#include "oriel_core/messages/verified_name.hpp"

namespace oriel::notification {

using oriel_binary::AttrParserRef;
using oriel_binary::Jid;
using oriel_binary::NodeRef;
using Type = BusinessNotificationType;

namespace {

constexpr auto kI64Max = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());

bool has_children(const NodeRef& node) {
  const auto* children = node.children();
  return children != nullptr && !children->empty();
}

std::optional<std::int64_t> signed_time(const NodeRef& node, std::string_view key) {
  AttrParserRef a(node);
  auto v = a.optional_u64(key);
  if (!v || *v > kI64Max) return std::nullopt;
  return static_cast<std::int64_t>(*v);
}

// Rule 1 and 2: a child with a `jid` decides the first kind, else one with a `hash` the
// second; neither decides nothing.
bool decide_by_jid_or_hash(const NodeRef& child, Type by_jid, Type by_hash, BusinessNotification& n) {
  if (auto jid = jid_attr(child, "jid")) {
    n.notification_type = by_jid;
    n.jid = std::move(jid);
    return true;
  }
  if (auto hash = text_attr(child, "hash")) {
    n.notification_type = by_hash;
    n.hash = std::move(hash);
    return true;
  }
  return false;
}

void decide(const NodeRef& node, BusinessNotification& n) {
  if (const auto* remove = node.get_optional_child("remove")) {
    if (decide_by_jid_or_hash(*remove, Type::RemoveJid, Type::RemoveHash, n)) return;
  }
  if (const auto* verified = node.get_optional_child("verified_name")) {
    if (decide_by_jid_or_hash(*verified, Type::VerifiedNameJid, Type::VerifiedNameHash, n)) {
      n.verified_name = oriel_core::messages::verified_name_from_node(*verified);
      return;
    }
  }
  if (const auto* profile = node.get_optional_child("profile")) {
    n.hash = text_attr(*profile, "hash");
    n.notification_type = n.hash ? Type::ProfileHash : Type::Profile;
    return;
  }
  if (const auto* catalog = node.get_optional_child("product_catalog"); catalog && has_children(*catalog)) {
    std::vector<std::string> products;
    std::vector<std::string> collections;
    for (const auto& child : *catalog->children()) {
      if (child.tag.view() == "product") {
        const auto* id = child.get_optional_child("id");
        if (id == nullptr) continue;
        if (auto text = id->content_str()) products.emplace_back(*text);
      } else if (child.tag.view() == "collection") {
        if (auto id = text_attr(child, "id")) collections.push_back(std::move(*id));
      }
    }
    if (!products.empty()) {
      n.notification_type = Type::Product;
      n.product_ids = std::move(products);
      return;
    }
    if (!collections.empty()) {
      n.notification_type = Type::Collection;
      n.collection_ids = std::move(collections);
      return;
    }
  }
  if (const auto* subs = node.get_optional_child("subscriptions"); subs && has_children(*subs)) {
    for (const auto& child : subs->get_children_by_tag("subscription")) {
      auto id = text_attr(child, "id");
      auto status = text_attr(child, "status");
      if (!id || !status) continue;
      n.subscriptions.push_back(events::BusinessSubscription{std::move(*id), std::move(*status),
                                                             signed_time(child, "subscription_end_time"),
                                                             signed_time(child, "subscription_creation_time")});
    }
    if (!n.subscriptions.empty()) {
      n.notification_type = Type::Subscriptions;
      return;
    }
  }
  n.notification_type = Type::Unknown;
}

}  // namespace

std::string_view business_notification_type_text(BusinessNotificationType type) {
  static constexpr std::array<std::string_view, 10> kTexts{
      "remove_jid", "remove_hash", "verified_name_jid", "verified_name_hash", "profile",
      "profile_hash", "product", "collection", "subscriptions", "unknown"};
  return kTexts[static_cast<std::size_t>(type)];
}

std::expected<BusinessNotification, std::string> BusinessNotification::try_parse(const NodeRef& node) {
  if (node.tag.view() != "notification") {
    return std::unexpected(fmt::format("expected <notification>, got <{}>", node.tag.view()));
  }
  const auto* type = node.get_attr("type");
  if (type == nullptr || type->to_string() != "business") return std::unexpected(std::string("expected type='business'"));
  auto from = jid_attr(node, "from");
  if (!from) return std::unexpected(std::string("notification missing required 'from' attribute"));
  BusinessNotification n;
  n.from = std::move(*from);
  n.id = text_attr(node, "id").value_or("");
  AttrParserRef a(node);
  if (auto t = a.optional_u64("t")) {
    if (*t > kI64Max) return std::unexpected(fmt::format("notification timestamp {} exceeds i64::MAX", *t));
    n.timestamp = static_cast<std::int64_t>(*t);
  }
  decide(node, n);
  return n;
}

}  // namespace oriel::notification
