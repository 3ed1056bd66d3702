#include "app_state/sync_request.hpp"

#include <string>
#include <vector>

#include "oriel_binary/builder.hpp"

namespace oriel::app_state {

CollectionRequest collection_at(oriel_appstate::PatchName name, std::uint64_t stored_version) {
  return CollectionRequest{name, stored_version, stored_version == 0};
}

request::InfoQuery build_sync_request(std::span<const CollectionRequest> collections) {
  std::vector<oriel_binary::Node> nodes;
  nodes.reserve(collections.size());
  for (const auto& c : collections) {
    auto b = oriel_binary::NodeBuilder("collection")
                 .attr("name", oriel_appstate::as_str(c.name))
                 .attr("return_snapshot", c.return_snapshot ? "true" : "false");
    if (!c.return_snapshot) b = std::move(b).attr("version", c.version);
    nodes.push_back(std::move(b).build());
  }
  request::InfoQuery q;
  q.namespace_ = kAppStateSyncNamespace;
  q.query_type = request::InfoQueryType::Set;
  q.to = oriel_binary::Jid(std::string_view(), oriel_binary::Server::Pn);
  q.content = oriel_binary::NodeContent(std::in_place_index<2>,
                                        std::vector{oriel_binary::NodeBuilder("sync").children(std::move(nodes)).build()});
  return q;
}

}  // namespace oriel::app_state
