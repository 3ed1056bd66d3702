// Any input either decodes or fails with a decode error; a decoded record re-encodes to
// bytes that decode to a record with the same encoding. The first byte picks the record type.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "oriel_proto/codec/device.hpp"
#include "oriel_proto/codec/handshake.hpp"
#include "oriel_proto/codec/signal.hpp"
#include "oriel_proto/runtime.hpp"
#include "oriel_proto/stored.pb.hpp"
#ifdef ORIEL_PROTO_HAS_MESSAGE
#include "oriel_proto/history.pb.hpp"
#include "oriel_proto/message.pb.hpp"
#endif

namespace {

using Bytes = std::span<const std::uint8_t>;

template <class T>
void round_trip(Bytes in) {
  auto first = oriel_proto::decode<T>(in);
  if (!first) return;
  std::vector<std::uint8_t> bytes = oriel_proto::encode(*first);
  if (bytes.size() != oriel_proto::encoded_len(*first)) std::abort();
  // Compared by encoding, so that a NaN float compares equal to itself.
  auto second = oriel_proto::decode<T>(bytes);
  if (!second || oriel_proto::encode(*second) != bytes) std::abort();
}

template <class View>
void view(Bytes in) {
  auto v = View::decode_view(in);
  if (!v) return;
  auto owned = v->to_owned_message();
  (void)oriel_proto::encode(owned);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  Bytes in(data + 1, size - 1);
  using namespace oriel_proto;
  switch (data[0] % 16) {
    case 0: round_trip<HandshakeMessage>(in); break;
    case 1: round_trip<CertChain>(in); break;
    case 2: round_trip<ClientPayload>(in); break;
    case 3: round_trip<DeviceProps>(in); break;
    case 4: round_trip<ADVKeyIndexList>(in); break;
    case 5: round_trip<VerifiedNameCertificate::Details>(in); break;
    case 6: round_trip<SessionStructure>(in); break;
    case 7: round_trip<SenderKeyRecordStructure>(in); break;
    case 8: view<RecordStructureView>(in); break;
    case 9: view<PreKeySignalMessageView>(in); break;
    case 10: round_trip<HashStateWire>(in); break;
    case 11: round_trip<ServerCertChain>(in); break;
    case 12: round_trip<ADVSignedDeviceIdentityHMAC>(in); break;
#ifdef ORIEL_PROTO_HAS_MESSAGE
    case 13: round_trip<Message>(in); break;
    case 14: round_trip<WebMessageInfo>(in); break;
    case 15: round_trip<HistorySyncMsg>(in); break;
#endif
    default: break;
  }
  return 0;
}
