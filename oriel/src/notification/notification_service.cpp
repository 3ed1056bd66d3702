#include "notification/notification_service.hpp"

#include <string_view>
#include <utility>

#include <spdlog/spdlog.h>

#include "app_state/sync_port.hpp"
#include "groups/group_membership_port.hpp"
#include "handlers/notification/device_notification_port.hpp"
#include "lid_pn_cache/lid_port.hpp"
#include "notification/attr_read.hpp"
#include "notification/business_notification.hpp"
#include "notification/group_notification.hpp"
#include "oriel/events/event_bus.hpp"
#include "oriel/service/client_context.hpp"
#include "oriel/service/connection_port.hpp"
#include "oriel/service/connection_state.hpp"
#include "oriel/store/commands.hpp"
#include "oriel/store/persistence_manager.hpp"
#include "oriel_binary/attrs.hpp"
#include "oriel_binary/jid_forms.hpp"
#include "oriel_core/log.hpp"
#include "pair/linking_port.hpp"
#include "presence/presence_port.hpp"
#include "tctoken/tctoken_port.hpp"
#include "notification/notification_text.hpp"

namespace oriel::notification {

namespace asio = boost::asio;
using oriel_binary::Jid;
using oriel_binary::NodeRef;
using oriel_binary::ObservedJid;

namespace {

auto dispatch_log() { return oriel_core::log::logger("oriel::handlers::notification"); }
auto contacts_log() { return oriel_core::log::logger("Client/Contacts"); }
auto business_log() { return oriel_core::log::logger("Client/Business"); }
auto account_log() { return oriel_core::log::logger("Client/AccountSync"); }
auto group_log() { return oriel_core::log::logger("Client/Group"); }
auto app_state_log() { return oriel_core::log::logger("Client/AppState"); }

std::string optional_observed(const std::optional<Jid>& jid) {
  return jid ? fmt::format("Some({})", observed(*jid)) : std::string("None");
}

enum class Branch : std::uint8_t {
  Group,
  ServerSync,
  Mex,
  Newsletter,
  DisappearingMode,
  Picture,
  Status,
  Business,
  Contacts,
  AccountSync,
  Devices,
  Encrypt,
  PrivacyToken,
  MediaRetry,
  Linking,
  Fallback,
};

struct TypeBranch {
  std::string_view type;
  Branch branch;
};

constexpr std::array<TypeBranch, 18> kBranches{{
    {"w:gp2", Branch::Group},
    {"server_sync", Branch::ServerSync},
    {"mex", Branch::Mex},
    {"newsletter", Branch::Newsletter},
    {"disappearing_mode", Branch::DisappearingMode},
    {"picture", Branch::Picture},
    {"status", Branch::Status},
    {"business", Branch::Business},
    {"contacts", Branch::Contacts},
    {"account_sync", Branch::AccountSync},
    {"devices", Branch::Devices},
    {"encrypt", Branch::Encrypt},
    {"privacy_token", Branch::PrivacyToken},
    {"mediaretry", Branch::MediaRetry},
    {"link_code_companion_reg", Branch::Linking},
    {"companion_reg_refresh", Branch::Linking},
    {"passkey_prologue_request", Branch::Linking},
    {"crsc_continuation", Branch::Linking},
}};

struct Typed {
  Branch branch;
  std::string type;
};

Typed typed(const NodeRef& root) {
  const auto* attr = root.get_attr("type");
  std::string type = attr ? attr->to_string() : std::string();
  for (const auto& entry : kBranches) {
    if (entry.type == type) return Typed{entry.branch, std::move(type)};
  }
  return Typed{Branch::Fallback, std::move(type)};
}

events::BusinessUpdateType update_type_of(BusinessNotificationType type) {
  using T = BusinessNotificationType;
  using U = events::BusinessUpdateType;
  switch (type) {
    case T::RemoveJid:
    case T::RemoveHash: return U::Removed;
    case T::VerifiedNameJid:
    case T::VerifiedNameHash: return U::VerifiedName;
    case T::Profile:
    case T::ProfileHash: return U::Profile;
    case T::Product: return U::Product;
    case T::Collection: return U::Collection;
    case T::Subscriptions: return U::Subscriptions;
    case T::Unknown: break;
  }
  return U::Other;
}

class NotificationHandler final : public client::StanzaHandler {
 public:
  explicit NotificationHandler(NotificationService& service) : service_(service) {}
  std::string_view tag() const override { return "notification"; }
  asio::awaitable<bool> handle(client::ClientContext&, SharedNode node, bool* ack_suppressed) override {
    const bool stored = co_await service_.handle_notification(std::move(node));
    if (!stored && ack_suppressed != nullptr) *ack_suppressed = true;
    co_return true;
  }
  std::optional<bool> handle_at_once(client::ClientContext&, const SharedNode& node, bool*) override {
    if (service_.handle_at_once(node)) return true;
    return std::nullopt;
  }

