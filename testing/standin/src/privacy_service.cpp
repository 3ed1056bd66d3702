#include "oriel_standin/privacy_service.hpp"

#include <random>

#include "oriel_binary/builder.hpp"
#include "oriel_standin/service_nodes.hpp"

namespace oriel_standin {

using oriel_binary::Node;
using oriel_binary::NodeBuilder;

namespace {

PrivacyService::Bytes random_token() {
  static thread_local std::mt19937 gen{std::random_device{}()};
  PrivacyService::Bytes out(20);
  for (auto& b : out) b = static_cast<std::uint8_t>(gen());
  return out;
}

}  // namespace

std::optional<std::vector<Node>> PrivacyService::answer(const Node& request) {
  if (request.tag.view() != "iq" || attr_text(request, "xmlns") != "privacy" || attr_text(request, "type") != "set") {
    return std::nullopt;
  }
  const Node* tokens = request.get_optional_child("tokens");
  if (tokens == nullptr) return std::nullopt;
  std::lock_guard lk(m_);
  std::vector<Node> entries;
  if (const auto* asked = tokens->children()) {
    for (const Node& token : *asked) {
      if (token.tag.view() != "token") continue;
      Issuance issued{attr_text(token, "jid"), attr_text(token, "t")};
      auto [it, fresh] = tokens_.try_emplace(issued.jid);
      if (fresh) it->second = random_token();
      entries.push_back(NodeBuilder("token")
                            .attr("jid", issued.jid)
                            .attr("t", issued.t)
                            .attr("type", "trusted_contact")
                            .bytes(it->second)
                            .build());
      issuances_.push_back(std::move(issued));
    }
  }
  if (!script_.empty()) {
    Scripted next = std::move(script_.front());
    script_.pop_front();
    if (const auto* code = std::get_if<std::uint16_t>(&next)) return std::vector<Node>{iq_error(request, *code, "error")};
    entries = std::move(std::get<std::vector<Node>>(next));
  }
  return std::vector<Node>{iq_result(request, {NodeBuilder("tokens").children(std::move(entries)).build()})};
}

ServiceStandIn::Service PrivacyService::as_service(std::shared_ptr<PrivacyService> service) {
  return [service](StandInConnection&, const Node& request) { return service->answer(request); };
}

void PrivacyService::script(Scripted next) {
  std::lock_guard lk(m_);
  script_.push_back(std::move(next));
}

std::vector<PrivacyService::Issuance> PrivacyService::issuances() const {
  std::lock_guard lk(m_);
  return issuances_;
}

std::optional<PrivacyService::Bytes> PrivacyService::token_for(const std::string& jid_text) const {
  std::lock_guard lk(m_);
  auto it = tokens_.find(jid_text);
  if (it == tokens_.end()) return std::nullopt;
  return it->second;
}

PropsService::Pairs PrivacyService::token_props(const TokenProps& props) {
  PropsService::Pairs out;
  const auto add = [&out](const char* code, const std::optional<std::string>& value) {
    if (value) out.emplace_back(code, *value);
  };
  add("10518", props.send_on_all_one_to_one);
  add("24941", props.cs_token_send);
  add("14303", props.issue_to_lid);
  add("865", props.duration);
  add("909", props.num_buckets);
  add("996", props.duration_sender);
  add("997", props.num_buckets_sender);
  return out;
}

Node PrivacyService::privacy_token_notification(std::string id, std::optional<std::string> from,
                                                std::optional<std::string> sender_lid,
                                                std::vector<NotifiedToken> tokens) {
  std::vector<Node> entries;
  for (auto& t : tokens) {
    auto b = NodeBuilder("token");
    if (t.type) b = std::move(b).attr("type", *t.type);
    entries.push_back(std::move(b).attr("t", t.t).bytes(std::move(t.token)).build());
  }
  auto b = NodeBuilder("notification").attr("id", std::move(id)).attr("type", "privacy_token");
  if (from) b = std::move(b).attr("from", *from);
  if (sender_lid) b = std::move(b).attr("sender_lid", *sender_lid);
  return std::move(b).children({NodeBuilder("tokens").children(std::move(entries)).build()}).build();
}

}  // namespace oriel_standin
