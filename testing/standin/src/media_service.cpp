/*
 * Stands in for a media store and the HTTPS host that serves it. Uploads are kept in memory under
 * a generated path with a token made from their hash; the node service grants numbered auth
 * values, and a download needs a granted auth, the path and the token. MediaHost listens on the
 * loopback address and asks the store for the proper answer, which its current script may then
 * replace, damage, slow down or cut off. The store and the host each have their own mutex, and the
 * host reads the store by reference.
 */
#include "oriel_standin/media_service.hpp"

#include <openssl/sha.h>

#include <condition_variable>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "oriel_binary/builder.hpp"
#include "oriel_core/download/download_request.hpp"
#include "oriel_core/download/testing/media_sealer.hpp"
#include "oriel_standin/service_nodes.hpp"

namespace oriel_standin {

using oriel_binary::Node;
using oriel_binary::NodeBuilder;
namespace asio = boost::asio;
namespace http = boost::beast::http;

namespace {

std::vector<std::uint8_t> sha256_of(const std::vector<std::uint8_t>& b) {
  std::vector<std::uint8_t> out(32);
  SHA256(b.data(), b.size(), out.data());
  return out;
}

// The value of `key` in a query text ("a=1&b=2"), or none.
std::optional<std::string> query_value(const std::string& query, const std::string& key) {
  std::size_t at = 0;
  while (at <= query.size()) {
    // Without a further '&' the pair runs to the end of the text, and the next start lies past it,
    // which ends the loop. For "a=1&b=2" the pairs are cut at 0 to 3 and 4 to 7.
    const std::size_t end = std::min(query.find('&', at), query.size());
    const std::string pair = query.substr(at, end - at);
    // The '=' is part of the prefix, so "token" does not match "token2=x". A present key with no
    // value gives an empty string, not none.
    if (pair.starts_with(key + "=")) return pair.substr(key.size() + 1);
    at = end + 1;
  }
  return std::nullopt;
}

}  // namespace

// Paths are numbered by the files stored so far, so the first is /v/t62/f1. The entry pairs the
// token a download must present with the body it receives.
UploadedMedia MediaStandIn::store(std::vector<std::uint8_t> body, UploadedMedia media) {
  std::lock_guard lk(m_);
  media.direct_path = "/v/t62/f" + std::to_string(files_.size() + 1);
  media.file_enc_sha256 = sha256_of(body);
  // A keyed upload takes its token from the hash of the sealed body. For a plain upload the stored
  // body is the plaintext, so both hashes are equal.
  const std::span<const std::uint8_t> token_hash = media.media_key ? media.file_enc_sha256 : media.file_sha256;
  files_[media.direct_path] = {oriel_core::download::base64_url_no_pad(token_hash), std::string(body.begin(), body.end())};
  return media;
}

UploadedMedia MediaStandIn::upload_plain(std::vector<std::uint8_t> plaintext) {
  UploadedMedia media;
  media.file_sha256 = sha256_of(plaintext);
  media.file_length = plaintext.size();
  return store(std::move(plaintext), std::move(media));
}

UploadedMedia MediaStandIn::upload_sealed(const std::vector<std::uint8_t>& plaintext, oriel_core::download::MediaType type) {
  UploadedMedia media;
  media.media_key = std::vector<std::uint8_t>(32);
  // The key depends only on the number of stored files, which makes runs repeatable: the first
  // file gets 1, 8, 15 and so on, the second 32, 39, 46. The cast wraps values above 255.
  for (std::size_t i = 0; i < 32; ++i) (*media.media_key)[i] = static_cast<std::uint8_t>(files_.size() * 31 + i * 7 + 1);
  media.file_sha256 = sha256_of(plaintext);
  media.file_length = plaintext.size();
  // Only the sealed bytes reach the store; file_sha256 and file_length above describe the
  // plaintext.
  auto sealed = oriel_core::download::testing::seal(plaintext, *media.media_key, oriel_core::download::media_key_info(type));
  return store(std::move(sealed), std::move(media));
}

void MediaStandIn::set_hosts(std::vector<std::string> hosts) {
  std::lock_guard lk(m_);
  hosts_ = std::move(hosts);
}
void MediaStandIn::set_settings(Settings settings) {
  std::lock_guard lk(m_);
  settings_ = std::move(settings);
}
void MediaStandIn::revoke(const std::string& auth) {
  std::lock_guard lk(m_);
  revoked_.insert(auth);
}
std::vector<std::string> MediaStandIn::granted() const {
  std::lock_guard lk(m_);
  return granted_;
}
std::size_t MediaStandIn::queries() const {
  std::lock_guard lk(m_);
  return queries_;
}

// Other requests get nullopt. A matching one is counted before the settings can silence or refuse
// it, so queries() can exceed the number of grants.
std::optional<std::vector<Node>> MediaStandIn::answer(const Node& request) {
  if (request.tag.view() != "iq" || attr_text(request, "xmlns") != "w:m" || attr_text(request, "type") != "set" ||
      request.get_optional_child("media_conn") == nullptr) {
    return std::nullopt;
  }
  std::lock_guard lk(m_);
  ++queries_;
  if (settings_.silent) return std::vector<Node>{};
  if (settings_.refuse_code) return std::vector<Node>{iq_error(request, *settings_.refuse_code, "internal-server-error")};
  // Silenced and refused queries use up no number: the first grant is auth-1 however many failed
  // before it.
  const std::string auth = "auth-" + std::to_string(granted_.size() + 1);
  granted_.push_back(auth);
  NodeBuilder conn = NodeBuilder("media_conn").attr("auth", auth);
  if (settings_.ttl) conn = std::move(conn).attr("ttl", *settings_.ttl);
  if (settings_.auth_ttl) conn = std::move(conn).attr("auth_ttl", *settings_.auth_ttl);
  std::vector<Node> hosts;
  for (const auto& h : hosts_) hosts.push_back(NodeBuilder("host").attr("hostname", h).build());
  if (!hosts.empty()) conn = std::move(conn).children(std::move(hosts));
  return std::vector<Node>{iq_result(request, {std::move(conn).build()})};
}

ServiceStandIn::Service MediaStandIn::as_service(std::shared_ptr<MediaStandIn> service) {
  return [service](StandInConnection&, const Node& request) { return service->answer(request); };
}

// The checks run in a fixed order: 401 for a missing or never granted auth, 403 for a revoked one,
// then 404 for an unknown path or a wrong token. A revoked auth therefore gives 403 even for a
// path that does not exist.
std::pair<unsigned, std::string> MediaStandIn::serve(const std::string& target) const {
  const auto q = target.find('?');
  const std::string path = target.substr(0, q);
  const std::string query = q == std::string::npos ? "" : target.substr(q + 1);
  std::lock_guard lk(m_);
  const auto auth = query_value(query, "auth");
  if (!auth || std::find(granted_.begin(), granted_.end(), *auth) == granted_.end()) return {401, ""};
  if (revoked_.contains(*auth)) return {403, ""};
  const auto file = files_.find(path);
  // A missing token is none, which compares unequal to the stored text and gives 404 as well.
  if (file == files_.end() || query_value(query, "token") != file->second.first) return {404, ""};
  return {200, file->second.second};
}

// The accept loop on its own thread, one thread per connection; every wait ends at stop.
class MediaHost::Impl {
 public:
  Impl(const TestCa& ca, const MediaStandIn& store) : store_(store), ssl_(asio::ssl::context::tls_server) {
    const ServerIdentity id = ca.issue_server({"127.0.0.1", "localhost"});
    ssl_.use_certificate_chain(asio::buffer(id.certificate_pem));
    ssl_.use_private_key(asio::buffer(id.private_key_pem), asio::ssl::context::pem);
    acceptor_.open(asio::ip::tcp::v4());
    acceptor_.set_option(asio::socket_base::reuse_address(true));
    // Port 0 lets the system pick a free port, which is read back below once the socket is bound.
    acceptor_.bind({asio::ip::make_address("127.0.0.1"), 0});
    acceptor_.listen();
    // Accept then returns an error when nobody is connecting, so the loop gets back to its stop
    // check instead of blocking the destructor's join.
    acceptor_.non_blocking(true);
    port = acceptor_.local_endpoint().port();
    // Started last, because accept_loop uses the listening acceptor at once.
    thread_ = std::thread([this] { accept_loop(); });
  }
  ~Impl() {
    {
      std::lock_guard lk(m_);
      stopping_ = true;
    }
    cv_.notify_all();
    // The accept thread is joined first: only it adds workers, so the list is final afterwards.
    thread_.join();
    std::vector<std::thread> workers;
    {
      std::lock_guard lk(m_);
      workers.swap(workers_);
    }
    // Joined without m_, since a worker takes that lock in pause and would otherwise never finish.
    for (auto& t : workers) t.join();
  }

