/*
 * Builds the protocol layer's error values and renders them in two forms: a readable message and a
 * structural debug text. Every named constructor passes a kind and a partly filled payload to
 * make, which stores them, computes the message once and attaches a cause where the kind has one.
 * The conversions from curve and session errors go through the same constructors. The two
 * rendering switches read the payload by kind, so a field set by a constructor, its message and
 * its debug form must be changed together.
 */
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
  // A value outside the enumerators is shown as Whisper instead of failing, since this runs while
  // an error is being reported.
  return "Whisper";
}

std::string InvalidSessionError::debug() const {
  return "InvalidSessionError(" + debug_str(text) + ")";
}

namespace {
// Gives the bare enumerator name for debug texts, where message() in the crypto provider gives a
// sentence. Unknown values read as BadInput.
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
  // SignalProtocolError::debug may come back to this function for its own boxed error, so nested
  // errors unfold level by level. A backend error around an invalid pre-key id ends in ",
  // InvalidPreKeyId)", without quotes around the inner name.
  if (const auto* s = dynamic_cast<const SignalProtocolError*>(e.get())) return s->debug();
  if (const auto* p = dynamic_cast<const CryptoProviderErrorValue*>(e.get())) return p->debug();
  return debug_str(e->message());
}
// A null box gives an empty string, so a callback error without a cause has a message ending in ":
// ".
std::string boxed_message(const BoxedError& e) { return e ? e->message() : std::string(); }
}  // namespace

std::string CryptoProviderErrorValue::debug() const {
  // The name stands alone, without a type around it, so inside a boxed error it looks like an
  // enumerator.
  return std::string(provider_error_name(error_));
}

using Kind = SignalProtocolError::Kind;

