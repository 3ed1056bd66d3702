#pragma once
// The stand-in's media side: a store of uploaded files (plain, or sealed by the test-only
// sealer), the "w:m" exchange that grants a new `auth` per query and names the media hosts,
// and HTTPS media hosts on 127.0.0.1 (certificates from a TestCa) that serve the store to a
// GET with a live `auth` (401 unknown, 403 revoked) and the file's token (else 404), or
// play a per-host script. Requests are recorded. Usable from any thread.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "oriel_binary/node.hpp"
#include "oriel_core/download/media_type.hpp"
#include "oriel_standin/service_standin.hpp"
#include "oriel_standin/test_ca.hpp"

namespace oriel_standin {

// What a test gets back from an upload: the reference fields a message would carry.
struct UploadedMedia {
  std::string direct_path;
  std::optional<std::vector<std::uint8_t>> media_key;  // none for a plain file
  std::vector<std::uint8_t> file_enc_sha256;            // the body's hash (the token's source)
  std::vector<std::uint8_t> file_sha256;                // the plaintext's hash
  std::uint64_t file_length = 0;
};

class MediaStandIn {
 public:
  struct Settings {
    std::optional<std::string> ttl = "3600";
    std::optional<std::string> auth_ttl;
    // Answer the query with an iq error of this code, or not at all.
    std::optional<std::uint32_t> refuse_code;
    bool silent = false;
  };

  MediaStandIn() = default;
  explicit MediaStandIn(Settings settings) : settings_(std::move(settings)) {}

  UploadedMedia upload_plain(std::vector<std::uint8_t> plaintext);
  UploadedMedia upload_sealed(const std::vector<std::uint8_t>& plaintext, oriel_core::download::MediaType type);

  // The hosts the answer names, in order ("127.0.0.1:{port}" for a MediaHost).
  void set_hosts(std::vector<std::string> hosts);
  void set_settings(Settings settings);
  // Later GETs with `auth` are refused with 403.
  void revoke(const std::string& auth);
  // Every auth granted so far, in order.
  std::vector<std::string> granted() const;
  std::size_t queries() const;

  // The answers to `request`, or none when it is not the "w:m" set.
  std::optional<std::vector<oriel_binary::Node>> answer(const oriel_binary::Node& request);
  static ServiceStandIn::Service as_service(std::shared_ptr<MediaStandIn> service);

  // The status and body of a GET of `target` (path and query) by the store's rules.
  std::pair<unsigned, std::string> serve(const std::string& target) const;

 private:
  UploadedMedia store(std::vector<std::uint8_t> body, UploadedMedia media);

  mutable std::mutex m_;
  Settings settings_;
  std::vector<std::string> hosts_;
  std::vector<std::string> granted_;
  std::set<std::string> revoked_;
  std::map<std::string, std::pair<std::string, std::string>> files_;  // path -> (token, body)
  std::size_t queries_ = 0;
};

// One HTTPS media host over a MediaStandIn's store; each connection answers one request.
class MediaHost {
 public:
  // What the host does with the next requests (the store's answer when none is set).
  struct Script {
    enum class Kind : std::uint8_t { Serve, Status, Redirect, ResetMidBody, Stall, Trickle, FlipByte, Endless };
    Kind kind = Kind::Serve;
    unsigned status = 500;     // Status
    std::string location;      // Redirect (302)
  };

  MediaHost(const TestCa& ca, const MediaStandIn& store);
  ~MediaHost();
  MediaHost(const MediaHost&) = delete;
  MediaHost& operator=(const MediaHost&) = delete;

  void set_script(Script script);
  std::uint16_t port() const { return port_; }
  std::string host() const { return "127.0.0.1:" + std::to_string(port_); }
  // Request targets in arrival order.
  std::vector<std::string> requests() const;

  class Impl;

 private:
  std::uint16_t port_ = 0;
  std::shared_ptr<Impl> impl_;
};

}  // namespace oriel_standin
