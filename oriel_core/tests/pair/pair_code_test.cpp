#include <gtest/gtest.h>
#include <sodium.h>

#include <limits>

#include "oriel_binary/builder.hpp"
#include "oriel_core/pair_code/pair_code_state.hpp"
#include "oriel_core/pair_code/pair_code_utils.hpp"
#include "test_support.hpp"

namespace {

using namespace pair_test;
using namespace oriel_core::pair_code;
using oriel_core::CompanionWebClientType;

TEST(PairCode, CrockfordKnownAnswers) {
  EXPECT_EQ(PairCodeUtils::encode_crockford({0, 0, 0, 0, 0}), "11111111");
  EXPECT_EQ(PairCodeUtils::encode_crockford({0xff, 0xff, 0xff, 0xff, 0xff}), "ZZZZZZZZ");
  EXPECT_EQ(PairCodeUtils::encode_crockford({0, 0, 0, 0, 1}), "11111112");
  // 0x84 0x21 0x08 0x42 0x10 is the groups 16,16,...: every character the 17th one.
  EXPECT_EQ(PairCodeUtils::encode_crockford({0x84, 0x21, 0x08, 0x42, 0x10}), "HHHHHHHH");
  for (int i = 0; i < 50; ++i) {
    const std::string code = PairCodeUtils::generate_code();
    ASSERT_EQ(code.size(), 8u);
    EXPECT_TRUE(PairCodeUtils::validate_code(code)) << code;
  }
}

TEST(PairCode, ValidateCode) {
  for (const char* ok : {"abcdefgh", "ABCDEFGH", "12345678", "zzzzzzzz"})
    EXPECT_TRUE(PairCodeUtils::validate_code(ok)) << ok;
  for (const char* bad : {"ABCDEFGI", "0BCDEFGH", "ABCDEFGO", "ABCDEFGU", "ABCDEFG", "ABCDEFGHJ",
                          "", "ABCDEF\xc3\xa9", "ABCD EFG"}) {
    EXPECT_FALSE(PairCodeUtils::validate_code(bad)) << bad;
  }
}

TEST(PairCode, DeriveKeyIsPbkdf2Sha256) {
  Key32 salt{};
  for (std::size_t i = 0; i < salt.size(); ++i) salt[i] = static_cast<std::uint8_t>(i);
  const Key32 key = PairCodeUtils::derive_key(as_bytes("ABCD2345"), salt);
  EXPECT_EQ(Bytes(key.begin(), key.end()), ossl_pbkdf2("ABCD2345", salt));
}

// The phone unwraps with OpenSSL alone: PBKDF2 of the code over the salt, AES-256-CTR.
Bytes phone_unwrap(std::span<const std::uint8_t> wrapped, std::string_view code) {
  const Bytes key = ossl_pbkdf2(code, wrapped.subspan(0, 32));
  return ossl_ctr(key, wrapped.subspan(32, 16), wrapped.subspan(48, 32));
}

Bytes phone_wrap(const Key32& pub, std::string_view code) {
  Bytes salt(32), iv(16);
  randombytes_buf(salt.data(), salt.size());
  randombytes_buf(iv.data(), iv.size());
  // A counter block near the 64-bit boundary: the carry must reach the upper half.
  std::fill(iv.begin() + 8, iv.end(), 0xff);
  const Bytes key = ossl_pbkdf2(code, salt);
  return cat({salt, iv, ossl_ctr(key, iv, pub)});
}

TEST(PairCode, WrapAndUnwrapBothWays) {
  const auto companion = new_key_pair();
  const auto& pub = companion.public_key.public_key_bytes();
  const Wrapped80 wrapped = PairCodeUtils::encrypt_ephemeral_pub(pub, "ABCD2345");
  EXPECT_EQ(phone_unwrap(wrapped, "ABCD2345"), Bytes(pub.begin(), pub.end()));
  const Wrapped80 again = PairCodeUtils::encrypt_ephemeral_pub(pub, "ABCD2345");
  EXPECT_NE(Bytes(again.begin(), again.begin() + 48), Bytes(wrapped.begin(), wrapped.begin() + 48));

  const auto primary = new_key_pair();
  const auto& ppub = primary.public_key.public_key_bytes();
  const Bytes from_phone = phone_wrap(ppub, "ABCD2345");
  auto unwrapped = PairCodeUtils::decrypt_primary_ephemeral_pub(from_phone, "ABCD2345");
  ASSERT_TRUE(unwrapped.has_value());
  EXPECT_EQ(*unwrapped, ppub);

  // A code differing in one character gives other bytes and no error.
  auto wrong = PairCodeUtils::decrypt_primary_ephemeral_pub(from_phone, "ABCD2346");
  ASSERT_TRUE(wrong.has_value());
  EXPECT_NE(*wrong, ppub);
}

TEST(PairCode, WrappedDataMustBe80Bytes) {
  for (std::size_t n : {0u, 79u, 81u, 156u}) {
    auto r = PairCodeUtils::decrypt_primary_ephemeral_pub(Bytes(n, 1), "ABCD2345");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), PairCodeError::Kind::InvalidWrappedData);
    EXPECT_EQ(r.error().message(),
              fmt::format("invalid wrapped data: expected 80 bytes, got {}", n));
  }
}

