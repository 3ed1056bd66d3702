// AES-256-GCM through the provider, the in-place forms, the transport AEAD and the
// streaming engine, all checked against the NIST vectors and against each other.

#include <gtest/gtest.h>

#include <thread>

#include "hex.hpp"
#include "oriel_signal/crypto/aes_gcm.hpp"
#include "oriel_signal/crypto/provider.hpp"

namespace oriel_signal::crypto {
namespace {

using testing::array_from_hex;
using testing::from_hex;
using testing::to_hex;

// All values are hex text. Ciphertext and tag are kept apart because the engine yields them
// separately, while the provider calls use them joined, ciphertext first.
struct GcmVector {
  // Used as the suffix of the test name, so it must be unique and may hold only letters, digits
  // and underscores.
  const char* name;
  const char* key;
  const char* nonce;
  const char* aad;
  const char* plaintext;
  const char* ciphertext;
  const char* tag;
};

// AES-256 cases with 96-bit IVs from the GCM specification (test cases 13 to 16).
const GcmVector kNist[] = {
    {"empty", "0000000000000000000000000000000000000000000000000000000000000000",
     "000000000000000000000000", "", "", "", "530f8afbc74536b9a963b4f1c4cb738b"},
    {"one_block", "0000000000000000000000000000000000000000000000000000000000000000",
     "000000000000000000000000", "", "00000000000000000000000000000000",
     "cea7403d4d606b6e074ec5d3baf39d18", "d0d1c8a799996bf0265b98b5d48ab919"},
    {"four_blocks", "feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308",
     "cafebabefacedbaddecaf888", "",
     "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de657ba637b391aafd255",
     "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa8cb08e48590dbb3da7b08b1056828838c5f61e6393ba7a0abcc9f662898015ad",
     "b094dac5d93471bdec1a502270e3cc6c"},
    {"partial_block_with_aad",
     "feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308",
     "cafebabefacedbaddecaf888", "feedfacedeadbeeffeedfacedeadbeefabaddad2",
     "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de657ba637b39",
     "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa8cb08e48590dbb3da7b08b1056828838c5f61e6393ba7a0abcc9f662",
     "76fc6ece0f4e1768cddf8853bb2d551b"},
};

// The fixture has no state of its own; each TEST_P below runs once for every vector.
class NistGcm : public ::testing::TestWithParam<GcmVector> {};

TEST_P(NistGcm, ProviderEncryptAppendsCiphertextAndTag) {
  const auto& v = GetParam();
  const auto key = array_from_hex<32>(v.key);
  const auto nonce = array_from_hex<12>(v.nonce);
  // The two bytes already present must stay in front of the ciphertext and tag, which proves that
  // the call appends.
  Bytes out = {0xAA, 0xBB};
  ASSERT_TRUE(provider().aes_256_gcm_encrypt(key, nonce, from_hex(v.aad), from_hex(v.plaintext), out));
  EXPECT_EQ(to_hex(out), std::string("aabb") + v.ciphertext + v.tag);
}

TEST_P(NistGcm, ProviderDecryptAppendsPlaintext) {
  const auto& v = GetParam();
  const auto key = array_from_hex<32>(v.key);
  const auto nonce = array_from_hex<12>(v.nonce);
  // GCM decryption appends as well, unlike the provider's CBC decryption, which replaces its
  // output.
  Bytes out = {0x01};
  ASSERT_TRUE(provider().aes_256_gcm_decrypt(key, nonce, from_hex(v.aad),
                                             from_hex(std::string(v.ciphertext) + v.tag), out));
  EXPECT_EQ(to_hex(out), std::string("01") + v.plaintext);
}

TEST_P(NistGcm, InPlaceFormsAndTransportAeadAgree) {
  const auto& v = GetParam();
  const auto key = array_from_hex<32>(v.key);
  const auto nonce = array_from_hex<12>(v.nonce);
  const auto aad = from_hex(v.aad);
  const std::string sealed_hex = std::string(v.ciphertext) + v.tag;

  Bytes a = from_hex(v.plaintext);
  // The wrapper works on the vector itself: sealing through it makes the vector 16 bytes longer
  // for the tag, and opening through the same wrapper shortens it again.
  VectorGcmBuffer ba(a);
  ASSERT_TRUE(provider().aes_256_gcm_encrypt_in_place(key, nonce, aad, ba));
  EXPECT_EQ(to_hex(a), sealed_hex);
  ASSERT_TRUE(provider().aes_256_gcm_decrypt_in_place(key, nonce, aad, ba));
  EXPECT_EQ(to_hex(a), v.plaintext);

  // The transport object is made for one key, so its calls take only nonce, associated data and
  // buffer. It must give the same bytes as the provider for the same inputs.
  auto aead = provider().transport_aead(key);
  ASSERT_TRUE(aead);
  Bytes b = from_hex(v.plaintext);
  VectorGcmBuffer bb(b);
  ASSERT_TRUE((*aead)->encrypt_in_place(nonce, aad, bb));
  EXPECT_EQ(to_hex(b), sealed_hex);
  ASSERT_TRUE((*aead)->decrypt_in_place(nonce, aad, bb));
  EXPECT_EQ(to_hex(b), v.plaintext);
}

// Empty pieces (without a pointer) go in before, between and after the real ones: they
// change nothing at any position of the stream.
TEST_P(NistGcm, EngineReproducesVectorInAnySplit) {
  const auto& v = GetParam();
  const auto key = from_hex(v.key);
  const auto nonce = from_hex(v.nonce);
  const auto plaintext = from_hex(v.plaintext);
  // Sizes 15, 16 and 17 put the splits just before, on and just after block borders, 1 splits
  // inside every block, and 1000 is longer than any vector, so the data goes through in one piece.
  for (std::size_t piece : {1u, 15u, 16u, 17u, 1000u}) {
    // Every piece size needs a new setup, since both the keystream position and the hash state
    // move on with the data.
    auto setup = setup_gcm(key, nonce, from_hex(v.aad));
    ASSERT_TRUE(setup);
    Bytes data = plaintext;
    setup->ctr.process(MutableByteView());
    setup->ghash.update(ByteView());
    for (std::size_t at = 0; at < data.size(); at += piece) {
      const std::size_t n = std::min(piece, data.size() - at);
      MutableByteView part(data.data() + at, n);
      // When sealing, the cipher runs before the hash because GHASH covers the ciphertext.
      // Swapping the two lines would hash plaintext and give another tag.
      setup->ctr.process(part);
      setup->ghash.update(part);
      setup->ctr.process(MutableByteView());
      setup->ghash.update(ByteView());
    }
    EXPECT_EQ(to_hex(data), v.ciphertext) << "piece " << piece;
    EXPECT_EQ(to_hex(setup->ghash.finalize()), v.tag) << "piece " << piece;

    auto dec = setup_gcm(key, nonce, from_hex(v.aad));
    ASSERT_TRUE(dec);
    dec->ghash.update(ByteView());
    for (std::size_t at = 0; at < data.size(); at += piece) {
      const std::size_t n = std::min(piece, data.size() - at);
      MutableByteView part(data.data() + at, n);
      // When opening, the order is reversed: the piece must be hashed while it is still
      // ciphertext, before the cipher overwrites it.
      dec->ghash.update(part);
      dec->ctr.process(part);
      dec->ghash.update(ByteView());
      dec->ctr.process(MutableByteView());
    }
    EXPECT_EQ(to_hex(data), v.plaintext);
    // The cipher and the hash are moved into the decryption state, so dec is not used after this.
    // verify_tag is called on an rvalue, in keeping with a state that serves for a single check.
    Aes256GcmDecryption state(std::move(dec->ctr), std::move(dec->ghash));
    EXPECT_TRUE(std::move(state).verify_tag(from_hex(v.tag)));
  }
}

INSTANTIATE_TEST_SUITE_P(Vectors, NistGcm, ::testing::ValuesIn(kNist),
                         [](const auto& info) { return std::string(info.param.name); });

// Plain member initialisers give each test its own copy of the inputs. The plaintext has 48 bytes,
// exactly three blocks.
struct Fixture {
  Key32 key = array_from_hex<32>("0102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f20");
  Nonce12 nonce = array_from_hex<12>("a0a1a2a3a4a5a6a7a8a9aaab");
  Bytes aad = testing::bytes_of("associated");
  Bytes plaintext = testing::bytes_of("a frame body of some length, more than one block");
};

TEST(GcmDecrypt, AnyFlippedBitFailsAuthAndLeavesOutUnchanged) {
  Fixture f;
  Bytes sealed;
  ASSERT_TRUE(provider().aes_256_gcm_encrypt(f.key, f.nonce, f.aad, f.plaintext, sealed));
  enum Where { Ciphertext, Tag, Nonce, Aad };
  // Each round changes one bit in one of the four inputs the tag depends on and leaves the other
  // three as they were.
  for (Where w : {Ciphertext, Tag, Nonce, Aad}) {
    Bytes ct = sealed;
    Nonce12 nonce = f.nonce;
    Bytes aad = f.aad;
    switch (w) {
      // Byte 3 lies in the ciphertext, while the last byte of the sealed data belongs to the tag,
      // so the two cases hit different parts of one buffer.
      case Ciphertext: ct[3] ^= 0x10; break;
      case Tag: ct.back() ^= 0x01; break;
      case Nonce: nonce[11] ^= 0x80; break;
      case Aad: aad[0] ^= 0x02; break;
    }
    Bytes out = {9, 9, 9};
    auto r = provider().aes_256_gcm_decrypt(f.key, nonce, aad, ct, out);
    ASSERT_FALSE(r) << "case " << w;
    EXPECT_EQ(r.error(), CryptoProviderError::AuthFailed);
    // A failed tag must not release any plaintext: the output keeps exactly its three earlier
    // bytes.
    EXPECT_EQ(out, (Bytes{9, 9, 9}));

    VectorGcmBuffer buf(ct);
    const std::size_t len = ct.size();
    auto in_place = provider().aes_256_gcm_decrypt_in_place(f.key, nonce, aad, buf);
    ASSERT_FALSE(in_place);
    EXPECT_EQ(in_place.error(), CryptoProviderError::AuthFailed);
    // In place, a failure has to keep the length, tag included. The contents of the buffer are
    // deliberately not compared here.
    EXPECT_EQ(ct.size(), len);
  }
}

TEST(GcmDecrypt, LengthBoundaries) {
  Fixture f;
  // With an empty plaintext the sealed form is the tag alone, so 16 bytes is the shortest input
  // that can be opened.
  Bytes tag_only;
  ASSERT_TRUE(provider().aes_256_gcm_encrypt(f.key, f.nonce, f.aad, {}, tag_only));
  ASSERT_EQ(tag_only.size(), 16u);

  Bytes out;
  EXPECT_TRUE(provider().aes_256_gcm_decrypt(f.key, f.nonce, f.aad, tag_only, out));
  EXPECT_TRUE(out.empty());

  // One byte less cannot hold a tag. That is reported as BadInput rather than AuthFailed, because
  // it is found from the length before any authentication.
  const Bytes fifteen(tag_only.begin(), tag_only.begin() + 15);
  auto r = provider().aes_256_gcm_decrypt(f.key, f.nonce, f.aad, fifteen, out);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), CryptoProviderError::BadInput);

