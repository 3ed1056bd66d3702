/*
 * Turns a WebSocket URL and its settings into an open connection with a running reader task.
 * Settings are checked and TLS is prepared before any lookup, then the host is resolved, and TCP,
 * TLS and the upgrade run on the connection's own strand. The event channel, shutdown watch,
 * transport and reader are built only after that succeeds. The transport and the reader each hold
 * one side of the connection, matching the two open sides it starts with. Failures come back as
 * Error values, but a cancelled opening throws.
 */
#include "oriel_ws_transport/websocket_transport_factory.hpp"

#include <netdb.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <sys/socket.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <spdlog/logger.h>

#include "oriel_core/log.hpp"
#include "oriel_core/runtime_impl.hpp"
#include "shutdown_watch.hpp"
#include "system_roots.hpp"
#include "ws_connection.hpp"
#include "ws_transport.hpp"
#include "ws_url.hpp"

namespace oriel_ws_transport {
namespace {

namespace asio = boost::asio;
using oriel_core::Error;
using oriel_core::net::TransportConnection;
using oriel_core::net::TransportEvent;

// The addresses of host:port through the operating system's resolver, in its order. A name
// that does not exist gives no address; other resolver failures give their text.
std::expected<std::vector<asio::ip::tcp::endpoint>, std::string> resolve(const std::string& host, std::uint16_t port) {
  // Both IPv4 and IPv6 are asked for; fixing the socket type to TCP streams keeps the resolver
  // from repeating each address once per socket type.
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  addrinfo* found = nullptr;
  std::string service = std::to_string(port);
  int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found);
  std::vector<asio::ip::tcp::endpoint> out;
  // The empty list is not an error here: open_connection turns it into "could not resolve to any
  // address".
  if (rc == EAI_NONAME || rc == EAI_NODATA || rc == EAI_FAIL) return out;
  if (rc != 0) return std::unexpected(std::string(::gai_strerror(rc)));
  for (addrinfo* a = found; a != nullptr; a = a->ai_next) {
    asio::ip::tcp::endpoint ep;
    // An address too large for the endpoint's storage is skipped, since the copy below would
    // overrun it.
    if (a->ai_addrlen > ep.capacity()) continue;
    std::memcpy(ep.data(), a->ai_addr, a->ai_addrlen);
    // The raw copy already carries the port, which getaddrinfo filled in from the service string;
    // resize then checks the length against the endpoint's capacity.
    ep.resize(a->ai_addrlen);
    out.push_back(ep);
  }
  ::freeaddrinfo(found);
  return out;
}

// The strand of a new connection, on the io_context behind the calling task.
detail::Strand connection_strand(const asio::any_io_executor& caller) {
  using IoExecutor = asio::io_context::executor_type;
  // When the caller itself runs on a strand, the new strand is built on the executor beneath it.
  // Wrapping the caller's strand instead would serialise all stream work with the caller's own
  // handlers.
  if (const auto* strand = caller.target<asio::strand<IoExecutor>>()) {
    return asio::make_strand(asio::any_io_executor(strand->get_inner_executor()));
  }
  return asio::make_strand(caller);
}

}  // namespace

namespace detail {

bool holds_hashed_certificates(const std::string& dir) {
  std::error_code ec;
  // A directory that is missing or unreadable sets ec, which ends the loop and gives false instead
  // of throwing.
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    const auto dot = name.find('.');
    // The name needs exactly eight characters before its first dot and at least one after it:
    // "1a2b3c4d.0" has its dot at index 8 and size 10, so it passes, while "ca-certificates.crt"
    // has its dot at 15 and a name without a dot gives npos.
    if (dot != 8 || dot + 1 == name.size()) continue;
    const auto hex = std::string_view(name).substr(0, 8);
    const auto digits = std::string_view(name).substr(9);
    // Only lowercase hex counts, so "1A2B3C4D.0" is passed over.
    if (hex.find_first_not_of("0123456789abcdef") != std::string_view::npos) continue;
    // Revocation lists named like "1a2b3c4d.r0" fail here because of the letter. One name that
    // passes all the tests settles the answer.
    if (digits.find_first_not_of("0123456789") != std::string_view::npos) continue;
    return true;
  }
  return false;
}

boost::system::error_code load_roots(asio::ssl::context& context, const std::string& file, const std::string& dir) {
  boost::system::error_code ec;
  // In this case `file` is not opened at all, so roots present only in the bundle are not found.
  if (holds_hashed_certificates(dir)) {
    context.add_verify_path(dir, ec);
    return ec;
  }
  // As the TLS layer's own default paths: a bundle that is missing or fails part way gives
  // the roots read before the failure, and no error.
  SSL_CTX* ctx = context.native_handle();
  (void)SSL_CTX_load_verify_locations(ctx, file.c_str(), nullptr);
  ::ERR_clear_error();
  context.add_verify_path(dir, ec);
  return ec;
}

}  // namespace detail

