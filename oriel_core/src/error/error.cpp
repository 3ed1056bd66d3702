#include "oriel_core/error.hpp"

namespace oriel_core {

const Error& Error::root_cause() const noexcept {
  const Error* p = this;
  while (p->cause() != nullptr) p = p->cause();
  return *p;
}

std::string Error::chain_text() const {
  std::string out = message_;
  for (const Error* p = cause(); p != nullptr; p = p->cause()) {
    out += ": ";
    out += p->message();
  }
  return out;
}

}  // namespace oriel_core