SignalProtocolError SignalProtocolError::invalid_argument(std::string text) {
  // Payload fields that are not named keep their defaults. Designated initialisers must follow the
  // order in which Payload declares its fields, here and in the constructors below.
  return make(Kind::InvalidArgument, {.text = std::move(text)});
}
// The text is owned by the error, but the operation is kept as a view. Its characters must outlive
// the error and its copies, as those of a string literal do.
SignalProtocolError SignalProtocolError::invalid_state(std::string_view operation, std::string text) {
  return make(Kind::InvalidState, {.text = std::move(text), .operation = operation});
}
// The boxed error is used twice: debug() prints it and make attaches it as the cause. The message
// names the operation alone, so the details have to be read from one of those two.
SignalProtocolError SignalProtocolError::backend_error(std::string_view operation, BoxedError error) {
  return make(Kind::BackendError, {.operation = operation, .boxed = std::move(error)});
}
SignalProtocolError SignalProtocolError::invalid_protobuf_encoding() {
  return make(Kind::InvalidProtobufEncoding, {});
}
SignalProtocolError SignalProtocolError::ciphertext_message_too_short(std::size_t length) {
  return make(Kind::CiphertextMessageTooShort, {.length = length});
}
// The payload's `first` is a shared slot: depending on the kind it holds a version, a key type
// byte, a registration id or a chain index. It has meaning only together with kind_.
SignalProtocolError SignalProtocolError::legacy_ciphertext_version(std::uint8_t version) {
  return make(Kind::LegacyCiphertextVersion, {.first = version});
}
SignalProtocolError SignalProtocolError::unrecognized_ciphertext_version(std::uint8_t version) {
  return make(Kind::UnrecognizedCiphertextVersion, {.first = version});
}
SignalProtocolError SignalProtocolError::unrecognized_message_version(std::uint32_t version) {
  return make(Kind::UnrecognizedMessageVersion, {.first = version});
}
// The other side's version comes first in the arguments, the payload and both texts: (2, 1) reads
// "them 2 us 1". Swapped arguments would compile without a warning.
SignalProtocolError SignalProtocolError::fingerprint_version_mismatch(std::uint32_t them,
                                                                    std::uint32_t us) {
  return make(Kind::FingerprintVersionMismatch, {.first = them, .second = us});
}
SignalProtocolError SignalProtocolError::fingerprint_parsing_error() {
  return make(Kind::FingerprintParsingError, {});
}
SignalProtocolError SignalProtocolError::no_key_type_identifier() {
  return make(Kind::NoKeyTypeIdentifier, {});
}
SignalProtocolError SignalProtocolError::bad_key_type(std::uint8_t type_byte) {
  return make(Kind::BadKeyType, {.first = type_byte});
}
// The message shows the length before the type, while the debug form follows the argument order,
// type and then length.
SignalProtocolError SignalProtocolError::bad_key_length(KeyType type, std::size_t length) {
  return make(Kind::BadKeyLength, {.length = length, .key_type = type});
}
SignalProtocolError SignalProtocolError::signature_validation_failed() {
  return make(Kind::SignatureValidationFailed, {});
}
// The provider's error does not appear in the message, which is the same for all causes; it shows
// in the debug form and as the attached cause.
SignalProtocolError SignalProtocolError::key_agreement_failed(CryptoProviderError error) {
  return make(Kind::KeyAgreementFailed, {.provider_error = error});
}
SignalProtocolError SignalProtocolError::untrusted_identity(ProtocolAddress address) {
  return make(Kind::UntrustedIdentity, {.address = std::move(address)});
}
SignalProtocolError SignalProtocolError::invalid_pre_key_id() {
  return make(Kind::InvalidPreKeyId, {});
}
SignalProtocolError SignalProtocolError::invalid_signed_pre_key_id() {
  return make(Kind::InvalidSignedPreKeyId, {});
}
SignalProtocolError SignalProtocolError::invalid_mac_key_length(std::size_t length) {
  return make(Kind::InvalidMacKeyLength, {.length = length});
}
SignalProtocolError SignalProtocolError::no_sender_key_state(std::string text) {
  return make(Kind::NoSenderKeyState, {.text = std::move(text)});
}
SignalProtocolError SignalProtocolError::session_not_found(ProtocolAddress address) {
  return make(Kind::SessionNotFound, {.address = std::move(address)});
}
// Takes a view and keeps it as static_text without copying, so it suits literals;
// no_sender_key_state, by contrast, owns its string.
SignalProtocolError SignalProtocolError::invalid_session_structure(std::string_view text) {
  return make(Kind::InvalidSessionStructure, {.static_text = text});
}
SignalProtocolError SignalProtocolError::invalid_sender_key_session() {
  return make(Kind::InvalidSenderKeySession, {});
}
// The message prints the id in upper-case hex and the debug form in decimal: 255 appears as FF in
// the one and 255 in the other.
SignalProtocolError SignalProtocolError::invalid_registration_id(ProtocolAddress address,
                                                          std::uint32_t id) {
  return make(Kind::InvalidRegistrationId, {.first = id, .address = std::move(address)});
}
// The chain index goes into `first` and the counter into `second`, so (3, 7) reads "message with
// old counter 3 / 7".
SignalProtocolError SignalProtocolError::duplicated_message(std::uint32_t chain_index, std::uint32_t counter) {
  return make(Kind::DuplicatedMessage, {.first = chain_index, .second = counter});
}
SignalProtocolError SignalProtocolError::invalid_message(CiphertextMessageType type, std::string_view text) {
  return make(Kind::InvalidMessage, {.static_text = text, .message_type = type});
}
SignalProtocolError SignalProtocolError::bad_mac(CiphertextMessageType type) {
  return make(Kind::BadMac, {.message_type = type});
}
SignalProtocolError SignalProtocolError::ffi_binding_error(std::string text) {
  return make(Kind::FfiBindingError, {.text = std::move(text)});
}
// Differs from backend_error in that the cause's own message is also copied into this error's
// message.
SignalProtocolError SignalProtocolError::application_callback_error(std::string_view operation,
                                                                BoxedError error) {
  return make(Kind::ApplicationCallbackError, {.operation = operation, .boxed = std::move(error)});
}
SignalProtocolError SignalProtocolError::invalid_sealed_sender_message(std::string text) {
  return make(Kind::InvalidSealedSenderMessage, {.text = std::move(text)});
}
SignalProtocolError SignalProtocolError::unknown_sealed_sender_version(std::uint8_t version) {
  return make(Kind::UnknownSealedSenderVersion, {.first = version});
}
SignalProtocolError SignalProtocolError::sealed_sender_self_send() {
  return make(Kind::SealedSenderSelfSend, {});
}

