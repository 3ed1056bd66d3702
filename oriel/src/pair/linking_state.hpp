#pragma once

// The client's device-linking state: the QR rotation's stop and refresh slots, the
// pair-code flow state, the passkey flow state with its open flag, and the initial
// app-state bootstrap word that a completed link arms. One per client, created with it.
//
// Lock order: the pair-code lock first, then the persistence manager's device lock or one
// of the QR slot locks; never the reverse. The passkey lock is taken alone.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <variant>

#include "pair/code/pair_error.hpp"
#include "pair/passkey/passkey_types.hpp"
#include "oriel_core/pair_code/pair_code_state.hpp"
#include "oriel_core/sync/mpsc.hpp"
#include "oriel_core/sync/mutex.hpp"

namespace oriel::pair {

// The message of the QR rotation's one-message channels.
using QrSignal = std::monostate;
using QrSender = oriel_core::sync::mpsc::Sender<QrSignal>;
using QrReceiver = oriel_core::sync::mpsc::Receiver<QrSignal>;

struct LinkingState {
  // Senders of the current rotation task's stop and refresh channels, each read and
  // written only under its lock. Dropping the stop sender ends that task.
  oriel_core::sync::Mutex qr_stop_m;
  std::optional<QrSender> qr_stop;
  oriel_core::sync::Mutex qr_refresh_m;
  std::optional<QrSender> qr_refresh;

  // The pair-code flow state, read and written only under pair_code_m. Owned guards of it
  // (lock_owned) may travel into a send hook.
  std::shared_ptr<oriel_core::sync::Mutex> pair_code_m = std::make_shared<oriel_core::sync::Mutex>();
  oriel_core::pair_code::PairCodeState pair_code;

  // The passkey flow state, under passkey_m; the open flag is set while one open runs.
  oriel_core::sync::Mutex passkey_m;
  passkey::PasskeyFlowState passkey;
  std::atomic<bool> passkey_open{false};
};

}  // namespace oriel::pair