  auto aead = provider().transport_aead(f.key);
  ASSERT_TRUE(aead);
  Bytes short_buf = fifteen;
  VectorGcmBuffer sb(short_buf);
  auto t = (*aead)->decrypt_in_place(f.nonce, f.aad, sb);
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error(), CryptoProviderError::BadInput);
  // The short buffer must also keep its contents, not just its length, in the transport form here
  // and in the provider form below.
  EXPECT_EQ(short_buf, fifteen);
  Bytes short_buf2 = fifteen;
  VectorGcmBuffer sb2(short_buf2);
  auto p = provider().aes_256_gcm_decrypt_in_place(f.key, f.nonce, f.aad, sb2);
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error(), CryptoProviderError::BadInput);
  EXPECT_EQ(short_buf2, fifteen);
}

TEST(GcmEncrypt, SecondEncryptionKeepsFirstInFront) {
  Fixture f;
  Bytes one, both;
  ASSERT_TRUE(provider().aes_256_gcm_encrypt(f.key, f.nonce, f.aad, f.plaintext, one));
  ASSERT_TRUE(provider().aes_256_gcm_encrypt(f.key, f.nonce, f.aad, f.plaintext, both));
  // The same inputs always give the same bytes, so the appended half must equal the first. It
  // would differ if the call also encrypted or hashed what was already in the output.
  ASSERT_TRUE(provider().aes_256_gcm_encrypt(f.key, f.nonce, f.aad, f.plaintext, both));
  ASSERT_EQ(both.size(), 2 * one.size());
  EXPECT_TRUE(std::equal(one.begin(), one.end(), both.begin()));
  EXPECT_TRUE(std::equal(one.begin(), one.end(), both.begin() + one.size()));
}

