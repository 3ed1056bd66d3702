#pragma once

// Passkey linking: the server's "passkey_prologue_request" and "crsc_continuation"
// notifications, the request options (inline or fetched), the authenticator's assertion,
// and the handoff exchange with the account's primary device through the ref, prologue,
// reveal and confirm iqs (LinkingService::send_passkey_response, drive_continuation,
// send_passkey_confirmation).
//
// The notification handlers return without waiting for an iq answer or the authenticator:
// that work runs in detached tasks that keep the client (and so the service) alive. The
// passkey lock is held only for short reads and writes. Failures after an accepted
// notification are logged at warning level (target "oriel::passkey") and raised as
// PasskeyFailed.

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "pair/passkey/passkey_types.hpp"
#include "oriel_binary/node.hpp"
#include "pair/linking_service.hpp"

namespace oriel::client {
class ClientContext;
}  // namespace oriel::client
namespace oriel::pair {
class LinkingService;
}  // namespace oriel::pair

namespace oriel::passkey {

// The notification handler's entry for "passkey_prologue_request" (the sender must be the
// bare user server, else the notification is dropped with a warning).
boost::asio::awaitable<void> handle_passkey_notification(pair::LinkingService& linking,
                                                         pair::SharedNode notification);
// The same for "crsc_continuation".
boost::asio::awaitable<void> handle_passkey_continuation(pair::LinkingService& linking,
                                                         pair::SharedNode notification);

// Derives the handoff key of a device linked before, raises PasskeyRequest and, with an
// authenticator installed, starts the detached auto-drive of the response.
boost::asio::awaitable<void> drive_passkey_request(pair::LinkingService& linking, std::string options);

// The request options from the server.
boost::asio::awaitable<std::expected<std::string, PasskeyError>> fetch_request_options(client::ClientContext& ctx);

// Parses the options, asks the authenticator and hands its answer to send_passkey_response;
// a failure is logged and raised as PasskeyFailed { continuation: false }.
boost::asio::awaitable<std::expected<void, PasskeyError>> auto_drive_response(
    pair::LinkingService& linking, std::shared_ptr<PasskeyAuthenticator> authenticator, std::string options);

// The WebAuthn request options (JSON) as the authenticator needs them; every failure is
// InvalidOptions with the reason.
std::expected<AssertionRequest, PasskeyError> parse_request_options(const std::string& options);

// The content of the first child tagged `tag` as bytes (text content as its UTF-8 bytes);
// none without such a child or content.
std::optional<std::vector<std::uint8_t>> child_payload(const oriel_binary::NodeRef& node, std::string_view tag);

// <passkey_prologue> with credential_id, webauthn_assertion, prologue_payload and, when
// given, pairing_handoff_proof.
oriel_binary::Node build_prologue_node(std::vector<std::uint8_t> credential_id, std::vector<std::uint8_t> assertion,
                                       std::vector<std::uint8_t> payload,
                                       std::optional<std::array<std::uint8_t, 32>> proof);

}  // namespace oriel::passkey
