#pragma once
// The send pipeline's error value around a typed error (SendError, ClientError, IqError,
// GroupError, a Signal error): the typed error stays visible one layer down, where
// SendError::from_any_error looks for it.

#include <string>
#include <utility>

#include "oriel_core/error.hpp"

namespace oriel::send::detail {

template <class E>
oriel_core::Error carried(E e) {
  std::string text = e.message();
  return oriel_core::Error(std::move(text), std::move(e));
}

}  // namespace oriel::send::detail