TEST(TransportAead, OneObjectServesManyThreads) {
  Fixture f;
  auto aead = provider().transport_aead(f.key);
  ASSERT_TRUE(aead);
  // The reference is const, so sealing and opening must be const members; the four threads share
  // this one object without a lock.
  const TransportAead& shared = **aead;
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        Nonce12 nonce{};
        // The thread number in the first byte and the round in the last give every frame its own
        // nonce. Rounds stop at 199, so the number fits in one byte.
        nonce[0] = static_cast<std::uint8_t>(t);
        nonce[11] = static_cast<std::uint8_t>(i);
        // The lengths vary from 0 to 299 bytes: round 0 gives an empty frame, round 42 gives 294,
        // and round 43 gives 301 modulo 300, which is 1.
        Bytes frame(static_cast<std::size_t>(i * 7 % 300), static_cast<std::uint8_t>(i));
        const Bytes original = frame;
        VectorGcmBuffer buf(frame);
        Bytes expected;
        // The order of the conditions matters. The frame is sealed first, then compared with the
        // provider's result for the untouched copy, and only then opened and compared with that
        // copy.
        if (!shared.encrypt_in_place(nonce, f.aad, buf) ||
            !provider().aes_256_gcm_encrypt(f.key, nonce, f.aad, original, expected) ||
            frame != expected || !shared.decrypt_in_place(nonce, f.aad, buf) ||
            frame != original) {
          ++failures;
        }
      }
    });
  }
  // The threads refer to locals of this test by reference, so they must all be joined before the
  // counter is read and the locals go away.
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
}

