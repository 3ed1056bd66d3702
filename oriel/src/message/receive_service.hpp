#pragma once

// The receive side of the client: owns the receive pipeline (made on first use) and the
// application's durability hook.

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "oriel/client/service_names.hpp"

namespace oriel::client {
class Client;
}  // namespace oriel::client

namespace oriel::message {

class InboundDurabilityHook;
class ReceivePipeline;

class ReceiveService {
 public:
  explicit ReceiveService(std::weak_ptr<client::Client> client);
  ReceiveService(const ReceiveService&) = delete;
  ReceiveService& operator=(const ReceiveService&) = delete;

  // The pipeline, made on first use; it holds the client only weakly.
  std::shared_ptr<ReceivePipeline> pipeline();
  // Whether the pipeline's commit batcher is in its drain mode; false before the pipeline
  // exists (no batch can be open). Never makes the pipeline.
  bool inbound_drain_active() const;

  // The first hook set wins; a later set is ignored.
  void set_inbound_durability_hook(std::shared_ptr<InboundDurabilityHook> hook);
  std::shared_ptr<InboundDurabilityHook> inbound_durability_hook() const;

  // Test only: the process sends itself SIGKILL at the `hit`-th pass of the named point.
  void set_crash_point(std::string point, std::uint32_t hit);

 private:
  std::weak_ptr<client::Client> client_;
  mutable std::mutex m_;                               // guards the two below
  std::shared_ptr<InboundDurabilityHook> hook_;        // set once
  std::shared_ptr<ReceivePipeline> pipeline_;          // made on first use
};

}  // namespace oriel::message
