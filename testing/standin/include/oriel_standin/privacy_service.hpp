#pragma once
// The stand-in's trusted-contact token side: it answers the privacy "set" that issues the
// client's token to contacts (one random token per contact JID, kept for the next
// issuances; each issuance recorded with its time), gives the token props for the props
// answer, and builds the "privacy_token" notification a contact's token arrives in. Tests
// can script the next answers: an iq error code, or the <token> entries to answer with.
// Thread-safe.

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "oriel_binary/node.hpp"
#include "oriel_standin/props_service.hpp"
#include "oriel_standin/service_standin.hpp"

namespace oriel_standin {

class PrivacyService {
 public:
  using Bytes = std::vector<std::uint8_t>;
  struct Issuance {
    std::string jid;  // the contact's JID text as the request named it
    std::string t;    // the request's time, as sent
  };
  // A scripted answer: an iq error code, or these children inside <tokens>.
  using Scripted = std::variant<std::uint16_t, std::vector<oriel_binary::Node>>;

  // The answers to `request`, or none when it is not an issue request.
  std::optional<std::vector<oriel_binary::Node>> answer(const oriel_binary::Node& request);
  // A Service for ServiceStandIn::add_service that answers through `service`.
  static ServiceStandIn::Service as_service(std::shared_ptr<PrivacyService> service);

  void script(Scripted next);
  std::vector<Issuance> issuances() const;
  // The token handed out for `jid_text`, once it was issued.
  std::optional<Bytes> token_for(const std::string& jid_text) const;

  // The token props of the props answer, as (code, value) pairs; none leaves one out.
  struct TokenProps {
    std::optional<std::string> send_on_all_one_to_one;  // 10518
    std::optional<std::string> cs_token_send;           // 24941
    std::optional<std::string> issue_to_lid;            // 14303
    std::optional<std::string> duration;                // 865
    std::optional<std::string> num_buckets;             // 909
    std::optional<std::string> duration_sender;         // 996
    std::optional<std::string> num_buckets_sender;      // 997
  };
  static PropsService::Pairs token_props(const TokenProps& props);

  // <notification id from [sender_lid] type="privacy_token"><tokens><token type t>bytes
  // </token>...</tokens></notification>; an entry with no type leaves the attribute out.
  struct NotifiedToken {
    std::optional<std::string> type = std::string("trusted_contact");
    std::string t;
    Bytes token;
  };
  static oriel_binary::Node privacy_token_notification(std::string id, std::optional<std::string> from,
                                                       std::optional<std::string> sender_lid,
                                                       std::vector<NotifiedToken> tokens);

 private:
  mutable std::mutex m_;
  std::deque<Scripted> script_;
  std::vector<Issuance> issuances_;
  std::map<std::string, Bytes> tokens_;
};

}  // namespace oriel_standin
