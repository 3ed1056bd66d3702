#include "oriel/cache_store/typed_cache.hpp"

#include <exception>

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>
#include <fmt/format.h>

#include "oriel_binary/jid_forms.hpp"
#include "oriel_core/log.hpp"
#include "oriel_core/runtime.hpp"
#include "oriel_core/runtime_impl.hpp"
#include "oriel_core/text/duration_format.hpp"
#include "oriel_core/text/redaction.hpp"

namespace oriel::cache_store {

std::string key_text(std::uint32_t k) { return std::to_string(k); }

std::string key_log_form(const KeyRef& k) {
  struct Visit {
    std::string operator()(std::string_view s) const { return oriel_core::text::phone_token(s); }
    std::string operator()(std::uint32_t n) const { return std::to_string(n); }
    std::string operator()(const oriel_binary::Jid* j) const { return oriel_binary::ObservedJid{*j}.to_string(); }
  };
  return std::visit(Visit{}, k);
}

namespace detail {
namespace {

const std::shared_ptr<spdlog::logger>& log() {
  static const auto logger = oriel_core::log::logger("oriel::cache_store");
  return logger;
}

template <class... Args>
void warn(fmt::format_string<const std::string&, std::string, Args...> f, const External& ext, const KeyRef& key,
          Args&&... args) {
  if (!log()->should_log(spdlog::level::warn)) return;
  log()->warn(f, ext.ns, key_log_form(key), std::forward<Args>(args)...);
}

// The decoder's and encoder's messages without the library's "[json.exception...] " tag.
// A syntax error is reported by position only: the library's text quotes the input.
std::string json_message(const nlohmann::json::exception& e) {
  if (auto* pe = dynamic_cast<const nlohmann::json::parse_error*>(&e)) {
    return fmt::format("syntax error at byte {}", pe->byte);
  }
  std::string_view w = e.what();
  auto close = w.find("] ");
  return std::string(close == std::string_view::npos ? w : w.substr(close + 2));
}

bool is_own_cancellation(const boost::system::system_error& e) {
  return e.code() == boost::asio::error::operation_aborted;
}

// Runs one store call under the cache's time limit. Gives the call's result, or the text
// of what went wrong instead.
template <class T>
boost::asio::awaitable<std::expected<T, std::string>> bounded(External ext,
                                                              boost::asio::awaitable<std::expected<T, CacheStoreError>> call) {
  static oriel_core::runtime_impl::DefaultRuntime rt;
  try {
    auto r = co_await oriel_core::runtime::timeout(rt, ext.call_timeout, std::move(call));
    if (!r) co_return std::unexpected(fmt::format("no answer within {}", ext.call_timeout));
    if (!*r) co_return std::unexpected(r->error().message());
    if constexpr (std::is_void_v<T>) {
      co_return std::expected<T, std::string>();
    } else {
      co_return std::move(**r);
    }
  } catch (const boost::system::system_error& e) {
    if (is_own_cancellation(e)) throw;
    co_return std::unexpected(std::string(e.what()));
  } catch (const std::exception& e) {
    co_return std::unexpected(std::string(e.what()));
  }
}

}  // namespace

boost::asio::awaitable<std::optional<Bytes>> external_get(const External& ext, std::string key, KeyRef log_key) {
  auto call = ext.store->get(ext.ns, key);
  auto r = co_await bounded(ext, std::move(call));
  if (!r) {
    warn("TypedCache[{}]: get({}) error: {}", ext, log_key, r.error());
    co_return std::nullopt;
  }
  co_return std::move(*r);
}

boost::asio::awaitable<void> external_set(const External& ext, std::string key, KeyRef log_key, Bytes value) {
  auto call = ext.store->set(ext.ns, std::move(key), std::move(value), ext.ttl);
  auto r = co_await bounded(ext, std::move(call));
  if (!r) warn("TypedCache[{}]: set({}) error: {}", ext, log_key, r.error());
}

boost::asio::awaitable<void> external_delete(const External& ext, std::string key, KeyRef log_key) {
  auto call = ext.store->delete_entry(ext.ns, std::move(key));
  auto r = co_await bounded(ext, std::move(call));
  if (!r) warn("TypedCache[{}]: delete({}) error: {}", ext, log_key, r.error());
}

void warn_deserialise(const External& ext, KeyRef log_key, const nlohmann::json::exception& e) {
  warn("TypedCache[{}]: deserialise failed for {}: {}", ext, log_key, json_message(e));
}

void warn_serialise(const External& ext, KeyRef log_key, const nlohmann::json::exception& e) {
  warn("TypedCache[{}]: serialise failed for {}: {}", ext, log_key, json_message(e));
}

}  // namespace detail
}  // namespace oriel::cache_store
