#pragma once
// The stand-in's answers to the post-login round: the A/B properties ("abt": the full set,
// or the changes when the request carries the current hash), the privacy settings
// ("privacy" get), and the passive/active switch ("passive"), after which it can end the
// offline delivery at once. Usable from any thread; requests are recorded.

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "oriel_binary/node.hpp"
#include "oriel_standin/service_standin.hpp"

namespace oriel_standin {

class PropsService {
 public:
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  struct Settings {
    Pairs full;                          // (config_code, config_value) of a full answer
    std::optional<std::string> hash;     // the full answer's hash
    Pairs delta;                         // answered when the request carries `hash`
    std::optional<std::string> delta_hash;
    Pairs privacy = {{"readreceipts", "all"}};  // (name, value) categories
    // Answer these with an iq error instead (code 500).
    bool refuse_props = false;
    bool refuse_privacy = false;
    // After answering the "active" switch, also send <ib><offline count="0"/></ib>.
    bool end_offline_after_active = true;
  };

  explicit PropsService(Settings settings) : settings_(std::move(settings)) {}

  // The answers to `request`, or none when it is not one of this service's iqs.
  std::optional<std::vector<oriel_binary::Node>> answer(const oriel_binary::Node& request);
  // A Service for ServiceStandIn::add_service that answers through `service`.
  static ServiceStandIn::Service as_service(std::shared_ptr<PropsService> service);

  // The requests answered so far, in order.
  std::vector<oriel_binary::Node> requests() const;
  void set_settings(Settings settings);

 private:
  mutable std::mutex m_;
  Settings settings_;
  std::vector<oriel_binary::Node> requests_;
};

}  // namespace oriel_standin
