// Passkey linking: notifications, request options, the authenticator's answer and the
// handoff exchange with the primary device.

#include "pair/passkey/passkey_flow.hpp"

#include <sodium.h>

#include <nlohmann/json.hpp>

#include "pair/pair_internal.hpp"
#include "oriel/service/client_context.hpp"
#include "oriel_binary/builder.hpp"
#include "oriel_core/log.hpp"
#include "oriel_core/shortcake/shortcake_utils.hpp"
#include "oriel_core/text/utf8.hpp"
#include "oriel_signal/crypto/primitives.hpp"

namespace oriel::passkey {

namespace asio = boost::asio;
using pair::SharedNode;
using oriel_binary::Node;
using oriel_binary::NodeBuilder;
using oriel_core::shortcake::ShortcakeUtils;

// ---- the error and the options ----

PasskeyError PasskeyError::no_credential() {
  return PasskeyError(Kind::NoCredential, "no passkey registered for this account on the authenticator", {});
}
PasskeyError PasskeyError::user_cancelled() {
  return PasskeyError(Kind::UserCancelled, "user cancelled or the ceremony timed out", {});
}
PasskeyError PasskeyError::invalid_options(std::string why) {
  return PasskeyError(Kind::InvalidOptions, "invalid request options: " + why, why);
}
PasskeyError PasskeyError::authenticator_backend(std::string why) {
  return PasskeyError(Kind::AuthenticatorBackend, "authenticator backend error: " + why, why);
}
PasskeyError PasskeyError::link_flow(std::string why) {
  return PasskeyError(Kind::LinkFlow, "passkey linking flow error: " + why, why);
}

std::expected<UserVerification, PasskeyError> parse_user_verification(std::string_view text) {
  if (text == "required") return UserVerification::Required;
  if (text == "preferred") return UserVerification::Preferred;
  if (text == "discouraged") return UserVerification::Discouraged;
  return std::unexpected(PasskeyError::invalid_options("unsupported userVerification: " + std::string(text)));
}

namespace {

std::shared_ptr<spdlog::logger> log() { return oriel_core::log::logger("oriel::passkey"); }

// URL-safe base64 without padding; a pad character, a character outside the alphabet or
// non-zero leftover bits fail.
std::expected<std::vector<std::uint8_t>, std::string> decode_base64url(const std::string& text) {
  std::vector<std::uint8_t> out(text.size() * 3 / 4 + 3);
  std::size_t len = 0;
  const char* end = nullptr;
  if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &len, &end,
                        sodium_base64_VARIANT_URLSAFE_NO_PADDING) != 0 ||
      end != text.data() + text.size()) {
    return std::unexpected(std::string("invalid base64url input"));
  }
  out.resize(len);
  return out;
}

}  // namespace

std::expected<AssertionRequest, PasskeyError> parse_request_options(const std::string& options) {
  using nlohmann::json;
  json doc;
  try {
    doc = json::parse(options);
  } catch (const json::exception& e) {
    return std::unexpected(PasskeyError::invalid_options(e.what()));
  }
  AssertionRequest out;
  if (!doc.is_object() || !doc.contains("challenge") || !doc["challenge"].is_string()) {
    return std::unexpected(PasskeyError::invalid_options("missing challenge"));
  }
  auto challenge = decode_base64url(doc["challenge"].get<std::string>());
  if (!challenge) return std::unexpected(PasskeyError::invalid_options("challenge b64url: " + challenge.error()));
  if (challenge->empty()) return std::unexpected(PasskeyError::invalid_options("empty challenge"));
  out.challenge = std::move(*challenge);
  if (doc.contains("rpId")) {
    if (!doc["rpId"].is_string()) return std::unexpected(PasskeyError::invalid_options("rpId must be a string"));
    out.rp_id = doc["rpId"].get<std::string>();
  }
  if (doc.contains("allowCredentials")) {
    const json& list = doc["allowCredentials"];
    if (!list.is_array()) return std::unexpected(PasskeyError::invalid_options("allowCredentials must be an array"));
    for (const json& item : list) {
      if (!item.is_object() || !item.contains("id") || !item["id"].is_string()) {
        return std::unexpected(PasskeyError::invalid_options("allowCredentials[].id must be a string"));
      }
      auto id = decode_base64url(item["id"].get<std::string>());
      if (!id) return std::unexpected(PasskeyError::invalid_options("credential id b64url: " + id.error()));
      if (id->empty()) return std::unexpected(PasskeyError::invalid_options("allowCredentials[].id is empty"));
      out.allow_credentials.push_back(std::move(*id));
    }
  }
  if (doc.contains("userVerification")) {
    const json& uv = doc["userVerification"];
    if (!uv.is_string()) return std::unexpected(PasskeyError::invalid_options("userVerification must be a string"));
    auto parsed = parse_user_verification(uv.get<std::string>());
    if (!parsed) return std::unexpected(std::move(parsed.error()));
    out.user_verification = *parsed;
  }
  if (doc.contains("timeout")) {
    const json& t = doc["timeout"];
    if (t.is_number_unsigned()) {
      out.timeout = t.get<std::uint64_t>();
    } else if (t.is_number_integer() && t.get<std::int64_t>() >= 0) {
      out.timeout = static_cast<std::uint64_t>(t.get<std::int64_t>());
    }
  }
  out.options_json = options;
  return out;
}

