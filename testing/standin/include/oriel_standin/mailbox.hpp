#pragma once
// The stand-in's message store: each message (or notification) stanza queued for a device
// stays until that device acknowledges it (a message or notification ack, or a receipt
// naming it, also in its list; a retry receipt asks for a resend and acknowledges
// nothing). A device that connects gets its
// backlog marked "offline", ended by the offline marker; messages queued while it is
// connected are delivered at once, and whatever it leaves unacknowledged goes out again at
// its next connection. Every acknowledgement is recorded. Test-only; any thread.
//
// Devices are keyed by user and device number; add_alias makes a LID user's devices the
// same mailboxes as its phone-number user's (a connection names the phone-number form).

#include <condition_variable>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "oriel_binary/jid.hpp"
#include "oriel_binary/node.hpp"
#include "oriel_standin/service_standin.hpp"

namespace oriel_standin {

class Mailbox : public std::enable_shared_from_this<Mailbox> {
 public:
  struct Ack {
    std::string device;  // user:device text of the acknowledging device (phone-number user)
    std::string id;
    // "ack", "receipt", "retry" (a retry receipt: recorded, not an ack) or "retried": the
    // transport ack that follows a retry receipt, which acknowledges the stanza that could
    // not be decrypted, not the resend the receipt asked for.
    std::string kind;
    // An ack or a receipt: the service may drop the message.
    bool acknowledges() const { return kind == "ack" || kind == "receipt"; }
  };

  // Queues `node` (a message stanza with an "id") for `device` and delivers it when the
  // device is connected; true when a live connection took it.
  bool enqueue(const oriel_binary::Jid& device, oriel_binary::Node node);
  // The service to add to the stand-in: records acknowledgements and answers nothing (the
  // node goes on to the next service). With attach_at_login set, a connection's first node
  // makes it its device's connection (see attach).
  ServiceStandIn::Service service();
  // Connections of `standin` attach themselves when they send their first node (the client
  // speaks only after its login answer). `standin` must outlive its connections' use of the
  // service, as it does when the mailbox's service was added to it.
  void attach_at_login(ServiceStandIn& standin);
  // `connection` is now `device`'s connection: the backlog goes out marked offline, then
  // the offline marker with its count.
  void attach(const oriel_binary::Jid& device, std::shared_ptr<StandInConnection> connection);
  // The next attach of `device` sends its backlog without the offline marker (the client
  // then holds its drain open).
  void hold_next_offline_marker(const oriel_binary::Jid& device);
  // A sender's resend: replaces the queued message with `node`'s id (or queues it when it
  // is not there) and delivers it when the device is connected; true when delivered. A
  // resend after a retry receipt stays queued through the transport ack of the stanza the
  // receipt answered, until a receipt or a later ack acknowledges it.
  bool replace(const oriel_binary::Jid& device, oriel_binary::Node node);
  // The device is gone; later messages wait for the next attach.
  void detach(const oriel_binary::Jid& device);
  // `lid_user`'s devices share the mailboxes of `pn_user`'s.
  void add_alias(std::string lid_user, std::string pn_user);

  // Unacknowledged ids of `device`, in queue order.
  std::vector<std::string> pending(const oriel_binary::Jid& device) const;
  // Unacknowledged messages of every device.
  std::size_t pending_total() const;
  std::vector<Ack> acks() const;
  // How many times the message `id` went to `device` (first delivery and redeliveries that
  // a live connection took).
  std::size_t delivery_count(const oriel_binary::Jid& device, const std::string& id) const;
  // How many times `device` was attached.
  std::size_t attach_count(const oriel_binary::Jid& device) const;
  // Waits until `device` has nothing unacknowledged; false after `limit_ms`.
  bool wait_until_empty(const oriel_binary::Jid& device, int limit_ms) const;
  // Waits until at least `n` acknowledgements were recorded; false after `limit_ms`.
  bool wait_for_acks(std::size_t n, int limit_ms) const;

  static std::string device_key(const oriel_binary::Jid& device);

 private:
  struct Box {
    std::vector<std::pair<std::string, oriel_binary::Node>> queued;
    std::weak_ptr<StandInConnection> connection;
    const StandInConnection* attached = nullptr;  // identity only, never dereferenced
    std::size_t attaches = 0;
    bool hold_marker = false;
    std::map<std::string, std::size_t> deliveries;  // by id
    // Ids answered by a retry receipt whose transport ack has not come yet, and those of
    // them whose resend is queued.
    std::set<std::string> retried, resent;
  };
  std::string key_locked(const oriel_binary::Jid& device) const;
  void attach_locked(Box& box, std::shared_ptr<StandInConnection> connection);
  bool push_locked(Box& box, const std::string& id, const oriel_binary::Node& node);
  void acknowledge(const std::string& device, const std::string& id, const std::string& kind);
  void on_node(StandInConnection& conn, const std::string& key);

  mutable std::mutex m_;
  mutable std::condition_variable cv_;
  std::map<std::string, Box> boxes_;
  std::map<std::string, std::string> aliases_;  // LID user -> phone-number user
  std::vector<Ack> acks_;
  ServiceStandIn* standin_ = nullptr;
};

}  // namespace oriel_standin
