#include "oriel_standin/props_service.hpp"

#include "oriel_binary/builder.hpp"
#include "oriel_standin/service_nodes.hpp"

namespace oriel_standin {

using oriel_binary::Node;
using oriel_binary::NodeBuilder;

namespace {

Node props_node(const PropsService::Pairs& pairs, const std::optional<std::string>& hash, bool delta) {
  std::vector<Node> children;
  for (const auto& [code, value] : pairs) {
    children.push_back(NodeBuilder("prop").attr("config_code", code).attr("config_value", value).build());
  }
  auto b = NodeBuilder("props").attr("protocol", "1");
  if (hash) b = std::move(b).attr("hash", *hash);
  if (delta) b = std::move(b).attr("delta_update", "true");
  return std::move(b).children(std::move(children)).build();
}

}  // namespace

std::optional<std::vector<Node>> PropsService::answer(const Node& request) {
  if (request.tag.view() != "iq") return std::nullopt;
  const std::string ns = attr_text(request, "xmlns");
  const std::string type = attr_text(request, "type");
  std::lock_guard lk(m_);
  std::vector<Node> out;
  if (ns == "abt" && type == "get") {
    const Node* props = request.get_optional_child("props");
    if (!props) return std::nullopt;
    requests_.push_back(request);
    if (settings_.refuse_props) {
      out.push_back(iq_error(request, 500, "internal-server-error"));
    } else if (settings_.hash && attr_text(*props, "hash") == *settings_.hash) {
      out.push_back(iq_result(request, {props_node(settings_.delta, settings_.delta_hash, true)}));
    } else {
      out.push_back(iq_result(request, {props_node(settings_.full, settings_.hash, false)}));
    }
    return out;
  }
  if (ns == "privacy" && type == "get" && request.get_optional_child("privacy")) {
    requests_.push_back(request);
    if (settings_.refuse_privacy) {
      out.push_back(iq_error(request, 500, "internal-server-error"));
      return out;
    }
    std::vector<Node> categories;
    for (const auto& [name, value] : settings_.privacy) {
      categories.push_back(NodeBuilder("category").attr("name", name).attr("value", value).build());
    }
    out.push_back(iq_result(request, {NodeBuilder("privacy").children(std::move(categories)).build()}));
    return out;
  }
  if (ns == "passive" && type == "set") {
    requests_.push_back(request);
    out.push_back(iq_result(request));
    if (settings_.end_offline_after_active && request.get_optional_child("active")) out.push_back(offline_end(0));
    return out;
  }
  return std::nullopt;
}

ServiceStandIn::Service PropsService::as_service(std::shared_ptr<PropsService> service) {
  return [service](StandInConnection&, const Node& request) { return service->answer(request); };
}

std::vector<Node> PropsService::requests() const {
  std::lock_guard lk(m_);
  return requests_;
}

void PropsService::set_settings(Settings settings) {
  std::lock_guard lk(m_);
  settings_ = std::move(settings);
}

}  // namespace oriel_standin