TEST(PairCode, KeyBundleOpensOnThePhoneAndBothSidesShareTheSecret) {
  const auto companion_eph = new_key_pair();
  const auto companion_id = new_key_pair();
  const auto primary_eph = new_key_pair();
  const auto primary_id = new_key_pair();
  auto bundle =
      PairCodeUtils::prepare_key_bundle(companion_eph, primary_eph.public_key.public_key_bytes(),
                                        primary_id.public_key.public_key_bytes(), companion_id);
  ASSERT_TRUE(bundle.has_value()) << bundle.error().message();
  ASSERT_EQ(bundle->wrapped.size(), 156u);

  // Phone side: X25519 with libsodium, HKDF and GCM with OpenSSL.
  Bytes eph_shared(32), id_shared(32);
  ASSERT_EQ(crypto_scalarmult(eph_shared.data(), primary_eph.private_key.serialize().data(),
                              companion_eph.public_key.public_key_bytes().data()),
            0);
  ASSERT_EQ(crypto_scalarmult(id_shared.data(), primary_id.private_key.serialize().data(),
                              companion_id.public_key.public_key_bytes().data()),
            0);
  const std::span<const std::uint8_t> w = bundle->wrapped;
  const Bytes bundle_key =
      ossl_hkdf(eph_shared, w.subspan(0, 32), "link_code_pairing_key_bundle_encryption_key");
  auto plain = ossl_gcm_open(bundle_key, w.subspan(32, 12), w.subspan(44));
  ASSERT_TRUE(plain.has_value());
  ASSERT_EQ(plain->size(), 96u);
  const auto& cid = companion_id.public_key.public_key_bytes();
  const auto& pid = primary_id.public_key.public_key_bytes();
  EXPECT_EQ(Bytes(plain->begin(), plain->begin() + 32), Bytes(cid.begin(), cid.end()));
  EXPECT_EQ(Bytes(plain->begin() + 32, plain->begin() + 64), Bytes(pid.begin(), pid.end()));
  const Bytes r(plain->begin() + 64, plain->end());
  const Bytes adv = ossl_hkdf(cat({eph_shared, id_shared, r}), {}, "adv_secret");
  EXPECT_EQ(adv, Bytes(bundle->adv_secret.begin(), bundle->adv_secret.end()));

  // Fresh salt, nonce and random value every time.
  auto other =
      PairCodeUtils::prepare_key_bundle(companion_eph, primary_eph.public_key.public_key_bytes(),
                                        primary_id.public_key.public_key_bytes(), companion_id);
  EXPECT_NE(other->adv_secret, bundle->adv_secret);
  EXPECT_NE(Bytes(other->wrapped.begin(), other->wrapped.begin() + 44),
            Bytes(w.begin(), w.begin() + 44));
}

