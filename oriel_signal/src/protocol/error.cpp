#include "oriel_signal/protocol/error.hpp"

#include <cstdio>

#include "oriel_core/text/debug_format.hpp"

namespace oriel_signal {

using oriel_core::text::debug_str;

std::string_view debug_name(CiphertextMessageType type) {
  switch (type) {
    case CiphertextMessageType::Whisper: return "Whisper";
    case CiphertextMessageType::PreKey: return "PreKey";
    case CiphertextMessageType::SenderKey: return "SenderKey";
    case CiphertextMessageType::Plaintext: return "Plaintext";
  }
  return "Whisper";
}

std::string InvalidSessionError::debug() const {
  return "InvalidSessionError(" + debug_str(text) + ")";
}

namespace {
std::string_view provider_error_name(CryptoProviderError e) {
  switch (e) {
    case CryptoProviderError::BadInput: return "BadInput";
    case CryptoProviderError::AuthFailed: return "AuthFailed";
    case CryptoProviderError::BackendFailed: return "BackendFailed";
  }
  return "BadInput";
}

// Errors of this layer show their structural form; others their quoted message.
std::string boxed_debug(const BoxedError& e) {
  if (!e) return "None";
  if (const auto* s = dynamic_cast<const SignalProtocolError*>(e.get())) return s->debug();
  if (const auto* p = dynamic_cast<const CryptoProviderErrorValue*>(e.get())) return p->debug();
  return debug_str(e->message());
}
std::string boxed_message(const BoxedError& e) { return e ? e->message() : std::string(); }
}  // namespace

std::string CryptoProviderErrorValue::debug() const {
  return std::string(provider_error_name(error_));
}

using Kind = SignalProtocolError::Kind;

SignalProtocolError SignalProtocolError::invalid_argument(std::string text) {
  SignalProtocolError e(Kind::InvalidArgument);
  e.text_ = std::move(text);
  return sealed(std::move(e));
}
SignalProtocolError SignalProtocolError::invalid_state(std::string_view operation, std::string text) {
  SignalProtocolError e(Kind::InvalidState);
  e.operation_ = operation;
  e.text_ = std::move(text);
  return sealed(std::move(e));
}
SignalProtocolError SignalProtocolError::backend_error(std::string_view operation, BoxedError error) {
  SignalProtocolError e(Kind::BackendError);
  e.operation_ = operation;
  e.boxed_ = std::move(error);
  return sealed(std::move(e));
}
SignalProtocolError SignalProtocolError::invalid_protobuf_encoding() {
  return sealed(SignalProtocolError(Kind::InvalidProtobufEncoding));
}
SignalProtocolError SignalProtocolError::ciphertext_message_too_short(std::size_t length) {
  SignalProtocolError e(Kind::CiphertextMessageTooShort);
  e.length_ = length;
  return sealed(std::move(e));
}
SignalProtocolError SignalProtocolError::legacy_ciphertext_version(std::uint8_t version) {
  SignalProtocolError e(Kind::LegacyCiphertextVersion);
  e.first_ = version;
  return sealed(std::move(e));
}
SignalProtocolError SignalProtocolError::unrecognized_ciphertext_version(std::uint8_t version) {
  SignalProtocolError e(Kind::UnrecognizedCiphertextVersion);
  e.first_ = version;
  return sealed(std::move(e));
}
SignalProtocolError SignalProtocolError::unrecognized_message_version(std::uint32_t version) {
  SignalProtocolError e(Kind::UnrecognizedMessageVersion);
  e.first_ = version;
  return sealed(std::move(e));
}
SignalProtocolError SignalProtocolError::fingerprint_version_mismatch(std::uint32_t them,
                                                                    std::uint32_t us) {
  SignalProtocolError e(Kind::FingerprintVersionMismatch);
  e.first_ = them;
  e.second_ = us;
  return sealed(std::move(e));
}
SignalProtocolError SignalProtocolError::fingerprint_parsing_error() {
  return sealed(SignalProtocolError(Kind::FingerprintParsingError));
}
SignalProtocolError SignalProtocolError::no_key_type_identifier() {
  return sealed(SignalProtocolError(Kind::NoKeyTypeIdentifier));
}
SignalProtocolError SignalProtocolError::bad_key_type(std::uint8_t type_byte) {
  SignalProtocolError e(Kind::BadKeyType);
  e.first_ = type_byte;
  return sealed(std::move(e));
}
SignalProtocolError SignalProtocolError::bad_key_length(KeyType type, std::size_t length) {
  SignalProtocolError e(Kind::BadKeyLength);
  e.key_type_ = type;
  e.length_ = length;
  return sealed(std::move(e));
}
SignalProtocolError SignalProtocolError::signature_validation_failed() {
  return sealed(SignalProtocolError(Kind::SignatureValidationFailed));
}
SignalProtocolError SignalProtocolError::key_agreement_failed(CryptoProviderError error) {
  SignalProtocolError e(Kind::KeyAgreementFailed);
  e.provider_error_ = error;
  e.provider_source_ = std::make_shared<const CryptoProviderErrorValue>(error);
  return sealed(std::move(e));
}
SignalProtocolError SignalProtocolError::untrusted_identity(ProtocolAddress address) {
  SignalProtocolError e(Kind::UntrustedIdentity);
  e.address_ = std::move(address);
  return sealed(std::move(e));
}
SignalProtocolError SignalProtocolError::invalid_pre_key_id() { return sealed(SignalProtocolError(Kind::InvalidPreKeyId)); }
SignalProtocolError SignalProtocolError::invalid_signed_pre_key_id() {
  return sealed(SignalProtocolError(Kind::InvalidSignedPreKeyId));
}
SignalProtocolError SignalProtocolError::invalid_mac_key_length(std::size_t length) {
  SignalProtocolError e(Kind::InvalidMacKeyLength);
  e.length_ = length;
  return sealed(std::move(e));
}
SignalProtocolError SignalProtocolError::no_sender_key_state(std::string text) {
  SignalProtocolError e(Kind::NoSenderKeyState);
  e.text_ = std::move(text);
  return sealed(std::move(e));
}
SignalProtocolError SignalProtocolError::session_not_found(ProtocolAddress address) {
  SignalProtocolError e(Kind::SessionNotFound);
  e.address_ = std::move(address);
  return sealed(std::move(e));
}
SignalProtocolError SignalProtocolError::invalid_session_structure(std::string_view text) {
  SignalProtocolError e(Kind::InvalidSessionStructure);
  e.static_text_ = text;
  return sealed(std::move(e));
}
SignalProtocolError SignalProtocolError::invalid_sender_key_session() {
  return sealed(SignalProtocolError(Kind::InvalidSenderKeySession));
}
SignalProtocolError SignalProtocolError::invalid_registration_id(ProtocolAddress address,
                                                          std::uint32_t id) {
  SignalProtocolError e(Kind::InvalidRegistrationId);
  e.address_ = std::move(address);
  e.first_ = id;
  return sealed(std::move(e));
}
SignalProtocolError SignalProtocolError::duplicated_message(std::uint32_t chain_index, std::uint32_t counter) {
  SignalProtocolError e(Kind::DuplicatedMessage);
  e.first_ = chain_index;
  e.second_ = counter;
  return sealed(std::move(e));
}
SignalProtocolError SignalProtocolError::invalid_message(CiphertextMessageType type, std::string_view text) {
  SignalProtocolError e(Kind::InvalidMessage);
  e.message_type_ = type;
  e.static_text_ = text;
  return sealed(std::move(e));
}
SignalProtocolError SignalProtocolError::bad_mac(CiphertextMessageType type) {
  SignalProtocolError e(Kind::BadMac);
  e.message_type_ = type;
  return sealed(std::move(e));
}
SignalProtocolError SignalProtocolError::ffi_binding_error(std::string text) {
  SignalProtocolError e(Kind::FfiBindingError);
  e.text_ = std::move(text);
  return sealed(std::move(e));
}
SignalProtocolError SignalProtocolError::application_callback_error(std::string_view operation,
                                                                BoxedError error) {
  SignalProtocolError e(Kind::ApplicationCallbackError);
  e.operation_ = operation;
  e.boxed_ = std::move(error);
  return sealed(std::move(e));
}
SignalProtocolError SignalProtocolError::invalid_sealed_sender_message(std::string text) {
  SignalProtocolError e(Kind::InvalidSealedSenderMessage);
  e.text_ = std::move(text);
  return sealed(std::move(e));
}
SignalProtocolError SignalProtocolError::unknown_sealed_sender_version(std::uint8_t version) {
  SignalProtocolError e(Kind::UnknownSealedSenderVersion);
  e.first_ = version;
  return sealed(std::move(e));
}
SignalProtocolError SignalProtocolError::sealed_sender_self_send() {
  return sealed(SignalProtocolError(Kind::SealedSenderSelfSend));
}

SignalProtocolError SignalProtocolError::from(const CurveError& error) {
  switch (error.kind()) {
    case CurveError::Kind::NoKeyTypeIdentifier: return no_key_type_identifier();
    case CurveError::Kind::BadKeyType: return bad_key_type(error.type_byte());
    case CurveError::Kind::BadKeyLength: return bad_key_length(error.key_type(), error.length());
    case CurveError::Kind::AgreementFailed:
      return key_agreement_failed(error.source().value_or(CryptoProviderError::BackendFailed));
  }
  return no_key_type_identifier();
}

SignalProtocolError SignalProtocolError::from(InvalidSessionError error) {
  return invalid_session_structure(error.text);
}

namespace {
std::string hex_byte_alternate(std::uint32_t byte) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "0x%02x", byte);
  return buf;
}
std::string upper_hex(std::uint32_t v) {
  char buf[12];
  std::snprintf(buf, sizeof buf, "%X", v);
  return buf;
}
std::string addr(const std::optional<ProtocolAddress>& a) {
  return a ? std::string(a->as_str()) : std::string();
}
std::string addr_debug(const std::optional<ProtocolAddress>& a) { return a ? a->debug() : "None"; }
}  // namespace

