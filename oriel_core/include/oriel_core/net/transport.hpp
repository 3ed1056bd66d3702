#pragma once
// The byte connection to the service: a Transport opened by a TransportFactory, and the
// events its reader task reports on a bounded queue. The transport knows nothing of frames
// or encryption; it moves the bytes of the Noise frames, one write per message.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include <boost/asio/awaitable.hpp>
#include <fmt/format.h>

#include "oriel_core/error.hpp"
#include "oriel_core/sync/mpsc.hpp"
#include "oriel_core/types/shared_bytes.hpp"

namespace oriel_core::net {

// Why a transport's reader task stopped.
struct DisconnectReason {
  // The server sent a close frame (a frame without payload reads as code 1005, no reason).
  struct ServerClose {
    std::optional<std::uint16_t> code;
    std::string reason;
    friend bool operator==(const ServerClose&, const ServerClose&) = default;
  };
  // Reading failed; `text` is the read error's text.
  struct ReadError {
    std::string text;
    friend bool operator==(const ReadError&, const ReadError&) = default;
  };
  // The stream ended without a close frame.
  struct StreamEnded {
    friend bool operator==(StreamEnded, StreamEnded) = default;
  };
  // The reader stopped for another reason (disconnect, transport dropped).
  struct Unknown {
    friend bool operator==(Unknown, Unknown) = default;
  };

  std::variant<ServerClose, ReadError, StreamEnded, Unknown> value{Unknown{}};

  friend bool operator==(const DisconnectReason&, const DisconnectReason&) = default;

  // The display text ("server close frame (code 1000: bye)", "stream ended (EOF)", ...).
  std::string to_string() const {
    struct Visit {
      std::string operator()(const ServerClose& c) const {
        if (c.code && !c.reason.empty()) return fmt::format("server close frame (code {}: {})", *c.code, c.reason);
        if (c.code) return fmt::format("server close frame (code {})", *c.code);
        if (!c.reason.empty()) return fmt::format("server close frame ({})", c.reason);
        return "server close frame (no code)";
      }
      std::string operator()(const ReadError& e) const { return fmt::format("read error: {}", e.text); }
      std::string operator()(StreamEnded) const { return "stream ended (EOF)"; }
      std::string operator()(Unknown) const { return "unknown"; }
    };
    return std::visit(Visit{}, value);
  }
};

// What the receiving side of a transport's event queue yields: Connected first, any number
// of DataReceived, then at most one Disconnected, then the queue closes.
struct TransportEvent {
  struct Connected {};
  // The payload of one received binary message, exactly as received.
  struct DataReceived {
    SharedBytes bytes;
  };
  struct Disconnected {
    DisconnectReason reason;
  };

  std::variant<Connected, DataReceived, Disconnected> value;
};

// Capacity of every transport's event queue: a slow consumer holds at most this many.
inline constexpr std::size_t kTransportEventQueueCapacity = 64;

using TransportEventSender = sync::mpsc::Sender<TransportEvent>;
using TransportEventReceiver = sync::mpsc::Receiver<TransportEvent>;

// The fixed resource budget of a transport; nothing in the client reads it.
struct TransportResourceReport {
  std::optional<std::uint64_t> read_buffer_bytes;
  std::optional<std::uint64_t> write_buffer_bytes;
  std::optional<std::uint64_t> total_buffer_bytes;
};

// One open connection. Shared by reference counting and usable from any thread; every
// operation runs on the runtime of the calling task.
class Transport {
 public:
  virtual ~Transport() = default;
  // Sends `bytes` as one message; completes once it was handed to the connection and
  // flushed. Fails with "Socket is closed" after disconnect. Sends are serialised.
  virtual boost::asio::awaitable<std::expected<void, Error>> send(SharedBytes bytes) = 0;
  // Stops the reader task, closes the connection and releases the writing side. Never
  // fails; a second call changes nothing.
  virtual boost::asio::awaitable<void> disconnect() = 0;
  virtual TransportResourceReport resource_report() const = 0;
};

// An opened transport and the receiving side of its event queue, where Connected waits.
struct TransportConnection {
  std::shared_ptr<Transport> transport;
  TransportEventReceiver events;
};

// Opens connections; the client asks it for a new one on every connection attempt.
class TransportFactory {
 public:
  virtual ~TransportFactory() = default;
  // Opens a connection. Sets no time limit of its own (the caller bounds it). On failure
  // nothing is left running.
  virtual boost::asio::awaitable<std::expected<TransportConnection, Error>> create_transport() = 0;
};

}  // namespace oriel_core::net
