// The phone and the server's linking side of the stand-in (see phone_service.hpp).

#include "oriel_standin/phone_service.hpp"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <sodium.h>

#include <chrono>
#include <cstring>

#include "oriel_binary/builder.hpp"
#include "oriel_proto/codec/device.hpp"
#include "oriel_proto/device.pb.hpp"
#include "oriel_proto/runtime.hpp"
#include "oriel_signal/crypto/hkdf.hpp"
#include "oriel_signal/crypto/primitives.hpp"
#include "oriel_standin/service_nodes.hpp"

#include "node_reading.hpp"

namespace oriel_standin {

using oriel_binary::Jid;
using oriel_binary::Node;
using oriel_binary::NodeBuilder;
using Bytes = std::vector<std::uint8_t>;
using Key32 = std::array<std::uint8_t, 32>;

namespace {

Jid user_server() { return Jid("", oriel_binary::Server::Pn); }

Bytes join(std::initializer_list<std::span<const std::uint8_t>> parts) {
  Bytes out;
  for (auto p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

Bytes hmac_sha256(std::span<const std::uint8_t> key, std::span<const std::uint8_t> data) {
  Bytes out(32);
  unsigned len = 32;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), data.data(), data.size(), out.data(), &len);
  return out;
}

// Derives 32 bytes. The info text separates the keys, so the same input secret gives unrelated
// keys for different purposes.
Key32 hkdf(std::span<const std::uint8_t> ikm, std::optional<std::span<const std::uint8_t>> salt, std::string_view info) {
  Key32 out{};
  std::span<const std::uint8_t> info_bytes(reinterpret_cast<const std::uint8_t*>(info.data()), info.size());
  (void)oriel_signal::crypto::hkdf_sha256_into(ikm, salt, info_bytes, out);
  return out;
}

// AES-256-GCM with the 16-byte tag appended to the ciphertext, both in what encryption returns and
// in what decryption expects. Gives none when a step fails, including a tag that does not match.
std::optional<Bytes> gcm(bool encrypt, const Key32& key, std::span<const std::uint8_t> nonce,
                         std::span<const std::uint8_t> in) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  Bytes out(in.size() + 16);
  int len = 0;
  int total = 0;
  // Set up in two steps because the nonce length has to be known before the key and nonce are
  // loaded.
  bool ok = EVP_CipherInit_ex(ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr, encrypt ? 1 : 0) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(nonce.size()), nullptr) == 1 &&
            EVP_CipherInit_ex(ctx, nullptr, nullptr, key.data(), nonce.data(), encrypt ? 1 : 0) == 1;
  // When decrypting, the last 16 bytes are the tag, not data. Shorter input yields an empty body
  // here and is refused just below.
  std::span<const std::uint8_t> body = encrypt ? in : in.first(in.size() >= 16 ? in.size() - 16 : 0);
  if (ok && !encrypt) {
    ok = in.size() >= 16 && EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, 16,
                                                const_cast<std::uint8_t*>(in.data() + in.size() - 16)) == 1;
  }
  ok = ok && EVP_CipherUpdate(ctx, out.data(), &len, body.data(), static_cast<int>(body.size())) == 1;
  total = len;
  // On decryption this step checks the tag, so plaintext leaves the function only after it has
  // matched.
  ok = ok && EVP_CipherFinal_ex(ctx, out.data() + total, &len) == 1;
  total += len;
  if (ok && encrypt) ok = EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, out.data() + total) == 1;
  EVP_CIPHER_CTX_free(ctx);
  if (!ok) return std::nullopt;
  out.resize(encrypt ? total + 16 : total);
  return out;
}

// Decoded data is never longer than its base64 text, so the first size is enough and is cut
// afterwards. Text that does not decode to its very end gives none.
std::optional<Bytes> base64_std(std::string_view text) {
  Bytes out(text.size());
  std::size_t len = 0;
  if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &len, nullptr,
                        sodium_base64_VARIANT_ORIGINAL) != 0) {
    return std::nullopt;
  }
  out.resize(len);
  return out;
}

