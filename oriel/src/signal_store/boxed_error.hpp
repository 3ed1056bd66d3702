#pragma once

// Errors of the signal cache boxed for sharing between the callers they fail.

#include <memory>

#include "oriel/signal_store/signal_cache.hpp"

namespace oriel::signal_store {

inline BoxedError box(oriel_core::Error e) { return std::make_shared<const oriel_core::Error>(std::move(e)); }
inline BoxedError box(store::StoreError e) { return std::make_shared<const store::StoreError>(std::move(e)); }

}  // namespace oriel::signal_store
