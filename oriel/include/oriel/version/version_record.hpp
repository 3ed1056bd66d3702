#pragma once

#include <cstdint>

#include <boost/asio/awaitable.hpp>

#include "oriel_core/version/web_client_version.hpp"

namespace oriel::version {

// The version fields of the device record: the web client version the login payload
// announces and when it was last set.
struct StoredVersion {
  oriel_core::version::WebClientVersion version;
  // Unix milliseconds at which `version` was set; 0 means never.
  std::int64_t last_fetched_ms = 0;
};

// What the version lookup reads and writes of the device record. The client implements it
// over its persistence manager; it is shared, usable from any thread, and must outlive
// every lookup it is given to.
class VersionRecord {
 public:
  virtual ~VersionRecord() = default;

  // The fields as they are in the current device record: a snapshot, no I/O, no failure.
  virtual StoredVersion stored_version() const = 0;

  // Sets the three numbers through the device record's command path and stamps
  // `last_fetched_ms` with the current time of the process-wide wall clock, also when the
  // numbers are unchanged. The record reaches the store at its next save. Cancelling the
  // awaiting task either leaves the record unchanged or applies the whole command.
  virtual boost::asio::awaitable<void> set_app_version(oriel_core::version::WebClientVersion version) = 0;
};

}  // namespace oriel::version