// Accepts exactly 32 bytes; missing, shorter and longer input all give none, so callers need a
// single check.
std::optional<Key32> key32(std::optional<std::span<const std::uint8_t>> bytes) {
  if (!bytes || bytes->size() != 32) return std::nullopt;
  Key32 k{};
  std::memcpy(k.data(), bytes->data(), 32);
  return k;
}

// The code key: PBKDF2-HMAC-SHA256 of the code, 2^17 rounds.
Key32 code_key(const std::string& code, std::span<const std::uint8_t> salt) {
  Key32 key{};
  std::span<const std::uint8_t> pw(reinterpret_cast<const std::uint8_t*>(code.data()), code.size());
  oriel_signal::crypto::pbkdf2_hmac_sha256(pw, salt, 131072, key);
  return key;
}

// The span points into the node and is valid only while the node lives. Content of another kind
// than bytes counts as none.
std::optional<std::span<const std::uint8_t>> bytes_of(const Node& n) {
  if (!n.content) return std::nullopt;
  if (const auto* b = std::get_if<0>(&*n.content)) return std::span<const std::uint8_t>(*b);
  return std::nullopt;
}

std::optional<std::span<const std::uint8_t>> child_span(const Node& n, std::string_view tag) {
  const Node* c = child(n, tag);
  return c ? bytes_of(*c) : std::nullopt;
}

std::string attr(const Node& n, std::string_view key) {
  const auto* v = n.attrs.get(key);
  return v ? oriel_binary::node_value_to_string(*v) : std::string();
}

std::span<const std::uint8_t> text_bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

}  // namespace

// State behind the three ways of linking. A scanned QR text, the pair code and the passkey
// exchange each end with a companion identity and an adv secret, which pair_success_locked turns
// into the pair-success stanza. The companion's reply comes back through on_node and is checked
// against what was kept from that stanza. The service closure and PhoneService share this object,
// and methods ending in _locked expect the caller to hold m.
struct PhoneService::State {
  Options options;
  oriel_signal::KeyPair account;
  mutable std::mutex m;
  // Signalled when sign_check or error_reply is set, the two results that callers wait for.
  mutable std::condition_variable cv;
  // The companion the last pair-success was made for.
  std::optional<Key32> companion_identity;
  Bytes sent_details;  // the signed identity's details
  std::optional<Key32> adv_secret;
  std::optional<SignCheck> sign_check;
  std::optional<std::string> error_reply;
  // Pair code.
  std::optional<Bytes> wrapped_companion;
  // Set by enter_code together with primary_ephemeral, so a check of one covers both.
  std::optional<Key32> companion_ephemeral;
  std::optional<oriel_signal::KeyPair> primary_ephemeral;
  // Stays the same for the life of the object and takes part in key agreement; signing is done
  // with the account key instead.
  oriel_signal::KeyPair primary_identity;
  // Passkey.
  Bytes passkey_identity;  // the companion's encoded ephemeral identity
  Key32 passkey_commitment{};
  std::optional<Key32> passkey_companion_public;
  std::int32_t passkey_platform = 0;
  std::optional<oriel_signal::KeyPair> passkey_primary;
  Key32 passkey_primary_nonce{};
  // Opens the way for on_pairing_request_locked: true once the companion's nonce has matched its
  // commitment, false again with each new prologue.
  bool nonce_checked = false;
  std::optional<std::string> passkey_code;
  int iq_counter = 0;

  static oriel_signal::KeyPair fresh() {
    oriel_signal::crypto::OsRandom random;
    return oriel_signal::KeyPair::generate(random);
  }
  explicit State(Options o) : options(std::move(o)), account(fresh()), primary_identity(fresh()) {}

