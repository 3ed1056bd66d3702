// The type of a receipt stanza: thirteen known wire texts and Other, which keeps any other
// text as received. Plain value; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace oriel::receipt {

struct ReceiptType {
  enum Value : std::uint8_t {
    Delivered,      // "delivery" and the empty text
    Sent,           // "sent"
    Sender,         // "sender"
    Retry,          // "retry"
    EncRekeyRetry,  // "enc_rekey_retry"
    Read,           // "read"
    ReadSelf,       // "read-self"
    Played,         // "played"
    PlayedSelf,     // "played-self"
    ServerError,    // "server-error"
    Inactive,       // "inactive"
    PeerMsg,        // "peer_msg"
    HistorySync,    // "hist_sync"
    Other,
  };
  Value value = Delivered;
  std::string other;  // the wire text of Other

  // The known type of `text` (exact, case-sensitive), or none.
  static std::optional<ReceiptType> from_known(std::string_view text);
  // from_known, else Other carrying a copy of `text`.
  static ReceiptType parse(std::string_view text);
  // The variant name; Other as Other("text").
  std::string debug() const;

  friend bool operator==(const ReceiptType&, const ReceiptType&) = default;
};

}  // namespace oriel::receipt
