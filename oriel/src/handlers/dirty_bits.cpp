#include "handlers/dirty_bits.hpp"

#include "handlers/server_stanza_service.hpp"
#include "oriel_binary/builder.hpp"

namespace oriel::handlers {

request::InfoQuery CleanDirtyBitsSpec::build_iq() const {
  std::vector<oriel_binary::Node> clean;
  clean.reserve(bits.size());
  for (const auto& bit : bits) {
    auto b = oriel_binary::NodeBuilder("clean").attr("type", std::string(bit.type.wire_name()));
    if (bit.timestamp) b = std::move(b).attr("timestamp", std::to_string(*bit.timestamp));
    clean.push_back(std::move(b).build());
  }
  request::InfoQuery q;
  q.namespace_ = "urn:xmpp:dezuzuvu:dirty";
  q.query_type = request::InfoQueryType::Set;
  q.to = oriel_binary::Jid("", oriel_binary::Server::Pn);
  q.content = oriel_binary::NodeContent(std::move(clean));
  return q;
}

boost::asio::awaitable<std::expected<void, request::IqError>> ServerStanzaService::clean_dirty_bits(
    oriel_core::iq::DirtyBit bit) {
  co_return co_await client::execute(ctx_, CleanDirtyBitsSpec::single(std::move(bit)));
}

}  // namespace oriel::handlers