  // Caller holds m.
  Node pair_success_locked(const Key32& identity, const Key32& adv) {
    // Builds three layers from the inside out: the encoded details, a signed identity that holds
    // them with the account key and signature, and a container with an HMAC over the encoded
    // signed identity. The HMAC key is the adv secret, so only a companion that knows the secret
    // can confirm the stanza.
    const bool hosted = options.hosted;
    oriel_proto::ADVDeviceIdentity inner;
    inner.field_1 = 1234;
    inner.field_2 = 1'700'000'000;
    inner.key_index = options.key_index;
    // Encoded once and reused for the signature, the field and the later comparison, so all three
    // refer to the same bytes.
    Bytes details = oriel_proto::encode(inner);
    // The signature covers this prefix, the details and the companion identity, in that order; the
    // second byte is 5 for a hosted account and 0 otherwise.
    const std::array<std::uint8_t, 2> account_prefix{6, static_cast<std::uint8_t>(hosted ? 5 : 0)};
    const auto& account_pub = account.public_key.public_key_bytes();
    oriel_signal::crypto::OsRandom random;
    const std::array<oriel_signal::ByteView, 3> parts{oriel_signal::ByteView(account_prefix),
                                                       oriel_signal::ByteView(details), oriel_signal::ByteView(identity)};
    auto signature = account.private_key.calculate_signature_for_multipart_message(parts, random);
    oriel_proto::ADVSignedDeviceIdentity signed_identity;
    signed_identity.details = details;
    signed_identity.account_signature_key = Bytes(account_pub.begin(), account_pub.end());
    signed_identity.account_signature = Bytes(signature.begin(), signature.end());
    Bytes signed_bytes = oriel_proto::encode(signed_identity);
    oriel_proto::ADVSignedDeviceIdentityHMAC container;
    const std::array<std::uint8_t, 2> hosted_prefix{6, 5};
    // A hosted account puts its prefix in front of the MAC input too, while the container carries
    // the signed bytes without it.
    Bytes mac_input = hosted ? join({hosted_prefix, signed_bytes}) : signed_bytes;
    container.hmac = hmac_sha256(adv, mac_input);
    container.details = signed_bytes;
    if (hosted) container.field_3 = oriel_proto::ADVSignedDeviceIdentityHMAC_Field3Enum::FIELD_3_VALUE_1;
    // What check_sign_reply_locked needs to judge the reply. A new pair-success replaces it, so
    // only the latest one can be verified.
    companion_identity = identity;
    sent_details = details;
    adv_secret = adv;
    // Clears earlier results, so a wait after this stanza cannot return the reply to a previous
    // one.
    sign_check.reset();
    error_reply.reset();
    Jid device(oriel_binary::CompactString(std::string_view(options.phone)), oriel_binary::Server::Pn, 0,
               options.device, 0);
    Jid lid(oriel_binary::CompactString(std::string_view(options.lid)), oriel_binary::Server::Lid, 0, options.device, 0);
    std::vector<Node> kids;
    kids.push_back(NodeBuilder("device-identity").bytes(oriel_proto::encode(container)).build());
    kids.push_back(NodeBuilder("biz").attr("name", options.business_name).build());
    kids.push_back(NodeBuilder("platform").attr("name", "android").build());
    kids.push_back(NodeBuilder("device").attr("jid", device).attr("lid", lid).build());
    return NodeBuilder("iq")
        .attr("id", "ps-" + std::to_string(++iq_counter))
        .attr("from", user_server())
        .attr("type", "set")
        .attr("t", "1700000000")
        .children({NodeBuilder("pair-success").children(std::move(kids)).build()})
        .build();
  }

  // The companion's pair-device-sign reply: the account's fields as sent, a device
  // signature of this companion over prefix || details || identity || account key.
  void check_sign_reply_locked(const Node& reply) {
    SignCheck check;
    const Node* sign = child(reply, "pair-device-sign");
    const Node* identity_node = sign ? child(*sign, "device-identity") : nullptr;
    auto bytes = identity_node ? bytes_of(*identity_node) : std::nullopt;
    std::optional<oriel_proto::ADVSignedDeviceIdentity> decoded;
    if (bytes) {
      if (auto d = oriel_proto::codec::adv_signed_device_identity_decode(*bytes)) decoded = std::move(*d);
    }
    const auto& account_pub = account.public_key.public_key_bytes();
    if (!decoded) {
      check.problem = "signed identity does not decode";
    } else if (decoded->details != sent_details ||
               decoded->account_signature_key != Bytes(account_pub.begin(), account_pub.end())) {
      check.problem = "account fields changed";
    } else if (!companion_identity || !decoded->device_signature) {
      check.problem = "no device signature";
    } else {
      // The second byte is 1, or 6 when hosted, where the account signature uses 0 or 5, so
      // neither signature can pass for the other.
      const std::array<std::uint8_t, 2> prefix{6, static_cast<std::uint8_t>(options.hosted ? 6 : 1)};
      Bytes message = join({prefix, *decoded->details, *companion_identity, account_pub});
      oriel_signal::PublicKey companion(*companion_identity);
      if (companion.verify_signature(message, *decoded->device_signature)) {
        check.verified = true;
      } else {
        check.problem = "device signature does not verify";
      }
    }
    // The leading "0" makes a missing attribute parse as 0 instead of throwing, while "7" becomes
    // "07" and still reads as 7.
    check.key_index = static_cast<std::uint32_t>(std::stoul("0" + (identity_node ? attr(*identity_node, "key-index") : "")));
    // Failed checks are stored as well, so a waiting caller wakes on either outcome and can read
    // the problem.
    sign_check = check;
    cv.notify_all();
  }

