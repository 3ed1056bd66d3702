/*
 * Plays the phone's side against PairUtils and checks what comes back. A FakePhone encodes an
 * inner identity, signs it with its account key and wraps it in a container authenticated with the
 * device's ADV secret. do_pair_crypto must then return a countersigned identity with its key
 * index, or an error with the expected code and text. The other tests cover the QR string and the
 * nodes that PairUtils builds and reads. Keys are made anew where a test needs them, so the tests
 * share no state.
 */
#include "oriel_core/pair/pair_utils.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sodium.h>

#include <functional>

#include "oriel_binary/builder.hpp"
#include "oriel_proto/codec/device.hpp"
#include "oriel_proto/runtime.hpp"
#include "test_support.hpp"

namespace {

using namespace pair_test;
using oriel_core::pair::DeviceState;
using oriel_core::pair::PairUtils;
using HmacKind = oriel_proto::ADVSignedDeviceIdentityHMAC_Field3Enum;

// The ADV secret is the HMAC key of the container, so a container must be built from the same
// DeviceState that later checks it.
DeviceState new_device() {
  DeviceState d{{}, new_key_pair(), new_key_pair()};
  randombytes_buf(d.adv_secret_key.data(), d.adv_secret_key.size());
  return d;
}

// The phone's side of a QR link: what it puts in the pair-success container.
struct FakePhone {
  oriel_signal::KeyPair account = new_key_pair();
  // An empty optional leaves the field out of the encoded identity altogether.
  std::optional<std::uint32_t> key_index = 7;
  bool hosted = false;                        // the container's account_type is 1
  std::optional<bool> sign_hosted;            // prefix of the account signature (default: hosted)
  // Changes just the key that is sent; the signature is still made with account, so a valid
  // foreign key leads to a signature mismatch.
  std::optional<Bytes> account_key_override;  // what goes into account_signature_key
  // Takes precedence over account_key_override, which is not read when this is set.
  bool drop_account_key = false;
  // Replaces the tag only; hosted still decides whether the account type is written.
  std::optional<Bytes> hmac_override;
  bool corrupt_signature = false;

  Bytes inner_details() const {
    oriel_proto::ADVDeviceIdentity inner;
    inner.field_1 = 12345;
    inner.field_2 = 1700000000;
    inner.key_index = key_index;
    return oriel_proto::encode(inner);
  }

  // The account signature covers prefix || details || the device's identity key, which ties the
  // identity to this one device. The prefix is 06 05 for a hosted account and 06 00 for a normal
  // one.
  Bytes signed_identity(const DeviceState& device) const {
    const Bytes details = inner_details();
    const std::array<std::uint8_t, 2> prefix{
        0x06, sign_hosted.value_or(hosted) ? std::uint8_t{0x05} : std::uint8_t{0x00}};
    oriel_signal::crypto::OsRandom random;
    const Bytes message = cat({prefix, details, device.identity_key.public_key.public_key_bytes()});
    // The signer takes a random source, so do not count on two calls giving equal bytes. Where a
    // tag and a container must agree, build the identity once and use it for both.
    auto sig = account.private_key.calculate_signature(message, random);
    // Flips one bit before the signature is copied into the message, so its length stays right and
    // only the verification can fail.
    if (corrupt_signature) sig[0] ^= 1;
    oriel_proto::ADVSignedDeviceIdentity id;
    id.details = details;
    if (!drop_account_key) {
      const auto& k = account.public_key.public_key_bytes();
      id.account_signature_key = account_key_override.value_or(Bytes(k.begin(), k.end()));
    }
    id.account_signature = Bytes(sig.begin(), sig.end());
    return oriel_codec_encode(id);
  }

  static Bytes oriel_codec_encode(const oriel_proto::ADVSignedDeviceIdentity& id) {
    return oriel_proto::codec::adv_signed_device_identity_to_vec(id);
  }

  Bytes container(const DeviceState& device) const {
    return container_of(device, signed_identity(device));
  }

