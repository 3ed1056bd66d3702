#pragma once

// Message-secret rows from a history blob's records, under the client's message-secret
// policy and lifetimes: one collector per blob, lent to the parse as its sink, emptied by
// into_entries after it. It never reads the store. Used by one thread at a time.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "oriel/cache_store/cache_config.hpp"
#include "oriel/store/records.hpp"
#include "oriel_binary/jid.hpp"
#include "oriel_core/history_sync/history_blob.hpp"

namespace oriel::history_sync {

// A set of at most two senders in the order added.
struct SenderSet {
  std::array<std::optional<oriel_binary::Jid>, 2> slots;
};
// Adds `jid` unless an equal one is in the set or both places are taken.
void push_unique_sender(SenderSet& senders, oriel_binary::Jid jid);

// A chat whose secrets count as bot-related: on the bot server, or a phone number of
// device 0 in one of the bots' number ranges.
bool is_bot_chat(oriel_binary::Server server, std::string_view user, std::uint16_t device);

class HistorySecretSeedCollector final : public oriel_core::history_sync::HistoryMsgSecretRecordVisitor {
 public:
  struct Settings {
    std::int64_t now = 0;  // Unix seconds
    cache_config::MsgSecretRetention lifetimes;
    cache_config::MsgSecretPolicy policy = cache_config::MsgSecretPolicy::Managed;
    bool seed_from_history = true;
    std::optional<oriel_binary::Jid> own_pn;  // without device
    std::optional<oriel_binary::Jid> own_lid;
  };

  explicit HistorySecretSeedCollector(Settings settings) : s_(std::move(settings)) {}

  std::size_t visit(const oriel_core::history_sync::HistoryMsgSecretRecordRef& record) override;
  void reserve(std::size_t additional) override { entries_.reserve(entries_.size() + additional); }
  std::size_t free_capacity() const override { return entries_.capacity() - entries_.size(); }

  std::vector<store::MsgSecretEntry> into_entries() && { return std::move(entries_); }

 private:
  void cache_chat(oriel_binary::Jid chat);

  Settings s_;
  std::string last_chat_text_;
  std::vector<store::MsgSecretEntry> entries_;
  std::optional<oriel_binary::Jid> cached_chat_;
  std::shared_ptr<const std::string> cached_chat_id_;
  bool chat_is_bot_ = false;
};

}  // namespace oriel::history_sync