// Translates kind by kind and carries over just the details that belong to that kind, so the
// accessors for the type byte, key type and length are read only where they apply.
SignalProtocolError SignalProtocolError::from(const CurveError& error) {
  switch (error.kind()) {
    case CurveError::Kind::NoKeyTypeIdentifier: return no_key_type_identifier();
    case CurveError::Kind::BadKeyType: return bad_key_type(error.type_byte());
    case CurveError::Kind::BadKeyLength: return bad_key_length(error.key_type(), error.length());
    case CurveError::Kind::AgreementFailed:
      // An agreement failure may come without a provider error; it is then recorded as
      // BackendFailed, so the payload and the cause hold a definite value.
      return key_agreement_failed(error.source().value_or(CryptoProviderError::BackendFailed));
  }
  // Follows the switch for a value outside the enumerators and gives the kind that needs no
  // details.
  return no_key_type_identifier();
}

SignalProtocolError SignalProtocolError::from(InvalidSessionError error) {
  // Only the text is carried over. The result is an ordinary InvalidSessionStructure error and no
  // longer shows that it came from an InvalidSessionError.
  return invalid_session_structure(error.text);
}

namespace {
std::string hex_byte_alternate(std::uint32_t byte) {
  char buf[8];
  // Pads to two digits, so 5 becomes "0x05". Its one caller passes a value that began as a single
  // byte, which fits the buffer with room to spare.
  std::snprintf(buf, sizeof buf, "0x%02x", byte);
  return buf;
}
std::string upper_hex(std::uint32_t v) {
  char buf[12];
  // No prefix and no padding: 10 becomes "A". A 32-bit value needs at most 8 digits and the
  // terminator, which the 12 bytes hold.
  std::snprintf(buf, sizeof buf, "%X", v);
  return buf;
}
// An absent address becomes an empty string in messages, whereas addr_debug below shows "None".
std::string addr(const std::optional<ProtocolAddress>& a) {
  return a ? std::string(a->as_str()) : std::string();
}
std::string addr_debug(const std::optional<ProtocolAddress>& a) { return a ? a->debug() : "None"; }
}  // namespace

