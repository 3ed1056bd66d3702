// The server's `ib` stanzas: dirty bits, the end and the preview of offline delivery, edge
// routing for the next connection, thread metadata. Slow work runs in detached tasks bound
// to the connection they were started for.

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "handlers/handlers.hpp"
#include "app_state/sync_port.hpp"
#include "handlers/server_stanza_service.hpp"
#include "prekeys/offline_delivery_port.hpp"
#include "handlers/offline_resume.hpp"
#include "oriel/events/event_bus.hpp"
#include "oriel/service/connection_port.hpp"
#include "oriel/store/persistence_manager.hpp"
#include "oriel_core/log.hpp"
#include "oriel_core/text/parse_int.hpp"

namespace oriel::handlers {

namespace asio = boost::asio;
using client::SharedNode;
using oriel_binary::NodeRef;

namespace {

std::shared_ptr<spdlog::logger> ib_log() { return oriel_core::log::logger("oriel::handlers::ib"); }
std::shared_ptr<spdlog::logger> offline_log() { return oriel_core::log::logger("Client/OfflineSync"); }

// An unsigned count held as its low 32 bits, signed; absent or unreadable counts are 0.
std::int32_t count_attr(const NodeRef& node, std::string_view name) {
  auto text = attr_text(node, name);
  if (!text) return 0;
  auto n = oriel_core::text::parse_int<std::uint64_t>(*text);
  if (!n) return 0;
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(*n));
}

bool stopping(const client::ConnectionState& c) { return c.expected_disconnect.load() || !c.is_running.load(); }

// `alive` (the context's owner) keeps `service` alive.
asio::awaitable<void> dirty_bit_task(ServerStanzaService& service, std::shared_ptr<const void> alive,
                                     oriel_core::iq::DirtyBit bit, std::uint64_t generation) {
  if (!alive) co_return;
  const client::ConnectionState& state = service.context().connection().state();
  using K = oriel_core::iq::DirtyType::Kind;
  const K kind = bit.type.kind();
  if (kind == K::Groups || kind == K::NewsletterMetadata) co_await service.needs().offline->wait_for_end();
  if (stopping(state)) co_return;
  if (state.connection_generation.load(std::memory_order_acquire) != generation) {
    ib_log()->debug("Dirty-bit task cancelled after the offline wait: {}", "Retired");
    co_return;
  }
  auto cleaned = co_await service.clean_dirty_bits(bit);
  if (!cleaned && !stopping(state)) {
    ib_log()->warn("Failed to send clean dirty bits IQ: {}", cleaned.error().debug());
  }
  const std::uint64_t now = state.connection_generation.load(std::memory_order_acquire);
  if (now != generation) {
    ib_log()->debug("Dirty-bit resync rebinding after the clean IQ");
    generation = now;
  }
  if (kind != K::SyncdAppState || stopping(state)) co_return;
  ib_log()->info("syncd_app_state dirty -- re-syncing all app state collections");
  std::vector<std::string> collections{"critical_block", "critical_unblock_low", "regular_low", "regular_high",
                                       "regular"};
  co_await service.needs().app_state->resync(std::move(collections), generation);
}

asio::awaitable<void> store_edge_routing(client::ClientContext& ctx, std::shared_ptr<const void> alive,
                                         std::vector<std::uint8_t> bytes) {
  if (!alive) co_return;
  auto shared = oriel_core::SharedBytes::from_vector(std::move(bytes));
  auto change = [shared](store::Device& d) { d.edge_routing_info = shared; };
  co_await ctx.persistence_manager()->modify_device(std::move(change));
}

void handle_dirty(ServerStanzaService& service, const NodeRef& child) {
  client::ClientContext& ctx = service.context();
  const auto type = attr_text(child, "type");
  const auto timestamp = attr_text(child, "timestamp");
  if (!type) {
    ib_log()->warn("Dirty notification missing 'type' attribute");
    return;
  }
  std::optional<std::string_view> ts;
  if (timestamp) ts = *timestamp;
  auto bit = oriel_core::iq::DirtyBit::from_raw(*type, ts);
  if (!bit) {
    ib_log()->warn("Invalid dirty notification: {}", bit.error().message());
    return;
  }
  auto bus = ctx.event_bus();
  if (bus.has_handler_for(events::EventKind::DirtyState)) {
    events::DirtyState state{std::string(bit->type.wire_name()), std::nullopt};
    // The event holds a signed timestamp; a larger one is left out rather than wrapped.
    if (bit->timestamp && *bit->timestamp <= static_cast<std::uint64_t>(INT64_MAX)) {
      state.timestamp = static_cast<std::int64_t>(*bit->timestamp);
    }
    bus.dispatch(std::move(state));
  }
  ib_log()->debug("Received dirty state notification for type: '{}'. Sending clean IQ.", *type);
  const std::uint64_t generation = ctx.connection().state().connection_generation.load(std::memory_order_acquire);
  auto task = dirty_bit_task(service, ctx.keep_alive(), std::move(*bit), generation);
  ctx.runtime()->spawn_detached(std::move(task));
}

void handle_preview(ServerStanzaService& service, const NodeRef& child) {
  client::ClientContext& ctx = service.context();
  events::OfflineSyncPreview p;
  p.total = count_attr(child, "count");
  p.app_data_changes = count_attr(child, "appdata");
  p.messages = count_attr(child, "message");
  p.notifications = count_attr(child, "notification");
  p.receipts = count_attr(child, "receipt");
  p.calls = count_attr(child, "call");
  p.statuses = count_attr(child, "status");
  offline_log()->debug(
      "Offline preview: {} total ({} messages, {} statuses, {} notifications, {} receipts, {} calls, {} app data "
      "changes)",
      p.total, p.messages, p.statuses, p.notifications, p.receipts, p.calls, p.app_data_changes);
  const std::int32_t total = p.total;
  ctx.event_bus().dispatch(std::move(p));
  if (total > 0) {
    auto task = send_first_batch(service, ctx.keep_alive(), static_cast<std::uint64_t>(total));
    ctx.runtime()->spawn_detached(std::move(task));
  }
}

class IbHandler final : public client::StanzaHandler {
 public:
  explicit IbHandler(ServerStanzaService& service) : service_(service) {}
  std::string_view tag() const override { return "ib"; }
  asio::awaitable<bool> handle(client::ClientContext&, SharedNode node, bool*) override {
    const auto* children = node->root().children();
    if (!children) co_return true;
    for (const NodeRef& child : *children) {
      const std::string_view tag = child.tag.view();
      if (tag == "dirty") {
        handle_dirty(service_, child);
      } else if (tag == "offline") {
        const std::int32_t count = count_attr(child, "count");
        offline_log()->debug("Offline sync completed, received {} items", count);
        // The live switch that this starts refreshes the queued device lists.
        co_await service_.context().connection().finish_offline_delivery(count);
      } else if (tag == "edge_routing") {
        const NodeRef* info = child.get_optional_child("routing_info");
        const auto* bytes = info ? info->content_bytes() : nullptr;
        if (bytes && !bytes->empty()) {
          ib_log()->debug("Received edge routing info ({} bytes), storing for reconnection", bytes->size());
          client::ClientContext& ctx = service_.context();
          auto task = store_edge_routing(ctx, ctx.keep_alive(), std::vector<std::uint8_t>(bytes->begin(), bytes->end()));
          ctx.runtime()->spawn_detached(std::move(task));
        }
      } else if (tag == "offline_preview") {
        handle_preview(service_, child);
      } else if (tag == "thread_metadata") {
        ib_log()->debug("Received thread metadata, ignoring for now.");
      } else {
        ib_log()->warn("Unhandled ib child: <{}>", tag);
      }
    }
    co_return true;
  }

 private:
  ServerStanzaService& service_;
};

}  // namespace

std::shared_ptr<client::StanzaHandler> make_ib_handler(ServerStanzaService& service) {
  return std::make_shared<IbHandler>(service);
}

}  // namespace oriel::handlers
