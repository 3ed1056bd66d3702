#include "client/node_waiters.hpp"

namespace oriel::client {

bool NodeFilter::matches(const oriel_binary::NodeRef& node) const {
  if (node.tag.view() != tag) return false;
  for (const auto& [key, value] : attrs) {
    const oriel_binary::ValueRef* v = node.get_attr(key);
    if (!v) return false;
    if (const auto* jid = v->jid()) {
      if (!jid->display_eq(value)) return false;
    } else if (v->str()->view() != value) {
      return false;
    }
  }
  return true;
}

}  // namespace oriel::client