// Builds the text from kind_ and p_ alone, so both must be set before it is called; make sees to
// that and stores the result. Each case reads just the fields that the matching constructor filled
// in, since the others hold defaults.
std::string SignalProtocolError::compute_message() const {
  using std::to_string;
  switch (kind_) {
    case Kind::InvalidArgument: return "invalid argument: " + p_.text;
    case Kind::InvalidState:
      return "invalid state for call to " + std::string(p_.operation) + " to succeed: " + p_.text;
    case Kind::BackendError: return "backend store error in " + std::string(p_.operation);
    case Kind::InvalidProtobufEncoding: return "protobuf encoding was invalid";
    case Kind::CiphertextMessageTooShort:
      return "ciphertext serialized bytes were too short <" + to_string(p_.length) + ">";
    case Kind::LegacyCiphertextVersion:
      return "ciphertext version was too old <" + to_string(p_.first) + ">";
    case Kind::UnrecognizedCiphertextVersion:
      return "ciphertext version was unrecognized <" + to_string(p_.first) + ">";
    case Kind::UnrecognizedMessageVersion:
      return "unrecognized message version <" + to_string(p_.first) + ">";
    case Kind::FingerprintVersionMismatch:
      return "fingerprint version number mismatch them " + to_string(p_.first) + " us " +
             to_string(p_.second);
    case Kind::FingerprintParsingError: return "fingerprint parsing error";
    case Kind::NoKeyTypeIdentifier: return "no key type identifier";
    // The byte is shown in hex here and in decimal by debug(): type 6 gives "bad key type <0x06>"
    // and "BadKeyType(6)".
    case Kind::BadKeyType: return "bad key type <" + hex_byte_alternate(p_.first) + ">";
    case Kind::BadKeyLength:
      return "bad key length <" + to_string(p_.length) + "> for key with type <" +
             std::string(key_type_name(p_.key_type)) + ">";
    case Kind::SignatureValidationFailed: return "invalid signature detected";
    case Kind::KeyAgreementFailed: return "the active crypto provider failed the key agreement";
    case Kind::UntrustedIdentity: return "untrusted identity for address " + addr(p_.address);
    case Kind::InvalidPreKeyId: return "invalid prekey identifier";
    case Kind::InvalidSignedPreKeyId: return "invalid signed prekey identifier";
    case Kind::InvalidMacKeyLength: return "invalid MAC key length <" + to_string(p_.length) + ">";
    case Kind::NoSenderKeyState: return "no sender key state: " + p_.text;
    case Kind::SessionNotFound: return "session with " + addr(p_.address) + " not found";
    case Kind::InvalidSessionStructure: return "invalid session: " + std::string(p_.static_text);
    case Kind::InvalidSenderKeySession: return "invalid sender key session";
    case Kind::InvalidRegistrationId:
      return "session for " + addr(p_.address) + " has invalid registration ID " + upper_hex(p_.first);
    case Kind::DuplicatedMessage:
      return "message with old counter " + to_string(p_.first) + " / " + to_string(p_.second);
    case Kind::InvalidMessage:
      return "invalid " + std::string(debug_name(p_.message_type)) + " message: " +
             std::string(p_.static_text);
    case Kind::BadMac:
      return "MAC verification failed for " + std::string(debug_name(p_.message_type)) + " message";
    case Kind::FfiBindingError: return "error while invoking an ffi callback: " + p_.text;
    case Kind::ApplicationCallbackError:
      // This text is fixed when the error is made, so it contains the cause's message as it was at
      // that moment.
      return "error in method call '" + std::string(p_.operation) + "': " + boxed_message(p_.boxed);
    case Kind::InvalidSealedSenderMessage: return "invalid sealed sender message: " + p_.text;
    case Kind::UnknownSealedSenderVersion:
      return "unknown sealed sender message version " + to_string(p_.first);
    case Kind::SealedSenderSelfSend: return "self send of a sealed sender message";
  }
  // Reached only when kind_ is outside the enumerators; the text is then empty.
  return {};
}

