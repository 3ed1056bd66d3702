#pragma once

// An in-memory sender-key store for tests: records are kept by value, as the real cache
// hands out copies.

#include <map>
#include <string>

#include "oriel_signal/protocol/group_cipher.hpp"

namespace oriel_signal::testing {

class MemorySenderKeyStore final : public protocol::SenderKeyStore {
 public:
  boost::asio::awaitable<protocol::ProtocolResult<void>> store_sender_key(
      const protocol::SenderKeyName& name, const protocol::SenderKeyRecord& record) override {
    records.insert_or_assign(name.as_str(), record);
    ++stores;
    co_return protocol::ProtocolResult<void>{};
  }
  boost::asio::awaitable<protocol::ProtocolResult<std::optional<protocol::SenderKeyRecord>>>
  load_sender_key(const protocol::SenderKeyName& name) override {
    auto found = records.find(name.as_str());
    if (found == records.end()) co_return std::optional<protocol::SenderKeyRecord>{};
    co_return std::optional<protocol::SenderKeyRecord>(found->second);
  }
  std::map<std::string, protocol::SenderKeyRecord> records;
  int stores = 0;
};

}  // namespace oriel_signal::testing
