#include "groups/prepare_group_stanza.hpp"

#include <fmt/format.h>

#include "groups/group_devices.hpp"
#include "reporting_token/reporting_token.hpp"
#include "send/classify.hpp"
#include "send/dm.hpp"
#include "oriel_binary/jid_forms.hpp"
#include "oriel_core/log.hpp"
#include "oriel_core/messages/codec.hpp"
#include "oriel_core/messages/message_utils.hpp"
#include "oriel_signal/core/address.hpp"
#include "oriel_signal/crypto/primitives.hpp"
#include "oriel_signal/protocol/group_cipher.hpp"

namespace oriel::groups {

namespace asio = boost::asio;
using oriel_binary::ObservedJid;
using oriel_core::messages::MessageUtils;

namespace {

auto group_stanza_log() { return oriel_core::log::logger("oriel::send::group"); }
std::string shown(const Jid& j) { return ObservedJid{j}.to_string(); }

template <class E>
oriel_core::Error with_context(std::string context, E e) {
  return oriel_core::Error(std::move(context), std::move(e));
}

}  // namespace

asio::awaitable<std::expected<PreparedGroupStanza, oriel_core::Error>> prepare_group_stanza(GroupStanzaInput in) {
  const GroupInfo& info = *in.group_info;
  const oriel_proto::Message& message = *in.message;
  const bool lid_group = info.addressing_mode == cache_store::AddressingMode::Lid;
  // 1. The device the message goes out as.
  const Jid sender = lid_group ? in.own_lid : in.own_pn;

  // 2. One encoding; the reporting token from it.
  std::shared_ptr<const std::vector<std::uint8_t>> encoded;
  if (!message.message_context_info) {
    encoded = in.encoded_message ? in.encoded_message
                                 : std::make_shared<const std::vector<std::uint8_t>>(
                                       oriel_core::codec::message_to_vec(message));
  }
  std::optional<std::span<const std::uint8_t>> existing_secret;
  if (message.message_context_info && message.message_context_info->message_secret) {
    existing_secret = std::span<const std::uint8_t>(*message.message_context_info->message_secret);
  }
  std::optional<reporting_token::ReportingToken> token =
      encoded ? reporting_token::generate_reporting_token_from_encoded(message, *encoded, in.id, in.to, in.to,
                                                                       existing_secret)
              : reporting_token::generate_reporting_token(message, in.id, in.to, in.to, existing_secret);
  std::optional<oriel_proto::MessageContextInfo> context;
  if (token) context = reporting_token::reporting_context_info(token->message_secret);

  // 3. Distribution targets.
  std::optional<std::vector<Jid>> targets;
  if (in.skdm_target_devices) {
    if (!in.skdm_target_devices->empty()) {
      group_stanza_log()->debug("SKDM distribution to {} specific devices for group {}", in.skdm_target_devices->size(),
                                shown(in.to));
      targets = std::move(in.skdm_target_devices);
    }
  } else if (in.resolve_all_devices) {
    auto users = distribution_query_users(info, sender);
    auto devices = co_await in.resolver->resolve_devices(std::move(users));
    if (!devices) co_return std::unexpected(std::move(devices).error());
    targets = distribution_targets_from_devices(std::move(*devices), info, sender, in.to);
  }

  // 4. A required distribution needs someone to reach.
  if (in.require_distribution && (!targets || targets->empty())) {
    co_return std::unexpected(oriel_core::Error("required sender-key distribution has no targets"));
  }

  // 5. Participant hash (never for the status broadcast).
  std::optional<std::string> phash;
  if (in.to.server == oriel_binary::Server::Group) {
    if (in.resolved_devices) {
      phash = in.resolved_devices->phash(sender);
    } else if (targets) {
      auto set = build_group_phash_set(*targets, sender);
      auto h = MessageUtils::participant_list_hash(set);
      if (h) {
        phash = std::move(*h);
      } else {
        group_stanza_log()->warn("Failed to compute group phash for {}: {}", shown(in.to), h.error().message());
      }
    }
  }

  // 6. The account's own sender key of this chat.
  const auto address = oriel_binary::to_protocol_address<oriel_signal::ProtocolAddress>(sender);
  const auto name = oriel_signal::protocol::SenderKeyName::from_parts(in.to.to_string(), address.as_str());

  // 7. The targets' session locks, until the fan-out is done.
  // Named before the await: a conditional temporary in an awaited call's arguments is
  // destroyed twice by this compiler.
  std::vector<Jid> lock_set = targets ? *targets : std::vector<Jid>{};
  auto locking = in.resolver->lock_device_sessions(std::move(lock_set));
  auto session_guards = co_await std::move(locking);

  // 8. Sessions with the targets.
  std::optional<send::SessionPlan> plan;
  bool stale = false;
  if (targets) {
    auto setup_lock = co_await in.sender_keys.session_setup_lock(name.as_str());
    std::expected<send::SessionPlan, oriel_core::Error> ensured = std::unexpected(oriel_core::Error("unset"));
    {
      auto held = co_await setup_lock->lock();
      ensured = co_await send::ensure_sessions_for_devices(in.runtime, in.resolver, *targets, in.stores);
    }
    if (ensured) {
      plan = std::move(*ensured);
    } else if (in.require_distribution) {
      co_return std::unexpected(with_context("required sender-key session setup failed", std::move(ensured).error()));
    } else {
      group_stanza_log()->warn("SKDM session setup failed for group {}, continuing without distribution: {}",
                               shown(in.to), ensured.error().message());
      stale = send::is_device_unregistered_error(ensured.error());
    }
  }

  // 9. The padded plaintext of the group message.
  std::vector<std::uint8_t> plaintext =
      encoded ? MessageUtils::pad_with_context_from_encoded(*encoded, context ? &*context : nullptr)
              : MessageUtils::encode_and_pad_with_context(message, context ? &*context : nullptr);

  // 10. The sender key's lock, from the distribution message to the stored encryption.
  auto key_lock = co_await in.sender_keys.sender_key_lock(name.as_str());
  auto key_held = co_await key_lock->lock();
  oriel_signal::crypto::OsRandom random;

  // 11. The distribution message (the key is made when there is none).
  std::optional<std::vector<std::uint8_t>> skdm;
  if (targets) {
    auto made = co_await oriel_signal::protocol::create_sender_key_distribution_message(in.sender_keys, name, random);
    if (!made) co_return std::unexpected(std::move(made).error());
    skdm = made->serialized();
  }

  // 12. The pairwise fan-out.
  const bool hide = send::classify::should_hide_decrypt_fail_for_send(in.edit, message);
  std::vector<Node> participants;
  std::vector<Jid> skipped;
  std::vector<Jid> distributed;
  std::optional<std::vector<std::uint8_t>> device_identity;
  if (targets && plan) {
    oriel_proto::Message carrier;
    oriel_proto::Message_SenderKeyDistributionMessage body;
    body.group_jid = in.to.to_string();
    body.sender_key_distribution = std::move(*skdm);
    carrier.sender_key_distribution_message_2 = std::move(body);
    auto padded = std::make_shared<const std::vector<std::uint8_t>>(MessageUtils::encode_and_pad(carrier));
    auto raw = co_await send::encrypt_for_devices_with_sessions_raw_detailed(std::move(*plan), in.runtime, in.stores,
                                                                            *targets, std::move(padded));
    for (const auto& d : raw.encrypted) distributed.push_back(d.jid);
    if (in.require_distribution && (raw.encrypted.size() != targets->size() || raw.deferred_error)) {
      auto users = stale_users_for(raw.unregistered_seen, raw.unregistered_devices, &*targets, distributed, info);
      oriel_core::Error source =
          raw.deferred_error
              ? oriel_core::Error(raw.deferred_error->message(), raw.deferred_error)
              : oriel_core::Error(fmt::format("sender-key distribution encrypted {} of {} required targets",
                                              raw.encrypted.size(), targets->size()));
      RequiredSenderKeyDistributionError required(std::move(source), std::move(users));
      std::string text = required.message();
      co_return std::unexpected(oriel_core::Error(std::move(text), std::move(required)));
    }
    if (raw.unregistered_seen) {
      stale = true;
      skipped.insert(skipped.end(), raw.unregistered_devices.begin(), raw.unregistered_devices.end());
    }
    for (auto& d : raw.encrypted) {
      participants.push_back(send::encrypted_device_to_participant_node(std::move(d), std::nullopt, hide));
    }
    if (!participants.empty()) {
      auto identity = send::needs_device_identity(raw.any_pkmsg, in.account.get());
      if (identity) {
        device_identity = std::move(*identity);
      } else if (in.require_distribution) {
        co_return std::unexpected(std::move(identity).error());
      }
    }
  }

  // 13. The session locks go before the group encryption.
  session_guards.reset();

  // 14. One encryption with the sender key.
  auto sealed = co_await oriel_signal::protocol::group_encrypt(in.sender_keys, name, plaintext, random);
  key_held.unlock();
  if (!sealed) co_return std::unexpected(with_context("group encrypt failed", std::move(sealed).error()));

  // 15, 16. The stanza.
  GroupStanzaParts parts;
  parts.to = in.to;
  parts.id = in.id;
  parts.type = std::string(send::classify::stanza_type_from_message(message));
  parts.addressing_mode = info.addressing_mode;
  if (in.edit && in.edit->kind() != oriel_core::types::EditAttribute::Kind::Empty) {
    parts.edit = in.edit->to_string_val();
  }
  parts.phash = phash;
  parts.participants = std::move(participants);
  parts.device_identity = std::move(device_identity);
  parts.skmsg = sealed->serialized();
  if (auto media = send::classify::media_type_from_message(message)) parts.media_type = std::string(*media);
  parts.hide_decrypt_fail = hide;
  if (token) parts.reporting = reporting_token::build_reporting_node(*token);
  parts.extra_nodes = std::move(in.extra_nodes);

  // 17. The result.
  PreparedGroupStanza out;
  out.node = build_group_message_node(std::move(parts));
  out.stale_device_users = stale_users_for(stale, skipped, targets ? &*targets : nullptr, distributed, info);
  if (targets) out.skdm_targets = std::move(*targets);
  out.distributed_devices = std::move(distributed);
  out.sender_jid = sender;
  if (token) out.message_secret = token->message_secret;
  co_return out;
}

}  // namespace oriel::groups
