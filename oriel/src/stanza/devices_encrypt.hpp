// The pure parts of an "encrypt" notification: which of its three requests it carries
// (a contact's new identity, our pre-key stock running low, a key-digest check), and for
// an identity change who it is about and which Signal addresses it resets. Any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "oriel_binary/jid.hpp"
#include "oriel_binary/node.hpp"
#include "oriel_signal/core/address.hpp"

namespace oriel::stanza::devices {

struct EncryptNotificationAction {
  enum class Kind : std::uint8_t {
    IdentityChange,  // an "identity" child anywhere
    PreKeyLow,       // first child "count", from the bare user server
    DigestKey,       // first child "digest", from the bare user server
    Ignored,         // "from" missing or not the bare user server: no log, no work
    Unhandled,       // any other first child, or none: warned with `first_child`
  };
  Kind kind = Kind::Ignored;
  // Unhandled only: the first child's tag, none when there is no child.
  std::optional<std::string> first_child;
};

EncryptNotificationAction classify_encrypt_notification(const oriel_binary::NodeRef& node);

// Who an identity change is about, checked against the account's own users.
struct IdentityChangeNotice {
  enum class Outcome : std::uint8_t {
    MissingFrom,    // "from" absent or not a JID
    FromCompanion,  // the sender has a device number other than 0
    SelfPrimary,    // the sender's user text is our phone number's or our LID's
    Proceed,
  };
  Outcome outcome = Outcome::MissingFrom;
  oriel_binary::Jid sender;
  std::optional<oriel_binary::Jid> lid;  // the notification's "lid", unreadable counts as absent
  bool offline = false;                  // an "offline" attribute is present

  static IdentityChangeNotice read(const oriel_binary::NodeRef& node, const std::optional<oriel_binary::Jid>& own_pn,
                                   const std::optional<oriel_binary::Jid>& own_lid);
};

// Whether the sender's LID is to be looked up: a sender on the user or the hosted server.
bool identity_sender_has_lid_form(const oriel_binary::Jid& sender) noexcept;
// The sender in its LID form when `current_lid` (the mapping's LID user text) is known: on
// the LID server for a user-server sender, on the hosted-LID server for a hosted one, with
// the sender's agent, device and integrator. Otherwise a copy of the sender.
oriel_binary::Jid resolve_identity_sender(const oriel_binary::Jid& sender, std::optional<std::string_view> current_lid);

// The Signal addresses an identity change resets, at most three and without repeats: the
// resolved sender, the sender, then the "lid" attribute's JID.
std::vector<oriel_signal::ProtocolAddress> identity_change_addresses(const oriel_binary::Jid& resolved,
                                                                     const oriel_binary::Jid& sender,
                                                                     const std::optional<oriel_binary::Jid>& lid);

}  // namespace oriel::stanza::devices
