// Group encrypt and decrypt of a 100-byte message, the whisper-message build, parse and MAC
// check, and the primitives they are made of (HMAC-SHA256, HKDF, AES-256-CBC), in one run.

#include <benchmark/benchmark.h>

#include <map>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "oriel_signal/crypto/aes_cbc.hpp"
#include "oriel_signal/crypto/hkdf.hpp"
#include "oriel_signal/crypto/provider.hpp"
#include "oriel_signal/protocol/group_cipher.hpp"
#include "oriel_signal/protocol/ratchet/keys.hpp"
#include "../tests/sender_key_store_double.hpp"

namespace {

using namespace oriel_signal;
using namespace oriel_signal::protocol;
using crypto::Bytes;

// Times messaging work at several depths, from whole session round trips down to single cipher
// calls, so that a slow figure can be traced to the layer beneath it. One helper drives the
// coroutine APIs to completion on the calling thread, which lets the loops use them as plain
// calls. Key generation and session setup happen before each timing loop, while the group, chain
// and session loops carry their key state from one iteration to the next. The session cases share
// a two-party fixture with in-memory stores, so no storage cost enters the figures.
const Bytes kPlaintext(100, 0x42);

// Blocks until `task` has finished and returns its value. The task must be able to finish on work
// queued in `io` alone, because the value is read as soon as the context runs dry.
template <class T>
T run(boost::asio::io_context& io, boost::asio::awaitable<T> task) {
  // Starts empty so that T needs no default constructor; the coroutine constructs the value in
  // place.
  std::optional<T> result;
  // The closure refers to `result` and `task`, which stay alive because this function does not
  // return before io.run() has finished the coroutine.
  boost::asio::co_spawn(
      io, [&]() -> boost::asio::awaitable<void> { result.emplace(co_await std::move(task)); },
      boost::asio::detached);
  // A context that ran out of work stays stopped, and the next run() would return at once without
  // starting the new task. Callers reuse one context, so it is rearmed on each call.
  io.restart();
  io.run();
  return std::move(*result);
}

void BM_Group_EncryptDecrypt100(benchmark::State& state) {
  boost::asio::io_context io;
  crypto::OsRandom random;
  testing::MemorySenderKeyStore sender, member;
  const auto name = SenderKeyName::from_parts("g@g.us", "a.0:1");
  auto skdm = run(io, create_sender_key_distribution_message(sender, name, random));
  // Must come before the loop: group_decrypt looks up the sender's key in `member` under this same
  // `name`.
  run(io, process_sender_key_distribution_message(name, *skdm, member));
  for (auto _ : state) {
    auto message = run(io, group_encrypt(sender, name, kPlaintext, random));
    auto plaintext = run(io, group_decrypt(message->serialized(), member, name));
    benchmark::DoNotOptimize(plaintext);
  }
}
BENCHMARK(BM_Group_EncryptDecrypt100);

void BM_WhisperMessage_BuildParseVerify100(benchmark::State& state) {
  crypto::OsRandom random;
  const KeyPair a = KeyPair::generate(random), b = KeyPair::generate(random),
                r = KeyPair::generate(random);
  const Bytes mac_key(32, 7);
  // The CBC size of a 100-byte message: padding fills it up to the next multiple of 16, 7 * 16 =
  // 112.
  const Bytes ciphertext(112, 1);
  for (auto _ : state) {
    auto built = SignalMessage::create(3, mac_key, r.public_key, 5, 4, ciphertext, a.public_key,
                                       b.public_key);
    auto parsed = SignalMessage::try_from(built->serialized());
    // The MAC covers both identity keys, so they must be given in the same order as to create,
    // with the same MAC key.
    benchmark::DoNotOptimize(parsed->verify_mac(a.public_key, b.public_key, mac_key));
  }
}
BENCHMARK(BM_WhisperMessage_BuildParseVerify100);

void BM_ChainStep_And_MessageKeys(benchmark::State& state) {
  ratchet::keys::ChainKey chain{{}, 0};
  for (auto _ : state) {
    auto step = chain.step_with_message_keys();
    // Deriving the message keys is a call of its own after the step; without it the loop would
    // time only the chain's advance.
    benchmark::DoNotOptimize(step->first.generate_keys());
    chain = step->second;
    // Bounds the counter in long runs: 1000000 stays, 1000001 goes back to 0. Only the index is
    // reset; the chain key carries on.
    if (chain.index > 1000000) chain.index = 0;
  }
}
BENCHMARK(BM_ChainStep_And_MessageKeys);

void BM_Primitive_HmacSha256_1Byte(benchmark::State& state) {
  const crypto::Key32 key{};
  const std::uint8_t one = 1;
  for (auto _ : state) {
    benchmark::DoNotOptimize(crypto::provider().hmac_sha256(key, crypto::ByteView(&one, 1)));
  }
}
BENCHMARK(BM_Primitive_HmacSha256_1Byte);

void BM_Primitive_Hkdf80(benchmark::State& state) {
  const crypto::Key32 seed{};
  // HKDF-SHA256 expands in 32-byte blocks, so 80 bytes cost three expand rounds (32 + 32 + 16)
  // after the extract.
  std::array<std::uint8_t, 80> out;
  const std::uint8_t info[] = "WhisperMessageKeys";
  for (auto _ : state) {
    benchmark::DoNotOptimize(crypto::hkdf_sha256_into(seed, std::nullopt, info, out));
  }
}
BENCHMARK(BM_Primitive_Hkdf80);

void BM_Primitive_AesCbc100_EncryptDecrypt(benchmark::State& state) {
  const crypto::Key32 key{};
  const crypto::Iv16 iv{};
  Bytes ciphertext, plaintext;
  for (auto _ : state) {
    // Encryption appends to its output, so without this the buffer would grow by 112 bytes per
    // iteration and decryption would get several messages joined. Decryption replaces its output,
    // so `plaintext` needs no clearing.
    ciphertext.clear();
    (void)crypto::aes_cbc::aes_256_cbc_encrypt_into(kPlaintext, key, iv, ciphertext);
    (void)crypto::aes_cbc::aes_256_cbc_decrypt_into(ciphertext, key, iv, plaintext);
    benchmark::DoNotOptimize(plaintext);
  }
}
BENCHMARK(BM_Primitive_AesCbc100_EncryptDecrypt);

}  // namespace

