#pragma once
// Shared pieces of the receive commit and pipeline tests: a client on a session database
// whose acknowledgements, nacks, retry requests and receipt flushes are written into one
// journal, in order ("ack:<id>", "nack:<id>:<reason>", "retry:<id>:<reason>", "receipts").

#include <memory>
#include <string>
#include <vector>

#include "oriel/receipt/offline_receipt_port.hpp"
#include "oriel/client/client.hpp"
#include "oriel/message/receive_pipeline.hpp"
#include "oriel/testing/linked_client.hpp"

namespace oriel::message::test {

using Journal = std::shared_ptr<std::vector<std::string>>;

// The receipt flushes journaled, not sent.
struct JournaledReceipts final : receipt::ClientOfflineReceipts {
  explicit JournaledReceipts(Journal j) : j(std::move(j)) {}
  boost::asio::awaitable<void> flush() override {
    j->push_back("receipts");
    co_return;
  }
  Journal j;
};

inline std::shared_ptr<client::Client> journaled_client(std::shared_ptr<store::PersistenceManager> persistence,
                                                        std::shared_ptr<oriel_core::runtime::Runtime> runtime,
                                                        Journal j) {
  namespace asio = boost::asio;
  oriel::testing::LinkedRecord record{nullptr, std::move(persistence)};
  auto parts = oriel::testing::linked_client_parts(record, nullptr, std::move(runtime));
  parts.hooks.ack_received_message = [j](std::shared_ptr<client::Client>, SharedInfo info) -> asio::awaitable<void> {
    j->push_back("ack:" + info->id);
    co_return;
  };
  parts.hooks.spawn_nack = [j](const std::shared_ptr<client::Client>&, SharedInfo info, nack::NackReason r,
                               std::string) { j->push_back("nack:" + info->id + ":" + r.debug()); };
  parts.hooks.handle_decrypt_failure = [j](std::shared_ptr<client::Client>, SharedInfo info, retry::RetryReason r,
                                           bool) -> asio::awaitable<void> {
    j->push_back("retry:" + info->id + ":" + std::string(retry::debug_name(r)));
    co_return;
  };
  parts.hooks.request_resend_unacknowledged = [j](std::shared_ptr<client::Client>,
                                                  SharedInfo info) -> asio::awaitable<void> {
    j->push_back("resend:" + info->id);
    co_return;
  };
  parts.ports.offline_receipts = std::make_shared<JournaledReceipts>(j);
  return client::Client::assemble(std::move(parts));
}

}  // namespace oriel::message::test
