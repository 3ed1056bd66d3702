// The public send call with its newsletter road, the orchestration of every end-to-end
// send (checks, branch choice, durable Signal state, participant-hash waiter, the send,
// then the message secret, the group bookkeeping and the token issuance), and the session
// locks of a device set in lock order.

#include <spdlog/spdlog.h>

#include "send/send_service.hpp"

#include "groups/group_send_port.hpp"
#include "msg_secret/msg_secret.hpp"
#include "msg_secret/outbound_secret_port.hpp"
#include "oriel/device_registry/device_port.hpp"
#include "prekeys/session_port.hpp"
#include "tctoken/tctoken_port.hpp"
#include "oriel/service/client_context.hpp"
#include "oriel/request/request_utils.hpp"
#include "oriel/signal_store/signal_store_port.hpp"
#include "send/carried.hpp"
#include "send/dm.hpp"
#include "lid_pn_cache/lid_mapping_port.hpp"
#include "send/classify.hpp"
#include "send/metadata.hpp"
#include "send/retry_route.hpp"
#include "oriel_binary/builder.hpp"
#include "oriel_binary/jid_forms.hpp"
#include "oriel_core/log.hpp"
#include "oriel_core/messages/codec.hpp"
#include "oriel_core/messages/proto_helpers.hpp"
#include "send/send_log.hpp"

namespace oriel::send {

namespace asio = boost::asio;
using detail::carried;
using oriel_binary::Jid;
using oriel_binary::Node;
using oriel_binary::NodeBuilder;
using oriel_binary::Server;

namespace {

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
  if (!parsed || !is_user_device_jid(*parsed) || parsed->server == Server::Bot) return std::nullopt;
  return *parsed;
}

}  // namespace

SendService::SendService(client::ClientContext& ctx, const cache_config::CacheConfig& config, Needs needs)
    : ctx_(ctx), config_(config), needs_(std::move(needs)) {}

// ---- The peer send ----

asio::awaitable<PeerSendPort::Result> SendService::send_peer(Jid to, oriel_proto::Message message) {
  auto alive = ctx_.keep_alive();
  if (!alive) co_return std::unexpected(oriel_core::Error("client is gone"));
  // The id outlives the send, which holds only a view of it.
  const std::string id = request::RequestUtils::message_id_now(ctx_.pn());
  SendPipelineOptions options;
  options.peer = true;
  options.message_id = std::string_view(id);
  auto boxed = std::make_shared<oriel_proto::Message>(std::move(message));
  co_return co_await send_message_impl(std::move(to), std::move(boxed), std::move(options));
}

// ---- The encryption's resolver ----

namespace {

// `e` under its own message, so its type stays visible to find_cause.
template <class E>
oriel_core::Error boxed_error(E e) {
  std::string message = e.message();
  return oriel_core::Error(std::move(message), std::move(e));
}

}  // namespace

std::shared_ptr<client::SendContextResolver> SendService::shared_resolver() {
  auto alive = ctx_.keep_alive();
  if (!alive) return nullptr;
  return std::shared_ptr<client::SendContextResolver>(std::const_pointer_cast<void>(std::move(alive)), this);
}

asio::awaitable<client::SendResult<std::vector<Jid>>> SendService::resolve_devices(std::vector<Jid> users) {
  auto alive = ctx_.keep_alive();
  auto slot = send_context_slots_.get_user_devices;
  if (!slot) co_return co_await needs_.devices->get_user_devices(std::move(users));
  co_return co_await slot(std::move(users));
}

asio::awaitable<client::SendResult<prekeys::PreKeyFetchOutcome>> SendService::fetch_prekeys_for_identity_check(
    std::vector<Jid> devices) {
  auto alive = ctx_.keep_alive();
  auto slot = send_context_slots_.fetch_pre_keys;
  std::expected<prekeys::PreKeyFetchOutcome, request::IqError> fetched;
  if (!slot) {
    fetched = co_await needs_.sessions->fetch_pre_keys(std::move(devices), prekeys::PreKeyFetchReason::identity());
  } else {
    fetched = co_await slot(std::move(devices), prekeys::PreKeyFetchReason::identity());
  }
  if (fetched) co_return std::move(*fetched);
  // A server refusal comes back as the bare ServerErrorCode, so it stands at the top of the
  // chain.
  if (const auto* code = request::ServerErrorCode::from_error_chain(fetched.error())) {
    co_return std::unexpected(boxed_error(request::ServerErrorCode(*code)));
  }
  co_return std::unexpected(boxed_error(std::move(fetched.error())));
}

