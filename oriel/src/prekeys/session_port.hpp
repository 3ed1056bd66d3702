#pragma once

// SessionPort: what the senders of the client (one-to-one and peer sends, the phone's
// placeholder request, the re-establishment after a contact's identity changed) ask of the
// session subsystem: a Signal session with every device they are about to encrypt for and
// the payloads recently sent, kept for the retry receipts that ask for them; and what the
// login asks: whether a session with a device exists.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "oriel/request/iq_error.hpp"
#include "oriel_core/error.hpp"
#include "oriel/events/event.hpp"
#include "oriel/prekeys/prekey_fetch.hpp"
#include "oriel_binary/jid.hpp"

namespace oriel_proto {
struct Message;
}  // namespace oriel_proto

namespace oriel::prekeys {

class SessionPort {
 public:
  using Result = std::expected<void, request::ClientError>;

  virtual ~SessionPort() = default;

  // A session with every device of `devices` the server gives a bundle for. Waits at the
  // offline delivery gate and maps phone-number addresses to their LIDs first; an empty
  // list returns at once. Fails only when a batch's pre-key fetch or the flush after it
  // fails; other per-device trouble is logged and the device skipped.
  virtual boost::asio::awaitable<Result> ensure_sessions(std::vector<oriel_binary::Jid> devices) = 0;
  // The same for session addresses taken as given: no gate, no LID mapping.
  virtual boost::asio::awaitable<Result> ensure_sessions_resolved(std::vector<oriel_binary::Jid> devices) = 0;
  // Whether a Signal session with `device` is stored.
  virtual boost::asio::awaitable<std::expected<bool, oriel_core::Error>> has_session(oriel_binary::Jid device) = 0;

  // One pre-key fetch IQ for `devices` (with the stored account identities for the ADV
  // check); every failure is the IqError.
  virtual boost::asio::awaitable<std::expected<PreKeyFetchOutcome, request::IqError>> fetch_pre_keys(
      std::vector<oriel_binary::Jid> devices, std::optional<PreKeyFetchReason> reason) = 0;
  // A sent payload kept for retry receipts (its encoded form too, when the send has it).
  virtual boost::asio::awaitable<void> add_recent_message(
      oriel_binary::Jid to, std::string id, oriel_proto::Message message,
      std::optional<std::shared_ptr<const std::vector<std::uint8_t>>> encoded) = 0;
  virtual boost::asio::awaitable<std::optional<oriel_proto::Message>> peek_by_key(events::ChatMessageId key) = 0;
  virtual boost::asio::awaitable<std::optional<oriel_proto::Message>> try_take_by_key(events::ChatMessageId key) = 0;
};


}  // namespace oriel::prekeys
