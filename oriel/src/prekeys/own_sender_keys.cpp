/*
 * Deletes this account's own sender keys for a group and makes the group's device tracking start
 * afresh. Tracking is cleared outright if the store allows it; otherwise the existing rows are
 * rewritten as not having the key. The group's cached device data is dropped once either way has
 * succeeded.
 */
#include "prekeys/own_sender_keys.hpp"

#include <fmt/format.h>

#include "oriel_binary/jid_forms.hpp"
#include "oriel_core/log.hpp"
#include "oriel_signal/core/address.hpp"
#include "oriel_signal/protocol/sender_keys.hpp"
#include "prekeys/prekeys_log.hpp"

namespace oriel::prekeys {

boost::asio::awaitable<std::expected<void, oriel_core::Error>> reset_sender_key_device_tracking(
    std::shared_ptr<const OwnSenderKeyContext> ctx, std::string group) {
  const auto backend = ctx->persistence->get_device_snapshot()->backend;
  auto cleared = co_await backend->clear_sender_key_devices(group);
  if (!cleared) {
    // Kept as a local because the fallback's error texts and the final warning all quote the first
    // failure.
    const store::StoreError clear_error = std::move(cleared).error();
    auto rows = co_await ctx->persistence->get_sender_key_devices(group);
    if (!rows) {
      co_return std::unexpected(oriel_core::Error(fmt::format("sender-key tracker clear failed ({}); fallback read failed: {}",
                                                              clear_error.message(), rows.error().message())));
    }
    const std::size_t count = rows->size();
    // With no rows there is nothing to mark, and the reset still counts as done.
    if (!rows->empty()) {
      std::vector<std::pair<std::string, bool>> cold;
      cold.reserve(rows->size());
      // Each device keeps its row but gets false, whatever its status was before.
      for (auto& row : *rows) cold.emplace_back(std::move(row.first), false);
      auto marked = co_await ctx->persistence->set_sender_key_status(group, std::move(cold));
      if (!marked) {
        co_return std::unexpected(oriel_core::Error(fmt::format(
            "sender-key tracker clear failed ({}); cold-mark fallback failed: {}", clear_error.message(),
            marked.error().message())));
      }
    }
    sender_keys_log()->warn("reset_sender_key_device_tracking: clear failed for {}; marked {} existing rows cold: {}",
                            group, count, clear_error.message());
  }
  // Comes after the store has changed, so a reload cannot bring back the old rows. The error
  // returns above leave the cache as it is.
  co_await ctx->invalidate_device_cache(group);
  co_return std::expected<void, oriel_core::Error>();
}

boost::asio::awaitable<void> rotate_own_sender_key_state(std::shared_ptr<const OwnSenderKeyContext> ctx,
                                                         std::string group) {
  const auto snapshot = ctx->persistence->get_device_snapshot();
  // Own keys are named by group and own address, so the LID and the phone-number form are handled
  // separately, and an absent one is skipped. The pointers stay valid because `snapshot` is held
  // across the awaits.
  for (const auto* own : {&snapshot->device.lid, &snapshot->device.pn}) {
    if (!*own) continue;
    const auto address = oriel_binary::to_protocol_address<oriel_signal::ProtocolAddress>(**own);
    const auto name = oriel_signal::protocol::SenderKeyName::from_parts(group, address.as_str());
    co_await ctx->delete_sender_key(name.as_str());
  }
  auto reset = co_await reset_sender_key_device_tracking(ctx, group);
  // A failed reset is only logged: the keys' deletion has already been requested, and the caller
  // gets no result to check.
  if (!reset) {
    sender_keys_log()->warn("rotate_own_sender_key_state: reset failed for {}: {}", group, reset.error().message());
  }
}

}  // namespace oriel::prekeys
