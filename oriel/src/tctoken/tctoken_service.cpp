// Trusted-contact tokens: the timing config from the A/B properties, the row key and the
// issuance JID of a contact, the privacy token of a direct message, our token issued after
// a send, the renewal of an issuance after the contact's identity changed, the
// identity-change task, and the "privacy_token" notification (a contact hands us its token:
// stored under the contact's key, its LID user whenever one is known; a newer token
// replaces an older one, the same token only moves its time forward).

#include "tctoken/tctoken_service.hpp"

#include <algorithm>

#include <spdlog/spdlog.h>

#include "oriel/cache_store/key_text.hpp"
#include "oriel/device_registry/device_port.hpp"
#include "oriel/lid_pn_cache/lid_pn_cache.hpp"
#include "oriel/service/client_context.hpp"
#include "oriel/signal_store/signal_store_port.hpp"
#include "oriel/store/persistence_manager.hpp"
#include "oriel_binary/jid_forms.hpp"
#include "oriel_core/log.hpp"
#include "oriel_core/store/ab_props.hpp"
#include "oriel_core/time.hpp"
#include "presence/presence_port.hpp"

namespace oriel::tctoken {

namespace asio = boost::asio;
namespace ab = oriel_core::store::ab_props;
using oriel_binary::Jid;
using oriel_binary::ObservedJid;
using oriel_binary::Server;

namespace {

std::shared_ptr<spdlog::logger> token_log() { return oriel_core::log::logger("Client/TcToken"); }

std::string observed(const Jid& jid) { return ObservedJid{jid}.to_string(); }

// A key as a log line shows it (a phone number only as its token).
std::string key_log(std::string_view key) { return cache_store::key_log_form(cache_store::key_ref(key)); }

std::optional<Jid> attr_jid(const oriel_binary::NodeRef& node, std::string_view name) {
  const auto* value = node.get_attr(name);
  if (value == nullptr) return std::nullopt;
  return value->to_jid();
}

asio::awaitable<void> issue_task(std::shared_ptr<const void> alive, TcTokenService& tokens, Jid recipient) {
  if (!alive) co_return;
  co_await tokens.issue_after_send(std::move(recipient));
}

asio::awaitable<void> identity_change_task(std::shared_ptr<const void> alive, TcTokenService& tokens, Jid device) {
  if (!alive) co_return;
  co_await tokens.handle_local_identity_change(std::move(device));
}

}  // namespace

asio::awaitable<void> reissue_tc_token(std::shared_ptr<const void> alive, std::shared_ptr<TcTokenPort> port,
                                       Jid contact) {
  if (!alive) co_return;
  co_await port->reissue_tc_token_after_identity_change(std::move(contact));
}

TcTokenService::TcTokenService(client::ClientContext& ctx, Needs needs) : ctx_(ctx), needs_(std::move(needs)) {}

void TcTokenService::issue_tc_token_after_send(Jid recipient) {
  auto alive = ctx_.keep_alive();
  if (!alive) {
    token_log()->debug("Skipping fire-and-forget issuance: client dropped");
    return;
  }
  ctx_.runtime()->spawn_detached(issue_task(std::move(alive), *this, std::move(recipient)));
}

void TcTokenService::react_to_local_identity_change(Jid device) {
  auto alive = ctx_.keep_alive();
  if (!alive) return;
  ctx_.runtime()->spawn_detached(identity_change_task(std::move(alive), *this, std::move(device)));
}

asio::awaitable<TcTokenConfig> TcTokenService::tc_token_config() {
  auto alive = ctx_.keep_alive();
  auto props = needs_.ab_props;
  TcTokenConfig config;
  config.duration = co_await props->get_int(ab::kTctokenDuration);
  config.num_buckets = co_await props->get_int(ab::kTctokenNumBuckets);
  config.duration_sender = co_await props->get_int(ab::kTctokenDurationSender);
  config.num_buckets_sender = co_await props->get_int(ab::kTctokenNumBucketsSender);
  co_return config.clamped();
}

asio::awaitable<std::string> TcTokenService::resolve_tc_token_key(Jid jid) {
  auto alive = ctx_.keep_alive();
  std::optional<std::string> lid_user;
  if (jid.server != Server::Lid) {
    const std::string user(jid.user_view());
    lid_user = co_await needs_.lid_pn->get_current_lid(user);
  }
  co_return tc_token_key(jid, lid_user);
}

asio::awaitable<std::optional<std::vector<std::uint8_t>>> TcTokenService::lookup_tc_token_for_jid(Jid jid) {
  auto alive = ctx_.keep_alive();
  std::string key = co_await resolve_tc_token_key(jid);
  const TcTokenConfig config = co_await tc_token_config();
  auto read = co_await ctx_.persistence_manager()->backend()->get_tc_token(std::move(key));
  if (!read) {
    oriel_core::log::logger("oriel::send::tctoken_lifecycle")
        ->warn("Failed to get tc_token for {}: {}", observed(jid), read.error().message());
    co_return std::nullopt;
  }
  if (!*read || (*read)->token.empty() || is_tc_token_expired_with((*read)->token_timestamp, config)) {
    co_return std::nullopt;
  }
  co_return std::move((*read)->token);
}

asio::awaitable<Jid> TcTokenService::resolve_issuance_jid(Jid jid) {
  auto alive = ctx_.keep_alive();
  const bool to_lid = co_await needs_.ab_props->is_enabled(ab::kLidTrustedTokenIssueToLid);
  const std::string user(jid.user_view());
  std::optional<std::string> lid_for_pn;
  std::optional<std::string> pn_for_lid;
  if (jid.server == Server::Lid) {
    if (!to_lid) pn_for_lid = co_await needs_.lid_pn->get_phone_number(user);
  } else if (to_lid) {
    lid_for_pn = co_await needs_.lid_pn->get_current_lid(user);
  }
  co_return tc_token_issuance_jid(jid, to_lid, lid_for_pn, pn_for_lid);
}

asio::awaitable<bool> TcTokenService::maybe_include_tc_token(Jid recipient, std::vector<oriel_binary::Node>* extra_nodes,
                                                      std::int64_t now_s) {
  auto alive = ctx_.keep_alive();
  if (tc_token_skips_recipient(recipient, client::is_own_user(ctx_, recipient))) co_return false;

  std::optional<std::string> lid_user;
  if (recipient.server == Server::Lid) {
    lid_user = std::string(recipient.user_view());
  } else {
    const std::string user(recipient.user_view());
    lid_user = co_await needs_.lid_pn->get_current_lid(user);
  }
  const std::string key = tc_token_key(recipient, lid_user);
  const TcTokenConfig config = co_await tc_token_config();

  std::optional<store::TcTokenEntry> row;
  auto read = co_await ctx_.persistence_manager()->backend()->get_tc_token(key);
  if (read) {
    row = std::move(*read);
  } else {
    token_log()->warn("Failed to get tc_token for {}: {}", observed(recipient), read.error().message());
  }

  const auto snap = ctx_.persistence_manager()->get_device_snapshot();
  TcTokenInputs in;
  in.row = row ? &*row : nullptr;
  in.config = config;
  in.now_s = now_s;
  if (lid_user) in.lid_user = *lid_user;
  if (snap->device.nct_salt) in.nct_salt = snap->device.nct_salt->span();
  // Both flags are read on every call, in this order.
  in.send_tc_token_flag = co_await needs_.ab_props->is_enabled(ab::kPrivacyTokenOnAllOneOnOne);
  in.send_cs_token_flag = co_await needs_.ab_props->is_enabled(ab::kNctTokenSendEnabled);

  TcTokenDecision decision = decide_privacy_token(in);
  if (decision.node) extra_nodes->push_back(std::move(*decision.node));
  token_log()->debug("privacy token for {}: {}", observed(recipient), debug_text(decision.choice));
  co_return decision.issue_after_send;
}

asio::awaitable<void> TcTokenService::issue_after_send(Jid recipient) {
  auto alive = ctx_.keep_alive();
  if (recipient.is_bot() || recipient.is_status_broadcast()) co_return;
  const Jid target = co_await resolve_issuance_jid(recipient);
  const std::vector<Jid> one{target};
  auto spec = IssuePrivacyTokensSpec::new_(one);
  auto issued = co_await client::execute(ctx_, std::move(spec));
  if (!issued) {
    token_log()->debug("Failed to issue tc_token for {}: {}", observed(target), issued.error().message());
    co_return;
  }
  // The answer's tokens are not kept: only the time of our issuance matters here.
  co_await record_tc_token_sender_timestamp(std::move(recipient));
}

asio::awaitable<void> TcTokenService::record_tc_token_sender_timestamp(Jid recipient) {
  auto alive = ctx_.keep_alive();
  std::string key = co_await resolve_tc_token_key(recipient);
  auto backend = ctx_.persistence_manager()->backend();
  auto touched = co_await backend->touch_tc_token_sender_timestamp(std::move(key), now_secs());
  if (!touched) {
    token_log()->warn("Failed to record tc_token sender_timestamp for {}: {}", observed(recipient),
                      touched.error().message());
  }
}

asio::awaitable<void> TcTokenService::reissue_tc_token_after_identity_change(Jid contact) {
  auto alive = ctx_.keep_alive();
  // Waits for a re-issue of the same contact that is still running: one started after a
  // newer identity change must run too. The key is the user-level JID text, which never
  // equals a Signal address text (those carry a device).
  auto lock = co_await needs_.signal->session_lock_for(contact.to_non_ad_string());
  auto held = co_await oriel_core::sync::Mutex::lock_owned(lock);

  std::string key = co_await resolve_tc_token_key(contact);
  auto read = co_await ctx_.persistence_manager()->backend()->get_tc_token(std::move(key));
  if (!read || !*read) co_return;
  const TcTokenConfig config = co_await tc_token_config();
  const auto issued_at = tc_token_reissue_timestamp(&**read, config, now_secs());
  if (!issued_at) co_return;

  const Jid target = co_await resolve_issuance_jid(contact);
  const std::vector<Jid> one{target};
  auto spec = IssuePrivacyTokensSpec::with_timestamp(one, *issued_at);
  auto answer = co_await client::execute(ctx_, std::move(spec));
  if (!answer) {
    token_log()->debug("Failed to re-issue tctoken after identity change for {}: {}", observed(contact),
                       answer.error().message());
    co_return;
  }
  co_await store_issued_tc_tokens_with_sender_ts(std::move(answer->tokens), *issued_at);
  token_log()->debug("Re-issued tctoken after identity change for {}", observed(contact));
}

asio::awaitable<void> TcTokenService::store_issued_tc_tokens_with_sender_ts(std::vector<ReceivedTcToken> tokens,
                                                                           std::int64_t sender_timestamp) {
  auto alive = ctx_.keep_alive();
  auto backend = ctx_.persistence_manager()->backend();
  for (ReceivedTcToken& t : tokens) {
    if (t.token.empty()) continue;
    // Under the contact key of the token's JID (its LID user when known), where every
    // reader of the row looks; a phone-number key would leave the row unread.
    std::string key = co_await resolve_tc_token_key(t.jid);
    store::TcTokenEntry entry{std::move(t.token), t.timestamp, sender_timestamp};
    auto put = co_await backend->put_tc_token(std::move(key), std::move(entry));
    if (!put) token_log()->warn("Failed to store re-issued tc_token: {}", put.error().message());
  }
}


asio::awaitable<void> TcTokenService::handle_local_identity_change(Jid contact) {
  auto alive = ctx_.keep_alive();
  // Only the primary device speaks for the contact; the account's own identity is handled
  // where it is found.
  if (contact.device != 0 || client::is_own_user(ctx_, contact)) co_return;
  co_await needs_.devices->clear_registry_after_identity_change(contact);
  if (!contact.is_bot() && !contact.is_status_broadcast()) {
    co_await needs_.tc_tokens->reissue_tc_token_after_identity_change(contact);
  }
  events::IdentityChange event;
  event.jid = std::move(contact);
  event.timestamp = oriel_core::time::now_utc();
  event.implicit = true;  // found locally, not announced by the service
  ctx_.event_bus().dispatch(std::move(event));
}


asio::awaitable<bool> TcTokenService::handle_privacy_token_notification(client::SharedNode node) {
  auto alive = ctx_.keep_alive();
  const auto& root = node->root();
  const std::optional<Jid> from = attr_jid(root, "from");
  const std::optional<Jid> sender_lid = attr_jid(root, "sender_lid");

  std::string key;
  if (sender_lid && !sender_lid->user_view().empty()) {
    key = std::string(sender_lid->user_view());
  } else if (!from) {
    token_log()->warn("privacy_token notification missing 'from' attribute");
    co_return true;
  } else if (from->server == Server::Lid) {
    key = std::string(from->user_view());
  } else {
    const std::string user(from->user_view());
    if (auto lid = co_await needs_.lid_pn->get_current_lid(user)) {
      key = std::move(*lid);
    } else {
      token_log()->debug("Cannot resolve LID for privacy_token sender {}, storing under PN",
                         oriel_binary::ObservedJid{*from}.to_string());
      key = user;
    }
  }

  auto parsed = parse_privacy_token_notification(root);
  if (!parsed) {
    token_log()->warn("Failed to parse privacy_token notification: {}", parsed.error().message());
    co_return true;
  }
  if (parsed->empty()) {
    token_log()->debug("privacy_token notification had no trusted_contact tokens");
    co_return true;
  }

  auto backend = ctx_.persistence_manager()->backend();
  bool stored_new = false;
  bool stored_all = true;
  for (ParsedTokenData& received : *parsed) {
    auto stored = co_await backend->get_tc_token(key);
    if (!stored) {
      token_log()->warn("Failed to read tc_token for {}: {}, skipping", key_log(key), stored.error().message());
      stored_all = false;
      continue;
    }
    const std::optional<store::TcTokenEntry>& row = *stored;
    if (row && row->token == received.token) {
      // The same token again: only a later time moves the stored one forward.
      if (received.timestamp > row->token_timestamp) {
        auto refreshed = co_await backend->store_received_tc_token(key, received.token, received.timestamp);
        if (!refreshed) {
          token_log()->warn("Failed to refresh tc_token timestamp for {}: {}", key_log(key),
                            refreshed.error().message());
          stored_all = false;
        }
      }
      continue;
    }
    if (row && !row->token.empty() && row->token_timestamp > received.timestamp) {
      token_log()->debug("Skipping older token for {} (incoming={}, existing={})", key_log(key), received.timestamp,
                         row->token_timestamp);
      continue;
    }
    auto put = co_await backend->store_received_tc_token(key, std::move(received.token), received.timestamp);
    if (put) {
      token_log()->debug("Stored tc_token for {} (t={})", key_log(key), received.timestamp);
      stored_new = true;
    } else {
      token_log()->warn("Failed to store tc_token for {}: {}", key_log(key), put.error().message());
      stored_all = false;
    }
  }

  // A followed contact's new token goes into its subscription at once.
  if (!stored_all) token_log()->warn("privacy_token notification left unacknowledged: the service sends it again");
  if (!stored_new || !from) co_return stored_all;
  auto renewed = co_await needs_.presence->re_subscribe_when_active(*from);
  if (!renewed) {
    const oriel_core::Error& e = renewed.error();
    token_log()->debug("Failed to re-subscribe presence for {}: {}", observed(*from),
                       e.cause() != nullptr ? e.cause()->message() : e.message());
  }
  co_return stored_all;
}

}  // namespace oriel::tctoken
