// The answer to an own device's app-state key request: decided after the request's
// dispatch, sent by a detached task once the request's message is durable and the client
// is live, with a bounded number of attempts under one message id.

#include "own_device/own_device_service.hpp"

#include "own_device/key_share.hpp"
#include "oriel/service/client_context.hpp"
#include "oriel/request/request_utils.hpp"
#include "oriel/store/persistence_manager.hpp"
#include "oriel_binary/jid_forms.hpp"
#include "oriel_core/log.hpp"
#include "oriel_core/time.hpp"
#include "send/key_share_send_port.hpp"
#include "oriel_proto/message.pb.hpp"
#include "own_device/own_device_log.hpp"

namespace oriel::own_device {

namespace asio = boost::asio;
using oriel_binary::Jid;
using oriel_binary::ObservedJid;
using oriel_core::Duration;
using oriel_core::time::Instant;

namespace {

// One answer: the client held weakly (the service and its context live as long as it).
struct KeyShareJob {
  std::weak_ptr<const void> client;
  OwnDeviceService* service = nullptr;
  client::ClientContext* ctx = nullptr;
  send::KeyShareSendPort* sends = nullptr;
  std::shared_ptr<KeyShareReadiness> readiness;
  std::shared_ptr<oriel_core::runtime::Runtime> runtime;
  Jid requester;
  oriel_proto::AppStateSyncKeyRequest request;
  std::string message_id;
  events::SharedWaiter waiter;
  KeyShareTimings timings;
};

enum class WaitEnd : std::uint8_t { Ready, Gone, Abandoned, TimedOut };

// Waits until the answer may be sent (the job's waiter is dropped once durable). Holds the
// client only while it looks; `*out` holds it when ready.
asio::awaitable<WaitEnd> wait_until_ready(KeyShareJob& job, Instant deadline, std::optional<std::uint64_t> wait_for_new,
                                          std::shared_ptr<const void>* out) {
  for (;;) {
    auto c = job.client.lock();
    if (!c) co_return WaitEnd::Gone;
    auto listener = job.readiness->listen_offline_delivery();
    if (job.waiter) {
      const auto state = job.waiter->state();
      if (state == events::DurabilityWaiter::Abandoned) co_return WaitEnd::Abandoned;
      if (state == events::DurabilityWaiter::Durable) job.waiter.reset();
    }
    const bool ready = !job.waiter && job.readiness->live() &&
                       (!wait_for_new || job.ctx->current_generation() != *wait_for_new);
    if (ready) {
      *out = std::move(c);
      co_return WaitEnd::Ready;
    }
    c.reset();
    const Instant now = Instant::now();
    if (!(now < deadline)) co_return WaitEnd::TimedOut;
    auto wait = listener.wait();
    auto woke = co_await oriel_core::runtime::timeout(*job.runtime, deadline.saturating_duration_since(now), std::move(wait));
    if (!woke) co_return WaitEnd::TimedOut;
  }
}

asio::awaitable<void> key_share_task(KeyShareJob job) {
  const std::string who = ObservedJid{job.requester}.to_string();
  std::uint8_t attempts = 0;
  Duration delay = job.timings.first_retry_delay;
  std::optional<std::uint64_t> wait_for_new;
  for (;;) {
    const Instant deadline = Instant::now() + job.timings.wait_deadline;
    std::shared_ptr<const void> c;
    const WaitEnd end = co_await wait_until_ready(job, deadline, wait_for_new, &c);
    if (end == WaitEnd::Gone || end == WaitEnd::Abandoned) co_return;
    if (end == WaitEnd::TimedOut) {
      special_log()->warn("Dropping deferred app-state key share to {} after offline sync timeout", who);
      co_return;
    }
    wait_for_new.reset();
    const std::uint64_t generation = job.ctx->current_generation();
    auto guard = job.ctx->flush_scope()->try_track();
    if (!guard) {
      // The connection is being torn down: wait for the next one; no attempt spent.
      wait_for_new = generation;
      continue;
    }
    std::optional<oriel_core::Error> failure;
    auto keys = co_await job.service->build_app_state_sync_key_share(job.request);
    if (!keys) {
      failure = std::move(keys.error());
    } else {
      special_log()->debug("[msg:{}] Sending app-state key share to {} ({} keys)", job.message_id, who, keys->size());
      auto sent = co_await job.sends->send_app_state_sync_key_share_once(
          job.requester, app_state_sync_key_share_message(std::move(*keys)), job.message_id);
      if (!sent) failure = std::move(sent.error());
    }
    guard->release();
    if (!failure) co_return;
    ++attempts;
    special_log()->warn("App-state key share to {} failed (attempt {}/{}): {:#}", who, attempts, job.timings.max_attempts,
                        *failure);
    if (attempts >= job.timings.max_attempts) co_return;
    if (is_transport_unavailable(*failure)) {
      wait_for_new = generation;
    } else {
      c.reset();
      co_await job.runtime->sleep(delay);
    }
    delay = delay.saturating_add(delay);
  }
}

}  // namespace

void OwnDeviceService::answer_key_request_after_dispatch(PendingKeyRequest request, SharedInfo info,
                                                         const events::InboundCommitOutcome& outcome) {
  using Kind = events::InboundCommitOutcome::Kind;
  if (outcome.kind == Kind::Committed) {
    schedule_app_state_sync_key_share(std::move(request.requester), std::move(request.request), nullptr);
  } else if (outcome.kind == Kind::Batched && outcome.waiter) {
    schedule_app_state_sync_key_share(std::move(request.requester), std::move(request.request), outcome.waiter);
  } else {
    oriel_core::log::logger("oriel::message::receive")
        ->warn("[msg:{}] Deferring app-state key-share recovery to the requester's retry because the inbound request "
               "was not durable",
               info->id);
  }
}

void OwnDeviceService::schedule_app_state_sync_key_share(Jid requester, oriel_proto::AppStateSyncKeyRequest request,
                                                         events::SharedWaiter waiter) {
  KeyShareJob job;
  job.client = ctx_.keep_alive();
  job.service = this;
  job.ctx = &ctx_;
  job.sends = needs_.sends.get();
  job.readiness = readiness_;
  job.runtime = ctx_.runtime();
  job.requester = std::move(requester);
  job.request = std::move(request);
  job.message_id = request::RequestUtils::message_id_now(ctx_.pn());
  job.waiter = std::move(waiter);
  job.timings = state_.timings;
  auto task = key_share_task(std::move(job));
  ctx_.runtime()->spawn(std::move(task)).detach();
}

asio::awaitable<std::expected<std::vector<oriel_proto::AppStateSyncKey>, oriel_core::Error>>
OwnDeviceService::build_app_state_sync_key_share(oriel_proto::AppStateSyncKeyRequest request) {
  auto alive = ctx_.keep_alive();
  auto backend = ctx_.persistence_manager()->get_device_snapshot()->backend;
  auto keys = co_await own_device::build_app_state_sync_key_share(*backend, std::move(request));
  if (!keys) co_return std::unexpected(oriel_core::Error("reading app-state keys", std::move(keys.error())));
  co_return std::move(*keys);
}

}  // namespace oriel::own_device
