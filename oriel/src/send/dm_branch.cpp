// The direct-message branch: the recipient's LID learned when unknown, the wire JID, the
// memoised device set, sessions, the privacy token, the session locks in lock order, the
// reporting token, the two plaintexts encrypted for the recipient's and the account's
// other devices, and the stanza around them.

#include <spdlog/spdlog.h>
#include "tctoken/tctoken_port.hpp"
#include "msg_secret/outbound_secret_port.hpp"
#include "oriel/device_registry/device_port.hpp"
#include "groups/group_send_port.hpp"

#include "send/send_service.hpp"

#include "device_registry/device_service.hpp"
#include "lid_pn_cache/lid_mapping_port.hpp"
#include "oriel/service/client_context.hpp"
#include "oriel/signal_store/signal_store_port.hpp"
#include "oriel/store/persistence_manager.hpp"
#include "oriel_core/store/ab_props.hpp"
#include "prekeys/session_port.hpp"
#include "prekeys/session_service.hpp"
#include "send/carried.hpp"
#include "reporting_token/reporting_token.hpp"
#include "send/classify.hpp"
#include "send/dm.hpp"
#include "send/encrypt.hpp"
#include "send/metadata.hpp"
#include "usync/specs.hpp"
#include "oriel_binary/jid_forms.hpp"
#include "oriel_core/log.hpp"
#include "oriel_core/messages/codec.hpp"
#include "oriel_core/messages/message_utils.hpp"
#include "send/send_log.hpp"

