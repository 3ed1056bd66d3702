#pragma once
// The stand-in's receipt relay between devices: "receipt" and "message" stanzas a device
// sends are handed to the device (or the user's devices) their "to" names, with "from"
// (and "participant" for group chats) rewritten to the sender as the service would; "ack"
// stanzas are recorded, nacks (an "error" attribute) apart. A test command drops the next
// "enc" addressed to one device, or flips a byte of its ciphertext.
// Thread-safe.

#include <cstddef>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "oriel_binary/jid.hpp"
#include "oriel_binary/node.hpp"
#include "oriel_standin/service_standin.hpp"

namespace oriel_standin {

class ReceiptService {
 public:
  // One stanza for one device.
  struct Delivery {
    oriel_binary::Jid to;
    oriel_binary::Node node;
  };
  enum class Tamper : std::uint8_t { Drop, Corrupt };

  // A device the relay delivers to (its full device JID).
  void add_device(const oriel_binary::Jid& device);
  // What `from` sending `node` makes the service deliver; acks are recorded and deliver
  // nothing; other stanzas are not the relay's (none).
  std::optional<std::vector<Delivery>> relay(const oriel_binary::Jid& from, const oriel_binary::Node& node);
  // As a stand-in service keyed by StandInConnection::client_device(): records acks and
  // nacks and answers nothing (the deliveries are kept for take_deliveries).
  ServiceStandIn::Service as_service();
  std::vector<Delivery> take_deliveries();

  // The next message "enc" for `device` is dropped or has its last byte flipped.
  void tamper_next(const oriel_binary::Jid& device, Tamper how);

  std::vector<oriel_binary::Node> acks() const;
  std::vector<oriel_binary::Node> nacks() const;
  std::size_t receipts_relayed() const;

 private:
  std::vector<oriel_binary::Jid> targets_of(const oriel_binary::Jid& to) const;
  mutable std::mutex m_;
  std::vector<oriel_binary::Jid> devices_;
  std::map<std::string, Tamper> tamper_;
  std::vector<oriel_binary::Node> acks_;
  std::vector<oriel_binary::Node> nacks_;
  std::vector<Delivery> pending_;
  std::size_t receipts_ = 0;
};

}  // namespace oriel_standin
