// Fuzzes the readers of the linking answers: the pair-success iq with the check of its
// identity container, the pair-code request's answer, the phone's primary_hello with the
// key bundle of companion_finish, and a refused answer as a pair error.
//
// Input: the first byte picks the reader (mod 4); then the key material the reader needs,
// then a stanza as the binary codec's node bytes (no flags byte, see oriel_binary
// marshal::unmarshal_ref):
//   0 pair-success:  adv secret (32) | identity private key (32) | iq
//   1 pair-code request answer: iq
//   2 primary_hello: companion ephemeral private key (32) | companion identity private key
//                    (32) | primary ephemeral public key (32) | notification
//   3 error answer:  iq
// The primary ephemeral key comes from the input because unwrapping it costs 131,072
// PBKDF2 rounds per run.
//
// Properties (std::abort when broken):
// - a container is accepted only when its HMAC recomputes (under the adv secret, with the
//   hosted prefix for a hosted account) to the carried one and the account signature
//   verifies over this device's identity key; the signed identity sent back carries the
//   same details and a device signature that verifies;
// - the own LID-PN mapping handed on has non-empty users, those of the device jid and lid;
// - the pairing ref and hello keys read are the bytes of their children; a key bundle is
//   156 bytes and its companion_finish iq encodes;
// - a refused answer keeps the server's code, text and backoff through the pair error.
#include <openssl/hmac.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "oriel_binary/marshal.hpp"
#include "oriel_core/pair/pair_utils.hpp"
#include "oriel_core/pair_code/pair_code_utils.hpp"
#include "oriel_proto/codec/device.hpp"
#include "oriel_proto/runtime.hpp"
#include "oriel_signal/core/curve.hpp"
#include "pair/pair_internal.hpp"
#include "pair/code/pair_code_flow.hpp"
#include "oriel/request/request_utils.hpp"

#include "../fuzz_support.hpp"

namespace {

using Bytes = std::span<const std::uint8_t>;
using oriel_binary::NodeRef;
using oriel_signal::ByteView;
using Key32 = std::array<std::uint8_t, 32>;

void check(bool ok) {
  if (!ok) std::abort();
}

// Takes 32 bytes off the front of `in`; false when fewer are left.
bool take_key(Bytes& in, Key32& out) {
  if (in.size() < out.size()) return false;
  std::copy_n(in.begin(), out.size(), out.begin());
  in = in.subspan(out.size());
  return true;
}

oriel_signal::KeyPair key_pair(const Key32& seed) {
  oriel_signal::PrivateKey priv(seed);
  return oriel_signal::KeyPair{priv.public_key(), priv};
}

bool same(Bytes a, Bytes b) { return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin()); }

