#pragma once

// The error of the client's MEX queries: requests whose answer is a JSON document carried
// inside an IQ response. The wrapped errors (JID, IQ, JSON) are kept as causes, so the
// texts of InvalidJid, Request and Json do not repeat them; walk the chain to see them.
// Copies share their payloads.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "oriel/request/iq_error.hpp"
#include "oriel_binary/jid.hpp"
#include "oriel_core/error.hpp"

namespace oriel::groups {

class MexError : public oriel_core::Error {
 public:
  enum class Kind : std::uint8_t {
    PayloadParsing,  // "MEX payload parsing error: {text}"
    InvalidJid,      // "MEX payload contained an invalid JID" (cause: the JID error)
    ExtensionError,  // "MEX extension error: code={code}, message='{message}'"
    Request,         // "IQ request failed" (cause: the IqError)
    Json,            // "JSON error" (cause: the JSON reader's error)
  };

  static MexError payload_parsing(std::string text);
  static MexError invalid_jid(oriel_binary::JidError e);
  static MexError extension_error(std::int32_t code, std::string message);
  static MexError request(request::IqError e);
  // `reader_message` is the JSON reader's own message.
  static MexError json(std::string reader_message);

  Kind kind() const noexcept { return kind_; }
  // PayloadParsing: the text; ExtensionError: the message; Json: the reader's message.
  const std::string& text() const noexcept { return text_; }
  // ExtensionError: the code; 0 for other kinds.
  std::int32_t code() const noexcept { return code_; }
  // InvalidJid: the JID error; nullptr for other kinds.
  const oriel_binary::JidError* jid_error() const noexcept { return jid_.get(); }
  // Request: the IQ error; nullptr for other kinds.
  const request::IqError* iq_error() const noexcept;

  // The variant name with its payload, e.g. ExtensionError { code: 400, message: "bad" }.
  std::string debug() const;

 private:
  MexError(Kind kind, std::string message, std::shared_ptr<const oriel_core::Error> cause = {})
      : oriel_core::Error(std::move(message), std::move(cause)), kind_(kind) {}
  Kind kind_;
  std::string text_;
  std::int32_t code_ = 0;
  std::shared_ptr<const oriel_binary::JidError> jid_;
};

}  // namespace oriel::groups