TEST(GcmEngine, SetupChecksNonceBeforeKey) {
  const Bytes key31(31), key32(32), nonce11(11), nonce12(12);
  struct Case {
    const Bytes& key;
    const Bytes& nonce;
    const char* message;
  } cases[] = {{key31, nonce11, "invalid nonce size"},
               {key32, nonce11, "invalid nonce size"},
               {key31, nonce12, "invalid key size"}};
  for (const auto& c : cases) {
    auto r = setup_gcm(c.key, c.nonce, {});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.message);
  }
  // Creating the key alone involves no nonce, so the same 31 bytes give the key message directly.
  auto k = Aes256GcmKey::create(key31);
  ASSERT_FALSE(k);
  EXPECT_EQ(k.error().message(), "invalid key size");
}

TEST(GcmEngine, VerifyTagRejectsWrongLengthsAndLastByte) {
  const Bytes key(32, 7), nonce(12, 3);
  Bytes aad(17, 0x42);  // padded to 32 bytes inside GHASH, stated as 136 bits
  Bytes data(40, 0x11);
  auto enc = setup_gcm(key, nonce, aad);
  ASSERT_TRUE(enc);
  // This encrypts data in place. From here on it holds ciphertext, which is why the decryption
  // loop below can feed it to the hash as it is.
  enc->ctr.process(data);
  enc->ghash.update(data);
  const Tag16 tag = enc->ghash.finalize();

  Bytes provider_out;
  // The provider takes fixed-size arrays, so the key of sevens and the nonce of threes are built
  // again in that form; its output must equal the engine's ciphertext followed by its tag.
  Key32 k{};
  k.fill(7);
  Nonce12 n{};
  n.fill(3);
  ASSERT_TRUE(provider().aes_256_gcm_encrypt(k, n, aad, Bytes(40, 0x11), provider_out));
  EXPECT_EQ(to_hex(provider_out), to_hex(data) + to_hex(tag));

  // A changed last byte catches a comparison that stops too early. The 15-byte and 17-byte tags
  // agree with the real one over their common bytes, so they are refused only if the length is
  // compared as well.
  Bytes wrong_last(tag.begin(), tag.end());
  wrong_last.back() ^= 1;
  const Bytes tag15(tag.begin(), tag.begin() + 15);
  Bytes tag17(tag.begin(), tag.end());
  tag17.push_back(0);
  for (const Bytes& bad : {wrong_last, tag15, tag17}) {
    auto dec = setup_gcm(key, nonce, aad);
    ASSERT_TRUE(dec);
    // The tag covers the associated data and the ciphertext, so it can be checked without running
    // the cipher at all.
    dec->ghash.update(data);
    Aes256GcmDecryption st(std::move(dec->ctr), std::move(dec->ghash));
    auto r = std::move(st).verify_tag(bad);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "invalid authentication tag");
  }
}

}  // namespace
}  // namespace oriel_signal::crypto

