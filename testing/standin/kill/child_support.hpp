#pragma once
// What a kill-test run does beside receiving, from its arguments:
//   --crash POINT --hit N   it sends itself SIGKILL at that crash point's N-th hit (the
//                           points of oriel/service/crash_point.hpp);
//   --post-login real       the client runs its own post-login sequence (the app-state
//                           sync among it) instead of only saying it is available, and
//                           prints "pin JID", "mute JID", "push name NAME", "connected"
//                           and "history applied SHA256" (the hex SHA-256 of an applied
//                           history blob) as its event bus raises them;
//   --say-at-batched N      it prints "batched" once its drain batch holds N messages;
//   --pause-id ID           the message of that id stops after its decryption, before its
//                           commit, and it prints "paused";
//   --fail-store-nth N      the N-th call of its session store fails (with_store_fault);
//                           with --fail-store-op OP, the N-th call of that operation
//                           (a Backend method's name, e.g. put_pending_history_sync);
//   --fail-write-nth N      the N-th write of its connections fails and breaks that
//                           connection (with_write_fault);
//                           with either it prints "faulted" once the fault was dealt.
// It prints "live" once a connection's offline delivery has ended. Lines go to standard
// output with one write() each, so a kill loses none already printed.

#include <memory>
#include <string>
#include <vector>

#include "oriel/client/client.hpp"
#include "oriel/store/persistence_manager.hpp"
#include "oriel_noise/testing/test_pki.hpp"
#include "oriel_ws_transport/websocket_transport_factory.hpp"

namespace oriel_standin::kill {

// Writes `line` and a newline to standard output.
void say(const std::string& line);

// The first of `keys` that `args` lack ("--url", "--ca", "--root" always count), or none.
std::optional<std::string> missing_arg(const std::vector<std::string>& args, std::vector<std::string> keys);

// Trusts the stand-in's root key of --root (64 hex digits) while it lives; `ok()` is false
// when the text is no such key.
class TrustedStandInRoot {
 public:
  explicit TrustedStandInRoot(const std::vector<std::string>& args);
  bool ok() const { return trusted_.has_value(); }

 private:
  std::optional<oriel_noise::testing::ScopedTrustedRoot> trusted_;
};

// A transport to the stand-in of --url, trusting the CA file of --ca.
std::shared_ptr<oriel_ws_transport::WebSocketTransportFactory> standin_transport(const std::vector<std::string>& args);

// `backend`, or with --fail-store-nth a failing decorator of it.
std::shared_ptr<oriel::store::Backend> with_store_fault(std::shared_ptr<oriel::store::Backend> backend,
                                                        const std::vector<std::string>& args);
// `factory`, or with --fail-write-nth a decorator whose connections share one write count.
std::shared_ptr<oriel_core::net::TransportFactory> with_write_fault(
    std::shared_ptr<oriel_core::net::TransportFactory> factory, const std::vector<std::string>& args);

// The seams of a run: unless --post-login real, the post-login start only says the client
// is available (receiving needs none of the post-login queries), and with --pause-id the
// message of that id waits before its secret is kept.
void instrument_client(oriel::client::ClientPorts& ports, const std::vector<std::string>& args);

// Hands the seams of instrument_client the client they act on, once it is assembled.
void bind_instrumented(const std::shared_ptr<oriel::client::Client>& client);

// With --post-login real, prints the client's app-state events as they are raised: on the
// raising task, before the action's record is acknowledged, so a kill loses no line of an
// action already applied.
void say_app_state_events(const std::shared_ptr<oriel::client::Client>& client, const std::vector<std::string>& args);

// Arms --crash (with --hit, 1 by default) for this process.
void arm_crash_point(const std::vector<std::string>& args);

// Prints "live", "batched" and "faulted" as the client gets there, until it is gone.
void watch_client(std::weak_ptr<oriel::client::Client> client, const std::vector<std::string>& args);

}  // namespace oriel_standin::kill