  // Accepts arbitrary bytes as details and still gives them a matching tag, so a test can get past
  // the HMAC check and fail at a later step.
  Bytes container_of(const DeviceState& device, const Bytes& details) const {
    oriel_proto::ADVSignedDeviceIdentityHMAC c;
    c.details = details;
    const std::array<std::uint8_t, 2> prefix{0x06, 0x05};
    // A hosted tag covers 06 05 || details, a normal one the details alone.
    c.hmac =
        hmac_override.value_or(hosted ? ossl_hmac(device.adv_secret_key, cat({prefix, details}))
                                      : ossl_hmac(device.adv_secret_key, details));
    // For a normal account the field stays absent rather than being set to another value.
    if (hosted) c.field_3 = HmacKind::FIELD_3_VALUE_1;
    return oriel_proto::encode(c);
  }
};

// What the phone checks on the reply: the device signature over
// prefix || details || identity key || account key.
void expect_signed_by_device(const DeviceState& device, const FakePhone& phone, const Bytes& input,
                             const oriel_core::pair::PairCryptoResult& result) {
  auto container = oriel_proto::codec::adv_signed_device_identity_hmac_decode(input);
  auto sent = oriel_proto::codec::adv_signed_device_identity_decode(*container->details);
  auto back = oriel_proto::codec::adv_signed_device_identity_decode(result.signed_identity);
  ASSERT_TRUE(back.has_value());
  // The phone's own three fields must come back unchanged; the reply adds the device signature to
  // them.
  EXPECT_EQ(back->details, sent->details);
  EXPECT_EQ(back->account_signature_key, sent->account_signature_key);
  EXPECT_EQ(back->account_signature, sent->account_signature);
  ASSERT_TRUE(back->device_signature.has_value());
  ASSERT_EQ(back->device_signature->size(), 64u);
  // The reply has its own prefixes, 06 06 for hosted and 06 01 for normal, distinct from the 06 05
  // and 06 00 under the account signature.
  const std::array<std::uint8_t, 2> prefix{0x06,
                                           phone.hosted ? std::uint8_t{0x06} : std::uint8_t{0x01}};
  const Bytes message =
      cat({prefix, *back->details, device.identity_key.public_key.public_key_bytes(),
           phone.account.public_key.public_key_bytes()});
  EXPECT_TRUE(device.identity_key.public_key.verify_signature(message, *back->device_signature));
  // The other prefix pair must not verify: the phone tells the two account kinds apart.
  const std::array<std::uint8_t, 2> other{0x06,
                                          phone.hosted ? std::uint8_t{0x01} : std::uint8_t{0x06}};
  const Bytes wrong = cat({other, *back->details, device.identity_key.public_key.public_key_bytes(),
                           phone.account.public_key.public_key_bytes()});
  EXPECT_FALSE(device.identity_key.public_key.verify_signature(wrong, *back->device_signature));
}

TEST(PairCrypto, PhoneRoundTripNormalAndHosted) {
  for (bool hosted : {false, true}) {
    SCOPED_TRACE(hosted ? "hosted" : "normal");
    const DeviceState device = new_device();
    FakePhone phone;
    phone.hosted = hosted;
    // Differs from the default of 7, so the index in the result must have come from this message.
    phone.key_index = 42;
    const Bytes input = phone.container(device);
    auto result = PairUtils::do_pair_crypto(device, input);
    ASSERT_TRUE(result.has_value()) << result.error().message();
    EXPECT_EQ(result->key_index, 42u);
    expect_signed_by_device(device, phone, input, *result);
  }
}

// The input is a function of the device because the tag depends on a secret that is new for each
// case.
struct BadCase {
  const char* name;
  std::function<Bytes(const DeviceState&)> input;
  std::uint16_t code;
  const char* text;
  const char* source;  // empty: any
};

// Most rows spoil a single thing and leave the rest valid, so the expected error shows which check
// caught it. Missing or undecodable data gives 500, a failed key, tag or signature check 401.
TEST(PairCrypto, EveryFailureGivesItsCodeAndText) {
  // The tweak is applied before the container is built, so the tag matches the altered contents
  // unless hmac_override is set.
  const auto with = [](auto tweak) {
    // Captured by copy: tweak is a parameter of the outer lambda and is gone by the time the case
    // runs.
    return [tweak](const DeviceState& d) {
      FakePhone p;
      tweak(p);
      return p.container(d);
    };
  };
  const auto container_of = [](auto make_details, bool hosted = false) {
    return [make_details, hosted](const DeviceState& d) {
      FakePhone p;
      p.hosted = hosted;
      return p.container_of(d, make_details(d, p));
    };
  };
  const std::vector<BadCase> cases = {
      {"undecodable container",
       [](const DeviceState&) {
         // Tag 0a announces field 1 with 5 bytes, but one byte follows.
         return Bytes{0x0a, 0x05, 0x01};
       },
       500, "internal-error", ""},
      {"no details",
       [](const DeviceState&) {
         oriel_proto::ADVSignedDeviceIdentityHMAC c;
         c.hmac = Bytes(32, 1);
         return oriel_proto::encode(c);
       },
       500, "internal-error", "HMAC container missing details"},
      {"no hmac",
       [](const DeviceState&) {
         oriel_proto::ADVSignedDeviceIdentityHMAC c;
         // These bytes are no valid identity either, so the expected source also shows that the
         // missing tag is reported before the details are decoded.
         c.details = Bytes{1, 2, 3};
         return oriel_proto::encode(c);
       },
       500, "internal-error", "HMAC container missing hmac"},
      {"31-byte hmac",
       [](const DeviceState& d) {
         FakePhone p;
         const Bytes id = p.signed_identity(d);
         // The 31 bytes that remain are all correct, so the length itself has to cause the
         // rejection; comparing just the common part would accept this tag.
         Bytes full = ossl_hmac(d.adv_secret_key, id);
         full.pop_back();
         p.hmac_override = full;
         return p.container_of(d, id);
       },
       401, "hmac-mismatch", "ADV signed-device-identity HMAC verification failed"},
      {"33-byte hmac",
       [](const DeviceState& d) {
         FakePhone p;
         const Bytes id = p.signed_identity(d);
         // The mirror case: the first 32 bytes are the true tag and one byte follows it.
         Bytes full = ossl_hmac(d.adv_secret_key, id);
         full.push_back(0);
         p.hmac_override = full;
         return p.container_of(d, id);
       },
       401, "hmac-mismatch", ""},
      {"hmac under another secret", with([](FakePhone& p) { p.hmac_override = Bytes(32, 0xab); }),
       401, "hmac-mismatch", ""},
      {"hosted hmac with account_type absent",
       [](const DeviceState& d) {
         FakePhone p;
         const Bytes id = p.signed_identity(d);
         // The tag is right for a hosted account, but p.hosted stays false and the container does
         // not say so. The prefix must follow the account type in the container, not whichever one
         // happens to match.
         const std::array<std::uint8_t, 2> prefix{0x06, 0x05};
         p.hmac_override = ossl_hmac(d.adv_secret_key, cat({prefix, id}));
         return p.container_of(d, id);
       },
       401, "hmac-mismatch", ""},
      {"plain hmac with account_type 1",
       [](const DeviceState& d) {
         FakePhone p;
         // Set before signing, so the account signature is a proper hosted one and the tag without
         // a prefix is the sole mismatch.
         p.hosted = true;
         const Bytes id = p.signed_identity(d);
         p.hmac_override = ossl_hmac(d.adv_secret_key, id);
         return p.container_of(d, id);
       },
       401, "hmac-mismatch", ""},
      {"signed identity undecodable", container_of([](const DeviceState&, const FakePhone&) {
         // Field 2 announces 0x40 = 64 bytes and none follow. The tag over these two bytes is
         // valid, so decoding fails after the HMAC check has passed.
         return Bytes{0x12, 0x40};
       }),
       500, "internal-error", ""},
      {"33-byte account key", with([](FakePhone& p) { p.account_key_override = Bytes(33, 9); }),
       401, "invalid-key", "bad key length <33> for key with type <Djb>"},
      {"no account key", with([](FakePhone& p) { p.drop_account_key = true; }), 401, "invalid-key",
       "bad key length <0> for key with type <Djb>"},
      {"signature by another key", with([](FakePhone& p) {
         // A well-formed 32-byte key that passes the key check but did not make the signature.
         const auto other = new_key_pair();
         const auto& k = other.public_key.public_key_bytes();
         p.account_key_override = Bytes(k.begin(), k.end());
       }),
       401, "signature-mismatch", "libsignal signature verification failed"},
      {"corrupted signature", with([](FakePhone& p) { p.corrupt_signature = true; }), 401,
       "signature-mismatch", ""},
      {"hosted signature without account_type 1", with([](FakePhone& p) { p.sign_hosted = true; }),
       401, "signature-mismatch", ""},
      {"normal signature under account_type 1", with([](FakePhone& p) {
         // Container and tag are hosted while the signature uses prefix 06 00, so the signature
         // check must also take its prefix from the account type.
         p.hosted = true;
         p.sign_hosted = false;
       }),
       401, "signature-mismatch", ""},
      {"no key_index", with([](FakePhone& p) { p.key_index.reset(); }), 500, "internal-error",
       "ADVDeviceIdentity missing key_index"},
  };
  for (const BadCase& c : cases) {
    SCOPED_TRACE(c.name);
    const DeviceState device = new_device();
    auto result = PairUtils::do_pair_crypto(device, c.input(device));
    // An unexpected success ends the whole test here, and the cases after it do not run.
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().code(), c.code);
    EXPECT_EQ(result.error().text(), c.text);
    if (*c.source != '\0') {
      EXPECT_EQ(result.error().source(), c.source);
    }
    // The full message is compared even where c.source is empty, using the source actually
    // reported. A row with 401 and hmac-mismatch starts with "pairing crypto failed with code 401:
    // hmac-mismatch".
    EXPECT_EQ(result.error().message(),
              fmt::format("pairing crypto failed with code {}: {} (source: {})", c.code, c.text,
                          result.error().source()));
  }
}