namespace oriel_signal::crypto {
namespace {

TEST(Aes256Ctr32, CounterWrapsInItsLastFourBytesOnly) {
  Key32 key{};
  key.fill(0x3C);
  Nonce12 nonce{};
  nonce.fill(0xA5);
  // Processing zero bytes yields the keystream itself, which lets the test compare counter blocks
  // directly.
  Bytes wrapping(32, 0);
  Aes256Ctr32 high(key, nonce, 0xFFFFFFFF);
  high.process(wrapping);
  Bytes at_zero(16, 0);
  Aes256Ctr32 zero(key, nonce, 0);
  zero.process(at_zero);
  // The first block uses counter 0xFFFFFFFF and the second wraps to 0, so it must equal the first
  // block of a cipher started at 0. A carry into the nonce bytes would make them differ.
  EXPECT_TRUE(std::equal(at_zero.begin(), at_zero.end(), wrapping.begin() + 16));
}

TEST(Aes256Ctr32DeathTest, EndOfKeystreamStopsTheProcess) {
  Key32 key{};
  Nonce12 nonce{};
  // The statement runs in a child process, which must end with this text on its error output; the
  // test process itself carries on.
  EXPECT_DEATH(
      {
        Aes256Ctr32 ctr(key, nonce, 0, 0xFFFFFFFE);
        Bytes data(17, 0);  // two more blocks, one left
        ctr.process(data);
      },
      "end of keystream reached");
}

}  // namespace
}  // namespace oriel_signal::crypto

namespace oriel_signal::crypto {
namespace {

// A frame body after a 3-byte header, as the Noise socket lays out its frames.
class FrameBody final : public GcmInPlaceBuffer {
 public:
  // The region keeps a reference, so the frame must outlive it. The frame must also hold at least
  // the 3 header bytes, because the methods below subtract 3 from its size or skip that many
  // bytes.
  explicit FrameBody(Bytes& frame) : frame_(frame) {}
  // The view is made afresh on each call, because a resize may move the vector's storage and leave
  // earlier views dangling.
  MutableByteView as_mut_slice() override { return MutableByteView(frame_).subspan(3); }
  ByteView as_slice() const override { return ByteView(frame_).subspan(3); }
  std::size_t len() const override { return frame_.size() - 3; }
  // Sizes are given in body bytes, so the header is added back: growing a 13-byte body to 29 makes
  // the frame 32 bytes long.
  void resize(std::size_t n, std::uint8_t fill) override { frame_.resize(n + 3, fill); }
  void truncate(std::size_t n) override {
    // Truncating can only shorten. For a 16-byte frame, which has a 13-byte body, a request for 20
    // changes nothing instead of adding bytes.
    if (n + 3 < frame_.size()) frame_.resize(n + 3);
  }

