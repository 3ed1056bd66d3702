#include "oriel/msg_secret/send_instant.hpp"

#include "oriel_core/time.hpp"

namespace oriel::msg_secret {

SendInstant SendInstant::now() { return SendInstant{oriel_core::time::time_provider().now_millis() / 1000}; }

}  // namespace oriel::msg_secret