  // Sorts iq stanzas by their type and first matching child, with m held until the answer is
  // built. Replies to the phone's own stanzas are recognised first; requests after them need the
  // md namespace. Whatever matches nothing gets nullopt.
  std::optional<std::vector<Node>> on_node(const Node& n) {
    if (n.tag.view() != "iq") return std::nullopt;
    const std::string type = attr(n, "type");
    std::lock_guard lk(m);
    if (type == "result" && child(n, "pair-device-sign")) {
      check_sign_reply_locked(n);
      // The server ends the stream so that the companion logs in as a linked device.
      return std::vector<Node>{NodeBuilder("stream:error").attr("code", "515").build()};
    }
    // Takes only errors that answer a pair-success. The stored text joins code and text with a
    // space, as in "400 bad-request", and no node is sent back.
    if (type == "error" && child(n, "error") && attr(n, "id").starts_with("ps-")) {
      const Node* e = child(n, "error");
      error_reply = attr(*e, "code") + " " + attr(*e, "text");
      cv.notify_all();
      return std::vector<Node>{};
    }
    if (attr(n, "xmlns") != "md") return std::nullopt;
    if (const Node* reg = child(n, "link_code_companion_reg")) return on_link_code_locked(n, *reg);
    // The companion has to repeat this ref inside its prologue, where on_prologue_locked compares
    // it.
    if (child(n, "ref")) {
      return std::vector<Node>{iq_result(n, {NodeBuilder("ref").bytes(Bytes(options.passkey_ref.begin(),
                                                                            options.passkey_ref.end())).build()})};
    }
    if (child(n, "passkey_request_options")) {
      const std::string options_json = R"({"challenge":"AQID","userVerification":"preferred"})";
      return std::vector<Node>{
          iq_result(n, {NodeBuilder("passkey_request_options").bytes(Bytes(options_json.begin(), options_json.end())).build()})};
    }
    if (const Node* prologue = child(n, "passkey_prologue")) return on_prologue_locked(n, *prologue);
    if (const Node* nonce = child(n, "companion_nonce")) return on_companion_nonce_locked(n, *nonce);
    if (const Node* request = child(n, "encrypted_pairing_request")) return on_pairing_request_locked(n, *request);
    return std::nullopt;
  }

