#include "oriel_core/pair_code/pair_code_state.hpp"

#include <limits>

namespace oriel_core::pair_code {

namespace {

std::atomic<std::uint64_t> g_next_claim{0};

// now - started_at, saturating instead of overflowing.
std::int64_t age(std::int64_t now, std::int64_t started_at) {
  std::int64_t out = 0;
  if (__builtin_sub_overflow(now, started_at, &out)) {
    return now < started_at ? std::numeric_limits<std::int64_t>::min()
                            : std::numeric_limits<std::int64_t>::max();
  }
  return out;
}

// started_at of a Claimed or Waiting state; none for the others.
std::optional<std::int64_t> started_at(const PairCodeState::Variant& v) {
  if (auto* c = std::get_if<PairCodeClaimed>(&v)) return c->started_at;
  if (auto* w = std::get_if<PairCodeWaiting>(&v)) return w->started_at;
  return std::nullopt;
}

}  // namespace

PairCodeClaim PairCodeClaim::next() {
  return PairCodeClaim{g_next_claim.fetch_add(1, std::memory_order_relaxed)};
}

bool PairCodeState::is_outstanding(std::int64_t now) const {
  if (auto start = started_at(v_); start && age(now, *start) <= kPairCodeWindowSecs) return true;
  auto* w = std::get_if<PairCodeWaiting>(&v_);
  return w != nullptr && w->attempts != 0;
}

std::optional<std::int64_t> PairCodeState::live_flow_remaining(std::int64_t now) const {
  auto start = started_at(v_);
  if (!start) return std::nullopt;
  const std::int64_t a = age(now, *start);
  if (a > kPairCodeWindowSecs) return std::nullopt;
  return kPairCodeWindowSecs - std::max<std::int64_t>(0, a);
}

std::optional<PairRejection> pair_rejection_from(std::uint16_t code, std::string_view text) {
  struct Row {
    std::uint16_t code;
    std::string_view text;
    PairRejectionKind kind;
  };
  static constexpr Row kRows[] = {
      {400, "bad-request", PairRejectionKind::BadRequest},
      {403, "forbidden", PairRejectionKind::Forbidden},
      {429, "rate-overlimit", PairRejectionKind::RateOverlimit},
      {452, "feature-not-available", PairRejectionKind::FeatureNotAvailable},
      {500, "internal-server-error", PairRejectionKind::InternalServerError},
  };
  for (const Row& row : kRows) {
    if (row.code != code) continue;
    if (text.empty() || text == row.text) return PairRejection{row.kind, code};
    return std::nullopt;
  }
  return PairRejection{PairRejectionKind::Other, code};
}

}  // namespace oriel_core::pair_code
