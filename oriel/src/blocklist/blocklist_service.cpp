// The blocklist fetch and the list it keeps.

#include "blocklist/blocklist_service.hpp"

#include "oriel/service/client_context.hpp"
#include "oriel_core/log.hpp"

namespace oriel::blocklist {

namespace asio = boost::asio;

BlocklistService::BlocklistService(client::ClientContext& ctx, Needs) : ctx_(ctx) {}

asio::awaitable<std::expected<std::vector<BlocklistEntry>, BlockingError>> BlocklistService::get_blocklist() {
  auto alive = ctx_.keep_alive();
  auto log = oriel_core::log::logger("Blocking");
  log->debug("Fetching blocklist...");
  auto answer = co_await client::execute(ctx_, GetBlocklistSpec{});
  if (!answer) co_return std::unexpected(BlockingError::iq(std::move(answer.error())));
  log->debug("Fetched {} blocked contacts", answer->size());
  co_return std::move(*answer);
}

asio::awaitable<BlocklistPort::Result> BlocklistService::fetch() {
  auto fetched = co_await get_blocklist();
  if (!fetched) co_return std::unexpected(oriel_core::Error(fetched.error().debug(), fetched.error()));
  std::lock_guard lk(m_);
  kept_ = std::move(*fetched);
  co_return Result();
}

std::vector<BlocklistEntry> BlocklistService::blocklist() const {
  std::lock_guard lk(m_);
  return kept_;
}

}  // namespace oriel::blocklist
