// Stage two of pair-code linking: the phone's hello, the server's refresh, companion_finish,
// the watchdog and the companion-registration refresh.

#include "pair/code/pair_code_flow.hpp"
#include "pair/linking_connection.hpp"
#include "oriel_core/log.hpp"
#include "oriel_core/text/debug_format.hpp"
#include "oriel_core/text/duration_format.hpp"
#include "oriel_core/time.hpp"
#include "oriel_signal/crypto/primitives.hpp"

namespace oriel::pair_code {

namespace asio = boost::asio;
using pair::SharedNode;
using oriel_binary::NodeRef;
using oriel_core::pair_code::PairCodeIdle;
using oriel_core::pair_code::PairCodeUtils;
using oriel_core::pair_code::PairCodeWaiting;

namespace {

std::shared_ptr<spdlog::logger> log() { return oriel_core::log::logger("Client/PairCode"); }
std::shared_ptr<spdlog::logger> refresh_log() { return oriel_core::log::logger("Client/PairRefresh"); }

// The byte content of child `tag` of `node`; none when missing or not bytes.
std::optional<std::span<const std::uint8_t>> child_bytes(const NodeRef& node, std::string_view tag) {
  const NodeRef* child = node.get_optional_child(tag);
  if (child == nullptr) return std::nullopt;
  const auto* bytes = child->content_bytes();
  if (bytes == nullptr) return std::nullopt;
  return *bytes;
}

asio::awaitable<void> handle_refresh_code(pair::LinkingService& linking_service, const NodeRef& reg) {
  auto ref = child_bytes(reg, "link_code_pairing_ref");
  if (!ref) {
    log()->warn("refresh_code missing link_code_pairing_ref");
    co_return;
  }
  const std::vector<std::uint8_t> wanted(ref->begin(), ref->end());
  const auto* force_attr = reg.get_attr("force_manual_refresh");
  const bool force = force_attr != nullptr && force_attr->to_string() == "true";
  bool cleared = false;
  {
    auto& linking = linking_service.state();
    auto guard = co_await linking.pair_code_m->lock();
    const auto* waiting = std::get_if<PairCodeWaiting>(&linking.pair_code.get());
    if (waiting && waiting->pairing_ref == wanted) {
      linking.pair_code = PairCodeIdle{};
      cleared = true;
    }
  }
  if (cleared) {
    log()->info("Server requested pair-code refresh (force_manual={})", force);
    linking_service.context().event_bus().dispatch(events::PairCodeRefresh{force});
  } else {
    log()->warn("refresh_code ref does not match the outstanding request; ignoring");
  }
}

asio::awaitable<void> handle_primary_hello(pair::LinkingService& linking_service, const NodeRef& reg) {
  auto hello = read_primary_hello(reg);
  if (!hello) {
    log()->warn("{}", hello.error());
    co_return;
  }
  const std::array<std::uint8_t, 80> wrapped_key = hello->wrapped;
  const std::array<std::uint8_t, 32> primary_identity = hello->primary_identity;
  const std::vector<std::uint8_t> hello_ref = std::move(hello->pairing_ref);

  std::optional<PairCodeWaiting> accepted;
  std::uint32_t attempt = 0;
  {
    auto& linking = linking_service.state();
    auto guard = co_await linking.pair_code_m->lock();
    auto* waiting = std::get_if<PairCodeWaiting>(&linking.pair_code.get());
    const std::int64_t now = oriel_core::time::now_secs();
    if (waiting == nullptr) {
      log()->warn("Received primary_hello but not in waiting state");
    } else if (waiting->pairing_ref != hello_ref) {
      log()->warn("primary_hello ref does not match the outstanding request; ignoring");
    } else if (now - waiting->started_at > oriel_core::pair_code::kPairCodeWindowSecs) {
      log()->warn("primary_hello arrived for an expired code ({}s old); ignoring", now - waiting->started_at);
    } else if (waiting->attempts >= kMaxPrimaryHellos) {
      log()->warn("Exceeded max primary_hello attempts for this code; abandoning");
    } else {
      waiting->attempts += 1;
      attempt = waiting->attempts;
      accepted.emplace(*waiting);
      log()->info("Phone confirmed code entry, processing stage 2");
    }
  }
  if (!accepted) co_return;
  start_pair_success_timeout(linking_service, accepted->pairing_ref, attempt);
  client::ClientContext& ctx = linking_service.context();
  auto task = run_stage_two(ctx.keep_alive(), linking_service, std::move(accepted->pairing_ref),
                            std::move(accepted->phone_digits), std::move(accepted->code),
                            std::move(accepted->ephemeral), wrapped_key, primary_identity, attempt);
  ctx.runtime()->spawn_detached(std::move(task));
}

// Holds the client only weakly: `linking` is used only while the client that owns it lives.
asio::awaitable<void> watchdog_task(std::weak_ptr<const void> weak, pair::LinkingService& linking,
                                    std::shared_ptr<oriel_core::runtime::Runtime> rt,
                                    std::vector<std::uint8_t> pairing_ref, std::uint32_t attempt) {
  co_await rt->sleep(kPairSuccessWatchdog);
  auto alive = weak.lock();
  if (!alive) co_return;
  const bool retired = co_await retire_stage_two_flow(linking, std::move(pairing_ref), attempt);
  if (retired) {
    log()->warn("No pair-success within {} of companion_finish; the code will not complete",
                oriel_core::text::debug_duration(kPairSuccessWatchdog));
    linking.context().event_bus().dispatch(events::PairCodeRefresh{false});
  }
}

}  // namespace

std::expected<PrimaryHello, std::string_view> read_primary_hello(const NodeRef& reg) {
  auto wrapped = child_bytes(reg, "link_code_pairing_wrapped_primary_ephemeral_pub");
  if (!wrapped || wrapped->size() != 80) {
    return std::unexpected("Missing or invalid primary wrapped ephemeral pub in notification");
  }
  auto identity = child_bytes(reg, "primary_identity_pub");
  if (!identity || identity->size() != 32) {
    return std::unexpected("Missing or invalid primary identity pub in notification");
  }
  auto ref = child_bytes(reg, "link_code_pairing_ref");
  if (!ref) return std::unexpected("primary_hello missing link_code_pairing_ref");
  PrimaryHello hello;
  std::copy(wrapped->begin(), wrapped->end(), hello.wrapped.begin());
  std::copy(identity->begin(), identity->end(), hello.primary_identity.begin());
  hello.pairing_ref.assign(ref->begin(), ref->end());
  return hello;
}

request::InfoQuery link_code_query(oriel_binary::Node built, std::string request_id) {
  request::InfoQuery q;
  q.namespace_ = "md";
  q.query_type = request::InfoQueryType::Set;
  q.to = oriel_binary::Jid("", oriel_binary::Server::Pn);
  q.id = std::move(request_id);
  q.content = std::move(built.content);
  q.timeout = kPairCodeIqTimeout;
  return q;
}

asio::awaitable<void> handle_pair_code_notification(pair::LinkingService& linking, SharedNode notification) {
  const NodeRef* reg = notification->root().get_optional_child("link_code_companion_reg");
  if (reg == nullptr) co_return;
  std::optional<std::string> stage;
  if (const auto* v = reg->get_attr("stage")) stage = v->to_string();
  if (stage == "refresh_code") {
    co_await handle_refresh_code(linking, *reg);
  } else if (stage == "primary_hello") {
    co_await handle_primary_hello(linking, *reg);
  } else {
    log()->warn("Ignoring link_code_companion_reg notification with stage {}", oriel_core::text::debug_option(stage));
  }
}

asio::awaitable<void> run_stage_two([[maybe_unused]] std::shared_ptr<const void> alive, pair::LinkingService& linking_service,
                                    std::vector<std::uint8_t> pairing_ref, std::string phone_digits, std::string code,
                                    oriel_signal::KeyPair ephemeral, std::array<std::uint8_t, 80> wrapped,
                                    std::array<std::uint8_t, 32> primary_identity, std::uint32_t attempt) {
  client::ClientContext& ctx = linking_service.context();
  auto& linking = linking_service.state();
  // Held until companion_finish is on the wire (or its send failed).
  auto guard = co_await oriel_core::sync::Mutex::lock_owned(linking.pair_code_m);
  const auto* waiting = std::get_if<PairCodeWaiting>(&linking.pair_code.get());
  if (waiting == nullptr || waiting->pairing_ref != pairing_ref) co_return;

  auto unwrap = [wrapped, code] { return PairCodeUtils::decrypt_primary_ephemeral_pub(wrapped, code); };
  std::optional<std::expected<oriel_core::pair_code::Key32, PairCodeError>> primary;
  try {
    primary.emplace(co_await oriel_core::runtime::blocking(*ctx.runtime(), std::move(unwrap)));
  } catch (const oriel_core::runtime::BlockingTaskFailed&) {
    // Only while the runtime shuts down; the watchdog retires the attempt.
    co_return;
  }
  if (!*primary) {
    log()->error("Failed to decrypt primary ephemeral pub: {}", primary->error().message());
    co_return;
  }
  auto snap = linking_service.device_snapshot();
  const oriel_signal::KeyPair identity = snap->device.identity_key;
  snap.reset();
  auto bundle = PairCodeUtils::prepare_key_bundle(ephemeral, **primary, primary_identity, identity);
  if (!bundle) {
    log()->error("Failed to prepare key bundle: {}", bundle.error().message());
    co_return;
  }
  {
      store::DeviceCommand command(store::DeviceCommand::SetAdvSecretKey{bundle->adv_secret});
    co_await ctx.persistence_manager()->process_command(std::move(command));
  }
  const std::string request_id = ctx.generate_request_id();
  oriel_binary::Node node = PairCodeUtils::build_companion_finish_iq(
      phone_digits, bundle->wrapped, identity.public_key.public_key_bytes(), pairing_ref, request_id);
  request::InfoQuery query = link_code_query(std::move(node), request_id);
  std::move_only_function<void()> release = [g = std::move(guard)]() mutable { g.unlock(); };
  auto answer = co_await linking_service.connection().send_iq_then(std::move(query), std::move(release));
  if (answer) {
    log()->info("Sent companion_finish, waiting for pair-success");
  } else if (answer.error().kind() == request::IqError::Kind::Timeout) {
    log()->warn("companion_finish went unanswered; leaving the pair-success timer to write the code off");
  } else {
    log()->error("companion_finish failed: {}", answer.error().message());
    PairError failure = PairError::request_failed(std::move(answer.error()));
    co_await report_stage_two_failure(linking_service, std::move(pairing_ref), attempt, std::move(failure));
  }
}

void start_pair_success_timeout(pair::LinkingService& linking, std::vector<std::uint8_t> pairing_ref,
                                std::uint32_t attempt) {
  client::ClientContext& ctx = linking.context();
  auto task = watchdog_task(ctx.keep_alive(), linking, ctx.runtime(), std::move(pairing_ref), attempt);
  ctx.runtime()->spawn_detached(std::move(task));
}

asio::awaitable<bool> retire_stage_two_flow(pair::LinkingService& linking_service,
                                            std::vector<std::uint8_t> pairing_ref, std::uint32_t attempt) {
  auto& linking = linking_service.state();
  auto guard = co_await linking.pair_code_m->lock();
  const auto* waiting = std::get_if<PairCodeWaiting>(&linking.pair_code.get());
  if (waiting == nullptr || waiting->pairing_ref != pairing_ref || waiting->attempts != attempt) co_return false;
  linking.pair_code = PairCodeIdle{};
  co_await replace_adv_secret_key(linking_service.context());
  co_await linking_service.refresh_pairing_qr();
  co_return true;
}

asio::awaitable<void> replace_adv_secret_key(client::ClientContext& ctx) {
  std::array<std::uint8_t, 32> fresh{};
  oriel_signal::crypto::random_bytes(fresh);
  {
      store::DeviceCommand command(store::DeviceCommand::SetAdvSecretKey{fresh});
    co_await ctx.persistence_manager()->process_command(std::move(command));
  }
  oriel_signal::crypto::secure_zero(fresh);
}

asio::awaitable<void> report_stage_two_failure(pair::LinkingService& linking, std::vector<std::uint8_t> pairing_ref,
                                               std::uint32_t attempt, PairError error) {
  const bool retired = co_await retire_stage_two_flow(linking, std::move(pairing_ref), attempt);
  if (retired) raise_pair_code_failure(linking.context(), error);
}

asio::awaitable<void> handle_companion_reg_refresh(pair::LinkingService& linking_service, SharedNode notification) {
  const NodeRef& root = notification->root();
  if (!root.get_optional_child("companion_reg_refresh") && !root.get_optional_child("pair-device-rotate-qr")) {
    refresh_log()->warn(
        "companion_reg_refresh carries neither companion_reg_refresh nor pair-device-rotate-qr; ignoring");
    co_return;
  }
  auto& linking = linking_service.state();
  auto guard = co_await linking.pair_code_m->lock();
  const auto* waiting = std::get_if<PairCodeWaiting>(&linking.pair_code.get());
  if (waiting && waiting->attempts != 0) {
    refresh_log()->debug(
        "Server asked to refresh companion registration; keeping the adv secret a pending pair-success depends on");
    co_return;
  }
  co_await replace_adv_secret_key(linking_service.context());
  refresh_log()->debug("Rotated the adv secret the server asked to retire");
  co_await linking_service.refresh_pairing_qr();
}

}  // namespace oriel::pair_code
