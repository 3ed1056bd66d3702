#include "comms_adapter/channel.hpp"

namespace comms_adapter {

std::string Error::display() const {
  switch (kind) {
    case ErrorKind::Transport: return "transport: " + message;
    case ErrorKind::Auth: return "auth: " + message;
    case ErrorKind::Unsupported: return "this channel cannot do that: " + message;
    case ErrorKind::Rejected: return "rejected by the platform: " + message;
    case ErrorKind::Other: break;
  }
  return message;
}

std::optional<Error> Capabilities::permits(const Outbound& outbound) const {
  auto refuse = [](const char* what) { return Error{ErrorKind::Unsupported, what}; };
  if (outbound.is_group && !groups) return refuse("this channel cannot address groups");
  if (std::holds_alternative<Body::Text>(outbound.body.value) && !text) {
    return refuse("this channel cannot send text");
  }
  if (std::holds_alternative<Body::Template>(outbound.body.value) && !templates) {
    return refuse("this channel has no template support");
  }
  if (std::holds_alternative<Body::Media>(outbound.body.value) && !media) {
    return refuse("this channel cannot send media");
  }
  return std::nullopt;
}

}  // namespace comms_adapter
