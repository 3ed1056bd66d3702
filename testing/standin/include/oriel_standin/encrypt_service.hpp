#pragma once
// The stand-in's "encrypt" namespace: it keeps each device's uploaded key bundle (keyed by
// the device JID the connection logged in as), answers the count and digest queries from
// it, takes signed pre-key rotations, and serves bundles to fetches (one one-time key per
// fetch, then removed; an unknown device is refused with 406). Tests can script the next
// answers of a request kind: a server error code, or silence (no answer at all).
// Thread-safe: connections of several clients may call it at once.

#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "oriel_binary/jid.hpp"
#include "oriel_binary/node.hpp"
#include "oriel_standin/service_standin.hpp"

namespace oriel_standin {

class EncryptService {
 public:
  using Bytes = std::vector<std::uint8_t>;
  struct Bundle {
    std::uint32_t registration_id = 0;
    Bytes identity;
    std::uint32_t signed_id = 0;
    Bytes signed_public;
    Bytes signature;
    std::map<std::uint32_t, Bytes> one_time;  // id -> public key
  };
  // The request kinds: "upload", "count", "digest", "rotate", "fetch".
  // A scripted answer: an error code, or none for silence.
  using Scripted = std::optional<std::uint16_t>;

  // The answer to `request` from `device`: none when it is not an "encrypt" iq; an empty
  // list for silence.
  std::optional<std::vector<oriel_binary::Node>> handle(const oriel_binary::Jid& device,
                                                        const oriel_binary::Node& request);
  // As a stand-in service keyed by StandInConnection::client_device(). The service must
  // outlive the stand-in's connections.
  ServiceStandIn::Service as_service();

  // The next answers to requests of `kind`, in order, before the normal answers resume.
  void script(std::string kind, Scripted answer);
  // What `device` holds on the server now.
  std::optional<Bundle> bundle(const oriel_binary::Jid& device) const;
  // The one-time key ids each upload of `device` offered, accepted or not, in order.
  std::vector<std::vector<std::uint32_t>> uploads(const oriel_binary::Jid& device) const;
  // How many requests of `kind` arrived (from any device).
  std::size_t requests(const std::string& kind) const;
  // Places `bundle` as `device`'s (a peer that uploaded elsewhere).
  void put_bundle(const oriel_binary::Jid& device, Bundle bundle);

 private:
  std::vector<oriel_binary::Node> answer(const std::string& owner, const std::string& kind,
                                         const oriel_binary::Node& request);
  oriel_binary::Node fetch_user(const oriel_binary::Jid& jid);

  mutable std::mutex m_;
  std::map<std::string, Bundle> bundles_;
  std::map<std::string, std::vector<std::vector<std::uint32_t>>> uploads_;
  std::map<std::string, std::deque<Scripted>> script_;
  std::map<std::string, std::size_t> counts_;
};

}  // namespace oriel_standin
