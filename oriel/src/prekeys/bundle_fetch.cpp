#include "prekeys/bundle_fetch.hpp"

#include <algorithm>

#include "oriel_binary/jid_forms.hpp"
#include "prekeys_log.hpp"
#include "oriel_core/sync/join_set.hpp"
#include "oriel_signal/core/address.hpp"

namespace oriel::prekeys {

namespace {

using oriel_binary::Jid;
using oriel_binary::ObservedJid;

using detail::prekeys_log;

struct Loaded {
  Jid companion;
  std::optional<PublicKeyBytes> identity;
};

boost::asio::awaitable<Loaded> load_account_identity(Jid companion, IdentityLoader load) {
  const Jid primary = companion.with_device(0);
  const auto address = oriel_binary::to_protocol_address<oriel_signal::ProtocolAddress>(primary);
  auto stored = co_await load(std::string(address.as_str()));
  Loaded out{std::move(companion), std::nullopt};
  if (!stored) {
    prekeys_log()->debug("ADV fallback: failed to load account identity for {}: {}", ObservedJid{primary}.to_string(),
                         stored.error());
  } else if (*stored && (*stored)->size() == 32) {
    PublicKeyBytes key{};
    std::copy((*stored)->begin(), (*stored)->end(), key.begin());
    out.identity = key;
  }
  co_return out;
}

}  // namespace

boost::asio::awaitable<AccountIdentities> collect_account_identities(std::shared_ptr<oriel_core::runtime::Runtime> rt,
                                                                     std::vector<Jid> jids, IdentityLoader load) {
  AccountIdentities out;
  std::erase_if(jids, [](const Jid& j) { return j.device == 0; });
  if (jids.empty()) co_return out;
  oriel_core::sync::JoinSet<Loaded> loads(rt);
  std::size_t next = 0;
  while (next < jids.size() || !loads.is_empty()) {
    while (next < jids.size() && loads.len() < kAccountIdentityLoadsInFlight) {
      loads.spawn(load_account_identity(jids[next++], load));
    }
    auto done = co_await loads.join_next();
    if (!done) break;
    if (*done && (*done)->identity) out.insert_or_assign((*done)->companion, *(*done)->identity);
  }
  co_return out;
}

boost::asio::awaitable<std::expected<PreKeyFetchOutcome, request::IqError>> fetch_pre_keys(
    std::shared_ptr<oriel_core::runtime::Runtime> rt, std::shared_ptr<PreKeyIqChannel> channel, std::vector<Jid> jids,
    std::optional<PreKeyFetchReason> reason, IdentityLoader load) {
  PreKeyFetchSpec spec = reason ? PreKeyFetchSpec::with_reason(jids, std::move(*reason)) : PreKeyFetchSpec::new_(jids);
  auto identities = co_await collect_account_identities(rt, std::move(jids), std::move(load));
  spec = PreKeyFetchSpec::with_account_identities(std::move(spec), std::move(identities));
  auto outcome = co_await execute(*channel, std::move(spec));
  if (outcome) {
    for (const auto& entry : outcome->bundles) {
      prekeys_log()->debug("Successfully parsed pre-key bundle for {}", ObservedJid{entry.first}.to_string());
    }
  }
  co_return outcome;
}

}  // namespace oriel::prekeys