// --- 1:1 encryption on a steady sending chain ---------------------------------------------

#include "oriel_signal/protocol/ratchet/setup.hpp"
#include "oriel_signal/protocol/session_cipher.hpp"

namespace {

// Holds a single record and ignores the address, so one object stands for one party's side of one
// conversation.
class Sessions final : public SessionStore {
 public:
  std::optional<Result<SessionLoan>> try_load_session_for_update(const ProtocolAddress&) override {
    return Result<SessionLoan>(SessionLoan{record, 0, 0});
  }
  boost::asio::awaitable<Result<SessionLoan>> load_session_for_update(
      const ProtocolAddress& address) override {
    // The immediate form always holds a value here, so it can be dereferenced unchecked and the
    // coroutine never suspends.
    co_return *try_load_session_for_update(address);
  }
  boost::asio::awaitable<Result<void>> store_session(const ProtocolAddress&,
                                                     const state::SessionRecord& r) override {
    record = r;
    co_return Result<void>{};
  }
  state::SessionRecord record = state::SessionRecord::new_fresh();
};

// Answers every question at once, as the client's identity cache does for a known peer.
class Identities final : public IdentityKeyStore {
 public:
  std::optional<Result<bool>> try_is_trusted_identity(const ProtocolAddress&, const PublicKey&,
                                                      Direction) override {
    return Result<bool>(true);
  }
  boost::asio::awaitable<Result<bool>> is_trusted_identity(const ProtocolAddress&,
                                                           const PublicKey&, Direction) override {
    co_return true;
  }
  std::optional<Result<IdentityChange>> try_save_identity(const ProtocolAddress&,
                                                          const PublicKey&) override {
    return Result<IdentityChange>(IdentityChange::NewOrUnchanged);
  }
  boost::asio::awaitable<Result<IdentityChange>> save_identity(const ProtocolAddress&,
                                                               const PublicKey&) override {
    co_return IdentityChange::NewOrUnchanged;
  }
  // The sessions are set up beforehand; the own identity is never asked for.
  boost::asio::awaitable<Result<KeyPair>> get_identity_key_pair() override {
    co_return std::unexpected(SignalProtocolError::invalid_state("bench", "no own identity"));
  }
  boost::asio::awaitable<Result<std::uint32_t>> get_local_registration_id() override {
    co_return 1u;
  }
};

// Two parties with an answered session; `reply_every` messages of one side are followed
// by one of the other (1: a DH ratchet step on every message).
struct TwoParties {
  boost::asio::io_context io;
  crypto::OsRandom random;
  // These initialisers draw from `random`, so it must stay declared above them: members are
  // initialised in declaration order.
  KeyPair a = KeyPair::generate(random), base = KeyPair::generate(random),
          b = KeyPair::generate(random), spk = KeyPair::generate(random);
  Sessions alice, bob;
  Identities identities;
  const ProtocolAddress alice_address{"alice", DeviceId{1}};
  const ProtocolAddress bob_address{"bob", DeviceId{1}};
  TwoParties() {
    // Each side gets its own key pairs and the other's public keys, with `spk` filling two roles
    // and the optional key left empty on both. The inputs must mirror each other, or the two
    // records would not share secrets and decryption would fail.
    alice.record.promote_fresh_state(*ratchet::initialize_alice_session(
        {b.public_key, spk.public_key, spk.public_key, a, base, std::nullopt}, random));
    bob.record.promote_fresh_state(*ratchet::initialize_bob_session(
        {std::nullopt, b, spk, spk, a.public_key, base.public_key}));
  }
  // Carries one message from `from` to `at`, updating both stores. `to` is the receiver's address
  // as the sender knows it, `sender` the reverse; swap all four together to change direction.
  void one(Sessions& from, const ProtocolAddress& to, Sessions& at, const ProtocolAddress& sender) {
    auto message = run(io, session_cipher::message_encrypt(kPlaintext, to, from, identities));
    const SignalMessage* whisper = std::get_if<SignalMessage>(&*message);
    std::optional<SignalMessage> inner;
    // A pre-key message wraps an ordinary one. The inner message is kept in `inner` so that both
    // cases continue alike.
    if (whisper == nullptr) inner = std::get<PreKeySignalMessage>(*message).message();
    // Serialising and parsing again makes the receiver work from wire bytes, so that cost is part
    // of the figure. `parsed` is only borrowed by the decryption and must live until run returns.
    auto parsed = SignalMessage::try_from((whisper ? *whisper : *inner).serialized());
    auto plaintext = run(io, session_cipher::message_decrypt_signal_input(
                                 session_cipher::DecryptInput::borrowed(*parsed), sender, at,
                                 identities, random));
    benchmark::DoNotOptimize(plaintext);
  }
};

void BM_Session_Encrypt100_SteadyChain(benchmark::State& state) {
  TwoParties t;
  for (auto _ : state) {
    auto message =
        run(t.io, session_cipher::message_encrypt(kPlaintext, t.bob_address, t.alice, t.identities));
    benchmark::DoNotOptimize(message);
  }
}
BENCHMARK(BM_Session_Encrypt100_SteadyChain);

void BM_Session_EncryptDecrypt100_SteadyChain(benchmark::State& state) {
  TwoParties t;
  // One message each way, in this order, lets both sides take up the other's new ratchet key. From
  // then on only Alice sends, so after the first loop message Bob meets no new ratchet key and the
  // chain is steady.
  t.one(t.alice, t.bob_address, t.bob, t.alice_address);
  t.one(t.bob, t.alice_address, t.alice, t.bob_address);
  for (auto _ : state) t.one(t.alice, t.bob_address, t.bob, t.alice_address);
}
BENCHMARK(BM_Session_EncryptDecrypt100_SteadyChain);

void BM_Session_EncryptDecrypt100_RatchetEveryMessage(benchmark::State& state) {
  TwoParties t;
  // Flips after each message: Alice sends in iteration 1, Bob in 2, Alice in 3. Every receiver has
  // itself sent since the last message it got, which is what forces the ratchet step. An iteration
  // is still one message, comparable with the steady-chain figure.
  bool alice_turn = true;
  for (auto _ : state) {
    if (alice_turn) {
      t.one(t.alice, t.bob_address, t.bob, t.alice_address);
    } else {
      t.one(t.bob, t.alice_address, t.alice, t.bob_address);
    }
    alice_turn = !alice_turn;
  }
}
BENCHMARK(BM_Session_EncryptDecrypt100_RatchetEveryMessage);

}  // namespace