  std::uint16_t port = 0;
  Script script;
  std::vector<std::string> requests;
  // Guards script, requests, the stop flag and the worker list; port is written before the threads
  // start.
  mutable std::mutex m_;

 private:
  void accept_loop() {
    for (;;) {
      {
        std::unique_lock lk(m_);
        // Serves as both the 10 ms polling interval and the stop signal.
        if (cv_.wait_for(lk, std::chrono::milliseconds(10), [&] { return stopping_; })) return;
      }
      boost::system::error_code ec;
      asio::ip::tcp::socket socket(io_);
      acceptor_.accept(socket, ec);
      if (ec) continue;
      std::lock_guard lk(m_);
      workers_.emplace_back([this, s = std::move(socket)]() mutable { serve_one(std::move(s)); });
    }
  }

  // Waits `d`, or less when the host stops; false once it stopped.
  bool pause(std::chrono::milliseconds d) {
    std::unique_lock lk(m_);
    return !cv_.wait_for(lk, d, [&] { return stopping_; });
  }

  void serve_one(asio::ip::tcp::socket socket) {
    boost::system::error_code ec;
    asio::ssl::stream<asio::ip::tcp::socket> stream(std::move(socket), ssl_);
    stream.handshake(asio::ssl::stream_base::server, ec);
    if (ec) return;
    boost::beast::flat_buffer buffer;
    http::request<http::empty_body> request;
    http::read(stream, buffer, request, ec);
    if (ec) return;
    Script now;
    {
      std::lock_guard lk(m_);
      requests.emplace_back(request.target());
      // Each request works on its own copy, so a script set later affects only later requests.
      now = script;
    }
    using K = Script::Kind;
    auto [status, body] = store_.serve(std::string(request.target()));
    if (now.kind == K::Stall) {
      // Reads the request but sends nothing, holding the connection open until the host stops.
      while (pause(std::chrono::milliseconds(100))) {
      }
      return;
    }
    if (now.kind == K::Status) {
      status = now.status;
      body.clear();
    }
    http::response_header<> head;
    head.version(11);
    head.result(now.kind == K::Redirect ? 302u : status);
    if (now.kind == K::Redirect) head.set(http::field::location, now.location);
    // Endless declares 10 GiB, 10 times 2^30 bytes, so the client keeps expecting more.
    const std::uint64_t declared = now.kind == K::Endless ? std::uint64_t{10} << 30 : body.size();
    head.set(http::field::content_length, std::to_string(declared));
    head.set(http::field::connection, "close");
    if (now.kind == K::Redirect) body.clear();
    // Changes one bit of the middle byte, index 2 of 5, so the length still fits and only a check
    // of the content can tell.
    if (now.kind == K::FlipByte && !body.empty()) body[body.size() / 2] ^= 0x01;
    std::ostringstream text;
    // The header goes out by itself, which leaves each branch below free to decide how the body
    // follows.
    text << head;
    asio::write(stream, asio::buffer(text.str()), ec);
    if (ec) return;
    if (now.kind == K::Endless) {
      const std::string chunk(65536, 'x');
      while (!ec && pause(std::chrono::milliseconds(0))) asio::write(stream, asio::buffer(chunk), ec);
      return;
    }
    if (now.kind == K::Trickle) {
      // One byte every 200 ms, so a 5-byte body takes about a second; a stop ends it early.
      for (std::size_t i = 0; i < body.size() && !ec && pause(std::chrono::milliseconds(200)); ++i) {
        asio::write(stream, asio::buffer(body.data() + i, 1), ec);
      }
      return;
    }
    if (now.kind == K::ResetMidBody) {
      asio::write(stream, asio::buffer(body.data(), body.size() / 2), ec);
      // Closing with a linger time of zero resets the TCP connection instead of ending it in
      // order, after half of the declared body.
      stream.lowest_layer().set_option(asio::socket_base::linger(true, 0), ec);
      stream.lowest_layer().close(ec);
      return;
    }
    asio::write(stream, asio::buffer(body), ec);
    stream.shutdown(ec);
  }

  // Held by reference: the store has to outlive the host and its threads.
  const MediaStandIn& store_;
  asio::ssl::context ssl_;
  asio::io_context io_;
  asio::ip::tcp::acceptor acceptor_{io_};
  std::condition_variable cv_;
  bool stopping_ = false;
  std::thread thread_;
  std::vector<std::thread> workers_;
};

MediaHost::MediaHost(const TestCa& ca, const MediaStandIn& store) : impl_(std::make_shared<Impl>(ca, store)) {
  port_ = impl_->port;
}
MediaHost::~MediaHost() = default;

void MediaHost::set_script(Script script) {
  std::lock_guard lk(impl_->m_);
  impl_->script = std::move(script);
}

std::vector<std::string> MediaHost::requests() const {
  std::lock_guard lk(impl_->m_);
  return impl_->requests;
}

}  // namespace oriel_standin