// The reference passed in holds '@', '/', '+' and '=', which must reach the first field unescaped.
TEST(PairQr, FiveFieldsWithStandardBase64) {
  const DeviceState device = new_device();
  const std::string qr =
      PairUtils::make_qr_data(device, "2@abc/def+=", oriel_core::CompanionWebClientType::OtherWeb);
  std::vector<std::string> fields;
  std::size_t start = 0;
  // Runs one step past the end so that the last field, which no comma closes, is pushed too. For
  // "a,b" it cuts "a" at i = 1 and "b" at i = 3.
  for (std::size_t i = 0; i <= qr.size(); ++i) {
    if (i == qr.size() || qr[i] == ',') {
      fields.push_back(qr.substr(start, i - start));
      start = i + 1;
    }
  }
  ASSERT_EQ(fields.size(), 5u);
  EXPECT_EQ(fields[0], "2@abc/def+=");
  // The order is part of the format: noise key, identity key, ADV secret, matching fields 1 to 3.
  const std::array<const std::array<std::uint8_t, 32>*, 3> keys{
      &device.noise_key.public_key.public_key_bytes(),
      &device.identity_key.public_key.public_key_bytes(), &device.adv_secret_key};
  for (std::size_t i = 0; i < 3; ++i) {
    const std::string& f = fields[i + 1];
    // 32 bytes encode as 44 characters: 30 bytes give 40, and the last 2 give three characters and
    // a single '='.
    ASSERT_EQ(f.size(), 44u);
    EXPECT_EQ(f.back(), '=');
    EXPECT_NE(f[42], '=');
    std::array<std::uint8_t, 32> decoded{};
    std::size_t len = 0;
    // The original variant wants '+', '/' and padding, so URL-safe or unpadded output fails. With
    // no end pointer given, leftover characters are an error as well.
    ASSERT_EQ(sodium_base642bin(decoded.data(), decoded.size(), f.data(), f.size(), nullptr, &len,
                                nullptr, sodium_base64_VARIANT_ORIGINAL),
              0);
    EXPECT_EQ(len, 32u);
    EXPECT_EQ(decoded, *keys[i]);
  }
  EXPECT_EQ(fields[4], "9");
  EXPECT_TRUE(qr.ends_with(",9"));
}