namespace oriel::send {

namespace asio = boost::asio;
using detail::carried;
using oriel_binary::Jid;
using oriel_binary::Node;
using oriel_binary::ObservedJid;
using oriel_binary::Server;
using oriel_core::messages::MessageUtils;

namespace {

std::vector<Jid> to_vector(std::span<const Jid> jids) { return {jids.begin(), jids.end()}; }

}  // namespace

asio::awaitable<bool> SendService::is_lid_migrated() {
  auto alive = ctx_.keep_alive();
  if (ctx_.persistence_manager()->get_device_snapshot()->device.lid_migrated) co_return true;
  co_return co_await needs_.ab_props->is_enabled(oriel_core::store::ab_props::kLidOneOnOneMigrationEnabled);
}

asio::awaitable<std::pair<Jid, Jid>> SendService::resolve_dm_wire_jid(Jid to) {
  auto alive = ctx_.keep_alive();
  Jid wire;
  if (co_await is_lid_migrated()) {
    wire = co_await needs_.lids->resolve_encryption_jid(to);
  } else {
    wire = to.to_non_ad();
    if (wire.server == Server::Lid) {
      if (auto phone = co_await needs_.lids->cache()->get_phone_number(wire.user_view())) wire = Jid::pn(*phone);
    }
  }
  Jid destination = dm_stanza_to(wire, to);
  co_return std::pair<Jid, Jid>{std::move(wire), std::move(destination)};
}

asio::awaitable<std::shared_ptr<const std::unordered_set<std::string>>> SendService::dm_memo_members(
    Jid wire, Jid own_pn, std::optional<Jid> own_lid, std::shared_ptr<const ResolvedDmDevices> devices) {
  auto alive = ctx_.keep_alive();
  auto keys = std::make_shared<std::unordered_set<std::string>>();
  std::vector<const Jid*> jids{&wire, &own_pn};
  if (own_lid) jids.push_back(&*own_lid);
  for (const Jid& d : devices->devices()) jids.push_back(&d);
  for (const Jid* j : jids) {
    std::string user(j->user_view());
    if (!keys->insert(user).second) continue;
    if (j->server == Server::Pn) {
      if (auto lid = co_await needs_.lids->cache()->get_current_lid(user)) keys->insert(std::move(*lid));
    } else if (j->server == Server::Lid) {
      if (auto phone = co_await needs_.lids->cache()->get_phone_number(user)) keys->insert(std::move(*phone));
    }
  }
  co_return keys;
}

asio::awaitable<std::expected<std::shared_ptr<const ResolvedDmDevices>, oriel_core::Error>>
SendService::resolve_dm_devices_memoized(Jid to, Jid wire, Jid own_pn, std::optional<Jid> own_lid, bool refresh_devices) {
  auto alive = ctx_.keep_alive();
  const bool memo = !refresh_devices && cache_config::device_memos_enabled(config_);
  const std::uint64_t generation = needs_.devices->topology()->current();
  if (memo) {
    if (auto found = co_await dm_devices_memo_.get(wire)) {
      std::shared_ptr<const DmDevicesMemo> entry = *found;
      if (entry->made_for(own_pn, own_lid)) {
        const std::uint64_t now = needs_.devices->topology()->current();
        if (entry->generation == now) co_return entry->devices;
        const auto& keys = *entry->user_keys;
        if (needs_.devices->topology()->unchanged_for(entry->generation,
                                            [&keys](std::string_view k) { return keys.contains(std::string(k)); })) {
          co_await dm_devices_memo_.insert(wire, std::make_shared<const DmDevicesMemo>(entry->renewed(now)));
          co_return entry->devices;
        }
      }
    }
  }
  auto resolved = co_await needs_.devices->resolve_dm_devices_uncached(to, wire, refresh_devices);
  if (!resolved) co_return std::unexpected(std::move(resolved.error()));
  auto set = std::make_shared<const ResolvedDmDevices>(std::move(resolved->devices), own_pn, own_lid);
  if (memo && resolved->memoizable) {
    auto keys = co_await dm_memo_members(wire, own_pn, own_lid, set);
    auto entry = std::make_shared<const DmDevicesMemo>(
        DmDevicesMemo{set, generation, std::move(keys), own_pn, own_lid});
    co_await dm_devices_memo_.insert(wire, std::move(entry));
  }
  co_return set;
}

asio::awaitable<std::expected<SendBranchResult, oriel_core::Error>> SendService::send_dm_branch(
    std::vector<Node> extra_nodes, std::optional<oriel_core::types::EditAttribute> edit, Jid to,
    std::shared_ptr<const oriel_proto::Message> message, std::string message_id, SendInstant send_time,
    bool status_reaction, bool refresh_devices, bool skip_recent_cache) {
  auto alive = ctx_.keep_alive();
  // 1. Content without message-level context is encoded once and shared.
  std::shared_ptr<const std::vector<std::uint8_t>> encoded;
  if (!message->message_context_info) {
    encoded = std::make_shared<const std::vector<std::uint8_t>>(oriel_core::codec::message_to_vec(*message));
  }
  // 2. Kept for retry receipts.
  if (!skip_recent_cache) {
    Jid chat = status_reaction ? Jid::status_broadcast() : to;
    std::optional<std::shared_ptr<const std::vector<std::uint8_t>>> bytes;
    if (encoded) bytes = encoded;
    co_await needs_.sessions->add_recent_message(std::move(chat), message_id, *message, std::move(bytes));
  }
  // 3. Own identity, one snapshot for the whole branch.
  const auto snapshot = ctx_.persistence_manager()->get_device_snapshot();
  if (!snapshot->device.pn) co_return std::unexpected(carried(request::ClientError::not_logged_in()));
  const Jid own_pn = *snapshot->device.pn;
  const std::optional<Jid> own_lid = snapshot->device.lid;

  // 4. Learn the recipient's LID when it is not known.
  if (to.server == Server::Pn && !(co_await needs_.lids->cache()->get_current_lid(to.user_view()))) {
    usync::LidQuerySpec spec{{to.to_non_ad()}, ctx_.generate_request_id()};
    auto answer = co_await client::execute(ctx_, std::move(spec));
    if (!answer) {
      send_log()->warn("LID query failed for {}, falling back to PN: {}", shown(to), answer.error().message());
    } else {
      for (auto& pair : *answer) {
        auto learned =
            co_await needs_.lids->add_mapping(pair.lid, pair.phone_number, lid_pn_cache::LearningSource::Usync);
        if (!learned) {
          send_log()->warn("Failed to persist LID mapping {} -> {}: {}", shown(Jid::pn(pair.phone_number)),
                           shown(Jid::lid(pair.lid)), learned.error().message());
        }
      }
    }
  }

  // 5. Wire JID and the stanza's destination.
  auto [wire, destination] = co_await resolve_dm_wire_jid(to);

  // 6. Devices.
  auto resolved = co_await resolve_dm_devices_memoized(to, wire, own_pn, own_lid, refresh_devices);
  if (!resolved) co_return std::unexpected(std::move(resolved.error()));
  std::shared_ptr<const ResolvedDmDevices> devices = std::move(*resolved);

  // 7. Sessions with every device.
  if (!devices->devices().empty()) {
    auto ensured = co_await needs_.sessions->ensure_sessions(to_vector(devices->devices()));
    if (!ensured) co_return std::unexpected(carried(std::move(ensured.error())));
  }

  // 8. Privacy token.
  bool issue_tc_token = false;
  if (to.server != Server::Group && to.server != Server::Newsletter && !status_reaction) {
    auto include = needs_.tc_tokens->maybe_include_tc_token(to, &extra_nodes, send_time.secs);
    issue_tc_token = co_await std::move(include);
    if (issue_tc_token) {
      oriel_core::log::logger("Client/TcToken")->debug("Scheduled tc token issuance after send for {}", shown(to));
    }
  }

  // 9. Session locks of every device, in lock order, held until the stanza is built.
  auto building = build_session_lock_keys(to_vector(devices->devices()));
  auto keys = co_await std::move(building);
  client::SessionGuardSet guards = co_await session_guards_for(std::move(keys));

  // 10. Signal stores.
  auto sessions = needs_.signal->stores().session_store.clone_box();
  auto identities = needs_.signal->stores().identity_store.clone_box();
  SendStores stores{*sessions, *identities};

  // 11. Reporting token, plaintexts, encryption and the stanza.
  std::optional<std::span<const std::uint8_t>> existing_secret;
  if (message->message_context_info && message->message_context_info->message_secret) {
    existing_secret = std::span<const std::uint8_t>(*message->message_context_info->message_secret);
  }
  std::optional<reporting_token::ReportingToken> token =
      encoded ? reporting_token::generate_reporting_token_from_encoded(*message, *encoded, message_id, own_pn,
                                                                       destination, existing_secret)
              : reporting_token::generate_reporting_token(*message, message_id, own_pn, destination, existing_secret);
  std::optional<oriel_proto::MessageContextInfo> context;
  if (token) context = reporting_token::reporting_context_info(token->message_secret);

  const auto recipients = devices->recipient_devices();
  const auto own_others = devices->own_other_devices();
  oriel_core::messages::DmPlaintexts plaintexts;
  if (!encoded) {
    auto built = MessageUtils::encode_dm_plaintexts(*message, context ? &*context : nullptr, destination);
    if (!built) {
      // The context could not be merged: the message goes without the reporting token.
      send_log()->warn("Reporting context dropped: {}", built.error().message());
      token.reset();
      context.reset();
      built = MessageUtils::encode_dm_plaintexts(*message, nullptr, destination);
    }
    if (!built) co_return std::unexpected(std::move(built.error()));
    plaintexts = std::move(*built);
  } else if (!own_others.empty()) {
    plaintexts = MessageUtils::dm_plaintexts_from_encoded(*encoded, context ? &*context : nullptr, destination);
  } else {
    plaintexts.recipient = MessageUtils::pad_with_context_from_encoded(*encoded, context ? &*context : nullptr);
  }

  std::vector<Node> participants;
  participants.reserve(devices->devices().size());
  const bool hide = classify::should_hide_decrypt_fail_for_send(edit, *message);
  const auto media = classify::media_type_from_message(*message);
  auto resolver = shared_resolver();
  if (!resolver) co_return std::unexpected(carried(request::ClientError::not_connected()));
  bool any_pkmsg = false;
  if (!recipients.empty()) {
    auto plaintext = std::make_shared<const std::vector<std::uint8_t>>(std::move(plaintexts.recipient));
    auto done = co_await encrypt_for_devices_into(media, ctx_.runtime(), resolver, to_vector(recipients),
                                                        std::move(plaintext), stores, participants, hide);
    if (!done) co_return std::unexpected(std::move(done.error()));
    any_pkmsg = done->first;
    // Own copies alone are no delivery: a send none of whose recipient devices could be
    // encrypted for fails.
    if (participants.empty()) {
      if (auto none = check_any_encrypted(recipients.size(), 0); !none) {
        co_return std::unexpected(carried(std::move(none.error())));
      }
    }
  }
  if (!own_others.empty()) {
    auto plaintext = std::make_shared<const std::vector<std::uint8_t>>(std::move(plaintexts.own_devices));
    auto done = co_await encrypt_for_devices_into(media, ctx_.runtime(), resolver, to_vector(own_others),
                                                        std::move(plaintext), stores, participants, hide);
    if (!done) co_return std::unexpected(std::move(done.error()));
    any_pkmsg = any_pkmsg || done->first;
  }
  if (auto any = check_any_encrypted(devices->devices().size(), participants.size()); !any) {
    co_return std::unexpected(carried(std::move(any.error())));
  }

  std::optional<std::vector<std::uint8_t>> device_identity;
  if (auto identity = needs_device_identity(any_pkmsg, snapshot->device.account.get())) {
    device_identity = std::move(*identity);
  }
  std::optional<Node> reporting;
  if (token) reporting = reporting_token::build_reporting_node(*token);

  DmStanzaParts parts{destination,
                            message_id,
                            classify::stanza_type_from_message(*message),
                            std::move(edit),
                            std::move(participants),
                            std::move(device_identity),
                            std::move(reporting),
                            std::move(extra_nodes)};
  SendBranchResult result;
  result.stanza = assemble_dm_stanza(std::move(parts));
  guards.clear();  // 12. released before the stanza goes out
  result.phash = devices->phash();
  if (token) result.message_secret = token->message_secret;
  result.issue_tc_token = issue_tc_token;
  co_return result;
}

}  // namespace oriel::send
