#pragma once

// Four exchanges of the "encrypt" namespace, as IqSpecs: the upload of one-time pre-keys
// with the current signed pre-key, the server's pre-key count, the server's digest of the
// key bundle, and the rotation of the signed pre-key. All are addressed to the user
// server's own address. The specs only build and read nodes; they own their inputs.

#include <cstdint>
#include <expected>
#include <string_view>
#include <vector>

#include "oriel/prekeys/key_nodes.hpp"
#include "oriel/prekeys/prekey_error.hpp"
#include "oriel/request/info_query.hpp"
#include "oriel_binary/jid.hpp"
#include "oriel_binary/node.hpp"

namespace oriel::prekeys {

inline constexpr std::string_view kEncryptNamespace = "encrypt";

// The user server's own address: empty user, user server, device 0.
oriel_binary::Jid user_server_jid();

// One one-time pre-key of an upload.
struct UploadPreKey {
  std::uint32_t id = 0;
  PublicKeyBytes public_key{};
};

// "set" with five children: "registration" (4 bytes), "type" (the key type byte 5),
// "identity", "list" of "key" nodes (in list order; empty list when there are none),
// "skey". A result answer means success; nothing of it is read.
struct PreKeyUploadSpec {
  using Response = void;

  std::vector<std::uint8_t> signed_pre_key_signature;
  std::vector<UploadPreKey> pre_keys;
  PublicKeyBytes identity_key{};
  PublicKeyBytes signed_pre_key_public{};
  std::uint32_t registration_id = 0;
  std::uint32_t signed_pre_key_id = 0;

  request::InfoQuery build_iq() const;
  std::expected<void, PreKeyError> parse_response(const oriel_binary::NodeRef&) const { return {}; }
  // Writes the whole marshalled iq under `id` into `out` (emptied first, one reservation
  // for the whole stanza); the bytes equal those of build_iq's node. Always true; an
  // encoder failure is the error and then nothing is to be sent.
  std::expected<bool, PreKeyError> encode_iq_direct(std::string_view id, std::vector<std::uint8_t>& out) const;
};

// "get" with an empty "count" child; the answer's count (see parse_response).
struct PreKeyCountSpec {
  using Response = std::uint64_t;

  request::InfoQuery build_iq() const;
  // "count"'s "value" as an unsigned decimal with an optional "+"; absent means 0, and any
  // text that is not such a number (empty, a sign, "-3", beyond 64 bits) also gives 0.
  // Only a missing "count" child is an error.
  std::expected<std::uint64_t, PreKeyError> parse_response(const oriel_binary::NodeRef& root) const;
};

// The server's copy of this device's key bundle, as its digest answer gives it.
struct DigestKeyBundleResponse {
  std::vector<std::uint8_t> identity;                 // never empty
  std::vector<std::uint8_t> signed_pre_key_public;    // may be empty
  std::vector<std::uint8_t> signed_pre_key_signature; // may be empty
  std::vector<std::uint32_t> pre_key_ids;             // answer order, duplicates kept
  std::vector<std::uint8_t> hash;                     // never empty
  std::uint32_t registration_id = 0;
  std::uint32_t signed_pre_key_id = 0;
  friend bool operator==(const DigestKeyBundleResponse&, const DigestKeyBundleResponse&) = default;
};

// "get" with an empty "digest" child.
struct DigestKeyBundleSpec {
  using Response = DigestKeyBundleResponse;

  request::InfoQuery build_iq() const;
  // Checks "digest", "registration", "identity", then "hash", in that order; "skey" and
  // "list" are optional. Numbers are content_number of byte contents, else 0.
  std::expected<DigestKeyBundleResponse, PreKeyError> parse_response(const oriel_binary::NodeRef& root) const;
};

// "set" with "rotate" holding the new "skey". A result answer means success.
struct RotateSignedPreKeySpec {
  using Response = void;

  std::vector<std::uint8_t> signature;
  PublicKeyBytes public_key{};
  std::uint32_t id = 0;

  request::InfoQuery build_iq() const;
  std::expected<void, PreKeyError> parse_response(const oriel_binary::NodeRef&) const { return {}; }
};

}  // namespace oriel::prekeys
