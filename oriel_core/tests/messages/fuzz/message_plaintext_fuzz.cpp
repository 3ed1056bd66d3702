// Any decrypted plaintext either fails with an error or yields a message that re-encodes to
// a fixed point and that every inspection helper can look at. The first byte picks the enc
// version and the scanner path.
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "oriel_core/messages/codec.hpp"
#include "oriel_core/messages/inspection.hpp"
#include "oriel_core/messages/proto_helpers.hpp"
#include "oriel_core/types/message.hpp"

namespace {

using namespace oriel_core;

void check_message(const oriel_proto::Message& m) {
  std::vector<std::uint8_t> bytes = codec::message_to_vec(m);
  auto again = codec::message_decode(bytes);
  if (!again || codec::message_to_vec(*again) != bytes) std::abort();
  using proto_helpers::MessageExt;
  (void)MessageExt::text_content(m);
  (void)MessageExt::is_view_once(m);
  (void)MessageExt::is_forwarded(m);
  (void)MessageExt::mentions_any_bot(m);
  (void)MessageExt::get_ephemeral_expiration(m);
  (void)messages::is_sender_key_distribution_only(m);
  (void)types::EditAttribute::infer_from_message(m);
  oriel_proto::Message copy = m;
  if (MessageExt::set_ephemeral_expiration(copy, 86400) && MessageExt::get_ephemeral_expiration(copy) != 86400u &&
      !copy.extended_text_message) {
    std::abort();
  }
  (void)messages::unwrap_device_sent(m);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::uint8_t mode = data[0];
  std::vector<std::uint8_t> plaintext(data + 1, data + size);

  static constexpr std::array<std::uint32_t, 5> kPath{31, 2, 12, 6, 11};
  std::size_t depth = 1 + (mode >> 4) % kPath.size();
  std::span<const std::uint32_t> path(kPath.data() + kPath.size() - depth, depth);
  if (auto r = messages::redact_nested_bytes_field(plaintext, path); r && r->range) {
    if (r->range->first > r->range->second || r->range->second > plaintext.size() || !r->bytes) std::abort();
  }
  (void)messages::contains_nested_message_field(plaintext, std::span(kPath.data(), 1 + (mode >> 4) % 2));

  auto decoded = messages::decode_plaintext_detached_history_sync(plaintext, (mode & 1) ? 3 : 2);
  if (!decoded) return 0;
  check_message(decoded->message);
  if (decoded->history_sync && decoded->history_sync->payload) {
    const auto& p = *decoded->history_sync->payload;
    volatile std::uint8_t sink = p.empty() ? 0 : p.data()[p.size() - 1];
    (void)sink;
  }
  return 0;
}