std::vector<std::uint8_t> cat(std::initializer_list<Bytes> parts) {
  std::vector<std::uint8_t> out;
  for (Bytes p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

std::optional<Bytes> child_bytes(const NodeRef& node, std::string_view tag) {
  const NodeRef* child = node.get_optional_child(tag);
  if (child == nullptr || child->content_bytes() == nullptr) return std::nullopt;
  return *child->content_bytes();
}

// What the phone must find: the container's HMAC and account signature as the protocol
// defines them, recomputed here apart from the code under test.
void check_accepted(const oriel_core::pair::DeviceState& device, Bytes container_bytes,
                    const oriel_core::pair::PairCryptoResult& result) {
  namespace codec = oriel_proto::codec;
  auto container = codec::adv_signed_device_identity_hmac_decode(container_bytes);
  check(container && container->details && container->hmac);
  const bool hosted = container->field_3 == oriel_proto::ADVSignedDeviceIdentityHMAC_Field3Enum::FIELD_3_VALUE_1;
  const std::array<std::uint8_t, 2> hmac_prefix{0x06, 0x05};
  const std::vector<std::uint8_t> mac_input =
      hosted ? cat({hmac_prefix, *container->details}) : std::vector<std::uint8_t>(*container->details);
  std::array<std::uint8_t, 32> mac{};
  unsigned int mac_len = 0;
  check(HMAC(EVP_sha256(), device.adv_secret_key.data(), static_cast<int>(device.adv_secret_key.size()),
             mac_input.data(), mac_input.size(), mac.data(), &mac_len) != nullptr);
  check(mac_len == mac.size() && same(mac, *container->hmac));

  auto identity = codec::adv_signed_device_identity_decode(*container->details);
  check(identity && identity->account_signature_key && identity->account_signature_key->size() == 32);
  auto account = oriel_signal::PublicKey::from_key_bytes(*identity->account_signature_key);
  check(account.has_value());
  const Bytes details = identity->details ? Bytes(*identity->details) : Bytes();
  const Bytes own = device.identity_key.public_key.public_key_bytes();
  const std::array<std::uint8_t, 2> account_prefix{0x06, hosted ? std::uint8_t{0x05} : std::uint8_t{0x00}};
  check(identity->account_signature &&
        account->verify_signature(cat({account_prefix, details, own}), *identity->account_signature));

  auto back = codec::adv_signed_device_identity_decode(result.signed_identity);
  check(back && back->details && same(*back->details, details) && back->device_signature);
  const std::array<std::uint8_t, 2> device_prefix{0x06, hosted ? std::uint8_t{0x06} : std::uint8_t{0x01}};
  check(device.identity_key.public_key.verify_signature(
      cat({device_prefix, details, own, account->public_key_bytes()}), *back->device_signature));
  auto inner = codec::adv_device_identity_decode(details);
  check(inner && inner->key_index && *inner->key_index == result.key_index);
}

void pair_success(Bytes in) {
  Key32 adv_secret{}, identity_seed{};
  if (!take_key(in, adv_secret) || !take_key(in, identity_seed)) return;
  const oriel_signal::KeyPair identity = key_pair(identity_seed);
  const oriel_core::pair::DeviceState device{adv_secret, identity, identity};
  const std::vector<std::uint8_t> stanza(in.begin(), in.end());
  auto root = oriel_binary::marshal::unmarshal_ref(stanza);
  if (!root) return;

  const oriel::pair::PairSuccessFields fields = oriel::pair::read_pair_success(*root);
  if (auto mapping = oriel::pair::own_lid_mapping(fields.jid, fields.lid)) {
    check(!mapping->first.empty() && !mapping->second.empty());
    check(mapping->first == fields.lid.user.view() && mapping->second == fields.jid.user.view());
  }
  if (fields.success != nullptr) (void)oriel_core::pair::PairUtils::extract_pairing_props(*fields.success);
  if (!fields.identity_bytes) return;
  auto result = oriel_core::pair::PairUtils::do_pair_crypto(device, *fields.identity_bytes);
  if (!result) {
    const auto& e = result.error();
    check(e.code() == 401 || e.code() == 500);
    return;
  }
  check_accepted(device, *fields.identity_bytes, *result);
}

// The server's answer to companion_hello: its pairing ref.
void pair_code_answer(Bytes in) {
  const std::vector<std::uint8_t> stanza(in.begin(), in.end());
  auto root = oriel_binary::marshal::unmarshal_ref(stanza);
  if (!root) return;
  (void)oriel::request::RequestUtils::parse_iq_response(*root);
  auto ref = oriel_core::pair_code::PairCodeUtils::parse_companion_hello_response(*root);
  if (!ref) return;
  const NodeRef* reg = root->get_optional_child("link_code_companion_reg");
  check(reg != nullptr);
  auto bytes = child_bytes(*reg, "link_code_pairing_ref");
  check(bytes.has_value() && same(*bytes, *ref));
}

// The phone's primary_hello and the companion_finish built on it.
void primary_hello(Bytes in) {
  Key32 ephemeral_seed{}, identity_seed{}, primary_ephemeral{};
  if (!take_key(in, ephemeral_seed) || !take_key(in, identity_seed) || !take_key(in, primary_ephemeral)) return;
  const std::vector<std::uint8_t> stanza(in.begin(), in.end());
  auto root = oriel_binary::marshal::unmarshal_ref(stanza);
  if (!root) return;
  const NodeRef* reg = root->get_optional_child("link_code_companion_reg");
  if (reg == nullptr) return;
  auto hello = oriel::pair_code::read_primary_hello(*reg);
  if (!hello) return;
  check(same(*child_bytes(*reg, "link_code_pairing_wrapped_primary_ephemeral_pub"), hello->wrapped));
  check(same(*child_bytes(*reg, "primary_identity_pub"), hello->primary_identity));
  check(same(*child_bytes(*reg, "link_code_pairing_ref"), hello->pairing_ref));

  const oriel_signal::KeyPair companion_identity = key_pair(identity_seed);
  auto bundle = oriel_core::pair_code::PairCodeUtils::prepare_key_bundle(
      key_pair(ephemeral_seed), primary_ephemeral, hello->primary_identity, companion_identity);
  if (!bundle) return;
  check(bundle->wrapped.size() == oriel_core::pair_code::kWrappedBundleLen);
  oriel_binary::Node finish = oriel_core::pair_code::PairCodeUtils::build_companion_finish_iq(
      "15551234567", bundle->wrapped, companion_identity.public_key.public_key_bytes(), hello->pairing_ref, "1.2-3");
  check(oriel_binary::marshal::marshal_exact(finish).has_value());
}

// A refused answer, as the pair-code flows report it.
void error_answer(Bytes in) {
  const std::vector<std::uint8_t> stanza(in.begin(), in.end());
  auto root = oriel_binary::marshal::unmarshal_ref(stanza);
  if (!root) return;
  auto answer = oriel::request::RequestUtils::parse_iq_response(*root);
  if (answer) return;
  const auto* server = oriel::request::ServerErrorCode::from_error_chain(answer.error());
  const bool from_server = server != nullptr;
  const std::uint16_t code = from_server ? server->code() : 0;
  const std::string server_text = from_server ? server->text() : std::string();
  const std::string text = answer.error().message();
  auto error = oriel::pair_code::PairError::request_failed(std::move(answer).error());
  check(error.message() == text && error.iq_error() != nullptr && error.pair_code_error() == nullptr);
  const auto* carried = oriel::request::ServerErrorCode::from_error_chain(error);
  check(from_server == (carried != nullptr));
  if (carried == nullptr) {
    check(!error.rejection() && !error.backoff());
    return;
  }
  check(carried->code() == code && carried->text() == server_text);
  check(error.backoff() == carried->backoff());
  check(error.rejection() == oriel_core::pair_code::pair_rejection_from(carried->code(), carried->text()));
  if (auto rejection = error.rejection()) check(rejection->code == carried->code());
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  oriel::fuzz::log_to_nothing();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const Bytes in(data + 1, size - 1);
  switch (data[0] % 4) {
    case 0: pair_success(in); break;
    case 1: pair_code_answer(in); break;
    case 2: primary_hello(in); break;
    default: error_answer(in); break;
  }
  return 0;
}
