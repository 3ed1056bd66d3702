#include "oriel/events/receipt_type.hpp"

#include <array>
#include <utility>

#include <fmt/format.h>

namespace oriel::receipt {

namespace {
constexpr std::array<std::pair<std::string_view, ReceiptType::Value>, 14> kKnown{{
    {"delivery", ReceiptType::Delivered},
    {"", ReceiptType::Delivered},
    {"sent", ReceiptType::Sent},
    {"sender", ReceiptType::Sender},
    {"retry", ReceiptType::Retry},
    {"enc_rekey_retry", ReceiptType::EncRekeyRetry},
    {"read", ReceiptType::Read},
    {"read-self", ReceiptType::ReadSelf},
    {"played", ReceiptType::Played},
    {"played-self", ReceiptType::PlayedSelf},
    {"server-error", ReceiptType::ServerError},
    {"inactive", ReceiptType::Inactive},
    {"peer_msg", ReceiptType::PeerMsg},
    {"hist_sync", ReceiptType::HistorySync},
}};
constexpr std::array<std::string_view, 13> kNames{
    "Delivered", "Sent",     "Sender", "Retry",       "EncRekeyRetry", "Read",   "ReadSelf",
    "Played",    "PlayedSelf", "ServerError", "Inactive", "PeerMsg",    "HistorySync"};
}  // namespace

std::optional<ReceiptType> ReceiptType::from_known(std::string_view text) {
  for (const auto& [wire, value] : kKnown) {
    if (wire == text) return ReceiptType{value, {}};
  }
  return std::nullopt;
}

ReceiptType ReceiptType::parse(std::string_view text) {
  if (auto known = from_known(text)) return std::move(*known);
  return ReceiptType{Other, std::string(text)};
}

std::string ReceiptType::debug() const {
  if (value == Other) return fmt::format("Other(\"{}\")", other);
  return std::string(kNames[value]);
}

}  // namespace oriel::receipt