std::optional<std::vector<std::uint8_t>> child_payload(const oriel_binary::NodeRef& node, std::string_view tag) {
  const oriel_binary::NodeRef* child = node.get_optional_child(tag);
  if (child == nullptr) return std::nullopt;
  if (const auto* bytes = child->content_bytes()) return std::vector<std::uint8_t>(bytes->begin(), bytes->end());
  if (auto text = child->content_str()) return std::vector<std::uint8_t>(text->begin(), text->end());
  return std::nullopt;
}

Node build_prologue_node(std::vector<std::uint8_t> credential_id, std::vector<std::uint8_t> assertion,
                         std::vector<std::uint8_t> payload, std::optional<std::array<std::uint8_t, 32>> proof) {
  std::vector<Node> children;
  children.push_back(NodeBuilder("credential_id").bytes(std::move(credential_id)).build());
  children.push_back(NodeBuilder("webauthn_assertion").bytes(std::move(assertion)).build());
  children.push_back(NodeBuilder("prologue_payload").bytes(std::move(payload)).build());
  if (proof) {
    children.push_back(NodeBuilder("pairing_handoff_proof").bytes(std::span<const std::uint8_t>(*proof)).build());
  }
  return NodeBuilder("passkey_prologue").children(std::move(children)).build();
}

// ---- what the flow needs of the client's context ----

namespace {

struct DeviceMaterial {
  std::int32_t platform_type = 0;
  Key32 noise_public{};
  Key32 identity_public{};
};

// One iq of the exchange: namespace "md" to the user server, the client's default timeout.
asio::awaitable<std::expected<request::IqAnswer, PasskeyError>> query(client::ClientContext& ctx,
                                                                     request::InfoQueryType type, Node child) {
  request::InfoQuery q;
  q.namespace_ = "md";
  q.query_type = type;
  q.to = oriel_binary::Jid("", oriel_binary::Server::Pn);
  std::vector<Node> content;
  content.push_back(std::move(child));
  q.content.emplace(std::in_place_index<2>, std::move(content));
  auto answer = co_await ctx.send_iq(std::move(q));
  if (!answer) co_return std::unexpected(PasskeyError::link_flow(answer.error().message()));
  co_return std::move(*answer);
}

DeviceMaterial device_material(const pair::LinkingService& linking) {
  auto snap = linking.device_snapshot();
  const store::Device& d = snap->device;
  DeviceMaterial m;
  if (d.device_props && d.device_props->platform_type) m.platform_type = static_cast<std::int32_t>(*d.device_props->platform_type);
  m.noise_public = d.noise_key.public_key.public_key_bytes();
  m.identity_public = d.identity_key.public_key.public_key_bytes();
  return m;
}

asio::awaitable<void> commit_adv_secret(client::ClientContext& ctx, Key32 secret) {
  {
      store::DeviceCommand command(store::DeviceCommand::SetAdvSecretKey{secret});
    co_await ctx.persistence_manager()->process_command(std::move(command));
  }
}

// Clears the open flag on every way out of an open.
struct OpenFlag {
  std::atomic<bool>& flag;
  ~OpenFlag() { flag.store(false, std::memory_order_release); }
};

// The detached steps: `alive` keeps the client that owns `linking`.
asio::awaitable<void> fetch_task([[maybe_unused]] std::shared_ptr<const void> alive, pair::LinkingService& linking) {
  auto options = co_await fetch_request_options(linking.context());
  if (options) {
    co_await drive_passkey_request(linking, std::move(*options));
    co_return;
  }
  log()->warn("failed to fetch passkey request options: {}", options.error().message());
  linking.context().event_bus().dispatch(events::PasskeyFailed{options.error().message(), false});
}

asio::awaitable<void> auto_drive_task([[maybe_unused]] std::shared_ptr<const void> alive, pair::LinkingService& linking,
                                      std::shared_ptr<PasskeyAuthenticator> auth, std::string options) {
  (void)co_await auto_drive_response(linking, std::move(auth), std::move(options));
}

asio::awaitable<void> continuation_task([[maybe_unused]] std::shared_ptr<const void> alive, pair::LinkingService& linking,
                                        std::vector<std::uint8_t> identity) {
  auto done = co_await linking.drive_continuation(std::move(identity));
  if (done) co_return;
  log()->warn("passkey continuation failed: {}", done.error().message());
  linking.context().event_bus().dispatch(events::PasskeyFailed{done.error().message(), true});
}

std::optional<std::string> utf8_text(const std::optional<std::vector<std::uint8_t>>& bytes) {
  if (!bytes) return std::nullopt;
  std::string text(bytes->begin(), bytes->end());
  if (!oriel_core::text::is_utf8(text)) return std::nullopt;
  return text;
}

}  // namespace

