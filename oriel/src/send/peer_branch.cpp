// The own-device branch (a message to one other device of the account, under that
// device's session lock, with a pre-flight that refuses before encrypting when a pre-key
// message would need an account identity the record does not have) and the one-attempt
// app-state key share built on it.

#include <fmt/format.h>
#include "tctoken/tctoken_port.hpp"

#include "oriel_proto/message.pb.hpp"
#include "msg_secret/outbound_secret_port.hpp"
#include "oriel/device_registry/device_port.hpp"
#include "groups/group_send_port.hpp"

#include "send/send_service.hpp"

#include "lid_pn_cache/lid_mapping_port.hpp"
#include "oriel/service/client_context.hpp"
#include "oriel/signal_store/signal_store_port.hpp"
#include "oriel/store/persistence_manager.hpp"
#include "prekeys/session_port.hpp"
#include "send/carried.hpp"
#include "send/classify.hpp"
#include "send/dm.hpp"
#include "oriel_binary/builder.hpp"
#include "oriel_binary/jid_forms.hpp"
#include "oriel_core/messages/message_utils.hpp"
#include "oriel_signal/protocol/session_checkout.hpp"
#include "oriel_signal/protocol/session_cipher.hpp"

namespace oriel::send {

namespace asio = boost::asio;
using detail::carried;
using oriel_binary::Jid;
using oriel_binary::Node;
using oriel_binary::NodeBuilder;

namespace {

bool same_device(const Jid& a, const std::optional<Jid>& b) {
  return b && a.user_view() == b->user_view() && a.device == b->device;
}

// Whether the stored session would make the next encryption a pre-key message.
bool would_emit_pkmsg(const oriel_signal::protocol::state::SessionRecord& record) {
  const auto& state = record.session_state();
  if (!state) return true;
  auto pending = state->unacknowledged_pre_key_message_items();
  return !pending || pending->has_value();
}

}  // namespace

asio::awaitable<std::expected<SendBranchResult, oriel_core::Error>> SendService::send_peer_branch(
    Jid to, std::shared_ptr<const oriel_proto::Message> message, std::string message_id) {
  auto alive = ctx_.keep_alive();
  // Own-device messages carry account material: only the account's other devices get one.
  {
    const auto snapshot = ctx_.persistence_manager()->get_device_snapshot();
    if (!client::is_own_user(ctx_, to) || same_device(to, snapshot->device.pn) || same_device(to, snapshot->device.lid)) {
      co_return std::unexpected(oriel_core::Error(
          fmt::format("peer send refused: {} is not another device of this account", oriel_binary::ObservedJid{to}.to_string())));
    }
  }
  const Jid session_jid = co_await needs_.lids->resolve_encryption_jid(to);
  const auto address = oriel_binary::to_protocol_address<oriel_signal::ProtocolAddress>(session_jid);
  auto lock = co_await needs_.signal->session_lock_for(std::string(address.as_str()));
  auto guard = co_await oriel_core::sync::Mutex::lock_owned(std::move(lock));

  auto sessions = needs_.signal->stores().session_store.clone_box();
  auto identities = needs_.signal->stores().identity_store.clone_box();
  const auto snapshot = ctx_.persistence_manager()->get_device_snapshot();
  const oriel_proto::ADVSignedDeviceIdentity* account = snapshot->device.account.get();
  const auto options = classify::peer_message_options_from_message(*message);
  const auto plaintext = oriel_core::messages::MessageUtils::encode_and_pad(*message);

  if (account == nullptr) {
    auto checkout = co_await oriel_signal::protocol::SessionCheckout::load(*sessions, address);
    if (!checkout) co_return std::unexpected(carried(std::move(checkout.error())));
    bool pkmsg = true;
    if (*checkout) {
      pkmsg = would_emit_pkmsg((*checkout)->record());
      auto restored = co_await (*checkout)->commit();
      if (!restored) {
        co_return std::unexpected(oriel_core::Error("restoring checked-out session after pairwise retry pre-flight",
                                                    std::move(restored.error())));
      }
    }
    if (pkmsg) {
      co_return std::unexpected(oriel_core::Error(
          "peer pkmsg requires <device-identity> (account is None); refusing before message_encrypt to avoid "
          "advancing the sender chain"));
    }
  }

  auto sent = co_await oriel_signal::protocol::session_cipher::message_encrypt(plaintext, address, *sessions,
                                                                               *identities);
  if (!sent) co_return std::unexpected(carried(std::move(sent.error())));
  auto ciphertext = classify::extract_ciphertext(std::move(*sent));
  if (!ciphertext) co_return std::unexpected(oriel_core::Error("Unexpected peer encryption message type"));
  auto identity = needs_device_identity(ciphertext->is_prekey, account);
  if (!identity) co_return std::unexpected(std::move(identity.error()));

  std::vector<Node> children;
  children.reserve(3);
  children.push_back(NodeBuilder("enc")
                         .attr("v", "2")
                         .attr("type", ciphertext->enc_type)
                         .bytes(std::move(ciphertext->bytes))
                         .build());
  children.push_back(NodeBuilder("meta").attr("appdata", "default").build());
  if (*identity) children.push_back(NodeBuilder("device-identity").bytes(std::move(**identity)).build());
  NodeBuilder stanza("message");
  stanza = std::move(stanza)
               .attr("to", to)
               .attr("id", message_id)
               .attr("type", "text")
               .attr("category", "peer")
               .attr("push_priority", options.force ? "high_force" : "high");
  if (options.privacy_sensitive) stanza = std::move(stanza).attr("privacy_sensitive", "1");
  SendBranchResult result;
  result.stanza = std::move(stanza).children(std::move(children)).build();
  co_return result;
}

asio::awaitable<std::expected<void, oriel_core::Error>> SendService::send_app_state_sync_key_share_once(
    Jid to, oriel_proto::Message message, std::string message_id) {
  auto alive = ctx_.keep_alive();
  // The keys go only to another device of this account; refused before any session work.
  {
    const auto snapshot = ctx_.persistence_manager()->get_device_snapshot();
    if (!client::is_own_user(ctx_, to) || same_device(to, snapshot->device.pn) || same_device(to, snapshot->device.lid)) {
      co_return std::unexpected(oriel_core::Error(fmt::format(
          "app-state key share refused: {} is not another device of this account", oriel_binary::ObservedJid{to}.to_string())));
    }
  }
  std::vector<Jid> devices{to};
  auto ensured = co_await needs_.sessions->ensure_sessions(std::move(devices));
  if (!ensured) co_return std::unexpected(carried(std::move(ensured.error())));
  SendPipelineOptions options;
  options.peer = true;
  options.message_id = message_id;
  auto boxed = std::make_shared<oriel_proto::Message>(std::move(message));
  co_return co_await send_message_impl(std::move(to), std::move(boxed), std::move(options));
}

}  // namespace oriel::send
