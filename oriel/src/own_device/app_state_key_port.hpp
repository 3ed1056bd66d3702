#pragma once

// AppStateKeyPort: what the login's first app-state sync asks of the own-device work:
// whether the phone has shared the app-state keys, and a listener woken when it does.

#include "oriel_core/sync/notify.hpp"

namespace oriel::own_device {

class AppStateKeyPort {
 public:
  virtual ~AppStateKeyPort() = default;

  // Set once a key share from the phone stored at least one key.
  virtual bool app_state_key_shared() const = 0;
  // Woken when a key share stored at least one key.
  virtual oriel_core::sync::Notify::Listener listen_app_state_key() = 0;
};

}  // namespace oriel::own_device
