#include "history_sync/seed_collector.hpp"

#include <limits>

namespace oriel::history_sync {

namespace {

using cache_config::MsgSecretPolicy;
using oriel_binary::Jid;
using oriel_binary::Server;

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();

std::int64_t lifetime_secs(const cache_config::MsgSecretRetention& l, int kind) {
  const auto& d = kind == 2 ? l.bot : kind == 1 ? l.poll_and_event : l.text;
  const std::uint64_t secs = d.secs;
  return secs > static_cast<std::uint64_t>(kMax) ? kMax : static_cast<std::int64_t>(secs);
}

std::int64_t saturating_add(std::int64_t a, std::int64_t b) {
  std::int64_t out = 0;
  return __builtin_add_overflow(a, b, &out) ? kMax : out;
}

}  // namespace

bool is_bot_chat(Server server, std::string_view user, std::uint16_t device) {
  if (server == Server::Bot) return true;
  return server == Server::Pn && device == 0 && (user.starts_with("1313555") || user.starts_with("131655500"));
}

void push_unique_sender(SenderSet& senders, Jid jid) {
  for (auto& slot : senders.slots) {
    if (slot && *slot == jid) return;
    if (!slot) {
      slot = std::move(jid);
      return;
    }
  }
}

void HistorySecretSeedCollector::cache_chat(Jid chat) {
  chat_is_bot_ = is_bot_chat(chat.server, chat.user_view(), chat.device);
  cached_chat_id_ = std::make_shared<const std::string>(chat.to_non_ad_string());
  cached_chat_ = std::move(chat);
}

std::size_t HistorySecretSeedCollector::visit(const oriel_core::history_sync::HistoryMsgSecretRecordRef& r) {
  if (s_.policy == MsgSecretPolicy::Disabled || !s_.seed_from_history || r.message_secret.size() != 32) return 0;
  if (r.chat_jid != last_chat_text_) {
    last_chat_text_.assign(r.chat_jid);
    cached_chat_.reset();
    cached_chat_id_.reset();
    const auto scan = oriel_binary::parse_jid_scan(r.chat_jid);
    if (scan.status == oriel_binary::JidScan::Status::Ok) {
      chat_is_bot_ = is_bot_chat(scan.server, scan.user, scan.device);
    } else if (auto parsed = Jid::from_str(r.chat_jid)) {
      cache_chat(std::move(*parsed));
    } else {
      chat_is_bot_ = false;
    }
  }
  int kind = 0;
  if (r.invokes_bot || chat_is_bot_) {
    kind = 2;
  } else if (s_.policy == MsgSecretPolicy::BotOnly) {
    return 0;
  } else {
    kind = r.is_poll_or_event ? 1 : 0;
  }
  const std::int64_t lifetime = lifetime_secs(s_.lifetimes, kind);
  std::optional<std::int64_t> t;
  if (r.message_timestamp && *r.message_timestamp < (1ull << 63)) t = static_cast<std::int64_t>(*r.message_timestamp);
  const bool full = s_.policy == MsgSecretPolicy::Full;
  if (!full && t && saturating_add(*t, lifetime) <= s_.now) return 0;
  const std::int64_t expires_at = full ? 0 : saturating_add(t.value_or(s_.now), lifetime);
  const std::int64_t message_ts = t.value_or(0);
  if (!cached_chat_) {
    auto parsed = Jid::from_str(r.chat_jid);
    if (!parsed) return 0;
    cache_chat(std::move(*parsed));
  }
  const Jid& chat = *cached_chat_;
  SenderSet senders;
  if (r.from_me) {
    if (s_.own_lid) push_unique_sender(senders, *s_.own_lid);
    if (s_.own_pn) push_unique_sender(senders, *s_.own_pn);
  } else if (chat.server == Server::Pn || chat.server == Server::Lid || chat.is_bot()) {
    push_unique_sender(senders, chat.with_device(0));
    if (is_bot_chat(chat.server, chat.user_view(), chat.device) && s_.own_lid) push_unique_sender(senders, *s_.own_lid);
  } else {
    const auto& text = r.key_participant ? r.key_participant : r.participant;
    if (text) {
      if (auto parsed = Jid::from_str(*text)) push_unique_sender(senders, parsed->with_device(0));
    }
  }
  std::size_t added = 0;
  oriel_core::SharedBytes secret;
  for (const auto& sender : senders.slots) {
    if (!sender) continue;
    if (added == 0) {
      secret = oriel_core::SharedBytes::from_vector(
          std::vector<std::uint8_t>(r.message_secret.begin(), r.message_secret.end()));
    }
    entries_.push_back(store::MsgSecretEntry{cached_chat_id_,
                                             store::MsgSecretEntry::sender_id_for(chat, cached_chat_id_, *sender),
                                             secret, std::string(r.message_id), expires_at, message_ts});
    ++added;
  }
  return added;
}

}  // namespace oriel::history_sync
