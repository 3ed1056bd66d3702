#pragma once
// The kill tests' durability hook: it keeps each committed message as one line of a sink
// file ("<chat> <sender> <id> <text hex>"), once per chat, sender and id (a message the
// file has is not written again). A line is written with one write() before commit
// returns, so it survives the process being killed right after. Thread-safe.

#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "oriel/message/durability.hpp"

namespace oriel_standin::kill {

// One sink line.
struct SinkEntry {
  std::string chat, sender, id, text;
};

// The sink file's entries in order; a torn last line (none is expected) is skipped.
std::vector<SinkEntry> read_sink(const std::filesystem::path& path);

class SinkHook final : public oriel::message::InboundDurabilityHook {
 public:
  explicit SinkHook(std::filesystem::path path);
  ~SinkHook() override;
  boost::asio::awaitable<std::expected<void, oriel::message::InboundHookError>> commit(
      std::vector<oriel::events::InboundMessage> messages) override;

 private:
  std::mutex m_;
  int fd_ = -1;
  std::set<std::tuple<std::string, std::string, std::string>> kept_;
};

}  // namespace oriel_standin::kill
