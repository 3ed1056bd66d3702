#pragma once

// The blocklist: fetched from the server once per login and kept in memory, the last
// answer replacing the list whole (it is never stored). Log target "Blocking".
//
// Owns:      the last fetched blocklist (client lifetime, memory only).
// Needs:     ClientContext (IQs, keep_alive).
// Provides:  BlocklistPort (the login's fetch).
// Tasks:     none; the fetch runs on its caller's task.
// Threads:   any task may fetch or read; the list is guarded by a plain mutex held only
//            for a copy or a swap.

#include <expected>
#include <mutex>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "blocklist/blocklist.hpp"
#include "blocklist/blocklist_port.hpp"
#include "oriel/service/ports.hpp"

namespace oriel::client {
class ClientContext;
}  // namespace oriel::client

namespace oriel::blocklist {

class BlocklistService final : public BlocklistPort {
 public:
  using Provides = client::Provides<BlocklistPort>;
  struct Needs {};

  BlocklistService(client::ClientContext& ctx, Needs needs);
  BlocklistService(const BlocklistService&) = delete;
  BlocklistService& operator=(const BlocklistService&) = delete;

  // get_blocklist, kept on success.
  boost::asio::awaitable<Result> fetch() override;
  // The account's blocked contacts from the server; an IQ failure is BlockingError::Iq.
  boost::asio::awaitable<std::expected<std::vector<BlocklistEntry>, BlockingError>> get_blocklist();
  // The list of the last successful fetch (empty before one).
  std::vector<BlocklistEntry> blocklist() const;

 private:
  client::ClientContext& ctx_;
  mutable std::mutex m_;
  std::vector<BlocklistEntry> kept_;
};

}  // namespace oriel::blocklist
