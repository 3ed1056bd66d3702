// Fuzzes the classification of a received "message" stanza (classify_incoming_message)
// from the decoded stanza to its verdict, against a fake ClassifyHost that records what it
// is asked.
//
// Input: one byte of host settings, then the stanza as the binary codec's bytes (what
// oriel_binary's marshal gives, without its leading flag byte), decoded in place.
//   bit 0: the device knows its own phone number (15550001); bit 1: its own LID (90001);
//   bit 2: every phone-number user has a known LID (77001); bit 3: a custom handler is
//   registered for "frob", bit 4: one for "skmsg"; bit 5: the placeholder request succeeds.
//
// Checks, beyond no crash:
// - every ciphertext slice lies inside the stanza's frame buffer, and each list holds only
//   its own payload types;
// - a LID-PN pair handed to the host to learn names a user on both sides, and is never
//   learned from a stanza that was nacked or is a newsletter;
// - the verdict is one of the documented outcomes: a stanza whose info does not parse is
//   nacked and nothing else; otherwise it is passed on, or settled at most one way
//   (newsletter dispatch, unavailable placeholder with its request and ack, transport ack
//   of unusable payloads, or left alone without ciphertext);
// - nothing is both settled and passed on, and a payload given to a custom handler always
//   passes the stanza on;
// - a passed-on stanza's sender keeps the device of the stanza's sender, and takes the LID
//   form when the host knows a LID.
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <spdlog/spdlog.h>

#include "oriel/message/classify.hpp"

#include "oriel_proto/message.pb.hpp"
#include "oriel_core/messages/parse_message_info.hpp"

#include "../fuzz_support.hpp"

namespace {

using namespace oriel::message;
using oriel_binary::Server;

constexpr std::string_view kKnownLid = "77001";

bool is_pn_kind(Server s) { return s == Server::Pn || s == Server::Hosted; }
bool is_lid_kind(Server s) { return s == Server::Lid || s == Server::HostedLid; }

void check(bool ok) {
  if (!ok) std::abort();
}

class FakeHost final : public ClassifyHost {
 public:
  FakeHost(boost::asio::io_context& io, std::uint8_t settings) : io_(io), settings_(settings) {}

  int nacks = 0;
  int dispatched = 0;
  int undecryptable = 0;
  int pdo_requests = 0;
  int transport_acks = 0;
  int node_acks = 0;
  int flush_tasks = 0;
  int custom_calls = 0;
  int lid_queries = 0;
  bool bad_undecryptable_args = false;
  std::vector<LearnedLidPn> learned;

  OwnAddresses own_addresses() override {
    OwnAddresses a;
    if (settings_ & 1) a.pn = Jid::pn("15550001");
    if (settings_ & 2) a.lid = Jid::lid("90001");
    return a;
  }
  void spawn_parsing_error_nack(std::shared_ptr<const OwnedNodeRef> stanza) override {
    check(stanza != nullptr);
    ++nacks;
  }
  boost::asio::awaitable<void> dispatch_parsed_message(oriel_proto::Message, std::shared_ptr<const MessageInfo> info) override {
    check(info != nullptr);
    ++dispatched;
    co_return;
  }
  boost::asio::awaitable<void> learn_lid_pn(LearnedLidPn pair, bool) override {
    learned.push_back(std::move(pair));
    co_return;
  }
  boost::asio::awaitable<std::optional<std::string>> current_lid(std::string) override {
    ++lid_queries;
    if (settings_ & 4) co_return std::string(kKnownLid);
    co_return std::nullopt;
  }
  bool spawn_custom_enc_handler(std::string_view type, const NodeRef&, std::shared_ptr<const MessageInfo>) override {
    const bool handled = ((settings_ & 8) && type == "frob") || ((settings_ & 16) && type == "skmsg");
    if (handled) ++custom_calls;
    return handled;
  }
  boost::asio::awaitable<bool> dispatch_undecryptable_event(std::shared_ptr<const MessageInfo> info, UnavailableType type,
                                                            bool is_unavailable, bool hide) override {
    ++undecryptable;
    if (!info || !is_unavailable || hide || static_cast<std::uint8_t>(type) > 3) bad_undecryptable_args = true;
    co_return true;
  }
  boost::asio::awaitable<bool> run_pdo_request(std::shared_ptr<const MessageInfo>) override {
    ++pdo_requests;
    co_return (settings_ & 32) != 0;
  }
  boost::asio::awaitable<void> send_transport_ack(std::shared_ptr<const MessageInfo>) override {
    ++transport_acks;
    co_return;
  }
  void spawn_node_transport_ack(std::shared_ptr<const OwnedNodeRef> stanza) override {
    check(stanza != nullptr);
    ++node_acks;
  }
  void flush_scope_spawn(oriel_core::runtime::Task task) override {
    ++flush_tasks;
    boost::asio::co_spawn(io_, std::move(task), boost::asio::detached);
  }

