// The pair-success iq: verification, signing, the device record, the own LID mapping, the
// sign reply and the events.

#include <limits>

#include "app_state/sync_port.hpp"
#include "lid_pn_cache/lid_port.hpp"
#include "oriel/service/client_context.hpp"
#include "oriel/store/commands.hpp"
#include "oriel/store/persistence_manager.hpp"
#include "pair/linking_connection.hpp"
#include "pair/pair_flow.hpp"
#include "oriel_binary/jid_forms.hpp"
#include "oriel_core/log.hpp"
#include "oriel_core/pair/pair_utils.hpp"
#include "oriel_core/text/redaction.hpp"
#include "oriel_proto/codec/device.hpp"
#include "pair_internal.hpp"
#include "pair/pair_log.hpp"

namespace oriel::pair {

namespace asio = boost::asio;
using oriel_binary::Jid;
using oriel_core::pair::PairUtils;

namespace {

asio::awaitable<void> send_error_reply(client::ClientContext& ctx, std::string id, std::uint16_t code,
                                       std::string_view text) {
  auto reply = PairUtils::build_pair_error_node(id, code, text);
  auto sent = co_await ctx.send_node(std::move(reply));
  if (!sent) pair_log()->error("Failed to send pair error node: {}", sent.error().message());
}

}  // namespace

PairSuccessFields read_pair_success(const oriel_binary::NodeRef& root) {
  auto jid_attr = [](const oriel_binary::NodeRef* node, std::string_view key) {
    if (node == nullptr) return Jid();
    const auto* v = node->get_attr(key);
    if (v == nullptr) return Jid();
    auto jid = v->to_jid();
    return jid ? *jid : Jid();
  };
  auto name_attr = [](const oriel_binary::NodeRef* node) {
    if (node == nullptr) return std::string();
    const auto* v = node->get_attr("name");
    return v ? v->to_string() : std::string();
  };
  PairSuccessFields f;
  f.id = text_attr(root, "id");
  f.success = root.get_optional_child("pair-success");
  if (f.success == nullptr) return f;
  f.identity_bytes = PairUtils::extract_device_identity_bytes(*f.success);
  f.business_name = name_attr(f.success->get_optional_child("biz"));
  f.platform = name_attr(f.success->get_optional_child("platform"));
  const oriel_binary::NodeRef* device = f.success->get_optional_child("device");
  f.jid = jid_attr(device, "jid");
  f.lid = jid_attr(device, "lid");
  return f;
}

std::optional<std::pair<std::string, std::string>> own_lid_mapping(const Jid& jid, const Jid& lid) {
  if (jid.user.view().empty() || lid.user.view().empty()) return std::nullopt;
  return std::pair<std::string, std::string>(std::string(lid.user.view()), std::string(jid.user.view()));
}

asio::awaitable<void> handle_pair_success(LinkingService& linking_service, SharedNode iq) {
  client::ClientContext& ctx = linking_service.context();
  const oriel_binary::NodeRef& root = iq->root();
  linking_service.connection().update_server_time_offset(root);
  PairSuccessFields fields = read_pair_success(root);
  if (!fields.id) {
    pair_log()->error("Received pair-success without request ID");
    co_return;
  }
  const std::string id = *fields.id;
  if (!fields.identity_bytes) {
    co_await send_error_reply(ctx, id, 500, "internal-error");
    pair_log()->error("pair-success is missing device-identity");
    co_return;
  }
  const oriel_binary::NodeRef* success = fields.success;
  const std::optional<std::span<const std::uint8_t>> identity_bytes = fields.identity_bytes;
  const std::string business_name = std::move(fields.business_name);
  const std::string platform = std::move(fields.platform);
  const Jid jid = std::move(fields.jid);
  const Jid lid = std::move(fields.lid);

  pair::LinkingState& linking = linking_service.state();
  std::shared_ptr<const store::BoundDevice> before;
  std::optional<oriel_core::pair::PairCryptoResult> signed_identity;
  {
    auto guard = co_await linking.pair_code_m->lock();
    before = linking_service.device_snapshot();
    const store::Device& d = before->device;
    const oriel_core::pair::DeviceState state{d.adv_secret_key, d.identity_key, d.noise_key};
    auto crypto = PairUtils::do_pair_crypto(state, *identity_bytes);
    if (!crypto) {
      guard.unlock();
      const oriel_core::pair::PairCryptoError& e = crypto.error();
      pair_log()->error("Pairing crypto failed: {}", e.message());
      co_await send_error_reply(ctx, id, e.code(), e.text());
      ctx.event_bus().dispatch(events::PairError{jid, lid, business_name, platform, e.message()});
      co_return;
    }
    signed_identity.emplace(std::move(*crypto));
    linking.pair_code = oriel_core::pair_code::PairCodePaired{};
  }

  {
    auto guard = co_await linking.qr_stop_m.lock();
    std::optional<QrSender> stop = std::exchange(linking.qr_stop, std::nullopt);
    guard.unlock();
    if (stop) {
      (void)stop->try_send(QrSignal{});
      stop.reset();
      pair_log()->debug("Sent QR rotation stop signal");
    } else {
      pair_log()->debug("QR rotation channel not yet stored — is_logged_in guard will stop the task");
    }
  }

  auto account = oriel_proto::codec::adv_signed_device_identity_decode(signed_identity->signed_identity);
  if (!account) {
    pair_log()->error("FATAL: Failed to re-decode self-signed identity for event, pairing cannot complete: {}",
                      account.error().message());
    ctx.event_bus().dispatch(events::PairError{
        jid, lid, business_name, platform,
        fmt::format("internal error: failed to decode identity for event: {}", account.error().message())});
    co_return;
  }

  // Each command is a named local before its co_await (g++ 12, see oriel_core/runtime.hpp).
  auto pm = ctx.persistence_manager();
  {
      store::DeviceCommand command(store::DeviceCommand::SetPnJid{jid});
    co_await pm->process_command(std::move(command));
  }
  {
    // The account and the duty to run the initial app-state sync land in one write: a
    // record that holds the account knows the phone's app state is still to come, in this
    // process or in a later one. Refusals of an earlier link are that link's.
    auto link = [command = store::DeviceCommand(store::DeviceCommand::SetAccount{std::move(*account)})](
                    store::Device& d) mutable {
      store::commands::apply_command_to_device(d, std::move(command));
      d.app_state_bootstrap_owed = true;
      d.app_state_refused.clear();
    };
    co_await pm->modify_device(std::move(link));
  }
  {
      store::DeviceCommand command(store::DeviceCommand::SetLidJid{lid});
    co_await pm->process_command(std::move(command));
  }

  bool props_flag = false;
  if (auto props = PairUtils::extract_pairing_props(*success)) props_flag = props->lid_migrated.value_or(false);
  const auto& old_pn = before->device.pn;
  const bool same_account = old_pn && old_pn->user == jid.user;
  if (!(same_account && !props_flag)) {
    pair_log()->info("Account 1:1-LID-migrated (pair-success client-props): {}", props_flag);
    {
          store::DeviceCommand command(store::DeviceCommand::SetLidMigrated{props_flag});
      co_await pm->process_command(std::move(command));
    }
  }
  auto clear_prekeys_flag = [](store::Device& d) { d.server_has_prekeys = false; };
  co_await pm->modify_device(std::move(clear_prekeys_flag));

  if (auto mapping = own_lid_mapping(jid, lid)) {
    const std::string& lid_user = mapping->first;
    const std::string& pn_user = mapping->second;
    auto failed = co_await linking_service.lids().add_pairing_mapping(lid_user, pn_user);
    if (!failed) {
      pair_log()->info("Added own LID-PN mapping to cache: {} <-> {}", lid_user,
                       oriel_core::text::phone_token(pn_user));
    } else {
      pair_log()->warn("Failed to persist own LID-PN mapping {} <-> {}: {}", lid_user,
                       oriel_core::text::phone_token(pn_user), *failed);
    }
  }

  if (!business_name.empty()) {
    pair_log()->info("✅ Setting push_name during pairing: '{}'", business_name);
    {
          store::DeviceCommand command(store::DeviceCommand::SetPushName{business_name});
      co_await pm->process_command(std::move(command));
    }
  } else {
    pair_log()->info("⚠️ business_name not found in pair-success, push_name remains unset for now.");
  }

  auto reply = PairUtils::build_pair_success_response(id, std::move(signed_identity->signed_identity),
                                                      signed_identity->key_index);
  auto sent = co_await ctx.send_node(std::move(reply));
  if (!sent) {
    // The record already holds the account: the application must learn the link failed.
    std::string why = fmt::format("Failed to send pair-device-sign: {}", sent.error().message());
    pair_log()->error("{}", why);
    ctx.event_bus().dispatch(events::PairError{jid, lid, business_name, platform, std::move(why)});
    co_return;
  }

  // The next login runs the initial app-state sync.
  linking_service.app_state().arm_bootstrap();
  linking_service.connection().link_completed();
  pair_log()->info("Successfully paired {}", oriel_binary::ObservedJid{jid}.to_string());
  ctx.event_bus().dispatch(events::PairSuccess{jid, lid, business_name, platform});
}

}  // namespace oriel::pair