 private:
  Bytes& frame_;
};

TEST(GcmInPlace, WorksOnARegionBehindAHeader) {
  Key32 key{};
  key.fill(9);
  Nonce12 nonce{};
  const Bytes body = testing::bytes_of("frame payload");
  Bytes frame = {0xAA, 0xBB, 0xCC};
  frame.insert(frame.end(), body.begin(), body.end());
  FrameBody region(frame);
  auto aead = provider().transport_aead(key);
  ASSERT_TRUE(aead);
  ASSERT_TRUE((*aead)->encrypt_in_place(nonce, {}, region));
  ASSERT_EQ(frame.size(), 3 + body.size() + 16);
  // The header must come through unchanged; the tag goes at the end of the frame, behind the body.
  EXPECT_EQ(Bytes(frame.begin(), frame.begin() + 3), (Bytes{0xAA, 0xBB, 0xCC}));
  Bytes expected;
  ASSERT_TRUE(provider().aes_256_gcm_encrypt(key, nonce, {}, body, expected));
  EXPECT_EQ(Bytes(frame.begin() + 3, frame.end()), expected);
  // The frame was sealed by the transport object and is opened by the provider, so this also
  // checks that the two forms understand each other's output.
  ASSERT_TRUE(provider().aes_256_gcm_decrypt_in_place(key, nonce, {}, region));
  EXPECT_EQ(Bytes(frame.begin() + 3, frame.end()), body);
}

TEST(GcmEngine, MatchesTheProviderOnRandomShapes) {
  // A fixed seed makes the random shapes the same on every run, so a failing round can be
  // repeated. The state must not be zero, as shifts and XORs would then give zero for ever.
  std::uint64_t state = 0x9E3779B97F4A7C15u;
  auto next = [&] {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
  };
  for (int round = 0; round < 200; ++round) {
    Key32 key;
    Nonce12 nonce;
    for (auto& b : key) b = static_cast<std::uint8_t>(next());
    for (auto& b : nonce) b = static_cast<std::uint8_t>(next());
    // The associated data has 0 to 69 bytes and the plaintext 0 to 299, so empty inputs and
    // partial last blocks can both occur.
    Bytes aad(next() % 70), plain(next() % 300);
    for (auto& b : aad) b = static_cast<std::uint8_t>(next());
    for (auto& b : plain) b = static_cast<std::uint8_t>(next());
    Bytes expected;
    ASSERT_TRUE(provider().aes_256_gcm_encrypt(key, nonce, aad, plain, expected));

    auto setup = setup_gcm(key, nonce, aad);
    ASSERT_TRUE(setup);
    Bytes data = plain;
    for (std::size_t at = 0; at < data.size();) {
      // Each piece has 1 to 40 bytes, cut to what is left. The added 1 matters: a piece of length
      // 0 would not move the position forward.
      const std::size_t n = std::min<std::size_t>(1 + next() % 40, data.size() - at);
      MutableByteView part(data.data() + at, n);
      setup->ctr.process(part);
      setup->ghash.update(part);
      at += n;
    }
    const Tag16 tag = setup->ghash.finalize();
    // The engine returns the tag separately, so it is put behind the ciphertext to match the
    // layout of the provider's output.
    data.insert(data.end(), tag.begin(), tag.end());
    ASSERT_EQ(data, expected) << "round " << round;
  }
}

}  // namespace
}  // namespace oriel_signal::crypto
