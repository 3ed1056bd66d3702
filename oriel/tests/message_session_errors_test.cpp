// The session pass's answer to each Signal error kind.

#include <gtest/gtest.h>

#include "message/session_errors.hpp"

namespace message_session_errors_test {
namespace {

using oriel::message::classify_session_error;
using oriel::message::SessionErrorClass;
using Kind = oriel_signal::SignalProtocolError::Kind;

// Fixes two separate decisions for each error: whether to try again after a session migration
// first, and whether a retry request answers it. They are not the same set: an unknown signed
// pre-key asks for a retry without trying migration.
TEST(MessageSessionErrors, EachKindTable) {
  struct Case {
    Kind kind;
    SessionErrorClass cls;
    bool migration_retry;
    bool retry_request;
  };
  // A duplicate and an untrusted identity have classes of their own but neither follow-up. The
  // last four kinds share the class Other, so a backend failure is not answered with a retry
  // request either.
  const Case cases[] = {
      {Kind::DuplicatedMessage, SessionErrorClass::Duplicate, false, false},
      {Kind::UntrustedIdentity, SessionErrorClass::UntrustedIdentity, false, false},
      {Kind::SessionNotFound, SessionErrorClass::NoSession, true, true},
      {Kind::InvalidPreKeyId, SessionErrorClass::UnknownPreKey, true, true},
      {Kind::InvalidSignedPreKeyId, SessionErrorClass::UnknownSignedPreKey, false, true},
      {Kind::BadMac, SessionErrorClass::BadMac, true, true},
      {Kind::InvalidMessage, SessionErrorClass::InvalidMessage, true, true},
      {Kind::SignatureValidationFailed, SessionErrorClass::Other, false, false},
      {Kind::UnrecognizedMessageVersion, SessionErrorClass::Other, false, false},
      {Kind::InvalidProtobufEncoding, SessionErrorClass::Other, false, false},
      {Kind::BackendError, SessionErrorClass::Other, false, false},
  };
  for (const auto& c : cases) {
    // The trace shows the kind as a number, which has to be looked up in the enum when a row
    // fails.
    SCOPED_TRACE(static_cast<int>(c.kind));
    const auto rule = classify_session_error(c.kind);
    EXPECT_EQ(rule.cls, c.cls);
    EXPECT_EQ(rule.migration_retry_first, c.migration_retry);
    EXPECT_EQ(rule.answered_by_retry, c.retry_request);
  }
}

}  // namespace
}  // namespace message_session_errors_test