TEST(PairCode, HelloAndFinishStanzas) {
  Key32 noise{};
  noise.fill(3);
  Wrapped80 wrapped{};
  wrapped.fill(4);
  const auto hello = PairCodeUtils::build_companion_hello_iq("447700900000", noise, wrapped, "1",
                                                             "Chrome (Linux)", true, "req-1");
  EXPECT_EQ(
      attrs_of(hello),
      (AttrList{{"xmlns", "md"}, {"type", "set"}, {"to", "s.dezuzuvu.net"}, {"id", "req-1"}}));
  ASSERT_EQ(child_tags(hello), std::vector<std::string>{"link_code_companion_reg"});
  const auto& reg = hello.children()->front();
  EXPECT_EQ(attrs_of(reg), (AttrList{{"jid", "447700900000@s.dezuzuvu.net"},
                                     {"stage", "companion_hello"},
                                     {"should_show_push_notification", "true"}}));
  EXPECT_EQ(child_tags(reg),
            (std::vector<std::string>{"link_code_pairing_wrapped_companion_ephemeral_pub",
                                      "companion_server_auth_key_pub", "companion_platform_id",
                                      "companion_platform_display", "link_code_pairing_nonce"}));
  const auto& kids = *reg.children();
  EXPECT_EQ(bytes_of(kids[0]), Bytes(wrapped.begin(), wrapped.end()));
  EXPECT_EQ(bytes_of(kids[1]), Bytes(noise.begin(), noise.end()));
  EXPECT_EQ(bytes_of(kids[2]), Bytes{'1'});
  EXPECT_EQ(bytes_of(kids[3]),
            Bytes(as_bytes("Chrome (Linux)").begin(), as_bytes("Chrome (Linux)").end()));
  EXPECT_EQ(bytes_of(kids[4]), Bytes{0});
  const auto quiet =
      PairCodeUtils::build_companion_hello_iq("1", noise, wrapped, "9", "x", false, "r");
  EXPECT_EQ(attrs_of(quiet.children()->front())[2].second, "false");

  const Bytes bundle(156, 7);
  const auto finish = PairCodeUtils::build_companion_finish_iq("447700900000", bundle, noise,
                                                               Bytes{0, 1, 2}, "req-2");
  EXPECT_EQ(
      attrs_of(finish),
      (AttrList{{"xmlns", "md"}, {"type", "set"}, {"to", "s.dezuzuvu.net"}, {"id", "req-2"}}));
  const auto& freg = finish.children()->front();
  EXPECT_EQ(attrs_of(freg),
            (AttrList{{"jid", "447700900000@s.dezuzuvu.net"}, {"stage", "companion_finish"}}));
  EXPECT_EQ(child_tags(freg),
            (std::vector<std::string>{"link_code_pairing_wrapped_key_bundle",
                                      "companion_identity_public", "link_code_pairing_ref"}));
  EXPECT_EQ(bytes_of((*freg.children())[0]), bundle);
  EXPECT_EQ(bytes_of((*freg.children())[2]), (Bytes{0, 1, 2}));
}

TEST(PairCode, HelloResponseRef) {
  using oriel_binary::Node;
  using oriel_binary::NodeBuilder;
  const auto response = [](std::optional<Node> ref) {
    NodeBuilder reg("link_code_companion_reg");
    if (ref) reg = std::move(reg).children(std::array<Node, 1>{std::move(*ref)});
    return NodeBuilder("iq").children(std::array<Node, 1>{std::move(reg).build()}).build();
  };
  EXPECT_EQ(
      PairCodeUtils::parse_companion_hello_response(
          response(NodeBuilder("link_code_pairing_ref").bytes(Bytes{5, 6}).build()).as_node_ref()),
      std::optional<Bytes>(Bytes{5, 6}));
  EXPECT_EQ(
      PairCodeUtils::parse_companion_hello_response(
          response(NodeBuilder("link_code_pairing_ref").bytes(Bytes{}).build()).as_node_ref()),
      std::optional<Bytes>(Bytes{}));
  EXPECT_FALSE(PairCodeUtils::parse_companion_hello_response(
      response(NodeBuilder("link_code_pairing_ref").build()).as_node_ref()));
  EXPECT_FALSE(PairCodeUtils::parse_companion_hello_response(response(std::nullopt).as_node_ref()));
  EXPECT_FALSE(
      PairCodeUtils::parse_companion_hello_response(NodeBuilder("iq").build().as_node_ref()));
}

TEST(PairCode, ResolveCompanionPlatform) {
  oriel_proto::DeviceProps props;
  props.os = "Mac OS X";
  props.platform_type = 6;
  PairCodeOptions o;
  EXPECT_EQ(resolve_companion_platform(o, props),
            std::pair(CompanionWebClientType::Edge, std::string("Edge (Mac OS)")));
  o.platform_display = "   ";
  EXPECT_EQ(resolve_companion_platform(o, props).second, "Edge (Mac OS)");
  o.platform_display = "  Work Laptop ";
  o.platform_id = CompanionWebClientType::Chrome;
  EXPECT_EQ(resolve_companion_platform(o, props),
            std::pair(CompanionWebClientType::Chrome, std::string("Chrome (Work Laptop)")));
  o.platform_id = CompanionWebClientType::AndroidA;
  EXPECT_EQ(resolve_companion_platform(o, props).second, "Android (Work Laptop)");
  EXPECT_EQ(resolve_companion_platform(PairCodeOptions{}, oriel_proto::DeviceProps{}),
            std::pair(CompanionWebClientType::OtherWeb, std::string("Chrome (Linux)")));
}

