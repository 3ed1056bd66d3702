#include "sink_hook.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "oriel/client/client.hpp"
#include "oriel_core/text/hex.hpp"
#include "oriel_proto/message.pb.hpp"

namespace oriel_standin::kill {

std::vector<SinkEntry> read_sink(const std::filesystem::path& path) {
  std::vector<SinkEntry> out;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    SinkEntry e;
    std::string hex;
    if (!(fields >> e.chat >> e.sender >> e.id)) continue;
    fields >> hex;  // an empty text has no field
    auto text = oriel_core::text::hex_decode(hex);
    if (!text) continue;
    e.text.assign(text->begin(), text->end());
    out.push_back(std::move(e));
  }
  return out;
}

SinkHook::SinkHook(std::filesystem::path path) {
  for (auto& e : read_sink(path)) kept_.emplace(e.chat, e.sender, e.id);
  fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
}

SinkHook::~SinkHook() {
  if (fd_ >= 0) ::close(fd_);
}

boost::asio::awaitable<std::expected<void, oriel::message::InboundHookError>> SinkHook::commit(
    std::vector<oriel::events::InboundMessage> messages) {
  std::string lines;
  std::vector<std::tuple<std::string, std::string, std::string>> added;
  {
    std::lock_guard lk(m_);
    for (const auto& m : messages) {
      auto key = std::make_tuple(m.info->source.chat.to_string(), m.info->source.sender.to_string(), m.info->id);
      if (kept_.contains(key) || std::find(added.begin(), added.end(), key) != added.end()) continue;
      const std::string text = m.message->text.value_or("");
      lines += std::get<0>(key) + " " + std::get<1>(key) + " " + std::get<2>(key) + " " +
               oriel_core::text::hex_lower(std::string_view(text)) + "\n";
      added.push_back(std::move(key));
    }
    if (!lines.empty() &&
        (fd_ < 0 || ::write(fd_, lines.data(), lines.size()) != static_cast<ssize_t>(lines.size()))) {
      co_return std::unexpected(oriel::message::InboundHookError("sink write failed"));
    }
    kept_.insert(added.begin(), added.end());
  }
  co_return std::expected<void, oriel::message::InboundHookError>();
}

}  // namespace oriel_standin::kill
