#pragma once

// Finding the secret of a target message: the write buffer and the store, under the
// sender's address and its alternate (phone number <-> LID), and last an optional
// application resolver with a time budget. Two orders: the add-on variant (edits,
// reactions, comments; also yields the parent's message time) and the bot-reply variant.
// Store errors are logged (target "oriel::message::msg_secret") and the lookup goes on
// with the next source; nothing here fails the message. Secrets are never logged.
//
// The buffer, backend, runtime and resolver must outlive the returned awaitables.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "msg_secret_buffer/msg_secret_write_buffer.hpp"
#include "oriel/store/traits.hpp"
#include "oriel_binary/jid.hpp"
#include "oriel_core/duration.hpp"
#include "oriel_core/runtime.hpp"

namespace oriel::msg_secret {

using SecretBytes = std::vector<std::uint8_t>;

// The application's hook: the 32-byte secret of (chat, sender, message id), JID texts
// without device, or nothing.
class OriginalMessageResolver {
 public:
  virtual ~OriginalMessageResolver() = default;
  virtual boost::asio::awaitable<std::optional<SecretBytes>> resolve(std::string chat, std::string sender,
                                                                     std::string message_id) = 0;
};

// Where a lookup reads from. `resolver` may be null (none installed).
struct SecretSources {
  msg_secret_buffer::MsgSecretWriteBuffer* buffer = nullptr;
  store::Backend* backend = nullptr;
  std::shared_ptr<oriel_core::runtime::Runtime> runtime;
  std::shared_ptr<OriginalMessageResolver> resolver;
  oriel_core::Duration resolver_timeout = oriel_core::Duration::from_secs(5);
};

// Asks the resolver under the sender, then under a different alternate; both questions
// share one budget ("[msg:{}] original_message_resolver timed out" when it runs out).
// An answer that is not 32 bytes counts as none.
boost::asio::awaitable<std::optional<SecretBytes>> resolve_msg_secret_via_app(SecretSources sources,
                                                                               std::string log_id, std::string chat,
                                                                               std::string sender, std::string msg_id,
                                                                               std::optional<std::string> alternate);

// Add-on variant: buffer (sender, then alternate), store with time (sender, then
// alternate), then the resolver (parent time 0). `alternate` is computed by the caller.
boost::asio::awaitable<std::optional<std::pair<SecretBytes, std::int64_t>>> lookup_addon_target_secret(
    SecretSources sources, std::string log_id, std::string chat, oriel_binary::Jid sender, std::string msg_id,
    std::optional<oriel_binary::Jid> alternate);

// Bot-reply variant: buffer, store, then the alternate (buffer, store), then the resolver.
// A store error on the primary read skips the alternate step.
boost::asio::awaitable<std::optional<SecretBytes>> lookup_bot_target_secret(SecretSources sources, std::string log_id,
                                                                            std::string chat, oriel_binary::Jid sender,
                                                                            std::string msg_id);

}  // namespace oriel::msg_secret
