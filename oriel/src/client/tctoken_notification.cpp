// The "privacy_token" notification: a contact hands us its trusted-contact token. Each
// token is stored under the contact's key (its LID user whenever one is known); a newer
// token replaces an older one, the same token only moves its time forward.

#include <algorithm>

#include <spdlog/spdlog.h>

#include "oriel/cache_store/key_text.hpp"
#include "oriel/client/client.hpp"
#include "oriel/store/persistence_manager.hpp"
#include "lid_pn_cache/lid_mapping_service.hpp"
#include "client/tctoken_lifecycle.hpp"
#include "oriel_binary/jid_forms.hpp"
#include "oriel_core/log.hpp"

namespace oriel::client::tctoken_lifecycle {

namespace asio = boost::asio;
using oriel_binary::Jid;
using oriel_binary::Server;

namespace {

std::shared_ptr<spdlog::logger> token_log() { return oriel_core::log::logger("Client/TcToken"); }

// A key as a log line shows it (a phone number only as its token).
std::string key_log(std::string_view key) { return cache_store::key_log_form(cache_store::key_ref(key)); }

std::optional<Jid> attr_jid(const oriel_binary::NodeRef& node, std::string_view name) {
  const auto* value = node.get_attr(name);
  if (value == nullptr) return std::nullopt;
  return value->to_jid();
}

}  // namespace

bool is_privacy_token_notification(const oriel_binary::NodeRef& root) {
  if (root.tag.view() != "notification") return false;
  const auto* type = root.get_attr("type");
  std::string scratch;
  return type != nullptr && is_privacy_token_notification(root, type->as_str(scratch));
}

bool is_privacy_token_notification(const oriel_binary::NodeRef& root, std::string_view kind) {
  return root.tag.view() == "notification" && kind == "privacy_token";
}

asio::awaitable<bool> route_privacy_token_notification(std::shared_ptr<Client> client, SharedNode node) {
  if (!is_privacy_token_notification(node->root())) co_return false;
  co_await handle_privacy_token_notification(std::move(client), std::move(node));
  co_return true;
}

asio::awaitable<void> handle_privacy_token_notification(std::shared_ptr<Client> client, SharedNode node) {
  const auto& root = node->root();
  const std::optional<Jid> from = attr_jid(root, "from");
  const std::optional<Jid> sender_lid = attr_jid(root, "sender_lid");

  std::string key;
  if (sender_lid && !sender_lid->user_view().empty()) {
    key = std::string(sender_lid->user_view());
  } else if (!from) {
    token_log()->warn("privacy_token notification missing 'from' attribute");
    co_return;
  } else if (from->server == Server::Lid) {
    key = std::string(from->user_view());
  } else {
    const std::string user(from->user_view());
    if (auto lid = co_await client->lid_mapping().cache()->get_current_lid(user)) {
      key = std::move(*lid);
    } else {
      token_log()->debug("Cannot resolve LID for privacy_token sender {}, storing under PN",
                         oriel_binary::ObservedJid{*from}.to_string());
      key = user;
    }
  }

  auto parsed = tctoken::parse_privacy_token_notification(root);
  if (!parsed) {
    token_log()->warn("Failed to parse privacy_token notification: {}", parsed.error().message());
    co_return;
  }
  if (parsed->empty()) {
    token_log()->debug("privacy_token notification had no trusted_contact tokens");
    co_return;
  }

  auto backend = client->persistence_manager()->backend();
  for (tctoken::ParsedTokenData& received : *parsed) {
    auto stored = co_await backend->get_tc_token(key);
    if (!stored) {
      token_log()->warn("Failed to read tc_token for {}: {}, skipping", key_log(key), stored.error().message());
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
    } else {
      token_log()->warn("Failed to store tc_token for {}: {}", key_log(key), put.error().message());
    }
  }
}

}  // namespace oriel::client::tctoken_lifecycle
