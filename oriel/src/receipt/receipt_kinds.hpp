#pragma once

// What kind of message a receipt answers.

#include "oriel_core/types/message.hpp"

namespace oriel::receipt {

inline bool is_status_post(const oriel_core::types::MessageInfo& info) {
  return info.source.chat.is_status_broadcast();
}

}  // namespace oriel::receipt