  // Runs the pair code exchange in two stages, with enter_code in between. The hello stores the
  // companion's wrapped ephemeral key; enter_code unwraps it and creates the phone's own; the
  // finish combines both key pairs to open the key bundle and derive the adv secret. An unknown
  // stage gets 400.
  std::optional<std::vector<Node>> on_link_code_locked(const Node& iq, const Node& reg) {
    const std::string stage = attr(reg, "stage");
    if (stage == "companion_hello") {
      auto wrapped = child_span(reg, "link_code_pairing_wrapped_companion_ephemeral_pub");
      // The 80 bytes are a 32-byte salt, a 16-byte counter block and the 32-byte wrapped key,
      // which enter_code takes apart without checking the size again. The jid has to be that of
      // this phone.
      if (!wrapped || wrapped->size() != 80 || attr(reg, "jid") != Jid::pn(options.phone).to_string()) {
        return std::vector<Node>{iq_error(iq, 400, "bad-request")};
      }
      // Can only be stored here, since unwrapping needs the code that enter_code receives.
      wrapped_companion = Bytes(wrapped->begin(), wrapped->end());
      Bytes ref(options.pairing_ref.begin(), options.pairing_ref.end());
      return std::vector<Node>{iq_result(
          iq, {NodeBuilder("link_code_companion_reg").children({NodeBuilder("link_code_pairing_ref").bytes(ref).build()}).build()})};
    }
    if (stage == "companion_finish") {
      auto bundle = child_span(reg, "link_code_pairing_wrapped_key_bundle");
      auto identity = key32(child_span(reg, "companion_identity_public"));
      auto ref = child_span(reg, "link_code_pairing_ref");
      // The 156 bytes are a 32-byte salt, a 12-byte nonce, 96 encrypted bytes and a 16-byte tag. A
      // finish that comes before enter_code finds no ephemeral key and gets 400.
      if (!bundle || bundle->size() != 156 || !identity || !ref || !primary_ephemeral) {
        return std::vector<Node>{iq_error(iq, 400, "bad-request")};
      }
      // The companion's ephemeral key was unwrapped with the typed code (enter_code).
      auto eph_shared = primary_ephemeral->private_key.calculate_agreement(*companion_ephemeral);
      auto id_shared = primary_identity.private_key.calculate_agreement(*identity);
      if (!eph_shared || !id_shared) return std::vector<Node>{iq_error(iq, 400, "bad-request")};
      const Key32 key = hkdf(*eph_shared, bundle->first(32), "link_code_pairing_key_bundle_encryption_key");
      // The nonce is bytes 32 to 43; the 112 bytes from 44 on decrypt to 96. After a wrongly typed
      // code the ephemeral secrets differ, so the tag fails and the answer is 401.
      auto plain = gcm(false, key, bundle->subspan(32, 12), bundle->subspan(44));
      const auto& primary_pub = primary_identity.public_key.public_key_bytes();
      // The plaintext holds the companion identity, the phone identity and 32 more bytes.
      // Comparing the first two ties the encrypted bundle to the identity sent in the open and to
      // this phone.
      if (!plain || plain->size() != 96 || !std::equal(identity->begin(), identity->end(), plain->begin()) ||
          !std::equal(primary_pub.begin(), primary_pub.end(), plain->begin() + 32)) {
        return std::vector<Node>{iq_error(iq, 401, "not-authorized")};
      }
      // Ephemeral secret, identity secret and the bundle's last 32 bytes, in this order; the
      // companion has to join the same 96 bytes the same way to reach the same adv secret.
      Bytes ikm = join({*eph_shared, *id_shared, std::span<const std::uint8_t>(*plain).subspan(64)});
      const Key32 adv = hkdf(ikm, std::nullopt, "adv_secret");
      Node success = pair_success_locked(*identity, adv);
      // The request is answered first, and the pair-success stanza follows it.
      return std::vector<Node>{iq_result(iq), std::move(success)};
    }
    return std::vector<Node>{iq_error(iq, 400, "bad-request")};
  }


