#pragma once
// Shared pieces of the receive commit and pipeline tests: a client on a session database
// whose acknowledgements, nacks, retry requests and receipt flushes are written into one
// journal, in order ("ack:<id>", "nack:<id>:<reason>", "retry:<id>:<reason>", "receipts").

#include <memory>
#include <string>
#include <vector>

#include "receipt/offline_receipt_port.hpp"
#include "receipt/receive_answer_port.hpp"
#include "oriel/client/client.hpp"
#include "oriel/message/receive_pipeline.hpp"
#include "oriel/testing/linked_client.hpp"
#include "oriel/testing/forwarding_ports.hpp"

namespace oriel::message::test {

using Journal = std::shared_ptr<std::vector<std::string>>;

// The receipt flushes journaled, not sent.
struct JournaledReceipts final : oriel::testing::ForwardingOfflineReceipts {
  explicit JournaledReceipts(Journal j) : j(std::move(j)) {}
  boost::asio::awaitable<void> flush() override {
    j->push_back("receipts");
    co_return;
  }
  Journal j;
};

// Acks, nacks, retry and resend requests journaled, not sent; the rest the client's own.
struct JournaledAnswers final : oriel::testing::ForwardingReceiveAnswers {
  explicit JournaledAnswers(Journal j) : j(std::move(j)) {}
  boost::asio::awaitable<void> ack_received_message(SharedInfo info) override {
    j->push_back("ack:" + info->id);
    co_return;
  }
  void spawn_nack(SharedInfo info, nack::NackReason r, std::string) override {
    j->push_back("nack:" + info->id + ":" + r.debug());
  }
  boost::asio::awaitable<void> handle_decrypt_failure(SharedInfo info, retry::RetryReason r, bool) override {
    j->push_back("retry:" + info->id + ":" + std::string(retry::debug_name(r)));
    co_return;
  }
  boost::asio::awaitable<void> request_resend_unacknowledged(SharedInfo info) override {
    j->push_back("resend:" + info->id);
    co_return;
  }
  Journal j;
};

inline std::shared_ptr<client::Client> journaled_client(std::shared_ptr<store::PersistenceManager> persistence,
                                                        std::shared_ptr<oriel_core::runtime::Runtime> runtime,
                                                        Journal j) {
  oriel::testing::LinkedRecord record{nullptr, std::move(persistence)};
  auto parts = oriel::testing::linked_client_parts(record, nullptr, std::move(runtime));
  parts.ports.slot<receipt::ReceiveAnswerPort>() = std::make_shared<JournaledAnswers>(j);
  parts.ports.slot<receipt::OfflineReceiptPort>() = std::make_shared<JournaledReceipts>(j);
  return client::Client::assemble(std::move(parts));
}

}  // namespace oriel::message::test
