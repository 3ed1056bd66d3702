// Two devices through the encrypt service: A uploads its keys at login, B fetches A's
// bundle, installs it and sends a first message, and A decrypts it with its stored keys.

#include <gtest/gtest.h>

#include "../../oriel_signal/tests/session_store_doubles.hpp"
#include "prekeys/bundle_fetch.hpp"
#include "prekeys/bundle_install.hpp"
#include "prekeys/prekey_maintenance.hpp"
#include "oriel/testing/in_memory_backend.hpp"
#include "oriel_binary/jid_forms.hpp"
#include "oriel_core/runtime/manual_clock_runtime.hpp"
#include "oriel_proto/codec/signal.hpp"
#include "oriel_signal/core/address.hpp"
#include "oriel_signal/protocol/session_cipher.hpp"
#include "prekeys_fake_server.hpp"

namespace oriel::prekeys::prekeys_two_devices_test {
namespace {

namespace asio = boost::asio;
using oriel_binary::Jid;
using oriel_signal::SignalProtocolError;
using oriel_signal::protocol::Result;
using oriel_signal::protocol::state::PreKeyRecord;
using oriel_signal::protocol::state::SignedPreKeyRecord;

// A's one-time pre-keys as its store holds them.
class StoredPreKeys final : public oriel_signal::protocol::PreKeyStore {
 public:
  explicit StoredPreKeys(std::shared_ptr<store::Backend> b) : backend_(std::move(b)) {}
  asio::awaitable<Result<PreKeyRecord>> get_pre_key(oriel_signal::protocol::state::PreKeyId id) override {
    auto bytes = co_await backend_->load_prekey(id.value);
    if (!bytes || !*bytes) co_return std::unexpected(SignalProtocolError::invalid_pre_key_id());
    auto pb = oriel_proto::codec::pre_key_record_decode(**bytes);
    if (!pb) co_return std::unexpected(SignalProtocolError::invalid_protobuf_encoding());
    co_return PreKeyRecord(std::move(*pb));
  }

 private:
  std::shared_ptr<store::Backend> backend_;
};

// A's current signed pre-key from its device record.
class CurrentSignedPreKey final : public oriel_signal::protocol::SignedPreKeyStore {
 public:
  explicit CurrentSignedPreKey(const store::Device& d) : device_(d) {}
  asio::awaitable<Result<SignedPreKeyRecord>> get_signed_pre_key(std::uint32_t id) override {
    if (id != device_.signed_pre_key_id) co_return std::unexpected(SignalProtocolError::invalid_signed_pre_key_id());
    co_return SignedPreKeyRecord(id, 0, device_.signed_pre_key, device_.signed_pre_key_signature);
  }

 private:
  const store::Device& device_;
};

TEST(PreKeyTwoDevices, FirstPreKeyMessageDecrypts) {
  oriel_core::runtime::ManualClockRuntime rt;
  auto backend = std::make_shared<oriel::testing::InMemoryBackend>();
  auto pm = *rt.block_on([](std::shared_ptr<store::Backend> b)
                             -> asio::awaitable<store::StoreResult<std::shared_ptr<store::PersistenceManager>>> {
    co_return co_await store::PersistenceManager::create(std::move(b));
  }(backend));
  const Jid a_jid = Jid::pn("15550010").with_device(1);
  auto server = std::make_shared<test::FakeEncryptServer>();
  server->bundle_owner = a_jid.to_string();

  // A logs in: its keys go to the service.
  auto ctx = std::make_shared<PreKeyContext>();
  ctx->persistence = pm;
  ctx->runtime = rt.handle();
  ctx->channel = server;
  ctx->wanted_pre_key_count = 5;
  ASSERT_TRUE(rt.block_on(upload_pre_keys_at_login(ctx)));

  // B fetches and installs A's bundle.
  IdentityLoader none = [](std::string) -> asio::awaitable<std::expected<std::optional<std::vector<std::uint8_t>>, oriel_core::Error>> {
    co_return std::optional<std::vector<std::uint8_t>>();
  };
  auto fetched = rt.block_on(fetch_pre_keys(rt.handle(), server, {a_jid}, PreKeyFetchReason::identity(), none));
  ASSERT_TRUE(fetched) << fetched.error().debug();
  const auto& bundle = fetched->bundles.at(a_jid);
  ASSERT_TRUE(bundle.pre_key_id);
  EXPECT_EQ(bundle.pre_key_id->value, 1u);

  oriel_signal::crypto::OsRandom rng;
  oriel_signal::testing::MemorySessionStore b_sessions;
  oriel_signal::testing::MemoryIdentityStore b_identity(oriel_signal::KeyPair::generate(rng), 22);
  auto lock = std::make_shared<oriel_core::sync::Mutex>();
  InstallHooks hooks;
  hooks.session_lock_for = [lock](std::string) -> asio::awaitable<std::shared_ptr<oriel_core::sync::Mutex>> { co_return lock; };
  auto installed = rt.block_on(install_prekey_bundle_cached(hooks, a_jid, bundle, b_sessions, b_identity, rng));
  ASSERT_TRUE(installed) << installed.error().message();

  const auto a_address = oriel_binary::to_protocol_address<oriel_signal::ProtocolAddress>(a_jid);
  const std::vector<std::uint8_t> text = {'h', 'e', 'l', 'l', 'o'};
  auto sent = rt.block_on(oriel_signal::protocol::session_cipher::message_encrypt(text, a_address, b_sessions, b_identity));
  ASSERT_TRUE(sent) << sent.error().message();
  ASSERT_TRUE(std::holds_alternative<oriel_signal::protocol::PreKeySignalMessage>(*sent));

  // A decrypts with the keys it uploaded.
  const store::Device& a = pm->get_device_snapshot()->device;
  oriel_signal::testing::MemorySessionStore a_sessions;
  oriel_signal::testing::MemoryIdentityStore a_identity(a.identity_key, a.registration_id);
  StoredPreKeys a_prekeys(backend);
  CurrentSignedPreKey a_signed(a);
  const auto b_address = oriel_binary::to_protocol_address<oriel_signal::ProtocolAddress>(Jid::pn("15550020").with_device(3));
  auto got = rt.block_on(oriel_signal::protocol::session_cipher::message_decrypt(*sent, b_address, a_sessions, a_identity,
                                                                                 a_prekeys, a_signed, rng));
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->plaintext, text);
  ASSERT_TRUE(got->pre_key_id);
  EXPECT_EQ(got->pre_key_id->value, 1u);
}

}  // namespace
}  // namespace oriel::prekeys::prekeys_two_devices_test
