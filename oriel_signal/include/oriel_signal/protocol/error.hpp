#pragma once

// The one error type of the Signal layer, with a fixed one-line message per variant, the
// kinds of Signal message, and the small error of the session state and record code.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "oriel_signal/core/address.hpp"
#include "oriel_signal/core/curve.hpp"
#include "oriel_signal/crypto/provider.hpp"
#include "oriel_core/error.hpp"

namespace oriel_signal {

// A boxed error: any error value, shared and immutable, so it may cross threads.
using BoxedError = std::shared_ptr<const oriel_core::Error>;

// The kinds of Signal message; the wire messages are tagged with it.
enum class CiphertextMessageType : std::uint8_t {
  Whisper = 2,
  PreKey = 3,
  SenderKey = 7,
  Plaintext = 8,
};
// The bare variant name ("Whisper", "PreKey", "SenderKey", "Plaintext").
std::string_view debug_name(CiphertextMessageType type);

// The error of the session state and record code: one static text.
struct InvalidSessionError {
  std::string_view text;
  // The text alone.
  std::string_view message() const { return text; }
  // `InvalidSessionError("<text>")`.
  std::string debug() const;
};

// The Signal layer's error. Variants in declaration order with their payloads; the
// factories below build each one. Static texts and operation names must outlive the error
// (string literals).
class SignalProtocolError final : public oriel_core::Error {
 public:
  enum class Kind : std::uint8_t {
    InvalidArgument,                 // text
    InvalidState,                    // operation, text
    BackendError,                    // operation, boxed error
    InvalidProtobufEncoding,         //
    CiphertextMessageTooShort,       // length
    LegacyCiphertextVersion,         // version byte
    UnrecognizedCiphertextVersion,   // version byte
    UnrecognizedMessageVersion,      // u32 version
    FingerprintVersionMismatch,      // two u32
    FingerprintParsingError,         //
    NoKeyTypeIdentifier,             //
    BadKeyType,                      // type byte
    BadKeyLength,                    // key type, length
    SignatureValidationFailed,       //
    KeyAgreementFailed,              // provider error
    UntrustedIdentity,               // address
    InvalidPreKeyId,                 //
    InvalidSignedPreKeyId,           //
    InvalidMacKeyLength,             // length
    NoSenderKeyState,                // text
    SessionNotFound,                 // address
    InvalidSessionStructure,         // static text
    InvalidSenderKeySession,         //
    InvalidRegistrationId,           // address, u32 id
    DuplicatedMessage,               // chain index, counter
    InvalidMessage,                  // message type, static text
    BadMac,                          // message type
    FfiBindingError,                 // text
    ApplicationCallbackError,        // operation, boxed error
    InvalidSealedSenderMessage,      // text
    UnknownSealedSenderVersion,      // version byte
    SealedSenderSelfSend,            //
  };

  static SignalProtocolError invalid_argument(std::string text);
  static SignalProtocolError invalid_state(std::string_view operation, std::string text);
  static SignalProtocolError backend_error(std::string_view operation, BoxedError error);
  static SignalProtocolError invalid_protobuf_encoding();
  static SignalProtocolError ciphertext_message_too_short(std::size_t length);
  static SignalProtocolError legacy_ciphertext_version(std::uint8_t version);
  static SignalProtocolError unrecognized_ciphertext_version(std::uint8_t version);
  static SignalProtocolError unrecognized_message_version(std::uint32_t version);
  static SignalProtocolError fingerprint_version_mismatch(std::uint32_t them, std::uint32_t us);
  static SignalProtocolError fingerprint_parsing_error();
  static SignalProtocolError no_key_type_identifier();
  static SignalProtocolError bad_key_type(std::uint8_t type_byte);
  static SignalProtocolError bad_key_length(KeyType type, std::size_t length);
  static SignalProtocolError signature_validation_failed();
  static SignalProtocolError key_agreement_failed(CryptoProviderError error);
  static SignalProtocolError untrusted_identity(ProtocolAddress address);
  static SignalProtocolError invalid_pre_key_id();
  static SignalProtocolError invalid_signed_pre_key_id();
  static SignalProtocolError invalid_mac_key_length(std::size_t length);
  static SignalProtocolError no_sender_key_state(std::string text);
  static SignalProtocolError session_not_found(ProtocolAddress address);
  static SignalProtocolError invalid_session_structure(std::string_view text);
  static SignalProtocolError invalid_sender_key_session();
  static SignalProtocolError invalid_registration_id(ProtocolAddress address, std::uint32_t id);
  static SignalProtocolError duplicated_message(std::uint32_t chain_index, std::uint32_t counter);
  static SignalProtocolError invalid_message(CiphertextMessageType type, std::string_view text);
  static SignalProtocolError bad_mac(CiphertextMessageType type);
  static SignalProtocolError ffi_binding_error(std::string text);
  static SignalProtocolError application_callback_error(std::string_view operation,
                                                        BoxedError error);
  static SignalProtocolError invalid_sealed_sender_message(std::string text);
  static SignalProtocolError unknown_sealed_sender_version(std::uint8_t version);
  static SignalProtocolError sealed_sender_self_send();