// ---- the flow ----

asio::awaitable<void> handle_passkey_notification(pair::LinkingService& linking, SharedNode notification) {
  const oriel_binary::NodeRef& root = notification->root();
  if (!pair::from_user_server(root)) {
    log()->warn("ignoring passkey notification from a non-server JID");
    co_return;
  }
  if (auto options = utf8_text(child_payload(root, "passkey_request_options"))) {
    co_await drive_passkey_request(linking, std::move(*options));
    co_return;
  }
  auto task = fetch_task(linking.context().keep_alive(), linking);
  linking.context().runtime()->spawn_detached(std::move(task));
}

asio::awaitable<std::expected<std::string, PasskeyError>> fetch_request_options(client::ClientContext& ctx) {
  Node ask = NodeBuilder("passkey_request_options").build();
  auto answer = co_await query(ctx, request::InfoQueryType::Get, std::move(ask));
  if (!answer) {
    co_return std::unexpected(PasskeyError::link_flow("passkey_request_options iq failed: " + answer.error().message()));
  }
  auto options = utf8_text(child_payload((*answer)->root(), "passkey_request_options"));
  if (!options) co_return std::unexpected(PasskeyError::link_flow("missing passkey_request_options in response"));
  co_return std::move(*options);
}

asio::awaitable<void> drive_passkey_request(pair::LinkingService& linking_service, std::string options) {
  std::optional<Key32> handoff;
  {
    auto snap = linking_service.device_snapshot();
    const store::Device& d = snap->device;
    if (d.pn || d.lid || d.account) {
      auto key = ShortcakeUtils::derive_pairing_handoff_hmac_key(d.adv_secret_key);
      if (key) {
        handoff = *key;
      } else {
        log()->warn("failed to derive pairing-handoff key: {}", key.error().message());
      }
    }
  }
  auto& linking = linking_service.state();
  {
    auto guard = co_await linking.passkey_m.lock();
    linking.passkey.handoff_key = handoff;
  }
  client::ClientContext& ctx = linking_service.context();
  ctx.event_bus().dispatch(events::PasskeyRequest{options, {}});
  auto authenticator = co_await linking_service.passkey_authenticator();
  if (!authenticator) co_return;
  auto task = auto_drive_task(ctx.keep_alive(), linking_service, std::move(authenticator), std::move(options));
  ctx.runtime()->spawn_detached(std::move(task));
}

asio::awaitable<std::expected<void, PasskeyError>> auto_drive_response(pair::LinkingService& linking,
                                                                      std::shared_ptr<PasskeyAuthenticator> authenticator,
                                                                      std::string options) {
  std::expected<void, PasskeyError> result;
  auto request = parse_request_options(options);
  if (!request) {
    result = std::unexpected(std::move(request.error()));
  } else {
    auto response = co_await authenticator->get_assertion(std::move(*request));
    if (!response) {
      result = std::unexpected(std::move(response.error()));
    } else {
      result = co_await linking.send_passkey_response(std::move(*response));
    }
  }
  if (!result) {
    log()->warn("passkey auto-drive failed: {}", result.error().message());
    linking.context().event_bus().dispatch(events::PasskeyFailed{result.error().message(), false});
  }
  co_return result;
}