// Builds a client context that verifies the peer, taking its roots from exactly one of three
// places: the given bundle, the places named by the environment, or the TLS library's built-in
// defaults.
std::expected<std::shared_ptr<asio::ssl::context>, Error> default_tls_connector(
    const std::optional<std::string>& ca_bundle_path) {
  auto context = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
  boost::system::error_code ec;
  context->set_verify_mode(asio::ssl::verify_peer, ec);
  if (ca_bundle_path) {
    context->load_verify_file(*ca_bundle_path, ec);
    // A bundle that was asked for must load; there is no fallback to the system's roots, whereas
    // load_roots tolerates a missing default bundle.
    if (ec) return std::unexpected(Error(fmt::format("Failed to load CA bundle {}: {}", *ca_bundle_path, ec.message())));
  } else if (std::getenv(X509_get_default_cert_file_env()) != nullptr ||
             std::getenv(X509_get_default_cert_dir_env()) != nullptr) {
    // Places the environment names are taken as the TLS layer itself takes them.
    context->set_default_verify_paths(ec);
    if (ec) return std::unexpected(Error(fmt::format("Failed to load the system's roots: {}", ec.message())));
  } else {
    ec = detail::load_roots(*context, X509_get_default_cert_file(), X509_get_default_cert_dir());
    if (ec) return std::unexpected(Error(fmt::format("Failed to load the system's roots: {}", ec.message())));
  }
  return context;
}

WebSocketTransportFactory::WebSocketTransportFactory() = default;

WebSocketTransportFactory::WebSocketTransportFactory(WebSocketTransportSettings settings)
    : settings_(std::move(settings)) {}

asio::awaitable<std::expected<TransportConnection, Error>> WebSocketTransportFactory::create_transport() {
  using Result = std::expected<TransportConnection, Error>;
  // Copies: the factory need not outlive the call.
  const WebSocketTransportSettings settings = settings_;
  // Holds the first failure. The later steps run only while it is empty, so an earlier error is
  // not overwritten and nothing is dialled after one.
  std::optional<Result> out;
  auto url = detail::parse_ws_url(settings.url);
  std::shared_ptr<asio::ssl::context> tls = settings.tls_connector;
  if (!url) {
    out.emplace(std::unexpected(Error(fmt::format("Failed to parse URL: {}", url.error()))));
  } else if (url->scheme != "wss") {
    out.emplace(std::unexpected(Error("WebSocket connect failed: URL scheme not supported")));
  }
  // A connector from the settings is shared as it is, and ca_bundle_path is then ignored. Without
  // one, a context is built on every call.
  if (!out && !tls) {
    auto made = default_tls_connector(settings.ca_bundle_path);
    if (made) {
      tls = std::move(*made);
    } else {
      out.emplace(std::unexpected(made.error()));
    }
  }
  if (!out) {
    // The origin goes into the upgrade request's header, so it is checked before any network work.
    if (auto valid = detail::check_header_value(settings.origin); !valid) {
      out.emplace(std::unexpected(Error(fmt::format("Invalid Origin {}: {}", settings.origin, valid.error()))));
    }
  }
  if (out) co_return std::move(*out);

  auto log = oriel_core::log::logger("oriel_ws_transport");
  log->debug("Dialing {}", settings.url);

  oriel_core::runtime_impl::DefaultRuntime rt;
  std::string host = url->host;
  std::uint16_t port = url->port;
  // The lookup owns copies of host and port instead of referring to this coroutine's variables;
  // getaddrinfo blocks its thread, hence the call through blocking().
  auto lookup = [host, port] { return resolve(host, port); };
  auto endpoints = co_await oriel_core::runtime::blocking(rt, std::move(lookup));
  if (!endpoints) co_return std::unexpected(Error(fmt::format("WebSocket connect failed: {}", endpoints.error())));

  auto caller = co_await asio::this_coro::executor;
  auto conn = std::make_shared<detail::Connection>(connection_strand(caller), std::move(tls));
  // The plain host serves SNI and certificate checks, while the value from host_header() goes into
  // the HTTP request.
  auto open = detail::open_connection(conn, std::move(*endpoints), url->host, detail::host_header(*url), url->target,
                                      settings.origin);
  auto failure = co_await detail::on_strand(conn->strand, std::move(open));
  // A call cut short (the caller's time limit) unwinds as cancelled rather than failing, so
  // the caller tells its timeout from a refused connection.
  co_await detail::rethrow_if_cancelled();
  if (failure) co_return std::unexpected(Error(fmt::format("WebSocket connect failed: {}", *failure)));

  auto channel = oriel_core::sync::mpsc::channel<TransportEvent>(oriel_core::net::kTransportEventQueueCapacity);
  detail::ShutdownWatchSender shutdown;
  detail::ShutdownWatchReceiver shutdown_rx = shutdown.subscribe();
  // The receiver was subscribed before this move. The watch's state moves into the transport, so
  // the emptied local sender does not signal shutdown when it is destroyed on return.
  auto transport = std::make_shared<detail::WsTransport>(conn, detail::ConnectionSide(conn), std::move(shutdown));
  (void)channel.first.try_send(TransportEvent{TransportEvent::Connected{}});
  // Connected is queued before the reader starts, so it precedes any data or Disconnected event.
  rt.spawn_detached(detail::read_pump(detail::ConnectionSide(conn), std::move(channel.first), std::move(shutdown_rx)));
  co_return TransportConnection{std::move(transport), std::move(channel.second)};
}

}  // namespace oriel_ws_transport
