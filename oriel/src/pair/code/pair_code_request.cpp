// Stage one of pair-code linking: LinkingService::pair_with_code and its claim.

#include <atomic>

#include "pair/code/pair_code_flow.hpp"
#include "oriel_binary/builder.hpp"
#include "oriel_core/companion_reg/companion_reg.hpp"
#include "oriel_core/log.hpp"
#include "oriel_core/text/debug_format.hpp"
#include "oriel_core/text/redaction.hpp"
#include "oriel_core/text/utf8.hpp"
#include "oriel_core/time.hpp"
#include "oriel_signal/crypto/primitives.hpp"

namespace oriel::pair_code {

namespace asio = boost::asio;
using oriel_core::pair_code::PairCodeClaimed;
using oriel_core::pair_code::PairCodeIdle;
using oriel_core::pair_code::PairCodeUtils;
using oriel_core::pair_code::PairCodeWaiting;
using K = PairCodeError::Kind;

namespace {

std::atomic<bool> OS_COERCE_WARNED{false};

// `alive` keeps the client that owns `linking_service`.
asio::awaitable<void> release_claim([[maybe_unused]] std::shared_ptr<const void> alive, pair::LinkingService& linking_service,
                                    PairCodeClaim claim) {
  auto& linking = linking_service.state();
  auto guard = co_await linking.pair_code_m->lock();
  const auto* claimed = std::get_if<PairCodeClaimed>(&linking.pair_code.get());
  if (claimed && claimed->claim == claim) linking.pair_code = PairCodeIdle{};
}

}  // namespace

ClaimGuard::~ClaimGuard() {
  if (!armed_ || !alive_) return;
  auto task = release_claim(alive_, linking_, claim_);
  linking_.context().runtime()->spawn_detached(std::move(task));
}

asio::awaitable<void> ClaimGuard::release_now() {
  armed_ = false;
  co_await release_claim(alive_, linking_, claim_);
}

void raise_pair_code_failure(const client::ClientContext& ctx, const PairError& error) {
  events::PairCodeFailed event;
  event.message = error.message();
  if (auto rejection = error.rejection()) event.rejection_code = static_cast<std::int32_t>(rejection->kind);
  if (const auto* server = request::ServerErrorCode::from_error_chain(error)) event.server_error_code = server->code();
  ctx.event_bus().dispatch(std::move(event));
}

}  // namespace oriel::pair_code

