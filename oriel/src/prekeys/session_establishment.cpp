#include "prekeys/session_establishment.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "oriel_binary/jid_forms.hpp"
#include "oriel_core/log.hpp"
#include "oriel_core/sync/join_set.hpp"
#include "oriel_signal/core/address.hpp"
#include "prekeys/prekeys_log.hpp"

namespace oriel::prekeys {

namespace {

using oriel_binary::Jid;
using oriel_binary::ObservedJid;
using request::ClientError;

std::string observed(const Jid& j) { return ObservedJid{j}.to_string(); }

struct Checked {
  std::size_t index = 0;
  std::expected<bool, oriel_core::Error> has_session;
};

boost::asio::awaitable<Checked> check_one(std::size_t index, Jid device, SessionCheck check) {
  const auto address = oriel_binary::to_protocol_address<oriel_signal::ProtocolAddress>(device);
  auto answer = co_await check(std::string(address.as_str()));
  co_return Checked{index, std::move(answer)};
}

}  // namespace

boost::container::small_vector<std::string_view, 4> distinct_users(std::span<const Jid> devices) {
  boost::container::small_vector<std::string_view, 4> out;
  for (const Jid& d : devices) {
    const std::string_view user = d.user_view();
    if (std::find(out.begin(), out.end(), user) == out.end()) out.push_back(user);
  }
  return out;
}

bool is_device_unregistered(const oriel_core::Error& error) {
  const auto* rejection = request::ServerErrorCode::from_error_chain(error);
  return rejection != nullptr && rejection->code() == 406;
}

boost::asio::awaitable<void> SessionSteps::wait_for_offline_delivery_end() { co_return; }

boost::asio::awaitable<std::vector<Jid>> SessionSteps::resolve_encryption_jids(std::vector<Jid> devices) {
  co_return devices;
}

boost::asio::awaitable<SessionResult> ensure_e2e_sessions(std::shared_ptr<oriel_core::runtime::Runtime> rt, Steps steps,
                                                          std::vector<Jid> devices) {
  if (devices.empty()) co_return SessionResult{};
  co_await steps->wait_for_offline_delivery_end();
  auto mapped = co_await resolve_lid_mappings(steps, std::move(devices));
  co_return co_await ensure_sessions_inner(std::move(rt), std::move(steps), std::move(mapped));
}

boost::asio::awaitable<std::vector<Jid>> resolve_lid_mappings(Steps steps, std::vector<Jid> devices) {
  co_return co_await steps->resolve_encryption_jids(std::move(devices));
}

boost::asio::awaitable<SessionResult> ensure_sessions_inner(std::shared_ptr<oriel_core::runtime::Runtime> rt, Steps steps,
                                                            std::vector<Jid> devices) {
  // Pre-filter: only a cached "present" answer drops a device; it never waits.
  {
    auto scratch = oriel_signal::ProtocolAddress::empty(oriel_signal::DeviceId{});
    std::erase_if(devices, [&](const Jid& d) {
      oriel_binary::reset_protocol_address(d, scratch);
      return steps->try_has_session(scratch) == std::optional<bool>(true);
    });
  }
  if (devices.empty()) co_return SessionResult{};

  const SessionCheck check = steps->open_checks();
  std::vector<bool> needs(devices.size(), false);
  {
    oriel_core::sync::JoinSet<Checked> checks(rt);
    std::size_t next = 0;
    while (next < devices.size() || !checks.is_empty()) {
      while (next < devices.size() && checks.len() < kSessionChecksInFlight) {
        checks.spawn(check_one(next, devices[next], check));
        ++next;
      }
      auto done = co_await checks.join_next();
      if (!done) break;
      if (!*done) continue;  // a check that never ran: the device gets no session this time
      const Checked& c = **done;
      if (!c.has_session) {
        sessions_log()->warn("Failed to check session for {}: {}", observed(devices[c.index]),
                             c.has_session.error().message());
      } else if (!*c.has_session) {
        needs[c.index] = true;
      }
    }
  }
  std::vector<Jid> kept;
  for (std::size_t i = 0; i < devices.size(); ++i) {
    if (needs[i]) kept.push_back(std::move(devices[i]));
  }
  for (std::size_t start = 0; start < kept.size(); start += kEstablishBatchSize) {
    const std::size_t end = std::min(kept.size(), start + kEstablishBatchSize);
    std::vector<Jid> batch(kept.begin() + static_cast<std::ptrdiff_t>(start), kept.begin() + static_cast<std::ptrdiff_t>(end));
    auto r = co_await fetch_and_establish_sessions(steps, std::move(batch));
    if (!r) co_return r;
  }
  co_return SessionResult{};
}

boost::asio::awaitable<SessionResult> fetch_and_establish_sessions(Steps steps, std::vector<Jid> devices) {
  if (devices.empty()) co_return SessionResult{};
  auto fetched = co_await steps->fetch(devices, PreKeyFetchReason::identity());
  if (!fetched) {
    ClientError error = ClientError::iq(std::move(fetched).error());
    if (is_device_unregistered(error)) {
      sessions_log()->debug(
          "Prekey fetch returned 406 for {} device(s); refreshing their device lists before failing the send",
          devices.size());
      co_await steps->invalidate_device_caches_for(devices);
    }
    co_return std::unexpected(std::move(error));
  }

  std::vector<Jid> unregistered;
  for (const RejectedDevice& r : fetched->rejected) {
    if (r.code == 406) unregistered.push_back(r.jid);
  }
  if (!unregistered.empty()) {
    sessions_log()->debug("prekey fetch rejected {} of {} device(s) as unregistered; refreshing their device lists",
                          unregistered.size(), devices.size());
    co_await steps->invalidate_device_caches_for(std::move(unregistered));
  }

  const BundleInstall install = steps->open_installs();
  std::size_t succeeded = 0;
  std::int32_t missing = 0;
  std::int32_t failed = 0;
  for (const Jid& device : devices) {
    auto it = fetched->bundles.find(device);
    if (it == fetched->bundles.end()) {
      ++missing;
      if (device.device == 0) {
        sessions_log()->warn("Server did not return prekeys for primary phone {}", observed(device));
      } else {
        sessions_log()->debug("Server did not return prekeys for {}", observed(device));
      }
      continue;
    }
    auto installed = co_await install(device, it->second);
    if (installed) {
      ++succeeded;
      sessions_log()->debug("Successfully established session with {}", observed(device));
    } else {
      ++failed;
      sessions_log()->warn("Failed to establish session with {}: {}", observed(device), installed.error().message());
    }
  }
  if (missing > 0 || failed > 0) {
    sessions_log()->debug("Session establishment: {} succeeded, {} missing prekeys, {} failed (of {} requested)",
                          succeeded, missing, failed, devices.size());
  }
  if (succeeded > 0) {
    auto flushed = co_await steps->flush();
    if (!flushed) co_return std::unexpected(ClientError::internal(std::move(flushed).error()));
  }
  co_return SessionResult{};
}

boost::asio::awaitable<std::expected<bool, oriel_core::Error>> check_session_exists(
    std::shared_ptr<store::PersistenceManager> persistence, Jid device) {
  const auto snapshot = persistence->get_device_snapshot();
  const auto address = oriel_binary::to_protocol_address<oriel_signal::ProtocolAddress>(device);
  auto has = co_await snapshot->backend->has_session(std::string(address.as_str()));
  if (!has) {
    co_return std::unexpected(
        oriel_core::Error(fmt::format("Failed to check session for {}: {}", observed(device), has.error().message())));
  }
  co_return *has;
}

boost::asio::awaitable<SessionResult> establish_primary_phone_session_immediate(
    std::shared_ptr<store::PersistenceManager> persistence) {
  const auto snapshot = persistence->get_device_snapshot();
  const store::Device& device = snapshot->device;
  if (!device.pn) co_return std::unexpected(ClientError::not_logged_in());
  if (!device.lid) {
    sessions_log()->debug("No own LID yet, skipping primary phone session check");
    co_return SessionResult{};
  }
  const Jid lid = device.lid->with_device(0);
  const Jid pn = device.pn->with_device(0);
  auto lid_session = co_await check_session_exists(persistence, lid);
  auto pn_session = co_await check_session_exists(persistence, pn);
  if (lid_session && *lid_session) {
    sessions_log()->debug("LID session with {} exists", observed(lid));
  } else if (pn_session && *pn_session) {
    sessions_log()->debug("PN-only session for own device 0 — will migrate on first message");
  } else {
    sessions_log()->debug("No session with own device 0 — will establish on first message");
  }
  co_return SessionResult{};
}

}  // namespace oriel::prekeys
