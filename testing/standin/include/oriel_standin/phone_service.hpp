#pragma once
// The account's primary phone and the server's side of linking, as a stand-in service: it
// answers the client's linking iqs (pair-code stages, the passkey exchange, the signed
// identity) and makes the stanzas the server pushes (pair-device with refs, pair-success for
// a scanned QR text or a finished pair-code or passkey exchange, primary_hello for a typed
// code, the passkey notifications). The account key signs the companion's identity; the
// container is HMAC'd with the ADV secret the companion showed or derived.
//
// The service callback runs on the server's thread; every other member may be called from
// any thread. Test-only.

#include <array>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "oriel_binary/node.hpp"
#include "oriel_signal/core/curve.hpp"
#include "oriel_standin/service_standin.hpp"

namespace oriel_standin {

class PhoneService {
 public:
  struct Options {
    std::string phone = "15550001111";  // the account's phone-number user
    std::string lid = "100200300";      // the account's LID user
    std::uint32_t key_index = 4;        // the index the account gives the new companion
    std::uint16_t device = 7;           // the companion's device number
    bool hosted = false;                // a hosted account (account_type 1, hosted prefixes)
    std::string business_name = "Stand-in Shop";
    std::string pairing_ref = "code-ref-1";   // ref answered to companion_hello
    std::string passkey_ref = "passkey-ref-1";  // ref answered to the passkey ref iq
  };

  // What the phone checked of the companion's signed identity (the pair-device-sign reply).
  struct SignCheck {
    bool verified = false;        // account fields unchanged, device signature valid
    std::uint32_t key_index = 0;  // the key-index attribute
    std::string problem;          // why it was not verified
  };

  PhoneService();
  explicit PhoneService(Options options);

  // The service to add to the stand-in (shares this object's state).
  ServiceStandIn::Service service();

  // The pair-device iq the server pushes to an unlinked client.
  static oriel_binary::Node pair_device_iq(const std::vector<std::string>& refs, std::string id = "pd-1");
  // The pair-success iq for the companion behind `qr_text` (ref,noise,identity,adv,type);
  // none when the text cannot be read.
  std::optional<oriel_binary::Node> scan(const std::string& qr_text);
  // The primary_hello for `code` typed on the phone, once companion_hello came; none before
  // or when the companion's wrapped key cannot be read.
  std::optional<oriel_binary::Node> enter_code(const std::string& code);
  // The notification that starts a passkey link, with the options inline (none: fetched).
  static oriel_binary::Node passkey_prologue_request(std::optional<std::string> options);

  // The account's identity public key (the account signature key).
  std::array<std::uint8_t, 32> account_public() const;
  // The ADV secret of the last pair-success this phone made.
  std::optional<std::array<std::uint8_t, 32>> last_adv_secret() const;
  // The sign reply's check, once one came (waits up to kWaitLimit).
  std::optional<SignCheck> wait_for_sign_reply() const;
  // The error reply to a pair-success, as "code text", once one came (waits).
  std::optional<std::string> wait_for_error_reply() const;
  // The verification code the phone shows for the passkey link (8 characters), once known.
  std::optional<std::string> passkey_code() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace oriel_standin
