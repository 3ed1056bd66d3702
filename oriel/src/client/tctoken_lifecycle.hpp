#pragma once

// Trusted-contact tokens on the client: our privacy token issued to contacts and theirs
// attached to direct messages, over the store's token rows, the A/B properties and the
// LID-PN cache. Log target "Client/TcToken".
//
// Each operation takes the client by shared reference and keeps it alive while it runs;
// any task of the client's runtime may call them. None fails: every failure is logged and
// the send, the notification or the identity-change task goes on without the token.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "tctoken/tctoken.hpp"
#include "oriel_binary/jid.hpp"
#include "oriel_binary/node.hpp"

namespace oriel::client {

class Client;
using SharedNode = std::shared_ptr<const oriel_binary::OwnedNodeRef>;

namespace tctoken_lifecycle {

// The timing config from the four token props (defaults when unset), clamped.
boost::asio::awaitable<tctoken::TcTokenConfig> tc_token_config(std::shared_ptr<Client> client);
// The row key of a contact: its LID user when on the LID server or known, else its user.
boost::asio::awaitable<std::string> resolve_tc_token_key(std::shared_ptr<Client> client, oriel_binary::Jid jid);
// Where our token goes (LID or phone-number JID without device, by prop 14303).
boost::asio::awaitable<oriel_binary::Jid> resolve_issuance_jid(std::shared_ptr<Client> client, oriel_binary::Jid jid);

// Appends the direct message's privacy token (<tctoken> or <cstoken>) to `*extra_nodes`
// and answers whether our token must be issued after the send. `extra_nodes` must not be
// null and must outlive the awaitable. Only reads.
boost::asio::awaitable<bool> maybe_include_tc_token(std::shared_ptr<Client> client, oriel_binary::Jid recipient,
                                                    std::vector<oriel_binary::Node>* extra_nodes, std::int64_t now_s);
// The issuance after a direct send (run as a detached task by the send): the issue IQ
// stamped now, then the row's sender timestamp is touched.
boost::asio::awaitable<void> issue_tc_token_after_send(std::shared_ptr<Client> client, oriel_binary::Jid recipient);
boost::asio::awaitable<void> record_tc_token_sender_timestamp(std::shared_ptr<Client> client,
                                                              oriel_binary::Jid recipient);

// Renews a still valid issuance of ours under its earlier time. Holds the contact's
// session lock (key: the user-level JID text) for the whole run, so re-issues for one
// contact run one after another.
boost::asio::awaitable<void> reissue_tc_token_after_identity_change(std::shared_ptr<Client> client,
                                                                    oriel_binary::Jid contact);
// The answer's tokens with content, each under the contact key of its JID, with
// `sender_timestamp` as the issuance time.
boost::asio::awaitable<void> store_issued_tc_tokens_with_sender_ts(std::shared_ptr<Client> client,
                                                                   std::vector<tctoken::ReceivedTcToken> tokens,
                                                                   std::int64_t sender_timestamp);

// The identity-change task for a change found locally: for a contact's primary device, the registry entries dropped, our
// token re-issued (not to bots or the status broadcast), then the identity-change event
// (found locally) dispatched.
boost::asio::awaitable<void> handle_local_identity_change(std::shared_ptr<Client> client, oriel_binary::Jid contact);

// A "privacy_token" notification: its trusted-contact tokens stored under the sender's
// key, newest wins.
boost::asio::awaitable<void> handle_privacy_token_notification(std::shared_ptr<Client> client, SharedNode node);
// Whether `root` is a "privacy_token" notification.
bool is_privacy_token_notification(const oriel_binary::NodeRef& root);
// The same with `kind`, the text of root's `type` attribute (empty without one), already read.
bool is_privacy_token_notification(const oriel_binary::NodeRef& root, std::string_view kind);
// handle_privacy_token_notification for a "privacy_token" notification (true); false for
// any other node.
boost::asio::awaitable<bool> route_privacy_token_notification(std::shared_ptr<Client> client, SharedNode node);

}  // namespace tctoken_lifecycle
}  // namespace oriel::client