oriel_binary::Node iq_with(
    std::initializer_list<std::pair<std::string_view, std::string_view>> attrs) {
  oriel_binary::Node n(oriel_binary::CompactString::from_static("iq"));
  for (auto& [k, v] : attrs)
    n.attrs.insert(oriel_binary::CompactString(k),
                   oriel_binary::NodeValue(oriel_binary::CompactString(v)));
  return n;
}

// The reply swaps "from" into "to", keeps the id and turns the type into "result". AttrList
// compares in order, so the attribute order is checked too.
TEST(PairNodes, AcknowledgementNeedsFromAndId) {
  const auto iq = iq_with({{"from", "s.dezuzuvu.net"}, {"id", "abc-1"}, {"type", "set"}});
  auto ack = PairUtils::build_ack_node_ref(iq.as_node_ref());
  ASSERT_TRUE(ack.has_value());
  EXPECT_EQ(ack->tag.view(), "iq");
  EXPECT_EQ(attrs_of(*ack),
            (AttrList{{"to", "s.dezuzuvu.net"}, {"id", "abc-1"}, {"type", "result"}}));
  EXPECT_FALSE(ack->content.has_value());

  // The temporary node lives until the end of the full expression, so the reference into it holds
  // during the call.
  EXPECT_FALSE(PairUtils::build_ack_node_ref(iq_with({{"from", "s.dezuzuvu.net"}}).as_node_ref()));
  EXPECT_FALSE(PairUtils::build_ack_node_ref(iq_with({{"id", "x"}}).as_node_ref()));
}

