#pragma once
// The stand-in's presence side: it records each connection's unified session (<ib> with
// <unified_session id>) and own presence (<presence type name>), keeps the subscriptions
// (<presence type="subscribe" to>, with the <tctoken> bytes they carried), and tells every
// subscriber of an account when one of its devices announces "available" (<presence
// from=account>) or its last device leaves (<presence from=account type="unavailable"
// last>). It answers the "blocklist" get from per-account items. A test may have it drop a
// device's connection on that device's next subscription. Thread-safe.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "oriel_binary/jid.hpp"
#include "oriel_binary/node.hpp"
#include "oriel_standin/service_standin.hpp"

namespace oriel_standin {

class PresenceService {
 public:
  using Bytes = std::vector<std::uint8_t>;
  // One thing a device sent: "ib <id>", "presence <type> <name>" or "subscribe <to>".
  struct Seen {
    std::string device;  // the sending device's JID text
    std::string what;
  };
  struct Subscription {
    std::string subscriber;  // the device's JID text
    std::string to;          // the watched JID as sent
    std::optional<Bytes> tctoken;
  };

  // Pushes reach the subscribers' live connections through `standin`.
  explicit PresenceService(ServiceStandIn& standin);

  static ServiceStandIn::Service as_service(std::shared_ptr<PresenceService> service);
  std::optional<std::vector<oriel_binary::Node>> handle(StandInConnection& connection, const oriel_binary::Node& node);

  // The blocklist answer's <item> children for the account of phone-number user `user`.
  void set_blocklist(const std::string& user, std::vector<oriel_binary::Node> items);
  // `device` went away at Unix time `last`: when none of its account's devices is online
  // any more, its subscribers are told.
  void device_left(const oriel_binary::Jid& device, std::int64_t last);
  // The next subscription `device` sends closes its connection instead of being kept.
  void drop_on_next_subscription(const oriel_binary::Jid& device);

  std::vector<Seen> seen() const;
  std::vector<Subscription> subscriptions() const;

 private:
  void tell_subscribers(const std::string& user, const oriel_binary::Node& node);

  ServiceStandIn& standin_;
  mutable std::mutex m_;
  std::vector<Seen> seen_;
  std::vector<Subscription> subscriptions_;
  std::map<std::string, std::vector<oriel_binary::Node>> blocklists_;  // by user
  std::map<std::string, std::size_t> connection_of_;  // device text -> connection index
  std::set<std::string> online_;                      // device texts
  std::set<std::string> drop_next_;                   // device texts
};

}  // namespace oriel_standin