 private:
  NotificationService& service_;
};

asio::awaitable<void> announce_presence(std::shared_ptr<const void> alive, std::shared_ptr<presence::PresencePort> presence) {
  static const auto log = oriel_core::log::logger("oriel::client::accessors");
  if (!alive) co_return;
  auto sent = co_await presence->set_available();
  if (sent) {
    log->debug("Sent presence after push name update.");
  } else {
    log->warn("Failed to send presence after push name update: {:?}", sent.error().message());
  }
}

asio::awaitable<void> server_sync_task(std::shared_ptr<const void> alive, NotificationService& service,
                                       std::uint64_t generation, std::vector<ServerSyncCollection> collections) {
  if (!alive) co_return;
  co_await service.run_server_sync(generation, std::move(collections));
}

}  // namespace

NotificationService::NotificationService(client::ClientContext& ctx, Needs needs) : ctx_(ctx), needs_(std::move(needs)) {}

void NotificationService::register_handlers(client::StanzaRouter& router) {
  router.register_handler(std::make_shared<NotificationHandler>(*this));
}

bool NotificationService::handle_at_once(const SharedNode& node) {
  const NodeRef& root = node->root();
  const auto bus = ctx_.event_bus();
  Typed t = typed(root);
  switch (t.branch) {
    case Branch::ServerSync: handle_server_sync_notification(root); return true;
    case Branch::Mex: handle_mex_notification(bus, root); return true;
    case Branch::Newsletter: handle_newsletter_notification(bus, node); return true;
    case Branch::DisappearingMode: handle_disappearing_mode_notification(bus, root); return true;
    case Branch::Picture: handle_picture_notification(bus, root); return true;
    case Branch::Status: handle_status_notification(bus, root); return true;
    case Branch::Business: handle_business_notification(root); return true;
    case Branch::Contacts: return handle_contacts_at_once(root);
    case Branch::MediaRetry: {
      const auto log = dispatch_log();
      if (log->should_log(spdlog::level::debug)) {
        const auto* id = root.get_attr("id");
        log->debug("Received mediaretry notification for msg {}", id ? id->to_string() : std::string());
      }
      return true;
    }
    case Branch::Fallback:
      dispatch_log()->debug("Unhandled notification type '{}', dispatching raw event", t.type);
      bus.dispatch(events::Notification{node});
      return true;
    default: return false;
  }
}

asio::awaitable<bool> NotificationService::handle_notification(SharedNode node) {
  auto alive = ctx_.keep_alive();
  if (!alive) co_return true;
  const NodeRef& root = node->root();
  switch (typed(root).branch) {
    case Branch::Group: co_await handle_group_notification(std::move(node)); break;
    case Branch::Contacts: co_await handle_contacts_notification(node); break;
    case Branch::AccountSync: co_await handle_account_sync(std::move(node)); break;
    case Branch::Devices: co_await needs_.devices->on_devices_notification(std::move(node)); break;
    case Branch::Encrypt: co_await needs_.devices->on_encrypt_notification(std::move(node)); break;
    case Branch::PrivacyToken: co_return co_await needs_.privacy_tokens->handle_privacy_token_notification(std::move(node));
    case Branch::Linking: {
      auto linking = needs_.linking.shared();
      co_await linking->handle_linking_notification(std::move(node));
      break;
    }
    default: handle_at_once(node); break;
  }
  co_return true;
}

// ---- w:gp2 ----

asio::awaitable<void> NotificationService::handle_group_notification(SharedNode node) {
  auto parsed = GroupNotification::try_from_node_ref(node->root());
  if (!parsed) {
    group_log()->warn("w:gp2 notification missing 'from' attribute");
    co_return;
  }
  GroupNotification& n = *parsed;
  const auto when = seconds_or_now(n.timestamp);
  auto& groups = *needs_.groups;
  const auto bus = ctx_.event_bus();
  const std::size_t count = n.actions.size();
  for (std::size_t i = 0; i < count; ++i) {
    auto& action = n.actions[i];
    switch (action.tag) {
      case GroupNotificationActionTag::Add: {
        std::vector<cache_store::GroupParticipantInfo> added;
        added.reserve(action.participants.size());
        for (const auto& p : action.participants) added.push_back({p.jid, p.phone_number});
        co_await groups.patch_members_added(n.from, std::move(added));
        break;
      }
      case GroupNotificationActionTag::Remove: {
        std::vector<std::string> users;
        std::vector<groups::RemovedMember> removed;
        users.reserve(action.participants.size());
        removed.reserve(action.participants.size());
        for (const auto& p : action.participants) {
          users.emplace_back(p.jid.user_view());
          removed.push_back(groups::RemovedMember{p.jid, p.phone_number, p.lid});
        }
        co_await groups.patch_members_removed(n.from, std::move(users));
        co_await groups.rotate_sender_key_on_participant_remove(n.from, std::move(removed));
        break;
      }
      case GroupNotificationActionTag::Modify:
        group_log()->debug("Group modify (number/LID migration) for {}: invalidating metadata and rotating sender key",
                           observed(n.from));
        co_await groups.invalidate_group_metadata(n.from);
        co_await groups.force_rotate_own_sender_key(n.from);
        break;
      default: break;
    }
    group_log()->debug("Group notification: group={}, action={}", observed(n.from), action.log_name());
    const bool last = i + 1 == count;
    events::GroupUpdate update;
    update.group_jid = n.from;
    update.participant = clone_or_take_last(n.participant, last);
    update.timestamp = when;
    update.id = clone_or_take_last(n.id, last);
    update.notify = clone_or_take_last(n.notify, last);
    update.offline = clone_or_take_last(n.offline, last);
    update.participant_pn = clone_or_take_last(n.participant_pn, last);
    update.participant_username = clone_or_take_last(n.participant_username, last);
    update.participant_country_code = clone_or_take_last(n.participant_country_code, last);
    update.is_lid_addressing = n.is_lid_addressing;
    update.missing_participant_identification = n.missing_participant_identification;
    update.position = i > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<std::uint32_t>(i);
    update.action = std::make_shared<const GroupNotificationAction>(std::move(action));
    bus.dispatch(std::move(update));
  }
  bus.dispatch(events::Notification{std::move(node)});
}

// ---- server_sync ----

void NotificationService::handle_server_sync_notification(const NodeRef& node) {
  auto collections = parse_server_sync(node);
  if (collections.empty()) return;
  auto alive = ctx_.keep_alive();
  if (!alive) return;
  const std::uint64_t generation = ctx_.current_generation();
  ctx_.runtime()->spawn_detached(server_sync_task(std::move(alive), *this, generation, std::move(collections)));
}

asio::awaitable<void> NotificationService::run_server_sync(std::uint64_t generation,
                                                           std::vector<ServerSyncCollection> collections) {
  auto alive = ctx_.keep_alive();
  if (!alive) co_return;
  const auto log = app_state_log();
  if (ctx_.current_generation() != generation) {
    log->debug("server_sync task cancelled: connection generation changed");
    co_return;
  }
  std::vector<std::string> needed;
  const auto& backend = ctx_.persistence_manager()->backend();
  for (auto& c : collections) {
    if (c.version != 0) {
      auto stored = co_await backend->get_version(c.name);
      if (!stored) {
        log->warn("Failed to get local version for {}: {}, syncing anyway", c.enum_name, stored.error().message());
      } else if (stored->version >= c.version) {
        log->debug("Skipping server_sync for {}: local version {} >= server version {}", c.enum_name, stored->version,
                   c.version);
        continue;
      }
    }
    needed.push_back(std::move(c.name));
  }
  if (needed.empty()) co_return;
  const auto stopping = [this] {
    return ctx_.shutdown_signal().is_fired() || !ctx_.connection().state().is_running.load(std::memory_order_acquire);
  };
  if (stopping()) {
    log->debug("Skipping server_sync: client is shutting down");
    co_return;
  }
  if (ctx_.current_generation() != generation) {
    log->debug("server_sync task cancelled: connection generation changed during version check");
    co_return;
  }
  const app_state::BootstrapTicket ticket{generation, std::nullopt};
  auto& app_state = *needs_.app_state;
  auto result = co_await app_state.sync_collections_batched(needed, ticket);
  const bool stranded =
      !result || !result->fatal.empty() || !result->retryable.empty() || !result->skipped.empty();
  if (stranded && !stopping()) {
    app_state.report_background_sync_stranded("app state sync from server_sync", ticket, needed, false, result);
  }
}

// ---- business ----

void NotificationService::handle_business_notification(const NodeRef& node) {
  const auto log = business_log();
  auto parsed = BusinessNotification::try_parse(node);
  if (!parsed) {
    log->warn("Failed to parse business notification: {}", parsed.error());
    return;
  }
  BusinessNotification& n = *parsed;
  log->debug("Business notification: from={}, type={}, jid={}", observed(n.from),
             business_notification_type_text(n.notification_type), optional_observed(n.jid));
  const auto kind = update_type_of(n.notification_type);
  const std::string subject = observed(n.jid.value_or(n.from));
  switch (kind) {
    case events::BusinessUpdateType::Removed: log->info("Contact {} is no longer a business account", subject); break;
    case events::BusinessUpdateType::VerifiedName:
      if (n.verified_name) {
        log->info("Contact {} verified business name: {}", subject, n.verified_name->name.value_or(""));
      }
      break;
    case events::BusinessUpdateType::Profile:
      log->debug("Contact {} business profile updated (hash: {})", subject,
                 n.hash ? fmt::format("Some({:?})", *n.hash) : std::string("None"));
      break;
    default: break;
  }
  events::BusinessStatusUpdate update;
  update.jid = std::move(n.from);
  update.timestamp = notification_timestamp(node);
  update.update_type = kind;
  update.target_jid = std::move(n.jid);
  update.hash = std::move(n.hash);
  update.verified_name = std::move(n.verified_name);
  update.product_ids = std::move(n.product_ids);
  update.collection_ids = std::move(n.collection_ids);
  update.subscriptions = std::move(n.subscriptions);
  ctx_.event_bus().dispatch(std::move(update));
}

// ---- contacts ----

bool NotificationService::handle_contacts_at_once(const NodeRef& node) {
  const auto log = contacts_log();
  const auto* children = node.children();
  if (children == nullptr || children->empty()) {
    log->debug("Ignoring contacts notification without child action");
    return true;
  }
  const NodeRef& child = children->front();
  const std::string_view tag = child.tag.view();
  if (tag == "modify") return false;
  const auto bus = ctx_.event_bus();
  if (tag == "add" || tag == "remove") {
    log->debug("Contact {} notification handled without extra work", tag);
  } else if (tag == "sync") {
    std::optional<oriel_core::time::UtcDateTime> after;
    oriel_binary::AttrParserRef a(child);
    if (auto secs = a.optional_u64("after"); secs && *secs <= static_cast<std::uint64_t>(INT64_MAX)) {
      after = seconds_date(static_cast<std::int64_t>(*secs));
    }
    log->debug("Contact sync requested after {}",
               after ? fmt::format("Some({})", std::chrono::floor<std::chrono::seconds>(*after).time_since_epoch().count())
                     : std::string("None"));
    bus.dispatch(events::ContactSyncRequested{.timestamp = notification_timestamp(node), .after = after});
  } else if (tag == "update") {
    auto jid = jid_attr(child, "jid");
    if (!jid) {
      if (log->should_log(spdlog::level::debug)) {
        const auto* hash = child.get_attr("hash");
        log->debug("contacts update with hash but no jid, ignoring (hash={})",
                   hash ? fmt::format("Some({:?})", hash->to_string()) : std::string("None"));
      }
      return true;
    }
    log->debug("Contact updated for {}", observed(*jid));
    bus.dispatch(events::ContactChanged{.jid = std::move(*jid), .timestamp = notification_timestamp(node)});
  } else {
    log->debug("Ignoring unknown contacts notification child {:?}", tag);
  }
  return true;
}

asio::awaitable<void> NotificationService::handle_contacts_notification(const SharedNode& node) {
  const NodeRef& root = node->root();
  if (handle_contacts_at_once(root)) co_return;
  const auto log = contacts_log();
  const auto when = notification_timestamp(root);
  const NodeRef& modify = root.children()->front();
  auto old_pn = jid_attr(modify, "old");
  if (!old_pn) {
    log->warn("contacts modify missing 'old' attribute");
    co_return;
  }
  auto new_pn = jid_attr(modify, "new");
  if (!new_pn) {
    log->warn("contacts modify missing 'new' attribute");
    co_return;
  }
  auto old_lid = jid_attr(modify, "old_lid");
  auto new_lid = jid_attr(modify, "new_lid");
  if (old_lid && new_lid) {
    for (const auto& [lid, pn] : {std::pair{&*old_lid, &*old_pn}, std::pair{&*new_lid, &*new_pn}}) {
      std::string lid_user(lid->user_view());
      std::string pn_user(pn->user_view());
      auto learned = co_await needs_.lids->add_lid_pn_mapping(std::move(lid_user), std::move(pn_user),
                                                              oriel_core::types::lid_pn::LearningSource::DeviceNotification);
      if (!learned) {
        log->warn("Failed to add LID-PN mapping lid={} pn={}: {}", observed(*lid), observed(*pn),
                  learned.error().message());
      }
    }
  } else {
    log->debug("Contacts modify without old_lid/new_lid, skipping LID-PN mapping (old={}, new={})", observed(*old_pn),
               observed(*new_pn));
  }
  log->debug("Contact number changed: {} -> {} (old_lid={}, new_lid={})", observed(*old_pn), observed(*new_pn),
             optional_observed(old_lid), optional_observed(new_lid));
  ctx_.event_bus().dispatch(events::ContactNumberChanged{.old_jid = std::move(*old_pn),
                                                         .new_jid = std::move(*new_pn),
                                                         .old_lid = std::move(old_lid),
                                                         .new_lid = std::move(new_lid),
                                                         .timestamp = when});
}

// ---- account_sync ----

asio::awaitable<void> NotificationService::handle_account_sync(SharedNode node) {
  const NodeRef& root = node->root();
  if (const auto* name = root.get_attr("pushname")) {
    auto from = jid_attr(root, "from");
    // Only the account's own name is ours to take.
    if (from && client::is_own_user(ctx_, *from)) {
      std::string new_name = name->to_string();
      co_await update_push_name_and_notify(std::move(new_name));
    } else {
      account_log()->warn("Ignoring account_sync push name for non-self user: {}", optional_observed(from));
    }
  }
  if (root.get_optional_child("devices") != nullptr) co_await needs_.devices->on_account_sync_devices(std::move(node));
}

// ---- push name ----

asio::awaitable<void> NotificationService::update_push_name_and_notify(std::string new_name) {
  static const auto log = oriel_core::log::logger("oriel::client::accessors");
  auto alive = ctx_.keep_alive();
  if (!alive) co_return;
  const auto& persistence = ctx_.persistence_manager();
  std::string old_name = persistence->get_device_snapshot()->device.push_name;
  if (old_name == new_name) co_return;
  log->debug("Updating push name from '{}' -> '{}'", old_name, new_name);
  store::DeviceCommand command(store::DeviceCommand::SetPushName{new_name});
  co_await persistence->process_command(std::move(command));
  ctx_.event_bus().dispatch(
      events::SelfPushNameUpdated{.from_server = true, .old_name = std::move(old_name), .new_name = std::move(new_name)});
  ctx_.runtime()->spawn_detached(announce_presence(std::move(alive), needs_.presence.shared()));
}

}  // namespace oriel::notification
