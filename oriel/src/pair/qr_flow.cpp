// The pair-device iq and the QR rotation task, and LinkingService::refresh_pairing_qr.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "pair/pair_flow.hpp"
#include "oriel/service/client_context.hpp"
#include "oriel_core/companion_reg/companion_reg.hpp"
#include "oriel_core/log.hpp"
#include "oriel_core/pair/pair_utils.hpp"
#include "oriel_core/text/utf8.hpp"
#include "oriel_core/time.hpp"
#include "pair/linking_connection.hpp"
#include "pair_internal.hpp"
#include "pair/pair_log.hpp"

namespace oriel::pair {

namespace asio = boost::asio;
using oriel_core::Duration;
using oriel_core::time::Instant;

namespace {

constexpr Duration kFirstCode = Duration::from_secs(60);
constexpr Duration kLaterCode = Duration::from_secs(20);

enum class Wake { Slept, Stop, Refresh };

asio::awaitable<void> stop_branch(QrReceiver* stop) { (void)co_await stop->recv(); }

// Completes with a refresh; a closed refresh channel never completes (its stop channel,
// replaced with it, ends the task instead).
asio::awaitable<void> refresh_branch(QrReceiver* refresh) {
  auto got = co_await refresh->recv();
  if (got) co_return;
  co_await oriel_core::runtime::wait_for_shutdown(oriel_core::runtime::ShutdownSignal{});
}

// The first of: the slot's sleep until `deadline`, the stop channel (a message or closed),
// the refresh channel. When several are ready at once they count in that order.
asio::awaitable<Wake> wait_for_wake(std::shared_ptr<oriel_core::runtime::Runtime> rt, Instant deadline,
                                    QrReceiver* stop, QrReceiver* refresh) {
  const Duration left = deadline.saturating_duration_since(Instant::now());
  if (left.secs == 0 && left.nanos == 0) co_return Wake::Slept;
  auto stopped = stop->try_recv();
  if (stopped || stopped.error() == oriel_core::sync::mpsc::TryRecvError::Disconnected) co_return Wake::Stop;
  if (refresh->try_recv()) co_return Wake::Refresh;
  auto ex = co_await asio::this_coro::executor;
  auto sleep = rt->sleep(left);
  auto res = co_await asio::experimental::make_parallel_group(asio::co_spawn(ex, std::move(sleep), asio::deferred),
                                                              asio::co_spawn(ex, stop_branch(stop), asio::deferred),
                                                              asio::co_spawn(ex, refresh_branch(refresh), asio::deferred))
                 .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  const std::size_t first = std::get<0>(res)[0];
  std::exception_ptr errors[3] = {std::get<1>(res), std::get<2>(res), std::get<3>(res)};
  if (errors[first]) std::rethrow_exception(errors[first]);
  co_return first == 0 ? Wake::Slept : first == 1 ? Wake::Stop : Wake::Refresh;
}

// Holds the client only weakly: `linking` is used only while the client that owns it lives.
asio::awaitable<void> rotation_task(std::weak_ptr<const void> weak, LinkingService& linking,
                                    std::shared_ptr<oriel_core::runtime::Runtime> rt, std::vector<std::string> refs,
                                    QrReceiver stop, QrReceiver refresh) {
  for (std::size_t i = 0; i < refs.size(); ++i) {
    {
      auto alive = weak.lock();
      if (!alive) co_return;
      if (linking.connection().logged_in()) {
        pair_log()->info("Already logged in, stopping QR rotation.");
        co_return;
      }
    }
    const Instant deadline = Instant::now() + (i == 0 ? kFirstCode : kLaterCode);
    bool next = false;
    while (!next) {
      {
        auto alive = weak.lock();
        if (!alive) co_return;
        std::string code = qr_text_for(linking.device_snapshot()->device, refs[i]);
        const Duration left = deadline.saturating_duration_since(Instant::now());
        linking.context().event_bus().dispatch(events::PairingQrCode{std::move(code), left});
      }
      const Wake wake = co_await wait_for_wake(rt, deadline, &stop, &refresh);
      if (wake == Wake::Stop) {
        pair_log()->info("Pairing complete. Stopping QR code rotation.");
        co_return;
      }
      if (wake == Wake::Slept) {
        auto alive = weak.lock();
        if (!alive) co_return;
        if (linking.connection().logged_in()) {
          pair_log()->info("Logged in during QR timeout, stopping rotation.");
          co_return;
        }
        next = true;
      }
    }
  }
  auto alive = weak.lock();
  if (!alive || linking.connection().logged_in()) co_return;
  LinkingState& state = linking.state();
  bool outstanding = false;
  {
    auto guard = co_await state.pair_code_m->lock();
    outstanding = state.pair_code.is_outstanding(oriel_core::time::now_secs());
  }
  pair_log()->info("All QR codes for this session have expired(pair-code flow outstanding: {}).", outstanding);
  linking.context().event_bus().dispatch(events::QrCodesExpired{!outstanding});
  if (!outstanding) co_await linking.connection().disconnect();
}

}  // namespace

std::string qr_text_for(const store::Device& d, const std::string& ref) {
  const oriel_core::pair::DeviceState state{d.adv_secret_key, d.identity_key, d.noise_key};
  std::optional<std::int32_t> platform;
  if (d.device_props && d.device_props->platform_type) platform = static_cast<std::int32_t>(*d.device_props->platform_type);
  return oriel_core::pair::PairUtils::make_qr_data(state, ref, oriel_core::web_client_type_for_platform(platform));
}

asio::awaitable<void> handle_iq(LinkingService& linking_service, SharedNode iq) {
  client::ClientContext& ctx = linking_service.context();
  const oriel_binary::NodeRef& root = iq->root();
  if (auto ack = oriel_core::pair::PairUtils::build_ack_node_ref(root)) {
    auto sent = co_await ctx.send_node(std::move(*ack));
    if (!sent) pair_log()->warn("Failed to send acknowledgement: {}", sent.error().message());
  }
  std::vector<std::string> refs;
  if (const auto* device = root.get_optional_child("pair-device")) {
    for (const auto& ref : device->get_children_by_tag("ref")) {
      const auto* bytes = ref.content_bytes();
      if (!bytes) continue;
      std::string text(reinterpret_cast<const char*>(bytes->data()), bytes->size());
      if (!oriel_core::text::is_utf8(text)) continue;
      refs.push_back(std::move(text));
    }
  }
  auto stop = oriel_core::sync::mpsc::channel<QrSignal>(1);
  auto refresh = oriel_core::sync::mpsc::channel<QrSignal>(1);
  LinkingState& linking = linking_service.state();
  {
    auto guard = co_await linking.qr_stop_m.lock();
    linking.qr_stop = std::move(stop.first);
  }
  {
    auto guard = co_await linking.qr_refresh_m.lock();
    linking.qr_refresh = std::move(refresh.first);
  }
  auto task = rotation_task(ctx.keep_alive(), linking_service, ctx.runtime(), std::move(refs), std::move(stop.second),
                            std::move(refresh.second));
  ctx.runtime()->spawn_detached(std::move(task));
}

asio::awaitable<void> LinkingService::refresh_pairing_qr() {
  auto alive = ctx_.keep_alive();
  auto guard = co_await state_.qr_refresh_m.lock();
  if (state_.qr_refresh) (void)state_.qr_refresh->try_send(QrSignal{});
}

}  // namespace oriel::pair
