// Installing a peer bundle under the device's session lock, and the reaction to a replaced
// peer identity.

#include <gtest/gtest.h>

#include "../../oriel_signal/tests/session_store_doubles.hpp"
#include "prekeys/bundle_install.hpp"
#include "oriel_binary/jid_forms.hpp"
#include "oriel_core/runtime/manual_clock_runtime.hpp"
#include "oriel_signal/core/address.hpp"

namespace oriel::prekeys::prekeys_install_test {
namespace {

namespace asio = boost::asio;
using oriel_binary::Jid;
using oriel_signal::KeyPair;
using oriel_signal::protocol::state::PreKeyBundle;

// Stands in for the remote device. The keys are made once per object, so two bundles from one Peer
// share an identity, while a second Peer presents a changed one. rng must stay declared first,
// because the key initializers below draw from it.
struct Peer {
  oriel_signal::crypto::OsRandom rng;
  KeyPair identity = KeyPair::generate(rng);
  KeyPair signed_key = KeyPair::generate(rng);
  KeyPair one_time = KeyPair::generate(rng);

  // With with_one_time false, the one-time id and key stay unset, giving a bundle that carries
  // only the signed pre-key.
  PreKeyBundle bundle(bool with_one_time) {
    PreKeyBundle b;
    b.registration_id = 77;
    b.device_id = oriel_signal::DeviceId{2};
    if (with_one_time) {
      b.pre_key_id = oriel_signal::protocol::state::PreKeyId{5};
      b.pre_key_public = one_time.public_key;
    }
    b.signed_pre_key_id = 9;
    b.signed_pre_key_public = signed_key.public_key;
    // The signature covers the serialized public key and is made with the identity's private key,
    // so changing either key without signing again makes the bundle invalid.
    const auto serialized = signed_key.public_key.serialize();
    const auto sig = identity.private_key.calculate_signature(serialized, rng);
    b.signed_pre_key_signature.assign(sig.begin(), sig.end());
    b.identity_key = identity.public_key;
    return b;
  }
};

// Member order matters here: identities draws on rng, and address is derived from device.
struct Fixture {
  oriel_core::runtime::ManualClockRuntime rt;
  oriel_signal::crypto::OsRandom rng;
  oriel_signal::testing::MemorySessionStore sessions;
  oriel_signal::testing::MemoryIdentityStore identities{KeyPair::generate(rng), 11};
  std::shared_ptr<oriel_core::sync::Mutex> lock = std::make_shared<oriel_core::sync::Mutex>();
  std::vector<std::string> locked_for;
  std::vector<Jid> reactions;
  InstallHooks hooks;
  const Jid device = Jid::pn("15550002").with_device(2);
  const oriel_signal::ProtocolAddress address = oriel_binary::to_protocol_address<oriel_signal::ProtocolAddress>(device);

  Fixture() {
    // Every address gets the same mutex, so a test can probe that one lock, and locked_for shows
    // which address was asked for.
    hooks.session_lock_for = [this](std::string a) -> asio::awaitable<std::shared_ptr<oriel_core::sync::Mutex>> {
      locked_for.push_back(std::move(a));
      co_return lock;
    };
    hooks.react_to_local_identity_change = [this](Jid j) {
      // The guard from try_lock is a temporary, so this probe gives the lock back before the next
      // statement.
      EXPECT_TRUE(lock->try_lock().has_value());  // the lock is already released
      reactions.push_back(std::move(j));
    };
  }
  std::expected<void, oriel_signal::SignalProtocolError> install(const PreKeyBundle& b) {
    return rt.block_on(install_prekey_bundle_cached(hooks, device, b, sessions, identities, rng));
  }
};

TEST(PreKeyInstall, InstallsUnderTheDeviceLock) {
  Fixture f;
  Peer peer;
  ASSERT_TRUE(f.install(peer.bundle(false)));
  EXPECT_EQ(f.locked_for, (std::vector<std::string>{std::string(f.address.as_str())}));
  ASSERT_TRUE(f.sessions.has(f.address));
  EXPECT_TRUE(f.lock->try_lock().has_value());
  EXPECT_TRUE(f.reactions.empty());  // nothing was stored for the peer before

  // Installing again archives the current state; the same identity is no change.
  ASSERT_TRUE(f.install(peer.bundle(true)));
  EXPECT_TRUE(f.reactions.empty());

  // A new identity with one flipped signature bit: the empty reactions list shows that the refused
  // bundle did not count as an identity change.
  Peer other;
  auto bad = other.bundle(true);
  bad.signed_pre_key_signature[0] ^= 1;
  auto refused = f.install(bad);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "invalid signature detected");
  EXPECT_TRUE(f.reactions.empty());
}

TEST(PreKeyInstall, ReplacedIdentityReactsEvenWhenTheCommitIsRefused) {
  Fixture f;
  Peer first;
  ASSERT_TRUE(f.install(first.bundle(true)));
  Peer reinstalled;  // the peer's identity changed
  ASSERT_TRUE(f.install(reinstalled.bundle(true)));
  EXPECT_EQ(f.reactions, (std::vector<Jid>{f.device}));

  Peer again;
  // The refusal hits only the session commit, which comes after the new identity has been saved.
  f.sessions.refuse_commits = true;
  auto r = f.install(again.bundle(true));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "invalid state for call to SessionCheckout::commit to succeed: session changed during mutation");
  // Three installs with three identities: the first had nothing to replace, and the second and
  // third each add one reaction.
  EXPECT_EQ(f.reactions.size(), 2u);  // the new identity stays saved, so the reaction runs
}

TEST(PreKeyInstall, ForgetsEachUserOnce) {
  oriel_core::runtime::ManualClockRuntime rt;
  std::vector<std::string> users;
  auto forget = [&users](std::string u) -> asio::awaitable<void> {
    users.push_back(std::move(u));
    co_return;
  };
  // Four JIDs give two calls: devices 1 and 2 of "7" collapse, and the LID form with the same user
  // part joins them, since only the user string is compared.
  rt.block_on(invalidate_device_caches_for(
      {Jid::pn("7").with_device(1), Jid::pn("7").with_device(2), Jid::lid("7").with_device(3), Jid::pn("8")}, forget));
  EXPECT_EQ(users, (std::vector<std::string>{"7", "8"}));
}

}  // namespace
}  // namespace oriel::prekeys::prekeys_install_test
