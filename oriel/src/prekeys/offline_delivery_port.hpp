#pragma once

// OfflineDeliveryPort: what the intake, the server's "ib" stanzas, the login and the
// session work ask of the offline delivery gate: its end awaited, its end declared, the
// count of items still expected, and the work held back until live mode.

#include <cstdint>

#include <boost/asio/awaitable.hpp>


namespace oriel::prekeys {

class OfflineDeliveryPort {
 public:
  virtual ~OfflineDeliveryPort() = default;

  // Returns once offline delivery has ended (bounded inside).
  virtual boost::asio::awaitable<void> wait_for_end() = 0;
  // Offline delivery ended after `count` items: the gate goes live (flags set, message
  // permits restored, the completion event raised).
  virtual boost::asio::awaitable<void> complete(std::int32_t count) = 0;
  // Offline items still expected after one more arrived.
  virtual void on_stanza_arrived(std::uint64_t remaining) = 0;
  // Work held back until live mode, however offline delivery ended.
  virtual void on_live() = 0;
};


}  // namespace oriel::prekeys