  // Opens the passkey exchange. The companion sends its ephemeral key along with a hash that
  // commits it to a nonce it reveals later; the phone answers with its own fresh key and nonce.
  // Malformed parts or a ref other than the configured one get 400, and the stored state stays as
  // it was.
  std::optional<std::vector<Node>> on_prologue_locked(const Node& iq, const Node& prologue) {
    auto payload = child_span(prologue, "prologue_payload");
    if (!child_span(prologue, "credential_id") || !child_span(prologue, "webauthn_assertion") || !payload) {
      return std::vector<Node>{iq_error(iq, 400, "bad-request")};
    }
    auto decoded = oriel_proto::decode<oriel_proto::ProloguePayload>(*payload);
    if (!decoded || !decoded->companion_ephemeral_identity || !decoded->companion_commitment) {
      return std::vector<Node>{iq_error(iq, 400, "bad-request")};
    }
    auto identity = oriel_proto::decode<oriel_proto::CompanionEphemeralIdentity>(*decoded->companion_ephemeral_identity);
    auto commitment = decoded->companion_commitment->hash;
    // Only the length of the commitment can be checked here; the nonce it covers arrives with the
    // next request.
    if (!identity || !identity->companion_public_key || !commitment || commitment->size() != 32 ||
        identity->ref.value_or("") != options.passkey_ref) {
      return std::vector<Node>{iq_error(iq, 400, "bad-request")};
    }
    passkey_identity = *decoded->companion_ephemeral_identity;
    std::memcpy(passkey_commitment.data(), commitment->data(), 32);
    // A key that is not 32 bytes long leaves none here, and the pairing request is then refused
    // with 400.
    passkey_companion_public = key32(std::span<const std::uint8_t>(*identity->companion_public_key));
    passkey_platform = identity->platform_type.value_or(0);
    // Each prologue starts over with a new key and nonce, and the check of an earlier nonce no
    // longer counts.
    passkey_primary = fresh();
    oriel_signal::crypto::random_bytes(passkey_primary_nonce);
    nonce_checked = false;
    oriel_proto::PrimaryEphemeralIdentity mine;
    const auto& pub = passkey_primary->public_key.public_key_bytes();
    mine.primary_public_key = Bytes(pub.begin(), pub.end());
    mine.primary_nonce = Bytes(passkey_primary_nonce.begin(), passkey_primary_nonce.end());
    Node continuation = NodeBuilder("notification")
                            .attr("id", "crsc-1")
                            .attr("from", user_server())
                            .attr("type", "crsc_continuation")
                            .children({NodeBuilder("primary_ephemeral_identity").bytes(oriel_proto::encode(mine)).build()})
                            .build();
    // The result for the request comes first, then the notification that carries the phone's key
    // and nonce.
    return std::vector<Node>{iq_result(iq), std::move(continuation)};
  }

  // Second passkey step: checks the revealed nonce and computes the code to compare on both
  // devices. Without a prologue before it, or with a nonce that is not 32 bytes long, the answer
  // is 400.
  std::optional<std::vector<Node>> on_companion_nonce_locked(const Node& iq, const Node& nonce_node) {
    auto nonce = key32(bytes_of(nonce_node));
    if (!nonce || !passkey_primary) return std::vector<Node>{iq_error(iq, 400, "bad-request")};
    // The hash covers the identity bytes as received, followed by the nonce. Since the companion
    // fixed it before seeing the phone's key, it cannot choose the nonce afterwards to steer the
    // code.
    auto hash = oriel_signal::crypto::sha256(join({passkey_identity, *nonce}));
    if (hash != passkey_commitment) return std::vector<Node>{iq_error(iq, 401, "commitment-mismatch")};
    nonce_checked = true;
    // The code the phone shows: SHA-256(companion nonce || primary key), first 5 bytes XOR
    // the primary nonce, as 8 characters of the pair-code alphabet.
    const auto& pub = passkey_primary->public_key.public_key_bytes();
    auto digest = oriel_signal::crypto::sha256(join({*nonce, pub}));
    std::uint64_t bits = 0;
    // Packs 5 bytes into 40 bits, first byte highest, which makes eight groups of 5 bits.
    for (int i = 0; i < 5; ++i) bits = (bits << 8) | static_cast<std::uint8_t>(digest[i] ^ passkey_primary_nonce[i]);
    // 32 characters, one for each 5-bit value; 0, I, O and U are left out.
    static constexpr char kAlphabet[] = "123456789ABCDEFGHJKLMNPQRSTVWXYZ";
    std::string code;
    // Takes the highest group first. A value of 33 has a 1 in each of its two lowest groups and
    // gives "11111122".
    for (int g = 7; g >= 0; --g) code.push_back(kAlphabet[(bits >> (5 * g)) & 31u]);
    passkey_code = code;
    return std::vector<Node>{iq_result(iq)};
  }