namespace oriel::pair {

namespace asio = boost::asio;
using pair_code::PairError;
using K = oriel_core::pair_code::PairCodeError::Kind;

asio::awaitable<std::expected<std::string, PairError>> LinkingService::pair_with_code(
    oriel_core::pair_code::PairCodeOptions options) {
  auto alive = ctx_.keep_alive();
  auto result = co_await pair_with_code_inner(std::move(options));
  if (!result) {
    const bool quiet = co_await failure_is_not_this_flows_to_report(result.error());
    if (!quiet) pair_code::raise_pair_code_failure(ctx_, result.error());
  }
  co_return result;
}

asio::awaitable<bool> LinkingService::failure_is_not_this_flows_to_report(PairError error) {
  auto alive = ctx_.keep_alive();
  if (error.is(K::CodeAlreadyOutstanding) || error.is(K::Cancelled)) co_return true;
  auto guard = co_await state_.pair_code_m->lock();
  co_return state_.pair_code.is_outstanding(oriel_core::time::now_secs());
}

asio::awaitable<bool> LinkingService::owns_code_claim(oriel_core::pair_code::PairCodeClaim claim) {
  auto alive = ctx_.keep_alive();
  auto guard = co_await state_.pair_code_m->lock();
  const auto* claimed = std::get_if<oriel_core::pair_code::PairCodeClaimed>(&state_.pair_code.get());
  co_return claimed != nullptr && claimed->claim == claim;
}

asio::awaitable<void> LinkingService::clear_connection_scoped_pair_code() {
  auto alive = ctx_.keep_alive();
  auto guard = co_await state_.pair_code_m->lock();
  state_.pair_code = oriel_core::pair_code::PairCodeIdle{};
}

asio::awaitable<std::expected<std::string, PairError>> LinkingService::pair_with_code_inner(
    oriel_core::pair_code::PairCodeOptions options) {
  using namespace oriel_core::pair_code;
  auto alive = ctx_.keep_alive();
  auto log = oriel_core::log::logger("Client/PairCode");
  std::string digits;
  for (char c : options.phone_number) {
    if (c >= '0' && c <= '9') digits.push_back(c);
  }
  if (digits.empty()) co_return std::unexpected(PairError::pair_code(K::PhoneNumberRequired));
  if (digits.size() < 7) co_return std::unexpected(PairError::pair_code(K::PhoneNumberTooShort));
  if (digits[0] == '0') co_return std::unexpected(PairError::pair_code(K::PhoneNumberNotInternational));
  std::string code;
  if (options.custom_code) {
    if (!PairCodeUtils::validate_code(*options.custom_code)) {
      co_return std::unexpected(PairError::pair_code(K::InvalidCustomCode));
    }
    code = *options.custom_code;
    for (char& c : code) {
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
  } else {
    code = PairCodeUtils::generate_code();
  }
  const std::int64_t now = oriel_core::time::now_secs();
  const PairCodeClaim claim = PairCodeClaim::next();
  {
    auto guard = co_await state_.pair_code_m->lock();
    if (state_.pair_code.is_outstanding(now)) {
      const std::int64_t left = state_.pair_code.live_flow_remaining(now).value_or(0);
      co_return std::unexpected(PairError::pair_code(
          PairCodeError::code_already_outstanding(oriel_core::Duration::from_secs(static_cast<std::uint64_t>(left)))));
    }
    state_.pair_code = PairCodeClaimed{now, claim};
  }
  pair_code::ClaimGuard claim_guard(*this, claim);
  log->info("Starting pair code authentication for phone: {}", oriel_core::text::phone_token(digits));

  oriel_signal::crypto::OsRandom random;
  oriel_signal::KeyPair ephemeral = oriel_signal::KeyPair::generate(random);
  auto snap = device_snapshot();
  const Key32 noise_public = snap->device.noise_key.public_key.public_key_bytes();
  const oriel_proto::DeviceProps props = snap->device.device_props ? *snap->device.device_props : oriel_proto::DeviceProps{};
  snap.reset();

  const Key32 ephemeral_public = ephemeral.public_key.public_key_bytes();
  auto wrap = [ephemeral_public, code] { return PairCodeUtils::encrypt_ephemeral_pub(ephemeral_public, code); };
  std::optional<Wrapped80> wrapped;
  try {
    wrapped = co_await oriel_core::runtime::blocking(*ctx_.runtime(), std::move(wrap));
  } catch (const oriel_core::runtime::BlockingTaskFailed&) {
  }
  if (!wrapped) {
    // Only while the runtime shuts down: the claim is given back like an abandoned request.
    co_await claim_guard.release_now();
    co_return std::unexpected(PairError::pair_code(K::Cancelled));
  }

  auto platform = resolve_companion_platform(options, props);
  const std::string platform_id(1, oriel_core::web_client_type_char(platform.first));
  const bool display_given =
      options.platform_display && !oriel_core::text::trim(*options.platform_display).empty();
  if (!display_given && props.os && !oriel_core::text::trim(*props.os).empty() &&
      !oriel_core::CompanionOs::classify(*props.os) && !pair_code::OS_COERCE_WARNED.exchange(true)) {
    log->warn(
        "companion_platform_display OS {} is not a recognized OS; coerced to \"Linux\" for pair-code (the server would "
        "reject a non-OS display with bad-request)",
        oriel_core::text::debug_str(*props.os));
  }

  const std::string request_id = ctx_.generate_request_id();
  oriel_binary::Node iq = PairCodeUtils::build_companion_hello_iq(
      digits, noise_public, *wrapped, platform_id, platform.second, options.show_push_notification, request_id);
  request::InfoQuery query = pair_code::link_code_query(std::move(iq), request_id);
  if (!(co_await owns_code_claim(claim))) {
    claim_guard.disarm();
    co_return std::unexpected(PairError::pair_code(K::Cancelled));
  }
  auto answer = co_await ctx_.send_iq(std::move(query));
  if (!answer) {
    if (co_await owns_code_claim(claim)) {
      co_await claim_guard.release_now();
      co_return std::unexpected(PairError::request_failed(std::move(answer.error())));
    }
    claim_guard.disarm();
    co_return std::unexpected(PairError::pair_code(K::Cancelled));
  }
  auto pairing_ref = PairCodeUtils::parse_companion_hello_response((*answer)->root());
  if (!pairing_ref) {
    co_await claim_guard.release_now();
    co_return std::unexpected(PairError::pair_code(K::MissingPairingRef));
  }
  log->info("Stage 1 complete, waiting for phone confirmation");
  {
    auto guard = co_await state_.pair_code_m->lock();
    const auto* claimed = std::get_if<PairCodeClaimed>(&state_.pair_code.get());
    if (!claimed || !(claimed->claim == claim)) {
      guard.unlock();
      claim_guard.disarm();
      co_return std::unexpected(PairError::pair_code(K::Cancelled));
    }
    state_.pair_code = PairCodeWaiting{std::move(*pairing_ref), digits, code, std::move(ephemeral), now, 0};
  }
  claim_guard.disarm();
  const std::int64_t elapsed = oriel_core::time::now_secs() - now;
  const std::int64_t left = std::max<std::int64_t>(0, kPairCodeWindowSecs - std::max<std::int64_t>(0, elapsed));
  ctx_.event_bus().dispatch(
      events::PairingCode{code, oriel_core::Duration::from_secs(static_cast<std::uint64_t>(left))});
  co_return code;
}

}  // namespace oriel::pair
