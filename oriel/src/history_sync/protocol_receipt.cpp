#include "history_sync/protocol_receipt.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "oriel/service/client_context.hpp"
#include "oriel_binary/builder.hpp"
#include "oriel_core/log.hpp"

namespace oriel::history_sync {

boost::asio::awaitable<bool> send_protocol_receipt(client::ClientContext& ctx, std::string message_id,
                                                   std::string receipt_type) {
  auto alive = ctx.keep_alive();
  const auto own = ctx.pn();
  if (!own) co_return true;
  auto node = oriel_binary::NodeBuilder("receipt")
                  .attr("id", message_id)
                  .attr("type", receipt_type)
                  .attr("to", own->to_non_ad_string())
                  .build();
  auto sent = co_await ctx.send_node(std::move(node));
  if (!sent) {
    oriel_core::log::logger("oriel::client::messaging")
        ->warn("Failed to send protocol receipt of type {} for message ID {}: {:#}", receipt_type, message_id,
               sent.error());
    co_return false;
  }
  co_return true;
}

std::string history_type_text(const oriel_proto::HistorySyncNotification& n) {
  if (!n.sync_type) return "None";
  return fmt::format("Some({})", static_cast<std::int32_t>(*n.sync_type));
}

}  // namespace oriel::history_sync