std::string SignalProtocolError::compute_message() const {
  using std::to_string;
  switch (kind_) {
    case Kind::InvalidArgument: return "invalid argument: " + text_;
    case Kind::InvalidState:
      return "invalid state for call to " + std::string(operation_) + " to succeed: " + text_;
    case Kind::BackendError: return "backend store error in " + std::string(operation_);
    case Kind::InvalidProtobufEncoding: return "protobuf encoding was invalid";
    case Kind::CiphertextMessageTooShort:
      return "ciphertext serialized bytes were too short <" + to_string(length_) + ">";
    case Kind::LegacyCiphertextVersion:
      return "ciphertext version was too old <" + to_string(first_) + ">";
    case Kind::UnrecognizedCiphertextVersion:
      return "ciphertext version was unrecognized <" + to_string(first_) + ">";
    case Kind::UnrecognizedMessageVersion:
      return "unrecognized message version <" + to_string(first_) + ">";
    case Kind::FingerprintVersionMismatch:
      return "fingerprint version number mismatch them " + to_string(first_) + " us " +
             to_string(second_);
    case Kind::FingerprintParsingError: return "fingerprint parsing error";
    case Kind::NoKeyTypeIdentifier: return "no key type identifier";
    case Kind::BadKeyType: return "bad key type <" + hex_byte_alternate(first_) + ">";
    case Kind::BadKeyLength:
      return "bad key length <" + to_string(length_) + "> for key with type <" +
             std::string(key_type_name(key_type_)) + ">";
    case Kind::SignatureValidationFailed: return "invalid signature detected";
    case Kind::KeyAgreementFailed: return "the active crypto provider failed the key agreement";
    case Kind::UntrustedIdentity: return "untrusted identity for address " + addr(address_);
    case Kind::InvalidPreKeyId: return "invalid prekey identifier";
    case Kind::InvalidSignedPreKeyId: return "invalid signed prekey identifier";
    case Kind::InvalidMacKeyLength: return "invalid MAC key length <" + to_string(length_) + ">";
    case Kind::NoSenderKeyState: return "no sender key state: " + text_;
    case Kind::SessionNotFound: return "session with " + addr(address_) + " not found";
    case Kind::InvalidSessionStructure: return "invalid session: " + std::string(static_text_);
    case Kind::InvalidSenderKeySession: return "invalid sender key session";
    case Kind::InvalidRegistrationId:
      return "session for " + addr(address_) + " has invalid registration ID " + upper_hex(first_);
    case Kind::DuplicatedMessage:
      return "message with old counter " + to_string(first_) + " / " + to_string(second_);
    case Kind::InvalidMessage:
      return "invalid " + std::string(debug_name(message_type_)) + " message: " +
             std::string(static_text_);
    case Kind::BadMac:
      return "MAC verification failed for " + std::string(debug_name(message_type_)) + " message";
    case Kind::FfiBindingError: return "error while invoking an ffi callback: " + text_;
    case Kind::ApplicationCallbackError:
      return "error in method call '" + std::string(operation_) + "': " + boxed_message(boxed_);
    case Kind::InvalidSealedSenderMessage: return "invalid sealed sender message: " + text_;
    case Kind::UnknownSealedSenderVersion:
      return "unknown sealed sender message version " + to_string(first_);
    case Kind::SealedSenderSelfSend: return "self send of a sealed sender message";
  }
  return {};
}

