// Trusted-contact tokens on the client: the timing config from the A/B properties, the row
// key and the issuance JID of a contact, the privacy token of a direct message, our token
// issued after a send, and the renewal of an issuance after the contact's identity changed.

#include "client/tctoken_lifecycle.hpp"

#include <spdlog/spdlog.h>

#include "oriel/client/client.hpp"
#include "oriel_core/store/ab_props.hpp"
#include "lid_pn_cache/lid_mapping_service.hpp"
#include "oriel/signal_store/signal_store_service.hpp"
#include "oriel_binary/jid_forms.hpp"
#include "oriel_core/log.hpp"
#include "post_login/post_login_service.hpp"

namespace oriel::client::tctoken_lifecycle {

namespace asio = boost::asio;
namespace ab = oriel_core::store::ab_props;
using oriel_binary::Jid;
using oriel_binary::ObservedJid;
using oriel_binary::Server;

namespace {

std::shared_ptr<spdlog::logger> token_log() { return oriel_core::log::logger("Client/TcToken"); }

std::string observed(const Jid& jid) { return ObservedJid{jid}.to_string(); }

}  // namespace

asio::awaitable<tctoken::TcTokenConfig> tc_token_config(std::shared_ptr<Client> client) {
  auto props = client->post_login_service().ab_props();
  tctoken::TcTokenConfig config;
  config.duration = co_await props->get_int(ab::kTctokenDuration);
  config.num_buckets = co_await props->get_int(ab::kTctokenNumBuckets);
  config.duration_sender = co_await props->get_int(ab::kTctokenDurationSender);
  config.num_buckets_sender = co_await props->get_int(ab::kTctokenNumBucketsSender);
  co_return config.clamped();
}

asio::awaitable<std::string> resolve_tc_token_key(std::shared_ptr<Client> client, Jid jid) {
  std::optional<std::string> lid_user;
  if (jid.server != Server::Lid) {
    const std::string user(jid.user_view());
    lid_user = co_await client->lid_mapping().cache()->get_current_lid(user);
  }
  co_return tctoken::tc_token_key(jid, lid_user);
}

asio::awaitable<Jid> resolve_issuance_jid(std::shared_ptr<Client> client, Jid jid) {
  const bool to_lid = co_await client->post_login_service().ab_props()->is_enabled(ab::kLidTrustedTokenIssueToLid);
  const std::string user(jid.user_view());
  std::optional<std::string> lid_for_pn;
  std::optional<std::string> pn_for_lid;
  if (jid.server == Server::Lid) {
    if (!to_lid) pn_for_lid = co_await client->lid_mapping().cache()->get_phone_number(user);
  } else if (to_lid) {
    lid_for_pn = co_await client->lid_mapping().cache()->get_current_lid(user);
  }
  co_return tctoken::tc_token_issuance_jid(jid, to_lid, lid_for_pn, pn_for_lid);
}

asio::awaitable<bool> maybe_include_tc_token(std::shared_ptr<Client> client, Jid recipient,
                                             std::vector<oriel_binary::Node>* extra_nodes, std::int64_t now_s) {
  if (tctoken::tc_token_skips_recipient(recipient, client->is_own_jid(recipient))) co_return false;

  std::optional<std::string> lid_user;
  if (recipient.server == Server::Lid) {
    lid_user = std::string(recipient.user_view());
  } else {
    const std::string user(recipient.user_view());
    lid_user = co_await client->lid_mapping().cache()->get_current_lid(user);
  }
  const std::string key = tctoken::tc_token_key(recipient, lid_user);
  const tctoken::TcTokenConfig config = co_await tc_token_config(client);

  std::optional<store::TcTokenEntry> row;
  auto read = co_await client->persistence_manager()->backend()->get_tc_token(key);
  if (read) {
    row = std::move(*read);
  } else {
    token_log()->warn("Failed to get tc_token for {}: {}", observed(recipient), read.error().message());
  }

  const auto snap = client->device_snapshot();
  tctoken::TcTokenInputs in;
  in.row = row ? &*row : nullptr;
  in.config = config;
  in.now_s = now_s;
  if (lid_user) in.lid_user = *lid_user;
  if (snap->device.nct_salt) in.nct_salt = snap->device.nct_salt->span();
  // Both flags are read on every call, in this order.
  in.send_tc_token_flag = co_await client->post_login_service().ab_props()->is_enabled(ab::kPrivacyTokenOnAllOneOnOne);
  in.send_cs_token_flag = co_await client->post_login_service().ab_props()->is_enabled(ab::kNctTokenSendEnabled);

  tctoken::TcTokenDecision decision = tctoken::decide_privacy_token(in);
  if (decision.node) extra_nodes->push_back(std::move(*decision.node));
  token_log()->debug("privacy token for {}: {}", observed(recipient), tctoken::debug_text(decision.choice));
  co_return decision.issue_after_send;
}

asio::awaitable<void> issue_tc_token_after_send(std::shared_ptr<Client> client, Jid recipient) {
  if (recipient.is_bot() || recipient.is_status_broadcast()) co_return;
  const Jid target = co_await resolve_issuance_jid(client, recipient);
  const std::vector<Jid> one{target};
  auto spec = tctoken::IssuePrivacyTokensSpec::new_(one);
  auto issued = co_await client->execute(std::move(spec));
  if (!issued) {
    token_log()->debug("Failed to issue tc_token for {}: {}", observed(target), issued.error().message());
    co_return;
  }
  // The answer's tokens are not kept: only the time of our issuance matters here.
  co_await record_tc_token_sender_timestamp(std::move(client), std::move(recipient));
}

asio::awaitable<void> record_tc_token_sender_timestamp(std::shared_ptr<Client> client, Jid recipient) {
  std::string key = co_await resolve_tc_token_key(client, recipient);
  auto backend = client->persistence_manager()->backend();
  auto touched = co_await backend->touch_tc_token_sender_timestamp(std::move(key), tctoken::now_secs());
  if (!touched) {
    token_log()->warn("Failed to record tc_token sender_timestamp for {}: {}", observed(recipient),
                      touched.error().message());
  }
}

asio::awaitable<void> reissue_tc_token_after_identity_change(std::shared_ptr<Client> client, Jid contact) {
  // Waits for a re-issue of the same contact that is still running: one started after a
  // newer identity change must run too. The key is the user-level JID text, which never
  // equals a Signal address text (those carry a device).
  auto lock = co_await client->signal_store().session_lock_for(contact.to_non_ad_string());
  auto held = co_await oriel_core::sync::Mutex::lock_owned(lock);

  std::string key = co_await resolve_tc_token_key(client, contact);
  auto read = co_await client->persistence_manager()->backend()->get_tc_token(std::move(key));
  if (!read || !*read) co_return;
  const tctoken::TcTokenConfig config = co_await tc_token_config(client);
  const auto issued_at = tctoken::tc_token_reissue_timestamp(&**read, config, tctoken::now_secs());
  if (!issued_at) co_return;

  const Jid target = co_await resolve_issuance_jid(client, contact);
  const std::vector<Jid> one{target};
  auto spec = tctoken::IssuePrivacyTokensSpec::with_timestamp(one, *issued_at);
  auto answer = co_await client->execute(std::move(spec));
  if (!answer) {
    token_log()->debug("Failed to re-issue tctoken after identity change for {}: {}", observed(contact),
                       answer.error().message());
    co_return;
  }
  co_await store_issued_tc_tokens_with_sender_ts(client, std::move(answer->tokens), *issued_at);
  token_log()->debug("Re-issued tctoken after identity change for {}", observed(contact));
}

asio::awaitable<void> store_issued_tc_tokens_with_sender_ts(std::shared_ptr<Client> client,
                                                            std::vector<tctoken::ReceivedTcToken> tokens,
                                                            std::int64_t sender_timestamp) {
  auto backend = client->persistence_manager()->backend();
  for (tctoken::ReceivedTcToken& t : tokens) {
    if (t.token.empty()) continue;
    // Under the contact key of the token's JID (its LID user when known), where every
    // reader of the row looks; a phone-number key would leave the row unread.
    std::string key = co_await resolve_tc_token_key(client, t.jid);
    store::TcTokenEntry entry{std::move(t.token), t.timestamp, sender_timestamp};
    auto put = co_await backend->put_tc_token(std::move(key), std::move(entry));
    if (!put) token_log()->warn("Failed to store re-issued tc_token: {}", put.error().message());
  }
}

}  // namespace oriel::client::tctoken_lifecycle
