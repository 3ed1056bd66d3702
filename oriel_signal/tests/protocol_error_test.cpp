// Messages, debug forms, sources and context wrapping of the Signal layer's errors.

#include <gtest/gtest.h>

#include "oriel_signal/protocol/error.hpp"

namespace oriel_signal {
namespace {

using E = SignalProtocolError;

// A stand-alone error type outside the Signal layer, with a fixed text. Wrapping it shows how a
// foreign cause appears in messages, debug forms and source chains.
class StoreFailure final : public oriel_core::Error {
 public:
  StoreFailure() : oriel_core::Error("database is locked") {}
};

// An address prints as its name, a dot and the device id, so device 0 gives the trailing ".0" in
// the expected texts below.
const ProtocolAddress kAddr("15551234567@c.dezuzuvu.net", DeviceId{0});

// Pins the exact text of the variants, including how numbers are printed: a key type is two
// lowercase hex digits with a prefix (5 gives 0x05), while a registration id is uppercase hex
// without one (0x3A7F gives 3A7F). A backend error names just the failed operation, whereas a
// callback error also carries the text of its cause. Changing either affects the chained text
// checked in SourcesAndContextChain.
TEST(SignalProtocolError, MessagesOfEveryVariant) {
  const BoxedError store = std::make_shared<const StoreFailure>();
  struct Case {
    E error;
    const char* message;
  } cases[] = {
      {E::invalid_argument("bad"), "invalid argument: bad"},
      {E::invalid_state("SessionCheckout::commit", "session changed during mutation"),
       "invalid state for call to SessionCheckout::commit to succeed: session changed during mutation"},
      {E::backend_error("load_session", store), "backend store error in load_session"},
      {E::invalid_protobuf_encoding(), "protobuf encoding was invalid"},
      {E::ciphertext_message_too_short(8), "ciphertext serialized bytes were too short <8>"},
      {E::legacy_ciphertext_version(2), "ciphertext version was too old <2>"},
      {E::unrecognized_ciphertext_version(5), "ciphertext version was unrecognized <5>"},
      {E::unrecognized_message_version(7), "unrecognized message version <7>"},
      {E::fingerprint_version_mismatch(1, 2), "fingerprint version number mismatch them 1 us 2"},
      {E::fingerprint_parsing_error(), "fingerprint parsing error"},
      {E::no_key_type_identifier(), "no key type identifier"},
      {E::bad_key_type(5), "bad key type <0x05>"},
      {E::bad_key_type(255), "bad key type <0xff>"},
      {E::bad_key_length(KeyType::Djb, 10), "bad key length <10> for key with type <Djb>"},
      {E::signature_validation_failed(), "invalid signature detected"},
      {E::key_agreement_failed(CryptoProviderError::BackendFailed),
       "the active crypto provider failed the key agreement"},
      {E::untrusted_identity(kAddr), "untrusted identity for address 15551234567@c.dezuzuvu.net.0"},
      {E::invalid_pre_key_id(), "invalid prekey identifier"},
      {E::invalid_signed_pre_key_id(), "invalid signed prekey identifier"},
      {E::invalid_mac_key_length(31), "invalid MAC key length <31>"},
      {E::no_sender_key_state("none"), "no sender key state: none"},
      {E::session_not_found(kAddr), "session with 15551234567@c.dezuzuvu.net.0 not found"},
      {E::invalid_session_structure("missing sender chain"), "invalid session: missing sender chain"},
      {E::invalid_sender_key_session(), "invalid sender key session"},
      {E::invalid_registration_id(kAddr, 0x3A7F),
       "session for 15551234567@c.dezuzuvu.net.0 has invalid registration ID 3A7F"},
      {E::duplicated_message(10, 4), "message with old counter 10 / 4"},
      {E::invalid_message(CiphertextMessageType::Whisper, "decryption failed"),
       "invalid Whisper message: decryption failed"},
      {E::bad_mac(CiphertextMessageType::PreKey), "MAC verification failed for PreKey message"},
      {E::ffi_binding_error("x"), "error while invoking an ffi callback: x"},
      {E::application_callback_error("get_identity", store),
       "error in method call 'get_identity': database is locked"},
      {E::invalid_sealed_sender_message("y"), "invalid sealed sender message: y"},
      {E::unknown_sealed_sender_version(3), "unknown sealed sender message version 3"},
      {E::sealed_sender_self_send(), "self send of a sealed sender message"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error.message(), c.message);
  // Called on the type and not on an error, so this text cannot depend on the variant.
  EXPECT_EQ(E::description(), "description() is deprecated; use Display");
}

// Debug forms show the variant name with its raw arguments, so key type 7 is a plain 7 and not
// 0x07. Strings are quoted and their inner quotes escaped. In the address, name_len is 3 because
// "u@s" has three characters, although the buffer also holds the ".1" of the device. A wrapped
// cause is printed in its own debug form: the plain store error as a quoted message, a nested
// Signal error as its bare variant name.
TEST(SignalProtocolError, DebugForms) {
  const BoxedError store = std::make_shared<const StoreFailure>();
  struct Case {
    E error;
    const char* debug;
  } cases[] = {
      {E::invalid_protobuf_encoding(), "InvalidProtobufEncoding"},
      {E::invalid_argument("a \"q\""), "InvalidArgument(\"a \\\"q\\\"\")"},
      {E::bad_key_length(KeyType::Djb, 10), "BadKeyLength(Djb, 10)"},
      {E::bad_key_type(7), "BadKeyType(7)"},
      {E::duplicated_message(10, 4), "DuplicatedMessage(10, 4)"},
      {E::bad_mac(CiphertextMessageType::SenderKey), "BadMac(SenderKey)"},
      {E::key_agreement_failed(CryptoProviderError::AuthFailed), "KeyAgreementFailed(AuthFailed)"},
      {E::backend_error("load_session", store),
       "BackendError(\"load_session\", \"database is locked\")"},
      {E::session_not_found(ProtocolAddress("u@s", DeviceId{1})),
       "SessionNotFound(ProtocolAddress { buf: \"u@s.1\", name_len: 3, device_id: DeviceId(1) })"},
      {E::invalid_message(CiphertextMessageType::PreKey, "no"), "InvalidMessage(PreKey, \"no\")"},
      {E::backend_error("flush", std::make_shared<const E>(E::invalid_pre_key_id())),
       "BackendError(\"flush\", InvalidPreKeyId)"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error.debug(), c.debug);
}

TEST(SignalProtocolError, SourcesAndContextChain) {
  const BoxedError store = std::make_shared<const StoreFailure>();
  const E backend = E::backend_error("load_session", store);
  // Compares pointers, not texts: the error must share the very object it was given and not hold a
  // copy of it.
  EXPECT_EQ(backend.source(), store.get());
  const E agreement = E::key_agreement_failed(CryptoProviderError::BackendFailed);
  // This variant is built from an enum value, yet it still offers a source object, whose message
  // is the provider's text for that value.
  ASSERT_NE(agreement.source(), nullptr);
  EXPECT_EQ(agreement.source()->message(), "provider backend reported failure");
  // Variants that wrap no other error have a null source, so callers must test the pointer before
  // using it.
  EXPECT_EQ(E::bad_mac(CiphertextMessageType::Whisper).source(), nullptr);
  EXPECT_EQ(E::invalid_argument("x").source(), nullptr);

  // Adding context puts a new outer layer on the error. message() then gives the outer text alone,
  // while chain_text() joins the layers with a colon. "database is locked" appears twice because
  // the callback error already includes its cause's text and the cause then follows as a layer of
  // its own.
  const oriel_core::Error wrapped =
      E::application_callback_error("store", store).ext_context("group encrypt failed");
  EXPECT_EQ(wrapped.message(), "group encrypt failed");
  EXPECT_EQ(wrapped.chain_text(), "group encrypt failed: error in method call 'store': database "
                                  "is locked: database is locked");
  // The typed error survives being wrapped in a plain oriel_core::Error, so code further up can
  // still find it in the chain and act on its kind.
  const auto* inner = oriel_core::find_cause<SignalProtocolError>(wrapped);
  ASSERT_NE(inner, nullptr);
  EXPECT_EQ(inner->kind(), E::Kind::ApplicationCallbackError);
  ASSERT_NE(inner->cause(), nullptr);
  EXPECT_EQ(inner->cause()->message(), "database is locked");
  // The store failure is the innermost layer, and a null cause ends the walk.
  EXPECT_EQ(inner->cause()->cause(), nullptr);
}

TEST(SignalProtocolError, ConversionsFromCurveAndSessionErrors) {
  struct Case {
    CurveError curve;
    E::Kind kind;
  } cases[] = {
      {CurveError::no_key_type_identifier(), E::Kind::NoKeyTypeIdentifier},
      {CurveError::bad_key_type(6), E::Kind::BadKeyType},
      {CurveError::bad_key_length(KeyType::Djb, 31), E::Kind::BadKeyLength},
      {CurveError::agreement_failed(CryptoProviderError::BadInput), E::Kind::KeyAgreementFailed},
  };
  // Conversion changes the type but must leave the text as it was, so a curve error reads the same
  // before and after.
  for (const auto& c : cases) {
    const E e = E::from(c.curve);
    EXPECT_EQ(e.kind(), c.kind);
    EXPECT_EQ(e.message(), c.curve.message());
  }
  // A session error's own message is the bare reason. The "invalid session: " prefix is added by
  // the conversion, so putting it in the reason as well would show it twice.
  const InvalidSessionError session{"missing receiver chain"};
  EXPECT_EQ(session.message(), "missing receiver chain");
  EXPECT_EQ(session.debug(), "InvalidSessionError(\"missing receiver chain\")");
  EXPECT_EQ(E::from(session).message(), "invalid session: missing receiver chain");
  EXPECT_EQ(debug_name(CiphertextMessageType::Plaintext), "Plaintext");
  // Fixes the numeric value of the enumerator, so reordering the enum without explicit values
  // would fail here.
  EXPECT_EQ(static_cast<int>(CiphertextMessageType::SenderKey), 7);
}

}  // namespace
}  // namespace oriel_signal