  // Last passkey step: opens the encrypted request and links the companion. It is refused with 400
  // until the nonce has been checked, and with 401 when the ciphertext does not open under the
  // derived key.
  std::optional<std::vector<Node>> on_pairing_request_locked(const Node& iq, const Node& request_node) {
    auto bytes = bytes_of(request_node);
    if (!bytes || !nonce_checked || !passkey_primary || !passkey_companion_public) {
      return std::vector<Node>{iq_error(iq, 400, "bad-request")};
    }
    auto request = oriel_proto::decode<oriel_proto::EncryptedPairingRequest>(*bytes);
    auto shared = passkey_primary->private_key.calculate_agreement(*passkey_companion_public);
    if (!request || !request->ciphertext || !request->nonce || !shared) {
      return std::vector<Node>{iq_error(iq, 400, "bad-request")};
    }
    // Both sides have to build this text character for character, with the platform as a decimal
    // number, or the derived keys differ and decryption fails.
    const std::string salt =
        "Companion Pairing " + std::to_string(passkey_platform) + " with ref " + options.passkey_ref;
    const Key32 key = hkdf(*shared, text_bytes(salt), "Pairing Information Encryption Key");
    auto plain = gcm(false, key, *request->nonce, *request->ciphertext);
    if (!plain) return std::vector<Node>{iq_error(iq, 401, "not-authorized")};
    auto pairing = oriel_proto::decode<oriel_proto::PairingRequest>(*plain);
    if (!pairing) return std::vector<Node>{iq_error(iq, 400, "bad-request")};
    auto identity = key32(pairing->identity_key ? std::optional<std::span<const std::uint8_t>>(*pairing->identity_key)
                                                : std::nullopt);
    // Used as the adv secret: here the companion sends it, while the pair code exchange derives it
    // on both sides.
    auto adv = key32(pairing->field_3 ? std::optional<std::span<const std::uint8_t>>(*pairing->field_3) : std::nullopt);
    if (!identity || !adv) return std::vector<Node>{iq_error(iq, 400, "bad-request")};
    // Uses up the ephemeral key, so a repeated request or nonce gets 400 until a new prologue
    // arrives. Failed attempts return earlier and leave the key in place.
    passkey_primary.reset();
    Node success = pair_success_locked(*identity, *adv);
    return std::vector<Node>{iq_result(iq), std::move(success)};
  }
};

PhoneService::PhoneService() : PhoneService(Options{}) {}
PhoneService::PhoneService(Options options) : state_(std::make_shared<State>(std::move(options))) {}

// The closure owns a share of the state, not of this object, so it keeps working after the
// PhoneService is gone.
ServiceStandIn::Service PhoneService::service() {
  auto state = state_;
  return [state](StandInConnection&, const Node& n) { return state->on_node(n); };
}

// Keeps the refs in the order given and touches no stored state.
Node PhoneService::pair_device_iq(const std::vector<std::string>& refs, std::string id) {
  std::vector<Node> kids;
  for (const auto& r : refs) kids.push_back(NodeBuilder("ref").bytes(Bytes(r.begin(), r.end())).build());
  return NodeBuilder("iq")
      .attr("id", std::move(id))
      .attr("from", user_server())
      .attr("type", "set")
      .attr("xmlns", "md")
      .children({NodeBuilder("pair-device").children(std::move(kids)).build()})
      .build();
}

