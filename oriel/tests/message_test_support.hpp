#pragma once

// Shared pieces of the receive-pipeline tests: stanzas as the server sends them (encoded,
// then decoded in place) and a ClassifyHost that records what classification asks of it.

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "oriel_proto/message.pb.hpp"
#include "oriel/message/classify.hpp"
#include "oriel_binary/builder.hpp"
#include "oriel_binary/marshal.hpp"
#include "oriel_core/runtime.hpp"

namespace oriel::message::test {

using oriel_binary::Node;
using oriel_binary::NodeBuilder;

// `node` encoded and decoded back, as a received frame.
inline std::shared_ptr<const OwnedNodeRef> wire(const Node& node) {
  auto bytes = oriel_binary::marshal::marshal(node);
  EXPECT_TRUE(bytes.has_value());
  std::vector<std::uint8_t> body(bytes->begin() + 1, bytes->end());
  auto owned = OwnedNodeRef::decode(oriel_binary::SharedBytes::from_vector(std::move(body)));
  EXPECT_TRUE(owned.has_value());
  return std::make_shared<const OwnedNodeRef>(std::move(*owned));
}

inline std::vector<std::uint8_t> text_bytes(std::string_view s) { return {s.begin(), s.end()}; }

// An "enc" child (attribute names are literals: the builder keeps them by reference); absent attributes are left out, `content` none leaves it without bytes.
inline Node enc(std::optional<std::string> type, std::optional<std::string> content = "cipher",
                std::vector<std::pair<std::string_view, std::string>> extra = {}) {
  NodeBuilder b("enc");
  if (type) b = std::move(b).attr("type", *type);
  for (auto& [k, v] : extra) b = std::move(b).attr(k, v);
  if (content) b = std::move(b).bytes(text_bytes(*content));
  return std::move(b).build();
}

// A "message" stanza with the given attributes and children.
inline Node stanza(std::vector<std::pair<std::string_view, std::string>> attrs, std::vector<Node> children) {
  NodeBuilder b("message");
  for (auto& [k, v] : attrs) b = std::move(b).attr(k, v);
  if (!children.empty()) b = std::move(b).children(std::move(children));
  return std::move(b).build();
}

// Records every call; answers from its settings. Spawned tasks run on `runtime`.
class RecordingHost : public ClassifyHost {
 public:
  explicit RecordingHost(std::shared_ptr<oriel_core::runtime::Runtime> runtime) : runtime_(std::move(runtime)) {}

  OwnAddresses own{Jid::pn("15550001"), Jid::lid("90001")};
  std::map<std::string, std::string> lids;  // pn user -> lid user
  std::vector<std::string> custom_types;
  bool pdo_answer = true;

  int own_calls = 0;
  int nacks = 0;
  int node_acks = 0;
  std::vector<std::string> transport_acks;  // message ids
  std::vector<std::string> pdo_requests;
  std::vector<std::pair<UnavailableType, bool>> undecryptable;
  std::vector<oriel_proto::Message> dispatched;
  std::vector<std::pair<LearnedLidPn, bool>> learned;
  std::vector<std::string> custom_calls;

  OwnAddresses own_addresses() override {
    ++own_calls;
    return own;
  }
  void spawn_parsing_error_nack(std::shared_ptr<const OwnedNodeRef>) override { ++nacks; }
  boost::asio::awaitable<void> dispatch_parsed_message(oriel_proto::Message m, std::shared_ptr<const MessageInfo>) override {
    dispatched.push_back(std::move(m));
    co_return;
  }
  boost::asio::awaitable<void> learn_lid_pn(LearnedLidPn pair, bool offline) override {
    learned.emplace_back(std::move(pair), offline);
    co_return;
  }
  boost::asio::awaitable<std::optional<std::string>> current_lid(std::string pn_user) override {
    auto it = lids.find(pn_user);
    co_return it == lids.end() ? std::nullopt : std::optional<std::string>(it->second);
  }
  bool spawn_custom_enc_handler(std::string_view type, const NodeRef&, std::shared_ptr<const MessageInfo>) override {
    for (const auto& t : custom_types) {
      if (t == type) {
        custom_calls.emplace_back(type);
        return true;
      }
    }
    return false;
  }
  boost::asio::awaitable<bool> dispatch_undecryptable_event(std::shared_ptr<const MessageInfo>, UnavailableType type,
                                                            bool is_unavailable, bool) override {
    undecryptable.emplace_back(type, is_unavailable);
    co_return true;
  }
  boost::asio::awaitable<bool> run_pdo_request(std::shared_ptr<const MessageInfo> info) override {
    pdo_requests.push_back(info->id);
    co_return pdo_answer;
  }
  boost::asio::awaitable<void> send_transport_ack(std::shared_ptr<const MessageInfo> info) override {
    transport_acks.push_back(info->id);
    co_return;
  }
  void spawn_node_transport_ack(std::shared_ptr<const OwnedNodeRef>) override { ++node_acks; }
  void flush_scope_spawn(oriel_core::runtime::Task task) override { runtime_->spawn_detached(std::move(task)); }

 private:
  std::shared_ptr<oriel_core::runtime::Runtime> runtime_;
};

}  // namespace oriel::message::test