 private:
  boost::asio::io_context& io_;
  std::uint8_t settings_;
};

bool inside(const oriel_core::SharedBytes& slice, const oriel_core::SharedBytes& frame) {
  if (slice.empty()) return true;
  const std::uint8_t* lo = frame.data();
  const std::uint8_t* hi = lo + frame.size();
  return slice.data() >= lo && slice.data() <= hi && slice.size() <= static_cast<std::size_t>(hi - slice.data());
}

void check_list(const std::vector<EncPayload>& list, const oriel_core::SharedBytes& frame, EncType a, EncType b) {
  for (const auto& p : list) {
    check(inside(p.ciphertext, frame));
    check(p.type == a || p.type == b);
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  oriel::fuzz::log_to_nothing();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::uint8_t settings = data[0];
  auto decoded = OwnedNodeRef::decode(oriel_core::SharedBytes::from_vector(std::vector<std::uint8_t>(data + 1, data + size)));
  if (!decoded) return 0;
  auto stanza = std::make_shared<const OwnedNodeRef>(std::move(*decoded));
  const oriel_core::SharedBytes frame = stanza->buffer();

  boost::asio::io_context io;
  auto host = std::make_shared<FakeHost>(io, settings);
  const auto own = host->own_addresses();
  const auto info = oriel_core::messages::parse_message_info(stanza->root(), own.pn.value_or(Jid()), own.lid);

  std::optional<ClassifiedMessage> result;
  bool finished = false;
  boost::asio::co_spawn(io, classify_incoming_message(host, stanza),
                        [&](std::exception_ptr e, std::optional<ClassifiedMessage> r) {
                          check(!e);
                          result = std::move(r);
                          finished = true;
                        });
  io.run();
  check(finished);
  const FakeHost& h = *host;

  // Learned pairs name both users, and only stanzas that parse and are no newsletter teach.
  check(h.learned.size() <= 1);
  for (const auto& p : h.learned) check(!p.lid_user.empty() && !p.pn_user.empty());

  // The nack verdict: exactly the stanzas whose info does not parse, and nothing else.
  check((h.nacks == 1) == !info.has_value() && h.nacks <= 1);
  if (!info) {
    check(!result && h.learned.empty() && h.dispatched + h.undecryptable + h.pdo_requests + h.transport_acks +
                                                h.node_acks + h.flush_tasks + h.custom_calls + h.lid_queries ==
                                            0);
    return 0;
  }
  if (info->source.chat.server == Server::Newsletter) {
    check(!result && h.learned.empty() && h.lid_queries == 0);
    check(h.undecryptable + h.pdo_requests + h.transport_acks + h.node_acks + h.flush_tasks + h.custom_calls == 0);
  }
  check(!h.bad_undecryptable_args);

  if (result) {
    // Passed on: nothing was settled.
    check(h.dispatched + h.undecryptable + h.pdo_requests + h.transport_acks + h.node_acks + h.flush_tasks == 0);
    const ClassifiedMessage& c = *result;
    check(c.info != nullptr && c.info->id == info->id);
    check(c.sender_retry_count <= 5);
    check_list(c.session_payloads, frame, EncType::Pkmsg, EncType::Msg);
    check_list(c.group_payloads, frame, EncType::Skmsg, EncType::Skmsg);
    check_list(c.msmsg_payloads, frame, EncType::Msmsg, EncType::Msmsg);
    const bool any = !c.session_payloads.empty() || !c.group_payloads.empty() || !c.msmsg_payloads.empty();
    check(any || h.custom_calls > 0);  // an all-unusable stanza is settled, not passed on
    const Jid& from = c.info->source.sender;
    check(c.sender.device == from.device && c.sender.agent == from.agent && c.sender.integrator == from.integrator);
    if (is_pn_kind(from.server) && (settings & 4)) {
      check(is_lid_kind(c.sender.server) && c.sender.user_view() == kKnownLid);
    } else {
      check(c.sender == from);
    }
    check(!c.sender.user_view().empty());
    return 0;
  }

  // Settled: at most one way, and a custom handler's payload is never settled.
  check(h.custom_calls == 0);
  const int ways = (h.dispatched > 0) + (h.undecryptable > 0) + (h.node_acks > 0);
  check(ways <= 1 && h.dispatched <= 1 && h.undecryptable <= 1 && h.node_acks <= 1);
  check(h.flush_tasks == h.undecryptable);
  check(h.pdo_requests <= h.undecryptable && h.transport_acks <= h.undecryptable);
  // The placeholder is acknowledged when it is unrecoverable or its request succeeded.
  if (h.pdo_requests == 1 && !(settings & 32)) check(h.transport_acks == 0);
  if (info->source.chat.is_status_broadcast()) check(h.transport_acks == 0 && h.node_acks == 0);
  return 0;
}
