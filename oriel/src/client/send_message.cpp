// The public send call with its newsletter road, the orchestration of every end-to-end
// send (checks, branch choice, durable Signal state, participant-hash waiter, the send,
// then the message secret, the group bookkeeping and the token issuance), and the
// storing of a sent message's secret.

#include <spdlog/spdlog.h>

#include "oriel/client/client.hpp"
#include "msg_secret/message_secret_service.hpp"
#include "oriel/signal_store/signal_store_service.hpp"
#include "msg_secret/msg_secret.hpp"
#include "groups/group_send_port.hpp"
#include "client/tctoken_lifecycle.hpp"
#include "send_carried.hpp"
#include "send/classify.hpp"
#include "send/metadata.hpp"
#include "send/retry_route.hpp"
#include "oriel_binary/builder.hpp"
#include "oriel_binary/jid_forms.hpp"
#include "oriel_core/log.hpp"
#include "oriel_core/messages/codec.hpp"
#include "oriel_core/messages/proto_helpers.hpp"

namespace oriel::client {

namespace asio = boost::asio;
using send_detail::carried;
using oriel_binary::Jid;
using oriel_binary::Node;
using oriel_binary::NodeBuilder;
using oriel_binary::Server;
using send::SendError;

namespace {

std::shared_ptr<spdlog::logger> send_log() { return oriel_core::log::logger("oriel::send"); }

constexpr const char* kNewsletterText =
    "newsletter JIDs are not valid on the E2E send path; use newsletter().edit_message/revoke_message (pin is "
    "unsupported on channels)";
constexpr const char* kStatusText =
    "send_message to status@broadcast requires reaction_message.key.participant = status author (user JID). Use "
    "client.status() for posting new statuses.";

// The status author a reaction names, when it is a user JID (a group or other address
// would take another branch than the one the request is for).
std::optional<Jid> status_reaction_author(const oriel_proto::Message& message) {
  if (!message.reaction_message || !message.reaction_message->key) return std::nullopt;
  const auto& participant = message.reaction_message->key->participant;
  if (!participant) return std::nullopt;
  auto parsed = Jid::from_str(*participant);
  if (!parsed || !send::is_user_device_jid(*parsed) || parsed->server == Server::Bot) return std::nullopt;
  return *parsed;
}

}  // namespace

asio::awaitable<std::expected<send::SendResult, SendError>> Client::send_message(Jid to, oriel_proto::Message message) {
  auto self = shared_from_this();
  auto boxed = std::make_shared<oriel_proto::Message>(std::move(message));
  co_return co_await send_message_with_options_inner(std::move(to), std::move(boxed), send::SendOptions{});
}

asio::awaitable<std::expected<send::SendResult, SendError>> Client::send_message_with_options_inner(
    Jid to, std::shared_ptr<oriel_proto::Message> message, send::SendOptions options) {
  auto self = shared_from_this();
  if (auto valid = send::validate_extra_stanza_nodes(options.extra_stanza_nodes); !valid) {
    co_return std::unexpected(std::move(valid.error()));
  }
  if (options.message_id && options.message_id->empty()) {
    co_return std::unexpected(SendError::invalid_request("message ID must not be empty"));
  }
  messages_sent.fetch_add(1, std::memory_order_relaxed);
  if (options.ephemeral_expiration && *options.ephemeral_expiration != 0) {
    if (!oriel_core::proto_helpers::MessageExt::set_ephemeral_expiration(*message, *options.ephemeral_expiration)) {
      send_log()->warn("Could not set contextInfo.expiration on this message type");
    }
  }
  const send::SendInstant instant = send::SendInstant::now();
  std::string message_id =
      options.message_id ? std::move(*options.message_id) : generate_message_id_at(instant.unix_secs_u64());
  Jid result_to = to;

  if (to.server == Server::Newsletter) {
    const std::string_view type =
        options.stanza_type ? send::wire_text(*options.stanza_type) : send::classify::stanza_type_from_message(*message);
    auto meta = send::infer_stanza_metadata(*message).meta;
    NodeBuilder plaintext("plaintext");
    if (auto media = send::classify::media_type_from_message(*message)) {
      plaintext = std::move(plaintext).attr("mediatype", *media);
    }
    std::vector<Node> children;
    children.reserve(2 + options.extra_stanza_nodes.size());
    children.push_back(std::move(plaintext).bytes(oriel_core::codec::message_to_vec(*message)).build());
    if (meta) children.push_back(std::move(*meta));
    for (auto& n : options.extra_stanza_nodes) children.push_back(std::move(n));
    Node stanza = NodeBuilder("message")
                      .attr("to", to)
                      .attr("type", type)
                      .attr("id", message_id)
                      .children(std::move(children))
                      .build();
    auto sent = co_await send_node(std::move(stanza));
    if (!sent) co_return std::unexpected(SendError::from_client_error(std::move(sent.error())));
    co_return send::SendResult{std::move(message_id), std::move(result_to)};
  }

  auto metadata = send::infer_stanza_metadata(*message);
  auto biz = send::infer_biz_node(*message, instant.unix_secs_u64());
  send::SendPipelineOptions pipeline;
  pipeline.send_instant = instant;
  pipeline.extra_stanza_nodes =
      send::build_extra_stanza_nodes(to, std::move(metadata.meta), std::move(biz), std::move(options.extra_stanza_nodes));
  pipeline.edit = std::move(metadata.edit);
  pipeline.message_id = message_id;
  pipeline.refresh_group_info = options.refresh_group_info;
  pipeline.refresh_devices = options.refresh_devices;
  pipeline.stanza_type = options.stanza_type;
  auto done = co_await send_message_impl(std::move(to), std::move(message), std::move(pipeline));
  if (!done) co_return std::unexpected(SendError::from_any_error(std::make_shared<const oriel_core::Error>(done.error())));
  co_return send::SendResult{std::move(message_id), std::move(result_to)};
}

asio::awaitable<std::expected<void, oriel_core::Error>> Client::send_message_impl(
    Jid to, std::shared_ptr<oriel_proto::Message> message, send::SendPipelineOptions options) {
  auto self = shared_from_this();
  const send::SendInstant instant = options.send_instant ? *options.send_instant : send::SendInstant::now();
  if (auto valid = send::validate_extra_stanza_nodes(options.extra_stanza_nodes); !valid) {
    co_return std::unexpected(carried(std::move(valid.error())));
  }
  if (options.message_id && options.message_id->empty()) {
    co_return std::unexpected(carried(SendError::invalid_request("message ID must not be empty")));
  }
  if (to.server == Server::Newsletter) co_return std::unexpected(carried(SendError::invalid_request(kNewsletterText)));

  const bool status_reaction = to.is_status_broadcast();
  Jid recipient = to;
  if (status_reaction) {
    auto author = status_reaction_author(*message);
    if (!author) co_return std::unexpected(carried(SendError::invalid_request(kStatusText)));
    recipient = std::move(*author);
  }
  std::string message_id =
      options.message_id ? std::string(*options.message_id) : generate_message_id_at(instant.unix_secs_u64());
  std::shared_ptr<const oriel_proto::Message> content = message;

  std::expected<send::SendBranchResult, oriel_core::Error> branch;
  if (recipient.server == Server::Group) {
    // A named request: a braced temporary inside the awaited expression is destroyed twice
    // by this compiler's coroutines.
    groups::GroupSend request{recipient,  content, options.edit, options.extra_stanza_nodes, message_id,
                              options.refresh_group_info, options.refresh_devices, options.skip_recent_cache};
    branch = co_await send::box_send_branch(group_send_port().send_group_branch(std::move(request)));
  } else if (options.peer) {
    branch = co_await send::box_send_branch(send_peer_branch(recipient, content, message_id));
  } else {
    branch = co_await send::box_send_branch(send_dm_branch(std::move(options.extra_stanza_nodes), options.edit,
                                                           recipient, content, message_id, instant, status_reaction,
                                                           options.refresh_devices, options.skip_recent_cache));
  }
  if (!branch) co_return std::unexpected(std::move(branch.error()));
  send::SendBranchResult result = std::move(*branch);

  if (auto durable = co_await signal_store_->persist_signal_state_pre_wire(); !durable) {
    co_return std::unexpected(carried(std::move(durable.error())));
  }

  const bool waiter = !options.skip_recent_cache && result.phash.has_value();
  if (waiter) {
    register_phash_waiter(message_id, *result.phash, recipient, recipient.server == Server::Group ? 1 : 0);
  }

  Node stanza = std::move(result.stanza);
  if (status_reaction) {
    stanza.attrs.insert(oriel_binary::CompactString::from_static("to"), oriel_binary::NodeValue(Jid::status_broadcast()));
  }
  if (options.stanza_type) {
    stanza.attrs.insert(oriel_binary::CompactString::from_static("type"),
                        oriel_binary::detail::to_value(send::wire_text(*options.stanza_type)));
  }

  auto sent = co_await send_node(std::move(stanza));
  if (!sent) {
    if (waiter) {
      std::lock_guard lk(response_waiters_->mutex);
      (void)response_waiters_->map.remove(message_id);
    }
    co_return std::unexpected(carried(std::move(sent.error())));
  }

  if (!options.skip_recent_cache && result.message_secret) {
    std::optional<Jid> sender = result.secret_sender;
    if (!sender) sender = recipient.server == Server::Bot ? lid() : pn();
    co_await message_secrets_->queue_outbound_msg_secret(recipient, std::move(sender), message_id, *result.message_secret, instant,
                                       msg_secret::classify(*content, recipient.is_bot()));
  }
  if (result.skdm_update) co_await result.skdm_update();
  result.held_guard.reset();

  if (result.issue_tc_token) {
    if (auto strong = weak_from_this().lock()) {
      runtime_->spawn_detached(tctoken_lifecycle::issue_tc_token_after_send(std::move(strong), recipient));
    } else {
      oriel_core::log::logger("Client/TcToken")->debug("Skipping fire-and-forget issuance: client dropped");
    }
  }
  co_return std::expected<void, oriel_core::Error>();
}

asio::awaitable<void> Client::persist_outbound_msg_secret(Jid chat, std::optional<Jid> sender, std::string message_id,
                                                          std::array<std::uint8_t, 32> secret,
                                                          send::SendInstant send_time) {
  auto self = shared_from_this();
  // Without the content at hand the class is Bot in a bot chat, else Text.
  const auto cls = chat.is_bot() ? msg_secret::MsgSecretClass::Bot : msg_secret::MsgSecretClass::Text;
  co_await message_secrets_->queue_outbound_msg_secret(std::move(chat), std::move(sender), std::move(message_id), secret, send_time, cls);
}

}  // namespace oriel::client