  // The curve key errors keep their names and payloads; AgreementFailed becomes
  // KeyAgreementFailed with the same provider error.
  static SignalProtocolError from(const CurveError& error);
  // InvalidSessionStructure with the same text.
  static SignalProtocolError from(InvalidSessionError error);

  Kind kind() const { return kind_; }
  // Payload accessors; each holds what the variant carries (defaults otherwise).
  const std::string& text() const { return p_.text; }
  std::string_view operation() const { return p_.operation; }
  std::string_view static_text() const { return p_.static_text; }
  const BoxedError& boxed() const { return p_.boxed; }
  std::uint32_t first() const { return p_.first; }
  std::uint32_t second() const { return p_.second; }
  std::size_t length() const { return p_.length; }
  const std::optional<ProtocolAddress>& address() const { return p_.address; }
  CiphertextMessageType message_type() const { return p_.message_type; }
  KeyType key_type() const { return p_.key_type; }
  CryptoProviderError provider_error() const { return p_.provider_error; }

  // Display (message()): the variant's message in one piece, no cause appended.
  // The variant's name, then its payload fields in parentheses, each in its Debug form.
  std::string debug() const;
  // The source error (cause()): the boxed error of BackendError and
  // ApplicationCallbackError, the provider error of KeyAgreementFailed, nullptr for every
  // other variant.
  const oriel_core::Error* source() const { return cause(); }
  // The deprecated description operation.
  static std::string_view description() { return "description() is deprecated; use Display"; }

  // The general error value with `context` as its message and this error, whole, as its
  // cause.
  oriel_core::Error ext_context(std::string_view context) &&;

 private:
  // What the variants carry; each variant fills the fields it names.
  struct Payload {
    std::string text{};
    std::string_view operation{};
    std::string_view static_text{};
    BoxedError boxed{};
    std::uint32_t first = 0;
    std::uint32_t second = 0;
    std::size_t length = 0;
    std::optional<ProtocolAddress> address{};
    CiphertextMessageType message_type = CiphertextMessageType::Whisper;
    KeyType key_type = KeyType::Djb;
    CryptoProviderError provider_error = CryptoProviderError::BadInput;
  };
  SignalProtocolError(Kind kind, Payload payload) : kind_(kind), p_(std::move(payload)) {}
  // The error with its message and cause fixed from the payload.
  static SignalProtocolError make(Kind kind, Payload payload);
  std::string compute_message() const;

  Kind kind_;
  Payload p_;
};

// The provider's error as an error value (the source of KeyAgreementFailed).
class CryptoProviderErrorValue final : public oriel_core::Error {
 public:
  explicit CryptoProviderErrorValue(CryptoProviderError error)
      : oriel_core::Error(std::string(crypto::message(error))), error_(error) {}
  CryptoProviderError error() const { return error_; }
  // The kind's name, e.g. `BadInput`.
  std::string debug() const;

 private:
  CryptoProviderError error_;
};

}  // namespace oriel_signal