TEST(PairCode, ErrorTexts) {
  using K = PairCodeError::Kind;
  EXPECT_EQ(PairCodeError(K::PhoneNumberTooShort).message(),
            "phone number is too short (must be at least 7 digits)");
  EXPECT_EQ(PairCodeError(K::Cancelled).message(),
            "the pair-code flow was cancelled while it was being requested");
  EXPECT_EQ(PairCodeError::code_already_outstanding(oriel_core::Duration::from_secs(80)).message(),
            "a pair code is already outstanding (80s left of its validity window)");
  EXPECT_EQ(PairCodeError::code_already_outstanding(oriel_core::Duration{}).message(),
            "a pair code is already outstanding (0ns left of its validity window)");
  const auto e = PairCodeError::with_source(K::BundleAead, "provider backend reported failure");
  EXPECT_EQ(e.message(), "AES-GCM encryption of key bundle failed");
  ASSERT_NE(e.cause(), nullptr);
  EXPECT_EQ(e.cause()->message(), "provider backend reported failure");
}

TEST(PairCodeState, WindowAndRemaining) {
  const PairCodeState idle;
  const PairCodeState paired{PairCodePaired{}};
  const PairCodeState claimed{PairCodeClaimed{1000, PairCodeClaim{}}};
  const auto waiting = [](std::uint32_t attempts) {
    return PairCodeState{
        PairCodeWaiting{{1}, "447700900000", "ABCD2345", new_key_pair(), 1000, attempts}};
  };
  for (const PairCodeState* s : {&idle, &paired}) {
    EXPECT_FALSE(s->is_outstanding(1000));
    EXPECT_FALSE(s->live_flow_remaining(1000).has_value());
  }
  const PairCodeState waiting0 = waiting(0);
  for (const PairCodeState* sp : {&claimed, &waiting0}) {
    const PairCodeState& s = *sp;
    EXPECT_TRUE(s.is_outstanding(1180));
    EXPECT_FALSE(s.is_outstanding(1181));
    EXPECT_EQ(s.live_flow_remaining(1100), std::optional<std::int64_t>(80));
    EXPECT_FALSE(s.live_flow_remaining(1181).has_value());
    EXPECT_TRUE(s.is_outstanding(10));  // clock stepped back
    EXPECT_EQ(s.live_flow_remaining(10), std::optional<std::int64_t>(180));
    EXPECT_TRUE(s.is_outstanding(std::numeric_limits<std::int64_t>::min()));
    EXPECT_FALSE(s.is_outstanding(std::numeric_limits<std::int64_t>::max()));
  }
  EXPECT_TRUE(waiting(1).is_outstanding(1181));
  EXPECT_TRUE(waiting(3).is_outstanding(std::numeric_limits<std::int64_t>::max()));
  EXPECT_FALSE(waiting(1).live_flow_remaining(1181).has_value());

  const auto a = PairCodeClaim::next();
  const auto b = PairCodeClaim::next();
  EXPECT_NE(a, b);
  EXPECT_EQ(b.value, a.value + 1);
}

TEST(PairRejection, ByCodeAndText) {
  using R = PairRejectionKind;
  struct Case {
    std::uint16_t code;
    const char* text;
    std::optional<PairRejection> want;
  };
  const Case cases[] = {
      {429, "rate-overlimit", PairRejection{R::RateOverlimit, 429}},
      {429, "", PairRejection{R::RateOverlimit, 429}},
      {429, "slow down", std::nullopt},
      {400, "bad-request", PairRejection{R::BadRequest, 400}},
      {403, "", PairRejection{R::Forbidden, 403}},
      {452, "feature-not-available", PairRejection{R::FeatureNotAvailable, 452}},
      {500, "internal-server-error", PairRejection{R::InternalServerError, 500}},
      {500, "Internal-Server-Error", std::nullopt},
      {503, "service-unavailable", PairRejection{R::Other, 503}},
      {503, "", PairRejection{R::Other, 503}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(pair_rejection_from(c.code, c.text), c.want) << c.code << " " << c.text;
}

}  // namespace
