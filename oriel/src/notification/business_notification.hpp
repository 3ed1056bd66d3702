#pragma once

// A "business" notification read into what changed about a contact's business account:
// the first child that decides names the kind, and only that kind's fields are filled.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "oriel/events/event.hpp"
#include "oriel_binary/jid.hpp"
#include "oriel_binary/node.hpp"
#include "oriel_core/types/message.hpp"

namespace oriel::notification {

enum class BusinessNotificationType : std::uint8_t {
  RemoveJid,
  RemoveHash,
  VerifiedNameJid,
  VerifiedNameHash,
  Profile,
  ProfileHash,
  Product,
  Collection,
  Subscriptions,
  Unknown,
};

// "remove_jid", "remove_hash", ... "unknown".
std::string_view business_notification_type_text(BusinessNotificationType type);

struct BusinessNotification {
  oriel_binary::Jid from;
  std::string id;
  std::int64_t timestamp = 0;
  BusinessNotificationType notification_type = BusinessNotificationType::Unknown;
  std::optional<oriel_binary::Jid> jid;
  std::optional<std::string> hash;
  std::optional<oriel_core::types::VerifiedName> verified_name;
  std::vector<std::string> product_ids;
  std::vector<std::string> collection_ids;
  std::vector<events::BusinessSubscription> subscriptions;

  // Fails, in this order, with "expected <notification>, got <{tag}>", "expected
  // type='business'", "notification missing required 'from' attribute" and "notification
  // timestamp {t} exceeds i64::MAX".
  static std::expected<BusinessNotification, std::string> try_parse(const oriel_binary::NodeRef& node);
};

}  // namespace oriel::notification
