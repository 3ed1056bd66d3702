/*
 * Finds a message secret by trying sources from the nearest to the farthest: the in-memory write
 * buffer, the store, then the application's resolver. Both lookups turn the sender into a text
 * address without device, stop at the first hit and end in resolve_msg_secret_via_app, which puts
 * ask_resolver under a time limit. They differ in when the alternate address is tried and in
 * whether a message time comes back with the secret. The sources struct holds raw buffer and
 * backend pointers, which the caller keeps valid until the awaitable completes.
 */
#include "msg_secret/lookup.hpp"

#include "msg_secret/msg_secret.hpp"
#include "oriel_core/log.hpp"

namespace oriel::msg_secret {

namespace {

const std::string kTarget = "oriel::message::msg_secret";

boost::asio::awaitable<std::optional<SecretBytes>> ask_resolver(std::shared_ptr<OriginalMessageResolver> resolver,
                                                                std::string chat, std::string sender,
                                                                std::string msg_id,
                                                                std::optional<std::string> alternate) {
  // The arguments are passed as copies, since chat and msg_id are needed again for the second
  // question. A first answer of, say, 16 bytes is dropped and the alternate is still asked.
  auto first = co_await resolver->resolve(chat, sender, msg_id);
  if (first && first->size() == 32) co_return first;
  if (alternate && *alternate != sender) {
    auto second = co_await resolver->resolve(chat, *alternate, msg_id);
    if (second && second->size() == 32) co_return second;
  }
  co_return std::nullopt;
}

}  // namespace

boost::asio::awaitable<std::optional<SecretBytes>> resolve_msg_secret_via_app(SecretSources sources,
                                                                               std::string log_id, std::string chat,
                                                                               std::string sender, std::string msg_id,
                                                                               std::optional<std::string> alternate) {
  // Returning here also means the runtime is dereferenced only when a resolver is installed.
  if (!sources.resolver) co_return std::nullopt;
  // An asio awaitable does not start until it is awaited, so the resolver first runs inside the
  // timeout below. With a budget of 5 seconds, a first question that takes 4 leaves 1 for the
  // alternate.
  auto asked = ask_resolver(sources.resolver, std::move(chat), std::move(sender), std::move(msg_id),
                            std::move(alternate));
  auto r = co_await oriel_core::runtime::timeout(*sources.runtime, sources.resolver_timeout, std::move(asked));
  // The outer result is empty only on a timeout; a resolver that found nothing gives a present but
  // empty inner optional, which is returned without a warning.
  if (!r) {
    oriel_core::log::logger(kTarget)->warn("[msg:{}] original_message_resolver timed out", log_id);
    co_return std::nullopt;
  }
  co_return std::move(*r);
}

boost::asio::awaitable<std::optional<std::pair<SecretBytes, std::int64_t>>> lookup_addon_target_secret(
    SecretSources sources, std::string log_id, std::string chat, oriel_binary::Jid sender, std::string msg_id,
    std::optional<oriel_binary::Jid> alternate) {
  const std::string sender_text = sender.to_non_ad_string();
  std::optional<std::string> alt_text;
  if (alternate) alt_text = alternate->to_non_ad_string();
  // The buffer comes first because a secret that is queued but not yet written would be missed by
  // the store.
  if (auto hit = sources.buffer->lookup(chat, sender_text, msg_id)) co_return hit;
  if (alt_text) {
    if (auto hit = sources.buffer->lookup(chat, *alt_text, msg_id)) co_return hit;
  }
  auto primary = co_await sources.backend->get_msg_secret_with_ts(chat, sender_text, msg_id);
  // A failed read under the sender skips the store's alternate read and goes straight to the
  // resolver. Only a clean miss leads to the alternate.
  if (!primary) {
    oriel_core::log::logger(kTarget)->warn("[msg:{}] backend error reading secret_encrypted_message secret: {}", log_id,
                                           primary.error().chain_text());
  } else if (*primary) {
    co_return std::move(*primary);
  } else if (alt_text) {
    auto alt = co_await sources.backend->get_msg_secret_with_ts(chat, *alt_text, msg_id);
    if (!alt) {
      oriel_core::log::logger(kTarget)->warn("[msg:{}] secret_encrypted_message alternate secret lookup failed: {}",
                                             log_id, alt.error().chain_text());
    } else if (*alt) {
      co_return std::move(*alt);
    }
  }
  auto app = co_await resolve_msg_secret_via_app(sources, log_id, chat, sender_text, msg_id, alt_text);
  // The resolver supplies bytes without a time, so 0 stands for an unknown parent time and callers
  // must not read it as a real date.
  if (app) co_return std::pair(std::move(*app), std::int64_t{0});
  co_return std::nullopt;
}

boost::asio::awaitable<std::optional<SecretBytes>> lookup_bot_target_secret(SecretSources sources, std::string log_id,
                                                                            std::string chat, oriel_binary::Jid sender,
                                                                            std::string msg_id) {
  const std::string sender_text = sender.to_non_ad_string();
  if (auto hit = sources.buffer->lookup(chat, sender_text, msg_id)) co_return std::move(hit->first);
  auto primary = co_await sources.backend->get_msg_secret(chat, sender_text, msg_id);
  if (!primary) {
    oriel_core::log::logger(kTarget)->warn("[msg:{}] backend error reading message_secret: {}", log_id,
                                           primary.error().chain_text());
  } else if (*primary) {
    co_return std::move(*primary);
  } else {
    // The alternate is worked out only after a clean miss under the sender, which saves a store
    // query on the common path. Its address then gets the same order, buffer before store.
    auto alt = co_await alternate_msg_secret_jid(*sources.backend, sender);
    if (!alt) {
      oriel_core::log::logger(kTarget)->warn("[msg:{}] msmsg: alternate lookup failed: {}", log_id,
                                             alt.error().chain_text());
    } else if (*alt) {
      const std::string alt_text = (*alt)->to_non_ad_string();
      if (auto hit = sources.buffer->lookup(chat, alt_text, msg_id)) co_return std::move(hit->first);
      auto stored = co_await sources.backend->get_msg_secret(chat, alt_text, msg_id);
      if (!stored) {
        oriel_core::log::logger(kTarget)->warn("[msg:{}] msmsg: alternate lookup failed: {}", log_id,
                                               stored.error().chain_text());
      } else if (*stored) {
        co_return std::move(*stored);
      }
    }
  }
  std::optional<std::string> alt_text;
  // Derived anew because the earlier result is local to the miss branch, and after a failed
  // primary read it was never computed. An error here only leaves the alternate empty, so the
  // resolver is still asked under the sender.
  if (auto again = co_await alternate_msg_secret_jid(*sources.backend, sender); again && *again) {
    alt_text = (*again)->to_non_ad_string();
  }
  co_return co_await resolve_msg_secret_via_app(sources, log_id, chat, sender_text, msg_id, alt_text);
}

}  // namespace oriel::msg_secret