std::string SignalProtocolError::debug() const {
  using std::to_string;
  auto with = [](std::string_view name, std::string fields) {
    return std::string(name) + "(" + fields + ")";
  };
  switch (kind_) {
    case Kind::InvalidArgument: return with("InvalidArgument", debug_str(text_));
    case Kind::InvalidState:
      return with("InvalidState", debug_str(operation_) + ", " + debug_str(text_));
    case Kind::BackendError:
      return with("BackendError", debug_str(operation_) + ", " + boxed_debug(boxed_));
    case Kind::InvalidProtobufEncoding: return "InvalidProtobufEncoding";
    case Kind::CiphertextMessageTooShort: return with("CiphertextMessageTooShort", to_string(length_));
    case Kind::LegacyCiphertextVersion: return with("LegacyCiphertextVersion", to_string(first_));
    case Kind::UnrecognizedCiphertextVersion:
      return with("UnrecognizedCiphertextVersion", to_string(first_));
    case Kind::UnrecognizedMessageVersion:
      return with("UnrecognizedMessageVersion", to_string(first_));
    case Kind::FingerprintVersionMismatch:
      return with("FingerprintVersionMismatch", to_string(first_) + ", " + to_string(second_));
    case Kind::FingerprintParsingError: return "FingerprintParsingError";
    case Kind::NoKeyTypeIdentifier: return "NoKeyTypeIdentifier";
    case Kind::BadKeyType: return with("BadKeyType", to_string(first_));
    case Kind::BadKeyLength:
      return with("BadKeyLength", std::string(key_type_name(key_type_)) + ", " + to_string(length_));
    case Kind::SignatureValidationFailed: return "SignatureValidationFailed";
    case Kind::KeyAgreementFailed:
      return with("KeyAgreementFailed", std::string(provider_error_name(provider_error_)));
    case Kind::UntrustedIdentity: return with("UntrustedIdentity", addr_debug(address_));
    case Kind::InvalidPreKeyId: return "InvalidPreKeyId";
    case Kind::InvalidSignedPreKeyId: return "InvalidSignedPreKeyId";
    case Kind::InvalidMacKeyLength: return with("InvalidMacKeyLength", to_string(length_));
    case Kind::NoSenderKeyState: return with("NoSenderKeyState", debug_str(text_));
    case Kind::SessionNotFound: return with("SessionNotFound", addr_debug(address_));
    case Kind::InvalidSessionStructure:
      return with("InvalidSessionStructure", debug_str(static_text_));
    case Kind::InvalidSenderKeySession: return "InvalidSenderKeySession";
    case Kind::InvalidRegistrationId:
      return with("InvalidRegistrationId", addr_debug(address_) + ", " + to_string(first_));
    case Kind::DuplicatedMessage:
      return with("DuplicatedMessage", to_string(first_) + ", " + to_string(second_));
    case Kind::InvalidMessage:
      return with("InvalidMessage",
                  std::string(debug_name(message_type_)) + ", " + debug_str(static_text_));
    case Kind::BadMac: return with("BadMac", std::string(debug_name(message_type_)));
    case Kind::FfiBindingError: return with("FfiBindingError", debug_str(text_));
    case Kind::ApplicationCallbackError:
      return with("ApplicationCallbackError", debug_str(operation_) + ", " + boxed_debug(boxed_));
    case Kind::InvalidSealedSenderMessage:
      return with("InvalidSealedSenderMessage", debug_str(text_));
    case Kind::UnknownSealedSenderVersion:
      return with("UnknownSealedSenderVersion", to_string(first_));
    case Kind::SealedSenderSelfSend: return "SealedSenderSelfSend";
  }
  return {};
}

SignalProtocolError SignalProtocolError::sealed(SignalProtocolError e) {
  e.set_message(e.compute_message());
  switch (e.kind_) {
    case Kind::BackendError:
    case Kind::ApplicationCallbackError: e.set_cause(e.boxed_); break;
    case Kind::KeyAgreementFailed: e.set_cause(e.provider_source_); break;
    default: break;
  }
  return e;
}

oriel_core::Error SignalProtocolError::ext_context(std::string_view context) && {
  return oriel_core::context(std::move(*this), std::string(context));
}

}  // namespace oriel_signal
