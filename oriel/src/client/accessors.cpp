// The account's own identity, the group cache, message cache keys, the logging of failed
// background steps, and the client's SendContextResolver.

#include <spdlog/spdlog.h>

#include "oriel/client/client.hpp"
#include "client/connection_core.hpp"
#include "send/send_service.hpp"
#include "prekeys/session_service.hpp"
#include "device_registry/device_service.hpp"
#include "lid_pn_cache/lid_mapping_service.hpp"
#include "oriel/signal_store/signal_store_service.hpp"
#include "send/dm.hpp"
#include "oriel_binary/jid_forms.hpp"
#include "oriel_core/log.hpp"

namespace oriel::client {

namespace asio = boost::asio;
using oriel_binary::Jid;

namespace {

std::shared_ptr<spdlog::logger> accessors_log() { return oriel_core::log::logger("oriel::client::accessors"); }

oriel_core::Error not_available(const char* what) { return oriel_core::Error(std::string(what) + " not available"); }

// `e` under its own message, so its type stays visible to find_cause.
template <class E>
oriel_core::Error boxed(E e) {
  std::string message = e.message();
  return oriel_core::Error(std::move(message), std::move(e));
}

class ClientSendContext final : public SendContextResolver {
 public:
  explicit ClientSendContext(std::shared_ptr<Client> client) : client_(std::move(client)) {}

  asio::awaitable<SendResult<std::vector<Jid>>> resolve_devices(std::vector<Jid> users) override {
    auto slot = client_->send_context_slots().get_user_devices;
    if (!slot) co_return co_await client_->devices().get_user_devices(std::move(users));
    co_return co_await slot(std::move(users));
  }

  asio::awaitable<SendResult<PreKeyBundles>> fetch_prekeys(std::vector<Jid> devices) override {
    auto fetched = co_await fetch(std::move(devices), std::nullopt);
    if (!fetched) co_return std::unexpected(boxed(std::move(fetched.error())));
    co_return std::move(fetched->bundles);
  }

  asio::awaitable<SendResult<prekeys::PreKeyFetchOutcome>> fetch_prekeys_for_identity_check(
      std::vector<Jid> devices) override {
    auto fetched = co_await fetch(std::move(devices), prekeys::PreKeyFetchReason::identity());
    if (fetched) co_return std::move(*fetched);
    if (const auto* code = request::ServerErrorCode::from_error_chain(fetched.error())) {
      co_return std::unexpected(boxed(request::ServerErrorCode(*code)));
    }
    co_return std::unexpected(boxed(std::move(fetched.error())));
  }

  asio::awaitable<SendResult<cache_store::GroupInfo>> resolve_group_info(Jid group) override {
    auto slot = client_->send_context_slots().query_group_info;
    if (!slot) co_return std::unexpected(not_available("group query"));
    co_return co_await slot(std::move(group));
  }

  asio::awaitable<std::optional<std::string>> get_lid_for_phone(std::string phone_user) override {
    co_return co_await client_->lid_mapping().cache()->get_current_lid(phone_user);
  }

  void on_local_identity_change(Jid device) override { client_->react_to_local_identity_change(std::move(device)); }

  asio::awaitable<std::optional<SessionGuardSet>> lock_device_sessions(std::vector<Jid> devices) override {
    if (devices.empty()) co_return std::nullopt;
    auto& sends = client_->send_service();
    auto keys = co_await sends.build_session_lock_keys(std::move(devices));
    co_return co_await sends.session_guards_for(std::move(keys));
  }

 private:
  asio::awaitable<std::expected<prekeys::PreKeyFetchOutcome, request::IqError>> fetch(
      std::vector<Jid> devices, std::optional<prekeys::PreKeyFetchReason> reason) {
    auto slot = client_->send_context_slots().fetch_pre_keys;
    if (!slot) co_return co_await client_->sessions().fetch_pre_keys(std::move(devices), std::move(reason));
    co_return co_await slot(std::move(devices), std::move(reason));
  }

  std::shared_ptr<Client> client_;
};

}  // namespace

bool Client::is_own_jid(const Jid& jid) const { return is_own_user(*core_, jid); }

asio::awaitable<events::ChatMessageId> Client::make_chat_message_id(Jid chat, std::string id) {
  auto self = shared_from_this();
  chat = co_await lid_mapping_->resolve_encryption_jid(std::move(chat));
  co_return events::ChatMessageId{std::move(chat), std::move(id)};
}

void Client::log_sync_error(std::string_view what, const oriel_core::Error& error) const {
  bool quiet = core_->expected_disconnect.load() || !core_->is_running.load();
  if (const auto* iq = oriel_core::find_cause<request::IqError>(error)) {
    quiet = quiet || iq->kind() == request::IqError::Kind::NotConnected ||
            iq->kind() == request::IqError::Kind::InternalChannelClosed;
  }
  auto log = accessors_log();
  if (quiet) {
    log->debug("Skipping {} during shutdown: {}", what, error.message());
  } else {
    log->warn("Failed {}: {}", what, error.message());
  }
}

std::shared_ptr<SendContextResolver> Client::send_context() {
  return std::make_shared<ClientSendContext>(shared_from_this());
}

}  // namespace oriel::client
