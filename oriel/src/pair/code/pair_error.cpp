#include "pair/code/pair_error.hpp"

namespace oriel::pair_code {

PairError::PairError(Kind kind, std::string message, std::shared_ptr<const oriel_core::Error> inner)
    : oriel_core::Error(std::move(message), std::move(inner)), kind_(kind) {}

PairError PairError::pair_code(PairCodeError e) {
  std::string text = e.message();
  return PairError(Kind::PairCode, std::move(text), std::make_shared<const PairCodeError>(std::move(e)));
}

PairError PairError::request_failed(request::IqError e) {
  std::string text = e.message();
  return PairError(Kind::RequestFailed, std::move(text), std::make_shared<const request::IqError>(std::move(e)));
}

const PairCodeError* PairError::pair_code_error() const noexcept {
  return kind_ == Kind::PairCode ? dynamic_cast<const PairCodeError*>(cause()) : nullptr;
}

const request::IqError* PairError::iq_error() const noexcept {
  return kind_ == Kind::RequestFailed ? dynamic_cast<const request::IqError*>(cause()) : nullptr;
}

bool PairError::is(PairCodeError::Kind k) const noexcept {
  const PairCodeError* e = pair_code_error();
  return e != nullptr && e->kind() == k;
}

std::optional<PairRejection> PairError::rejection() const {
  const auto* server = request::ServerErrorCode::from_error_chain(*this);
  if (server == nullptr) return std::nullopt;
  return oriel_core::pair_code::pair_rejection_from(server->code(), server->text());
}

std::optional<std::uint32_t> PairError::backoff() const {
  const auto* server = request::ServerErrorCode::from_error_chain(*this);
  if (server == nullptr) return std::nullopt;
  return server->backoff();
}

}  // namespace oriel::pair_code