TEST(PairNodes, ErrorAndSignReplies) {
  const auto error = PairUtils::build_pair_error_node("id-9", 401, "hmac-mismatch");
  EXPECT_EQ(attrs_of(error),
            (AttrList{{"to", "s.dezuzuvu.net"}, {"type", "error"}, {"id", "id-9"}}));
  // An ASSERT, because the next check dereferences the first child.
  ASSERT_EQ(child_tags(error), std::vector<std::string>{"error"});
  EXPECT_EQ(attrs_of(error.children()->front()),
            (AttrList{{"code", "401"}, {"text", "hmac-mismatch"}}));

  // 4000000000 is above 2147483647, the largest signed 32-bit value, so an index formatted as
  // signed would show up here.
  const auto sign = PairUtils::build_pair_success_response("id-10", Bytes{1, 2, 3}, 4000000000u);
  EXPECT_EQ(attrs_of(sign),
            (AttrList{{"to", "s.dezuzuvu.net"}, {"id", "id-10"}, {"type", "result"}}));
  ASSERT_EQ(child_tags(sign), std::vector<std::string>{"pair-device-sign"});
  const auto& pds = sign.children()->front();
  ASSERT_EQ(child_tags(pds), std::vector<std::string>{"device-identity"});
  const auto& di = pds.children()->front();
  EXPECT_EQ(attrs_of(di), (AttrList{{"key-index", "4000000000"}}));
  EXPECT_EQ(bytes_of(di), (Bytes{1, 2, 3}));
}

TEST(PairNodes, ElementReaders) {
  oriel_proto::ClientPairingProps props;
  props.lid_migrated = true;
  const auto success =
      oriel_binary::NodeBuilder("pair-success")
          .children(std::array<oriel_binary::Node, 2>{
              oriel_binary::NodeBuilder("device-identity").bytes(Bytes{9, 8}).build(),
              oriel_binary::NodeBuilder("client-props").bytes(oriel_proto::encode(props)).build()})
          .build();
  auto id = PairUtils::extract_device_identity_bytes(success.as_node_ref());
  ASSERT_TRUE(id.has_value());
  EXPECT_EQ(Bytes(id->begin(), id->end()), (Bytes{9, 8}));
  auto got = PairUtils::extract_pairing_props(success.as_node_ref());
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->lid_migrated, std::optional<bool>(true));

  // Text content, a missing child and undecodable props all give none.
  oriel_binary::Node text_id = oriel_binary::NodeBuilder("device-identity").build();
  // Index 1 selects the text alternative of the content variant; the reader must not take text for
  // bytes.
  text_id.content.emplace(std::in_place_index<1>,
                          oriel_binary::CompactString(std::string_view("x")));
  // The props byte ff has its continuation bit set with nothing after it, so not even a field tag
  // can be read.
  const auto odd = oriel_binary::NodeBuilder("pair-success")
                       .children(std::array<oriel_binary::Node, 2>{
                           std::move(text_id),
                           oriel_binary::NodeBuilder("client-props").bytes(Bytes{0xff}).build()})
                       .build();
  EXPECT_FALSE(PairUtils::extract_device_identity_bytes(odd.as_node_ref()).has_value());
  EXPECT_FALSE(PairUtils::extract_pairing_props(odd.as_node_ref()).has_value());
  const auto empty = oriel_binary::NodeBuilder("pair-success").build();
  EXPECT_FALSE(PairUtils::extract_device_identity_bytes(empty.as_node_ref()).has_value());
  EXPECT_FALSE(PairUtils::extract_pairing_props(empty.as_node_ref()).has_value());
}

}  // namespace