asio::awaitable<std::optional<std::string>> SendService::get_lid_for_phone(std::string phone_user) {
  auto alive = ctx_.keep_alive();
  co_return co_await needs_.lids.cache()->get_current_lid(phone_user);
}

void SendService::on_local_identity_change(Jid device) { needs_.identity->react_to_local_identity_change(std::move(device)); }

asio::awaitable<std::optional<client::SessionGuardSet>> SendService::lock_device_sessions(std::vector<Jid> devices) {
  auto alive = ctx_.keep_alive();
  if (devices.empty()) co_return std::nullopt;
  auto keys = co_await build_session_lock_keys(std::move(devices));
  co_return co_await session_guards_for(std::move(keys));
}

std::string SendService::new_message_id(std::uint64_t unix_secs) const {
  return request::RequestUtils::message_id_at(ctx_.pn(), unix_secs);
}

asio::awaitable<std::expected<SendResult, SendError>> SendService::send_message(Jid to, oriel_proto::Message message) {
  auto alive = ctx_.keep_alive();
  auto boxed = std::make_shared<oriel_proto::Message>(std::move(message));
  co_return co_await send_message_with_options_inner(std::move(to), std::move(boxed), SendOptions{});
}

asio::awaitable<std::expected<SendResult, SendError>> SendService::send_message_with_options_inner(
    Jid to, std::shared_ptr<oriel_proto::Message> message, SendOptions options) {
  auto alive = ctx_.keep_alive();
  if (auto valid = validate_extra_stanza_nodes(options.extra_stanza_nodes); !valid) {
    co_return std::unexpected(std::move(valid.error()));
  }
  if (options.message_id && options.message_id->empty()) {
    co_return std::unexpected(SendError::invalid_request("message ID must not be empty"));
  }
  messages_sent_.fetch_add(1, std::memory_order_relaxed);
  if (options.ephemeral_expiration && *options.ephemeral_expiration != 0) {
    if (!oriel_core::proto_helpers::MessageExt::set_ephemeral_expiration(*message, *options.ephemeral_expiration)) {
      send_log()->warn("Could not set contextInfo.expiration on this message type");
    }
  }
  const SendInstant instant = SendInstant::now();
  std::string message_id =
      options.message_id ? std::move(*options.message_id) : new_message_id(instant.unix_secs_u64());
  Jid result_to = to;

  if (to.server == Server::Newsletter) {
    const std::string_view type =
        options.stanza_type ? wire_text(*options.stanza_type) : classify::stanza_type_from_message(*message);
    auto meta = infer_stanza_metadata(*message).meta;
    NodeBuilder plaintext("plaintext");
    if (auto media = classify::media_type_from_message(*message)) {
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
    auto sent = co_await ctx_.send_node(std::move(stanza));
    if (!sent) co_return std::unexpected(SendError::from_client_error(std::move(sent.error())));
    co_return SendResult{std::move(message_id), std::move(result_to)};
  }

  auto metadata = infer_stanza_metadata(*message);
  auto biz = infer_biz_node(*message, instant.unix_secs_u64());
  SendPipelineOptions pipeline;
  pipeline.send_instant = instant;
  pipeline.extra_stanza_nodes =
      build_extra_stanza_nodes(to, std::move(metadata.meta), std::move(biz), std::move(options.extra_stanza_nodes));
  pipeline.edit = std::move(metadata.edit);
  pipeline.message_id = message_id;
  pipeline.refresh_group_info = options.refresh_group_info;
  pipeline.refresh_devices = options.refresh_devices;
  pipeline.stanza_type = options.stanza_type;
  auto done = co_await send_message_impl(std::move(to), std::move(message), std::move(pipeline));
  if (!done) co_return std::unexpected(SendError::from_any_error(std::make_shared<const oriel_core::Error>(done.error())));
  co_return SendResult{std::move(message_id), std::move(result_to)};
}

asio::awaitable<std::expected<void, oriel_core::Error>> SendService::send_message_impl(
    Jid to, std::shared_ptr<oriel_proto::Message> message, SendPipelineOptions options) {
  auto alive = ctx_.keep_alive();
  const SendInstant instant = options.send_instant ? *options.send_instant : SendInstant::now();
  if (auto valid = validate_extra_stanza_nodes(options.extra_stanza_nodes); !valid) {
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
      options.message_id ? std::string(*options.message_id) : new_message_id(instant.unix_secs_u64());
  std::shared_ptr<const oriel_proto::Message> content = message;

  std::expected<SendBranchResult, oriel_core::Error> branch;
  if (recipient.server == Server::Group) {
    // A named request: a braced temporary inside the awaited expression is destroyed twice
    // by this compiler's coroutines.
    groups::GroupSend request{recipient,  content, options.edit, options.extra_stanza_nodes, message_id,
                              options.refresh_group_info, options.refresh_devices, options.skip_recent_cache};
    branch = co_await box_send_branch(needs_.group_sends->send_group_branch(std::move(request)));
  } else if (options.peer) {
    branch = co_await box_send_branch(send_peer_branch(recipient, content, message_id));
  } else {
    branch = co_await box_send_branch(send_dm_branch(std::move(options.extra_stanza_nodes), options.edit,
                                                           recipient, content, message_id, instant, status_reaction,
                                                           options.refresh_devices, options.skip_recent_cache));
  }
  if (!branch) co_return std::unexpected(std::move(branch.error()));
  SendBranchResult result = std::move(*branch);

  if (auto durable = co_await needs_.signal.persist_signal_state_pre_wire(); !durable) {
    co_return std::unexpected(carried(std::move(durable.error())));
  }

  const bool waiter = !options.skip_recent_cache && result.phash.has_value();
  if (waiter) {
    request::PhashWaiter w{recipient, *result.phash, 0, static_cast<std::uint8_t>(recipient.server == Server::Group ? 1 : 0)};
    std::lock_guard lk(needs_.response_waiters->mutex);
    needs_.response_waiters->map.insert_phash(message_id, std::move(w));
  }

  Node stanza = std::move(result.stanza);
  if (status_reaction) {
    stanza.attrs.insert(oriel_binary::CompactString::from_static("to"), oriel_binary::NodeValue(Jid::status_broadcast()));
  }
  if (options.stanza_type) {
    stanza.attrs.insert(oriel_binary::CompactString::from_static("type"),
                        oriel_binary::detail::to_value(wire_text(*options.stanza_type)));
  }

  auto sent = co_await ctx_.send_node(std::move(stanza));
  if (!sent) {
    if (waiter) {
      std::lock_guard lk(needs_.response_waiters->mutex);
      (void)needs_.response_waiters->map.remove(message_id);
    }
    co_return std::unexpected(carried(std::move(sent.error())));
  }

  if (!options.skip_recent_cache && result.message_secret) {
    std::optional<Jid> sender = result.secret_sender;
    if (!sender) sender = recipient.server == Server::Bot ? ctx_.lid() : ctx_.pn();
    co_await needs_.secrets->queue_outbound_msg_secret(recipient, std::move(sender), message_id, *result.message_secret, instant,
                                       msg_secret::classify(*content, recipient.is_bot()));
  }
  if (result.skdm_update) co_await result.skdm_update();
  result.held_guard.reset();

  if (result.issue_tc_token) needs_.tc_tokens->issue_tc_token_after_send(recipient);
  co_return std::expected<void, oriel_core::Error>();
}

asio::awaitable<std::vector<Jid>> SendService::build_session_lock_keys(std::vector<Jid> devices) {
  auto alive = ctx_.keep_alive();
  std::vector<Jid> keys;
  keys.reserve(devices.size());
  for (Jid& d : devices) keys.push_back(co_await needs_.lids.resolve_encryption_jid(std::move(d)));
  co_return session_lock_keys_from_encryption_jids(std::move(keys));
}

asio::awaitable<client::SessionGuardSet> SendService::session_guards_for(std::vector<Jid> keys) {
  auto alive = ctx_.keep_alive();
  client::SessionGuardSet guards;
  guards.reserve(keys.size());
  for (const Jid& key : keys) {
    auto address = oriel_binary::to_protocol_address<oriel_signal::ProtocolAddress>(key);
    auto lock = co_await needs_.signal.session_lock_for(std::string(address.as_str()));
    guards.push_back(co_await oriel_core::sync::Mutex::lock_owned(std::move(lock)));
  }
  co_return guards;
}

}  // namespace oriel::send
