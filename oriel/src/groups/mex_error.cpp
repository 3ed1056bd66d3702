#include "groups/mex_error.hpp"

#include <fmt/format.h>

#include "oriel_core/text/debug_format.hpp"

namespace oriel::groups {

using oriel_core::text::debug_str;

MexError MexError::payload_parsing(std::string text) {
  MexError e(Kind::PayloadParsing, fmt::format("MEX payload parsing error: {}", text));
  e.text_ = std::move(text);
  return e;
}

MexError MexError::invalid_jid(oriel_binary::JidError jid) {
  auto cause = std::make_shared<const oriel_core::Error>(jid.display());
  MexError e(Kind::InvalidJid, "MEX payload contained an invalid JID", std::move(cause));
  e.jid_ = std::make_shared<const oriel_binary::JidError>(std::move(jid));
  return e;
}

MexError MexError::extension_error(std::int32_t code, std::string message) {
  MexError e(Kind::ExtensionError, fmt::format("MEX extension error: code={}, message='{}'", code, message));
  e.code_ = code;
  e.text_ = std::move(message);
  return e;
}

MexError MexError::request(request::IqError iq) {
  return MexError(Kind::Request, "IQ request failed", std::make_shared<const request::IqError>(std::move(iq)));
}

MexError MexError::json(std::string reader_message) {
  auto cause = std::make_shared<const oriel_core::Error>(reader_message);
  MexError e(Kind::Json, "JSON error", std::move(cause));
  e.text_ = std::move(reader_message);
  return e;
}

const request::IqError* MexError::iq_error() const noexcept {
  return kind_ == Kind::Request ? dynamic_cast<const request::IqError*>(cause()) : nullptr;
}

std::string MexError::debug() const {
  switch (kind_) {
    case Kind::PayloadParsing:
      return fmt::format("PayloadParsing({})", debug_str(text_));
    case Kind::InvalidJid:
      return fmt::format("InvalidJid({})", jid_->debug());
    case Kind::ExtensionError:
      return fmt::format("ExtensionError {{ code: {}, message: {} }}", code_, debug_str(text_));
    case Kind::Request:
      return fmt::format("Request({})", iq_error()->debug());
    case Kind::Json:
      return fmt::format("Json({})", debug_str(text_));
  }
  return {};
}

}  // namespace oriel::groups