asio::awaitable<void> handle_passkey_continuation(pair::LinkingService& linking, SharedNode notification) {
  const oriel_binary::NodeRef& root = notification->root();
  if (!pair::from_user_server(root)) {
    log()->warn("ignoring passkey continuation from a non-server JID");
    co_return;
  }
  auto identity = child_payload(root, "primary_ephemeral_identity");
  if (!identity) {
    log()->warn("passkey continuation missing primary_ephemeral_identity");
    linking.context().event_bus().dispatch(events::PasskeyFailed{"missing primary_ephemeral_identity", true});
    co_return;
  }
  auto task = continuation_task(linking.context().keep_alive(), linking, std::move(*identity));
  linking.context().runtime()->spawn_detached(std::move(task));
}

}  // namespace oriel::passkey

namespace oriel::pair {

namespace asio = boost::asio;
using passkey::PasskeyError;
using passkey::ShortcakeSession;
using oriel_core::shortcake::ShortcakeUtils;

asio::awaitable<std::expected<void, PasskeyError>> LinkingService::send_passkey_response(
    passkey::AssertionResponse response) {
  auto alive = ctx_.keep_alive();
  auto& linking = state_;
  if (linking.passkey_open.exchange(true, std::memory_order_acq_rel)) {
    co_return std::unexpected(PasskeyError::link_flow("a passkey open is already in progress"));
  }
  passkey::OpenFlag open{linking.passkey_open};
  std::optional<passkey::Key32> handoff;
  {
    auto guard = co_await linking.passkey_m.lock();
    if (linking.passkey.session) co_return std::unexpected(PasskeyError::link_flow("a passkey link is already in progress"));
    handoff = std::exchange(linking.passkey.handoff_key, std::nullopt);
  }
  const passkey::DeviceMaterial material = passkey::device_material(*this);
  oriel_binary::Node ask = oriel_binary::NodeBuilder("ref").build();
  auto ref_answer = co_await passkey::query(ctx_, request::InfoQueryType::Get, std::move(ask));
  if (!ref_answer) co_return std::unexpected(PasskeyError::link_flow("ref iq failed: " + ref_answer.error().message()));
  auto ref = passkey::utf8_text(passkey::child_payload((*ref_answer)->root(), "ref"));
  if (!ref) co_return std::unexpected(PasskeyError::link_flow("missing ref in server response"));

  oriel_signal::KeyPair ephemeral = ShortcakeUtils::generate_companion_ephemeral_keypair();
  const passkey::Key32 nonce = ShortcakeUtils::generate_companion_nonce();
  passkey::Key32 adv_secret{};
  oriel_signal::crypto::random_bytes(adv_secret);
  auto identity =
      ShortcakeUtils::build_companion_ephemeral_identity(ephemeral.public_key.public_key_bytes(), material.platform_type, *ref);
  const passkey::Key32 commitment = ShortcakeUtils::commitment_hash(identity, nonce);
  auto payload = ShortcakeUtils::build_prologue_payload(identity, commitment);
  std::optional<passkey::Key32> proof;
  if (handoff) proof = ShortcakeUtils::compute_pairing_handoff_proof(*handoff, payload);
  oriel_binary::Node prologue =
      passkey::build_prologue_node(std::move(response.credential_id), std::move(response.webauthn_assertion),
                                   std::move(payload), proof);
  // The session is stored before the prologue goes out: the phone's continuation can be
  // handled before this task resumes from the prologue's answer, and must find it. The open
  // flag keeps every other open out meanwhile.
  ShortcakeSession session{*ref, std::move(ephemeral), nonce, adv_secret, material.platform_type, proof.has_value(),
                           std::nullopt, 0};
  {
    auto guard = co_await linking.passkey_m.lock();
    linking.passkey.session.emplace(std::move(session));
  }
  auto sent = co_await passkey::query(ctx_, request::InfoQueryType::Set, std::move(prologue));
  if (!sent) {
    // Withdraw the session unless a continuation already took it on.
    auto guard = co_await linking.passkey_m.lock();
    auto& stored = linking.passkey.session;
    if (stored && stored->stage == 0 && stored->companion_nonce == nonce) stored.reset();
    co_return std::unexpected(PasskeyError::link_flow("passkey_prologue iq failed: " + sent.error().message()));
  }
  co_return std::expected<void, PasskeyError>();
}

asio::awaitable<std::expected<void, PasskeyError>> LinkingService::drive_continuation(
    std::vector<std::uint8_t> primary_identity) {
  auto alive = ctx_.keep_alive();
  auto& linking = state_;
  std::optional<ShortcakeSession> session;
  {
    auto guard = co_await linking.passkey_m.lock();
    session = std::exchange(linking.passkey.session, std::nullopt);
  }
  if (!session) co_return std::unexpected(PasskeyError::link_flow("continuation without an active session"));
  if (session->stage != 0) co_return std::unexpected(PasskeyError::link_flow("unexpected continuation for this stage"));
  auto primary = ShortcakeUtils::parse_primary_ephemeral_identity(primary_identity);
  if (!primary) {
    co_return std::unexpected(PasskeyError::link_flow("primary ephemeral identity: " + primary.error().message()));
  }
  auto reveal = oriel_binary::NodeBuilder("companion_nonce")
                    .bytes(std::span<const std::uint8_t>(session->companion_nonce))
                    .build();
  auto revealed = co_await passkey::query(ctx_, request::InfoQueryType::Set, std::move(reveal));
  if (!revealed) {
    co_return std::unexpected(PasskeyError::link_flow("companion_nonce iq failed: " + revealed.error().message()));
  }
  auto key = ShortcakeUtils::derive_encryption_key(session->ephemeral, primary->public_key, session->platform_type,
                                                   session->ref);
  if (!key) co_return std::unexpected(PasskeyError::link_flow("encryption key: " + key.error().message()));
  const std::string code =
      ShortcakeUtils::derive_verification_code(session->companion_nonce, primary->public_key, primary->nonce);
  const std::string shown = code.substr(0, 4) + "-" + code.substr(4);
  const bool handoff = session->handoff;
  session->encryption_key = *key;
  session->stage = 1;
  {
    auto guard = co_await linking.passkey_m.lock();
    linking.passkey.session = std::move(session);
  }
  ctx_.event_bus().dispatch(events::PasskeyVerificationCode{shown, handoff});
  if (handoff && co_await passkey_authenticator()) co_return co_await send_passkey_confirmation();
  co_return std::expected<void, PasskeyError>();
}

asio::awaitable<std::expected<void, PasskeyError>> LinkingService::send_passkey_confirmation() {
  auto alive = ctx_.keep_alive();
  auto& linking = state_;
  std::optional<ShortcakeSession> session;
  {
    auto guard = co_await linking.passkey_m.lock();
    if (!linking.passkey.session) {
      co_return std::unexpected(PasskeyError::link_flow("confirmation without an active session"));
    }
    if (linking.passkey.session->stage != 1) {
      co_return std::unexpected(PasskeyError::link_flow("confirmation before the verification stage"));
    }
    session = std::exchange(linking.passkey.session, std::nullopt);
  }
  if (!session->encryption_key) {
    co_return std::unexpected(PasskeyError::link_flow("confirmation before encryption key derived"));
  }
  const passkey::DeviceMaterial material = passkey::device_material(*this);
  auto plain = ShortcakeUtils::build_pairing_request(material.noise_public, material.identity_public, session->adv_secret);
  auto encrypted = ShortcakeUtils::encrypt_pairing_request(plain, *session->encryption_key);
  oriel_signal::crypto::secure_zero(plain);
  if (!encrypted) co_return std::unexpected(PasskeyError::link_flow("encrypt pairing request: " + encrypted.error().message()));
  auto node = oriel_binary::NodeBuilder("encrypted_pairing_request")
                  .bytes(ShortcakeUtils::build_encrypted_pairing_request(*encrypted))
                  .build();
  // The ADV secret the primary receives is committed before the request goes out: the
  // pair-success that follows can be handled before this task resumes from the answer, and
  // must verify against it. A failed request puts the former secret back.
  const passkey::Key32 former = device_snapshot()->device.adv_secret_key;
  co_await passkey::commit_adv_secret(ctx_, session->adv_secret);
  auto confirmed = co_await passkey::query(ctx_, request::InfoQueryType::Set, std::move(node));
  if (!confirmed) {
    co_await passkey::commit_adv_secret(ctx_, former);
    co_return std::unexpected(
        PasskeyError::link_flow("encrypted_pairing_request iq failed: " + confirmed.error().message()));
  }
  session->stage = 2;
  co_return std::expected<void, PasskeyError>();
}

asio::awaitable<std::shared_ptr<passkey::PasskeyAuthenticator>> LinkingService::passkey_authenticator() {
  auto alive = ctx_.keep_alive();
  auto guard = co_await state_.passkey_m.lock();
  co_return state_.passkey.authenticator;
}

asio::awaitable<void> LinkingService::set_passkey_authenticator(
    std::shared_ptr<passkey::PasskeyAuthenticator> authenticator) {
  auto alive = ctx_.keep_alive();
  auto guard = co_await state_.passkey_m.lock();
  state_.passkey.authenticator = std::move(authenticator);
}

}  // namespace oriel::pair
