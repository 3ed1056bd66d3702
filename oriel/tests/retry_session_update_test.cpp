// The store-free decisions of the session update on a peer's retry receipt.
#include <gtest/gtest.h>

#include "retry/session_update.hpp"

namespace retry_session_update_test {
namespace {

using oriel::retry::AdvCheck;
using oriel::retry::BaseKeyStep;
using oriel::retry::RegistrationCheck;
using oriel_binary::Jid;

// An unknown or zero stored registration ID counts as unchanged, since there is nothing to compare
// with. A real difference, 6 against 7, replaces the session of another device but is rejected for
// an own one, which the last argument marks.
TEST(RetrySessionUpdate, RegistrationChangeAndBaseKeySteps) {
  EXPECT_EQ(oriel::retry::check_registration_change(std::nullopt, 7, true), RegistrationCheck::Unchanged);
  EXPECT_EQ(oriel::retry::check_registration_change(0, 7, true), RegistrationCheck::Unchanged);
  EXPECT_EQ(oriel::retry::check_registration_change(7, 7, true), RegistrationCheck::Unchanged);
  EXPECT_EQ(oriel::retry::check_registration_change(6, 7, true), RegistrationCheck::RejectOwnDevice);
  EXPECT_EQ(oriel::retry::check_registration_change(6, 7, false), RegistrationCheck::Replace);
  // The index is the retry count: nothing happens for 0 and 1, the base key is saved at 2, and
  // from 3 on it is compared with the saved one.
  const std::vector<BaseKeyStep> steps{BaseKeyStep::Nothing, BaseKeyStep::Nothing, BaseKeyStep::Save,
                                       BaseKeyStep::Compare, BaseKeyStep::Compare, BaseKeyStep::Compare};
  for (std::uint8_t c = 0; c < steps.size(); ++c) EXPECT_EQ(oriel::retry::base_key_step(c), steps[c]) << int(c);
}

TEST(RetrySessionUpdate, CompanionBundleNeedsAProofOrAKnownDevice) {
  const Jid primary = Jid::lid("5");
  const Jid companion = Jid::lid("5").with_device(3);
  struct Case {
    Jid target;
    std::optional<AdvCheck> check;
    bool known;
    bool accepted;
  };
  // A primary device needs no proof. For a companion a valid check is enough and an invalid one is
  // final, even if the device is known. When the check is missing or cannot be made, only a known
  // device is accepted.
  const std::vector<Case> cases = {
      {primary, std::nullopt, false, true},
      {companion, AdvCheck::Valid, false, true},
      {companion, AdvCheck::Invalid, true, false},
      {companion, AdvCheck::NotCheckable, true, true},
      {companion, AdvCheck::NotCheckable, false, false},
      {companion, std::nullopt, true, true},
      {companion, std::nullopt, false, false},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    EXPECT_EQ(oriel::retry::accept_companion_bundle(c.target, c.check, c.known).has_value(), c.accepted) << i;
  }
  EXPECT_TRUE(oriel::retry::accept_companion_bundle(companion, AdvCheck::Invalid, true)
                  .error()
                  .message()
                  .starts_with("device-identity ADV validation failed for companion"));
}

}  // namespace
}  // namespace retry_session_update_test
