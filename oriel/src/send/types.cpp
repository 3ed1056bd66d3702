#include "oriel/send/types.hpp"

#include <typeinfo>

#include <fmt/format.h>

namespace oriel::send {
namespace {

// `e` as T, or its cause as T when `e` is only a context layer over it.
template <class T>
std::shared_ptr<const T> as_layer(const std::shared_ptr<const oriel_core::Error>& e) {
  if (auto direct = std::dynamic_pointer_cast<const T>(e)) return direct;
  const oriel_core::Error& layer = *e;
  if (typeid(layer) == typeid(oriel_core::Error) && e->shared_cause()) {
    return std::dynamic_pointer_cast<const T>(e->shared_cause());
  }
  return nullptr;
}

}  // namespace

std::string_view wire_text(StanzaType t) noexcept {
  switch (t) {
    case StanzaType::Text: return "text";
    case StanzaType::Media: return "media";
    case StanzaType::Reaction: return "reaction";
    case StanzaType::Poll: return "poll";
    case StanzaType::Event: return "event";
    case StanzaType::Pay: break;
  }
  return "pay";
}

GroupError GroupError::iq(request::IqError e) {
  std::string msg = e.message();
  return GroupError(Kind::Iq, std::move(msg), std::make_shared<const request::IqError>(std::move(e)));
}
GroupError GroupError::mex(std::shared_ptr<const oriel_core::Error> e) {
  std::string msg = e->message();
  return GroupError(Kind::Mex, std::move(msg), std::move(e));
}
GroupError GroupError::invalid_request(std::string text) {
  GroupError g(Kind::InvalidRequest, fmt::format("invalid group request: {}", text));
  g.text_ = std::move(text);
  return g;
}
GroupError GroupError::description_conflict() {
  return GroupError(Kind::DescriptionConflict, "the group description changed since it was read");
}
GroupError GroupError::internal(std::shared_ptr<const oriel_core::Error> e) {
  std::string msg = e->message();
  return GroupError(Kind::Internal, std::move(msg), std::move(e));
}

SendError SendError::client(request::ClientError e) {
  std::string msg = e.message();
  return SendError(Kind::Client, std::move(msg), std::make_shared<const request::ClientError>(std::move(e)));
}
SendError SendError::not_logged_in() { return SendError(Kind::NotLoggedIn, "client is not logged in"); }
SendError SendError::iq(request::IqError e) {
  std::string msg = fmt::format("IQ request failed: {}", e.message());
  return SendError(Kind::Iq, std::move(msg), std::make_shared<const request::IqError>(std::move(e)));
}
SendError SendError::invalid_request(std::string text) {
  SendError s(Kind::InvalidRequest, fmt::format("invalid send request: {}", text));
  s.text_ = std::move(text);
  return s;
}
SendError SendError::internal(std::shared_ptr<const oriel_core::Error> e) {
  std::string msg = e->message();
  return SendError(Kind::Internal, std::move(msg), std::move(e));
}

SendError SendError::from_client_error(request::ClientError e) {
  using K = request::ClientError::Kind;
  if (e.kind() == K::NotLoggedIn) return not_logged_in();
  if (e.kind() == K::Iq && e.iq_error() != nullptr) return iq(*e.iq_error());
  return client(std::move(e));
}

SendError SendError::from_group_error(GroupError e) {
  switch (e.kind()) {
    case GroupError::Kind::Iq:
      if (const auto* inner = dynamic_cast<const request::IqError*>(e.cause())) return iq(*inner);
      break;
    case GroupError::Kind::InvalidRequest:
      return invalid_request(e.request_text());
    case GroupError::Kind::Internal:
      if (e.shared_cause()) return from_any_error(e.shared_cause());
      break;
    case GroupError::Kind::Mex:
    case GroupError::Kind::DescriptionConflict:
      break;
  }
  return internal(std::make_shared<const GroupError>(std::move(e)));
}

SendError SendError::from_any_error(std::shared_ptr<const oriel_core::Error> e) {
  if (!e) return internal(std::make_shared<const oriel_core::Error>("unknown error"));
  if (auto s = as_layer<SendError>(e)) return *s;
  if (auto g = as_layer<GroupError>(e)) return from_group_error(*g);
  if (auto c = as_layer<request::ClientError>(e)) return from_client_error(*c);
  if (auto i = as_layer<request::IqError>(e)) return iq(*i);
  return internal(std::move(e));
}

std::expected<void, SendError> validate_extra_stanza_nodes(std::span<const oriel_binary::Node> nodes) {
  for (const auto& n : nodes) {
    const std::string_view tag = n.tag.view();
    if (tag == "enc" || tag == "plaintext" || tag == "participants" || tag == "device-identity") {
      return std::unexpected(
          SendError::invalid_request(fmt::format("extra stanza child <{}> is reserved by the send pipeline", tag)));
    }
  }
  return {};
}

}  // namespace oriel::send
