#pragma once

// PreKeyPort: what the login sequence and the server's encrypt notifications ask of the
// pre-key subsystem: the login's upload and rotation check, an upload on the server's
// "low" notice under the one upload lock, and the key-bundle digest check.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "oriel_core/error.hpp"
#include "oriel_core/sync/mutex.hpp"

namespace oriel::prekeys {

class PreKeyPort {
 public:
  using Result = std::expected<void, oriel_core::Error>;

  virtual ~PreKeyPort() = default;

  // The pre-key task of a login: the upload, then the signed pre-key rotation check. Logs
  // its own failures.
  virtual boost::asio::awaitable<void> maintain_at_login() = 0;
  // An upload with its retries (`force`: even when the server reports enough; `count`
  // keys, else the default). The caller holds upload_lock().
  virtual boost::asio::awaitable<Result> upload(bool force, std::optional<std::uint32_t> count) = 0;
  // The lock every upload runs under; the guard keeps its owner alive.
  virtual std::shared_ptr<oriel_core::sync::Mutex> upload_lock() = 0;
  // The key-bundle digest check; a mismatch uploads again.
  virtual boost::asio::awaitable<Result> validate_digest_key() = 0;
};


}  // namespace oriel::prekeys