// Plays the phone scanning the companion's QR text: five fields split at commas, of which the
// third is the identity key and the fourth the adv secret, both in base64. Returns the
// pair-success stanza for the caller to send, or none when the field count, the base64 or a key
// length is wrong.
std::optional<Node> PhoneService::scan(const std::string& qr_text) {
  std::vector<std::string> fields;
  std::size_t start = 0;
  for (;;) {
    auto comma = qr_text.find(',', start);
    // After the last comma the rest of the text is one more field, even an empty one, so a
    // trailing comma adds to the count.
    fields.push_back(qr_text.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  if (fields.size() != 5) return std::nullopt;
  auto identity = base64_std(fields[2]);
  auto adv = base64_std(fields[3]);
  if (!identity || !adv) return std::nullopt;
  auto identity_key = key32(std::span<const std::uint8_t>(*identity));
  auto adv_key = key32(std::span<const std::uint8_t>(*adv));
  if (!identity_key || !adv_key) return std::nullopt;
  std::lock_guard lk(state_->m);
  return state_->pair_success_locked(*identity_key, *adv_key);
}

// Plays the user typing the pair code on the phone. Unwraps the companion's ephemeral key with the
// code, creates the phone's own and wraps that with the same code under a new salt. Returns the
// notification to send, or none when no companion_hello has been accepted yet. Each call replaces
// both ephemeral keys.
std::optional<Node> PhoneService::enter_code(const std::string& code) {
  std::lock_guard lk(state_->m);
  State& s = *state_;
  if (!s.wrapped_companion) return std::nullopt;
  const Bytes& w = *s.wrapped_companion;
  // salt (32) || counter block (16) || the companion's key under AES-256-CTR.
  const Key32 key = code_key(code, std::span<const std::uint8_t>(w).first(32));
  std::array<std::uint8_t, 16> counter{};
  std::memcpy(counter.data(), w.data() + 32, 16);
  Key32 companion{};
  std::memcpy(companion.data(), w.data() + 48, 32);
  // CTR mode uses the same XOR for both directions and carries no integrity check. A wrong code
  // therefore goes unnoticed here and just yields other bytes; companion_finish fails on them
  // later.
  oriel_signal::crypto::aes_256_ctr128_xor(key, counter, companion);
  s.companion_ephemeral = companion;
  s.primary_ephemeral = State::fresh();
  Key32 salt{};
  oriel_signal::crypto::random_bytes(salt);
  oriel_signal::crypto::random_bytes(counter);
  const Key32 wrap_key = code_key(code, salt);
  Key32 mine = s.primary_ephemeral->public_key.public_key_bytes();
  // Keeps the starting counter for the message, apart from the array handed to the cipher; the
  // companion needs the starting value to unwrap the key.
  const std::array<std::uint8_t, 16> first_counter = counter;
  oriel_signal::crypto::aes_256_ctr128_xor(wrap_key, counter, mine);
  // The same 80-byte layout as the companion's: salt, counter block, wrapped key.
  Bytes wrapped = join({salt, first_counter, mine});
  const auto& identity = s.primary_identity.public_key.public_key_bytes();
  std::vector<Node> kids;
  kids.push_back(NodeBuilder("link_code_pairing_wrapped_primary_ephemeral_pub").bytes(std::move(wrapped)).build());
  kids.push_back(NodeBuilder("primary_identity_pub").bytes(Bytes(identity.begin(), identity.end())).build());
  kids.push_back(NodeBuilder("link_code_pairing_ref").bytes(Bytes(s.options.pairing_ref.begin(), s.options.pairing_ref.end())).build());
  return NodeBuilder("notification")
      .attr("id", "lc-1")
      .attr("from", user_server())
      .attr("type", "link_code_companion_reg")
      .children({NodeBuilder("link_code_companion_reg").attr("stage", "primary_hello").children(std::move(kids)).build()})
      .build();
}

// Without options the notification has no child, and the companion can ask for them with an iq
// that on_node answers.
Node PhoneService::passkey_prologue_request(std::optional<std::string> options) {
  auto b = NodeBuilder("notification").attr("id", "pk-1").attr("from", user_server()).attr("type", "passkey_prologue_request");
  if (options) {
    return std::move(b)
        .children({NodeBuilder("passkey_request_options").bytes(Bytes(options->begin(), options->end())).build()})
        .build();
  }
  return std::move(b).build();
}

// Needs no lock: the account key is made in the constructor and not changed afterwards.
std::array<std::uint8_t, 32> PhoneService::account_public() const {
  return state_->account.public_key.public_key_bytes();
}

// The secret of the latest pair-success, to compare with the one the companion holds; none before
// the first.
std::optional<std::array<std::uint8_t, 32>> PhoneService::last_adv_secret() const {
  std::lock_guard lk(state_->m);
  return state_->adv_secret;
}

// Returns at once when a reply is already stored, and none when kWaitLimit passes. A returned
// check may still be a failed one, so look at verified.
std::optional<PhoneService::SignCheck> PhoneService::wait_for_sign_reply() const {
  std::unique_lock lk(state_->m);
  state_->cv.wait_for(lk, kWaitLimit, [&] { return state_->sign_check.has_value(); });
  return state_->sign_check;
}

// Waits like wait_for_sign_reply, but for the companion's refusal of a pair-success.
std::optional<std::string> PhoneService::wait_for_error_reply() const {
  std::unique_lock lk(state_->m);
  state_->cv.wait_for(lk, kWaitLimit, [&] { return state_->error_reply.has_value(); });
  return state_->error_reply;
}

// None until a companion nonce has matched its commitment; a later match replaces the code.
std::optional<std::string> PhoneService::passkey_code() const {
  std::lock_guard lk(state_->m);
  return state_->passkey_code;
}

}  // namespace oriel_standin
