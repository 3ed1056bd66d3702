// Plaintext padding, the field-35 context splice, the two plaintexts of a direct send and
// the participant-list hash: the one place where outgoing plaintexts are built.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "oriel_binary/jid.hpp"
#include "oriel_binary/jid_forms.hpp"
#include "oriel_core/error.hpp"

namespace oriel_proto {
struct Message;
struct MessageContextInfo;
}  // namespace oriel_proto

namespace oriel_core::messages {

using Bytes = std::vector<std::uint8_t>;

// The two padded plaintexts of a direct send.
struct DmPlaintexts {
  Bytes recipient;    // for the recipient's devices
  Bytes own_devices;  // the DeviceSentMessage copy for the account's other devices
};

struct MessageUtils {
  // n = (r & 0x0F) + 1 for the next 32-bit value r of the thread's CSPRNG: 1 to 16.
  static std::uint8_t random_pad_len();

  // Appends n bytes of value n to `bytes` and returns it; grows only when spare capacity
  // is short.
  static Bytes pad_message_v2(Bytes bytes);

  // The encoding of `message` plus padding, allocated once at its final size.
  static Bytes encode_and_pad(const oriel_proto::Message& message);

  // As encode_and_pad, with `context` (nullptr: none) spliced after every field of the
  // encoding as field 35 (9A 02, varint length, encoded context) before the padding. The
  // message's own field 35, if set, stays in its ascending place.
  static Bytes encode_and_pad_with_context(const oriel_proto::Message& message,
                                           const oriel_proto::MessageContextInfo* context);

  // The same layout from already encoded envelope bytes, copied unchanged.
  static Bytes pad_with_context_from_encoded(std::span<const std::uint8_t> encoded,
                                             const oriel_proto::MessageContextInfo* context);

  // The recipient plaintext and the own-devices copy (field 31 naming `destination`) of
  // one message. The message-level context (the message's field 35, `context`, or the
  // message's with `context` merged into it) is moved to the end of both. Fails only when
  // merging the just-encoded `context` into the message's own context fails (an internal
  // fault); the caller then sends without `context`. `message` is not changed.
  static std::expected<DmPlaintexts, Error> encode_dm_plaintexts(
      const oriel_proto::Message& message, const oriel_proto::MessageContextInfo* context,
      const oriel_binary::Jid& destination);

  // The same two plaintexts from already encoded content, used as it is (a field 35 inside
  // it stays where it is); `context` is appended to both.
  static DmPlaintexts dm_plaintexts_from_encoded(std::span<const std::uint8_t> encoded,
                                                 const oriel_proto::MessageContextInfo* context,
                                                 const oriel_binary::Jid& destination);

  // "2:" + base64 of the first 6 bytes of SHA-256 over the sorted hash forms of the JIDs
  // (duplicates kept). Fails only when the hash cannot be created or finished.
  static std::expected<std::string, Error> participant_list_hash(
      std::span<const oriel_binary::Jid> participants);

  // True when the hash of `participants` equals `expected` byte for byte; false when it
  // differs or hashing fails.
  static bool validate_bcl_hash(std::span<const oriel_binary::Jid> participants,
                                std::string_view expected);
};

// Appends 9A 02, the varint length of the encoded context and the encoded context to
// `buffer`; no padding.
void push_message_field(const oriel_proto::MessageContextInfo& context, Bytes& buffer);

}  // namespace oriel_core::messages