// Renders the error as its kind name with the payload fields in parentheses, computed anew on each
// call instead of being stored like the message. Free texts pass through debug_str, while numbers
// and enumerator names are printed bare. Kinds without fields appear as the name alone, with no
// empty parentheses.
std::string SignalProtocolError::debug() const {
  using std::to_string;
  auto with = [](std::string_view name, std::string fields) {
    return std::string(name) + "(" + fields + ")";
  };
  switch (kind_) {
    case Kind::InvalidArgument: return with("InvalidArgument", debug_str(p_.text));
    case Kind::InvalidState:
      return with("InvalidState", debug_str(p_.operation) + ", " + debug_str(p_.text));
    case Kind::BackendError:
      // The cause is printed inside this error's parentheses, so a chain of wrapped errors can be
      // read from one string.
      return with("BackendError", debug_str(p_.operation) + ", " + boxed_debug(p_.boxed));
    case Kind::InvalidProtobufEncoding: return "InvalidProtobufEncoding";
    case Kind::CiphertextMessageTooShort: return with("CiphertextMessageTooShort", to_string(p_.length));
    case Kind::LegacyCiphertextVersion: return with("LegacyCiphertextVersion", to_string(p_.first));
    case Kind::UnrecognizedCiphertextVersion:
      return with("UnrecognizedCiphertextVersion", to_string(p_.first));
    case Kind::UnrecognizedMessageVersion:
      return with("UnrecognizedMessageVersion", to_string(p_.first));
    case Kind::FingerprintVersionMismatch:
      return with("FingerprintVersionMismatch", to_string(p_.first) + ", " + to_string(p_.second));
    case Kind::FingerprintParsingError: return "FingerprintParsingError";
    case Kind::NoKeyTypeIdentifier: return "NoKeyTypeIdentifier";
    case Kind::BadKeyType: return with("BadKeyType", to_string(p_.first));
    case Kind::BadKeyLength:
      return with("BadKeyLength", std::string(key_type_name(p_.key_type)) + ", " + to_string(p_.length));
    case Kind::SignatureValidationFailed: return "SignatureValidationFailed";
    case Kind::KeyAgreementFailed:
      return with("KeyAgreementFailed", std::string(provider_error_name(p_.provider_error)));
    case Kind::UntrustedIdentity: return with("UntrustedIdentity", addr_debug(p_.address));
    case Kind::InvalidPreKeyId: return "InvalidPreKeyId";
    case Kind::InvalidSignedPreKeyId: return "InvalidSignedPreKeyId";
    case Kind::InvalidMacKeyLength: return with("InvalidMacKeyLength", to_string(p_.length));
    case Kind::NoSenderKeyState: return with("NoSenderKeyState", debug_str(p_.text));
    case Kind::SessionNotFound: return with("SessionNotFound", addr_debug(p_.address));
    case Kind::InvalidSessionStructure:
      return with("InvalidSessionStructure", debug_str(p_.static_text));
    case Kind::InvalidSenderKeySession: return "InvalidSenderKeySession";
    case Kind::InvalidRegistrationId:
      return with("InvalidRegistrationId", addr_debug(p_.address) + ", " + to_string(p_.first));
    case Kind::DuplicatedMessage:
      return with("DuplicatedMessage", to_string(p_.first) + ", " + to_string(p_.second));
    case Kind::InvalidMessage:
      return with("InvalidMessage",
                  std::string(debug_name(p_.message_type)) + ", " + debug_str(p_.static_text));
    case Kind::BadMac: return with("BadMac", std::string(debug_name(p_.message_type)));
    case Kind::FfiBindingError: return with("FfiBindingError", debug_str(p_.text));
    case Kind::ApplicationCallbackError:
      return with("ApplicationCallbackError", debug_str(p_.operation) + ", " + boxed_debug(p_.boxed));
    case Kind::InvalidSealedSenderMessage:
      return with("InvalidSealedSenderMessage", debug_str(p_.text));
    case Kind::UnknownSealedSenderVersion:
      return with("UnknownSealedSenderVersion", to_string(p_.first));
    case Kind::SealedSenderSelfSend: return "SealedSenderSelfSend";
  }
  return {};
}

// The single place where these errors are put together. The payload is moved into the error first,
// because compute_message reads it from there; after that move the `payload` parameter must not be
// read, which is why the cause below is taken from e.p_.
SignalProtocolError SignalProtocolError::make(Kind kind, Payload payload) {
  SignalProtocolError e(kind, std::move(payload));
  e.set_message(e.compute_message());
  switch (kind) {
    case Kind::BackendError:
    // The boxed error also stays in the payload, where debug() needs it.
    case Kind::ApplicationCallbackError: e.set_cause(e.p_.boxed); break;
    case Kind::KeyAgreementFailed:
      // The payload holds a plain enumerator, so it is wrapped in an error object to serve as a
      // cause. Other kinds get no cause.
      e.set_cause(std::make_shared<const CryptoProviderErrorValue>(e.p_.provider_error));
      break;
    default: break;
  }
  return e;
}

// Callable on an rvalue alone, as it moves this error into the wrapped one; a named error needs
// std::move and must not be used afterwards. The context is copied into a string, so its view need
// not outlive the call.
oriel_core::Error SignalProtocolError::ext_context(std::string_view context) && {
  return oriel_core::context(std::move(*this), std::string(context));
}

}  // namespace oriel_signal
