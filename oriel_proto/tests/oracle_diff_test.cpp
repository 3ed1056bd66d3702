// Differential tests against an independent protobuf library: random records encoded by
// our code parse there to the same values, and its encodings decode here to the same
// values. Where both write the same field order the bytes must agree too.
#include <gtest/gtest.h>

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>

#include "device.oracle.hpp"
#include "handshake.oracle.hpp"
#include "hex.hpp"
#include "oriel_proto/runtime.hpp"
#include "payload.oracle.hpp"
#include "sample.oracle.hpp"
#include "signal.oracle.hpp"
#include "stored.oracle.hpp"

namespace oriel_proto {
namespace {

template <class Ours, class Theirs, bool SameBytes = true>
struct Pair {
  using ours = Ours;
  using theirs = Theirs;
  static constexpr bool same_bytes = SameBytes;
};

template <class P>
class OracleDiff : public ::testing::Test {};

// The reference's encoding with map entries sorted by key, as ours are in random records.
template <class Theirs>
std::string deterministic_bytes(const Theirs& m) {
  std::string out;
  {
    google::protobuf::io::StringOutputStream stream(&out);
    google::protobuf::io::CodedOutputStream coded(&stream);
    coded.SetSerializationDeterministic(true);
    m.SerializeToCodedStream(&coded);
  }
  return out;
}

using Pairs = ::testing::Types<
    Pair<HandshakeMessage, oriel_oracle::HandshakeMessage>, Pair<CertChain, oriel_oracle::CertChain>,
    Pair<CertChain::NoiseCertificate::Details, oriel_oracle::CertChain_NoiseCertificate_Details>,
    Pair<ClientPayload, oriel_oracle::ClientPayload>, Pair<DeviceProps, oriel_oracle::DeviceProps>,
    Pair<ADVSignedDeviceIdentity, oriel_oracle::ADVSignedDeviceIdentity>,
    Pair<ADVSignedDeviceIdentityHMAC, oriel_oracle::ADVSignedDeviceIdentityHMAC>,
    Pair<ADVDeviceIdentity, oriel_oracle::ADVDeviceIdentity>,
    Pair<ADVSignedKeyIndexList, oriel_oracle::ADVSignedKeyIndexList>,
    Pair<ADVKeyIndexList, oriel_oracle::ADVKeyIndexList>, Pair<ClientPairingProps, oriel_oracle::ClientPairingProps>,
    Pair<CompanionEphemeralIdentity, oriel_oracle::CompanionEphemeralIdentity>,
    Pair<ProloguePayload, oriel_oracle::ProloguePayload>,
    Pair<PrimaryEphemeralIdentity, oriel_oracle::PrimaryEphemeralIdentity>,
    Pair<PairingRequest, oriel_oracle::PairingRequest>,
    Pair<EncryptedPairingRequest, oriel_oracle::EncryptedPairingRequest>,
    Pair<VerifiedNameCertificate, oriel_oracle::VerifiedNameCertificate>,
    Pair<VerifiedNameCertificate::Details, oriel_oracle::VerifiedNameCertificate_Details>,
    Pair<SessionStructure, oriel_oracle::SessionStructure>, Pair<RecordStructure, oriel_oracle::RecordStructure>,
    Pair<PreKeyRecordStructure, oriel_oracle::PreKeyRecordStructure>,
    Pair<SignedPreKeyRecordStructure, oriel_oracle::SignedPreKeyRecordStructure>,
    Pair<SenderKeyRecordStructure, oriel_oracle::SenderKeyRecordStructure>,
    Pair<SignalMessage, oriel_oracle::SignalMessage>, Pair<PreKeySignalMessage, oriel_oracle::PreKeySignalMessage>,
    Pair<SenderKeyMessage, oriel_oracle::SenderKeyMessage>,
    Pair<SenderKeyDistributionMessage, oriel_oracle::SenderKeyDistributionMessage>,
    Pair<HashStateWire, oriel_oracle::HashStateWire>, Pair<ServerCertChain, oriel_oracle::ServerCertChain>,
    Pair<AppStateSyncKeyWire, oriel_oracle::AppStateSyncKeyWire>, Pair<Sample, oriel_oracle::Sample>,
    Pair<Ordered, oriel_oracle::Ordered, false>, Pair<Chain, oriel_oracle::Chain>,
    Pair<Always, oriel_oracle::Always>>;
TYPED_TEST_SUITE(OracleDiff, Pairs);

TYPED_TEST(OracleDiff, AgreeOnRandomRecords) {
  using Ours = typename TypeParam::ours;
  using Theirs = typename TypeParam::theirs;
  for (std::uint64_t seed = 1; seed <= 150; ++seed) {
    oriel_oracle::Random rnd(seed);
    Ours value;
    oriel_oracle::randomize(value, rnd, 4);

    // Ours -> theirs.
    std::vector<std::uint8_t> ours_bytes = encode(value);
    Theirs parsed;
    ASSERT_TRUE(parsed.ParseFromArray(ours_bytes.data(), static_cast<int>(ours_bytes.size()))) << seed;
    Ours back;
    oriel_oracle::from_oracle(parsed, back);
    EXPECT_EQ(back, value) << "seed " << seed;

    // Theirs -> ours.
    Theirs built;
    oriel_oracle::to_oracle(value, built);
    std::string theirs_bytes = deterministic_bytes(built);
    auto decoded = decode<Ours>(theirs_bytes);
    ASSERT_TRUE(decoded) << seed << ": " << decoded.error().message();
    EXPECT_EQ(*decoded, value) << "seed " << seed;
    EXPECT_EQ(encoded_len(value), static_cast<std::size_t>(built.ByteSizeLong()));
    if constexpr (TypeParam::same_bytes) {
      EXPECT_EQ(std::string(ours_bytes.begin(), ours_bytes.end()), theirs_bytes) << "seed " << seed;
    }
  }
}

TEST(OracleDiffOrder, OwnWriteOrderDiffersOnlyInOrder) {
  Ordered o;
  o.a = 1;
  o.c = 3;
  o.pick.emplace<Ordered::kE>(5);
  oriel_oracle::Ordered theirs;
  oriel_oracle::to_oracle(o, theirs);
  std::string ref = theirs.SerializeAsString();
  EXPECT_EQ(testing::to_hex({ref.begin(), ref.end()}), "08 01 18 03 28 05");
  EXPECT_EQ(testing::to_hex(encode(o)), "18 03 28 05 08 01");
}

}  // namespace
}  // namespace oriel_proto
