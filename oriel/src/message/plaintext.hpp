#pragma once

// The store-free first steps of handling a decrypted plaintext: unpad and decode, check a
// device-sent copy, and unwrap it. Later steps (sender-key install, own-device protocol
// messages, dispatch) need the client.

#include <cstdint>
#include <expected>
#include <vector>

#include "oriel_core/error.hpp"
#include "oriel_core/messages/inspection.hpp"
#include "oriel_core/types/message.hpp"

namespace oriel::message {

// Decodes `plaintext` (`version` is the enc "v"; 3 carries no padding) and unwraps a
// device-sent copy when the message is from the account itself. A copy from anyone else
// is logged and its wrapper dropped unopened, so no contact can pass content off as sent
// by this account. A broadcast-list copy whose participant hash does not match the
// recipients is only logged. Errors are the decoder's.
std::expected<oriel_core::messages::DecodedPlaintext, oriel_core::Error> decode_received_plaintext(
    const oriel_core::types::MessageInfo& info, std::vector<std::uint8_t> plaintext, std::uint8_t version);

}  // namespace oriel::message
