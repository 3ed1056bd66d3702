/*
 * Plays the server side of HTTP/1.1 on a loopback port. An acceptor thread gives each connection a
 * worker thread, which reads one request, asks next_response for the answer, sends it and closes.
 * mutex_ guards the queue, the callbacks, the recorded requests and the worker list, while
 * stopping_ is an atomic flag that the loops check. Waits for connections and for incoming bytes
 * are cut into 20 ms slices so that they notice the flag. An answer has to be queued before the
 * request meant to get it arrives.
 */
#include "oriel_http_client/testing/fake_http_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <stdexcept>

namespace oriel_http_client::testing {
namespace {

std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

std::string trim(const std::string& text) {
  const auto a = text.find_first_not_of(" \t");
  // A blank value becomes the empty text; the header still gets its entry, so has_header tells it
  // from one that was not sent.
  if (a == std::string::npos) return "";
  const auto b = text.find_last_not_of(" \t\r");
  return text.substr(a, b - a + 1);
}

bool send_all(int fd, const char* data, std::size_t n) {
  while (n > 0) {
    // send may take just part of the data, hence the loop. MSG_NOSIGNAL turns a peer that has gone
    // into an error return; otherwise SIGPIPE would end the test process.
    const ssize_t w = ::send(fd, data, n, MSG_NOSIGNAL);
    if (w <= 0) return false;
    data += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

int bind_loopback(std::uint16_t& port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) throw std::runtime_error("socket failed");
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel choose a free port, which getsockname reads back below, so servers in
  // parallel tests don't collide.
  addr.sin_port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    throw std::runtime_error("bind failed");
  }
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  port = ntohs(addr.sin_port);
  return fd;
}

const char* reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 201: return "Created";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    // Codes not listed, such as 302, get a filler phrase; clients go by the number.
    default: return "Status";
  }
}

}  // namespace

std::string RecordedRequest::header(const std::string& name) const {
  auto it = headers.find(name);
  return it == headers.end() ? std::string() : it->second;
}

bool RecordedRequest::has_header(const std::string& name) const { return headers.contains(name); }

// The socket is listening before the constructor returns, so a client may connect at once, even if
// the acceptor thread has not run yet.
FakeHttpServer::FakeHttpServer() {
  listen_fd_ = bind_loopback(port_);
  ::listen(listen_fd_, 16);
  acceptor_ = std::thread([this] { accept_loop(); });
}

FakeHttpServer::~FakeHttpServer() { stop(); }

void FakeHttpServer::enqueue(FakeResponse response) {
  std::lock_guard lock(mutex_);
  queue_.push_back(std::move(response));
}

void FakeHttpServer::set_handler(Handler handler) {
  std::lock_guard lock(mutex_);
  handler_ = std::move(handler);
}

void FakeHttpServer::set_observer(std::function<void(const RecordedRequest&)> observer) {
  std::lock_guard lock(mutex_);
  observer_ = std::move(observer);
}

std::string FakeHttpServer::base_url() const {
  return "http://127.0.0.1:" + std::to_string(port_);
}

std::vector<RecordedRequest> FakeHttpServer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

void FakeHttpServer::stop() {
  // A second call, such as the destructor's after an explicit stop(), returns here, so nothing is
  // joined or closed twice.
  if (stopping_.exchange(true)) return;
  stop_cv_.notify_all();
  // The acceptor is joined first because it adds to workers_; after this the list can't grow.
  if (acceptor_.joinable()) acceptor_.join();
  std::vector<std::thread> workers;
  {
    std::lock_guard lock(mutex_);
    workers.swap(workers_);
  }
  // Joined without holding mutex_, because a worker may still need it in next_response to finish.
  for (auto& t : workers) t.join();
  ::close(listen_fd_);
}

void FakeHttpServer::accept_loop() {
  while (!stopping_) {
    pollfd p{listen_fd_, POLLIN, 0};
    // A blocking accept would not see stopping_ until another client came; the timeout bounds that
    // wait to about 20 ms.
    if (::poll(&p, 1, 20) <= 0) continue;
    const int fd = ::accept(listen_fd_, nullptr, nullptr);
    if (fd < 0) continue;
    std::lock_guard lock(mutex_);
    workers_.emplace_back([this, fd] { serve(fd); });
  }
}

// The observer and the handler run with mutex_ held, so they must not call enqueue, requests or
// the setters, which would lock it again. The request is recorded before its answer goes out, so a
// client that has the answer will find its request in requests().
FakeResponse FakeHttpServer::next_response(const RecordedRequest& request) {
  std::lock_guard lock(mutex_);
  if (observer_) observer_(request);
  requests_.push_back(request);
  if (!queue_.empty()) {
    FakeResponse r = std::move(queue_.front());
    queue_.pop_front();
    return r;
  }
  if (handler_) return handler_(request);
  return FakeResponse{404, "", {}, false, 0};
}

void FakeHttpServer::serve(int fd) {
  std::string data;
  char buf[16384];
  // Waits for more bytes and appends them to data. False means that the server is stopping, the
  // peer has closed or the socket failed.
  auto fill = [&]() {
    while (!stopping_) {
      pollfd p{fd, POLLIN, 0};
      const int r = ::poll(&p, 1, 20);
      if (r == 0) continue;
      if (r < 0) return false;
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) return false;
      data.append(buf, static_cast<std::size_t>(n));
      return true;
    }
    return false;
  };
  std::size_t head_end;
  // A read may end anywhere, so the search is repeated over all the data until the blank line
  // shows up. A connection that closes earlier is dropped and not recorded.
  while ((head_end = data.find("\r\n\r\n")) == std::string::npos) {
    if (!fill()) {
      ::close(fd);
      return;
    }
  }
  RecordedRequest request;
  std::size_t pos = data.find("\r\n");
  {
    const std::string line = data.substr(0, pos);
    // For "GET /x HTTP/1.1" the spaces are at 3 and 6, so the method is "GET" and the target is
    // the 2 characters from 4, "/x".
    const auto s1 = line.find(' ');
    const auto s2 = line.find(' ', s1 + 1);
    request.method = line.substr(0, s1);
    request.target = line.substr(s1 + 1, s2 - s1 - 1);
  }
  // pos stands on the line break before the next header. The last header ends at head_end, which
  // ends the loop; with no headers pos starts there. A repeated name keeps its last value.
  while (pos < head_end) {
    const std::size_t next = data.find("\r\n", pos + 2);
    const std::string line = data.substr(pos + 2, next - pos - 2);
    const auto colon = line.find(':');
    if (colon != std::string::npos) {
      request.headers[lower(line.substr(0, colon))] = trim(line.substr(colon + 1));
    }
    pos = next;
  }
  std::size_t length = 0;
  if (request.has_header("content-length")) length = std::stoull(request.header("content-length"));
  // A client that sent this header may hold its body back until the interim answer comes, so it
  // goes out before the body is read.
  if (lower(request.header("expect")) == "100-continue") {
    const std::string cont = "HTTP/1.1 100 Continue\r\n\r\n";
    send_all(fd, cont.data(), cont.size());
  }
  const std::size_t body_start = head_end + 4;
  while (data.size() < body_start + length) {
    // If the peer closes early, the shorter body is still recorded and answered.
    if (!fill()) break;
  }
  request.body = data.substr(body_start, length);

  FakeResponse response = next_response(request);
  if (response.stall) {
    std::unique_lock lock(mutex_);
    stop_cv_.wait(lock, [&] { return stopping_.load(); });
    ::close(fd);
    return;
  }
  const std::uint64_t body_size =
      response.filler_bytes > 0 ? response.filler_bytes : response.body.size();
  std::string head = "HTTP/1.1 " + std::to_string(response.status) + " " +
                     reason(response.status) + "\r\n";
  for (const auto& [name, value] : response.headers) head += name + ": " + value + "\r\n";
  // A claimed length above the real one makes a cut answer: with 100 claimed and 10 bytes sent,
  // the connection ends 90 bytes short.
  const std::uint64_t declared = response.claimed_length > 0 ? response.claimed_length : body_size;
  head += "Content-Length: " + std::to_string(declared) + "\r\nConnection: close\r\n\r\n";
  bool ok = send_all(fd, head.data(), head.size());
  if (response.trickle.count() > 0) {
    for (std::uint64_t i = 0; ok && i < body_size && !stopping_; ++i) {
      const char byte = response.filler_bytes > 0 ? 'x' : response.body[static_cast<std::size_t>(i)];
      ok = send_all(fd, &byte, 1);
      // Waiting on stop_cv_ instead of sleeping frees mutex_ for other threads and lets stop() cut
      // the interval short.
      std::unique_lock lock(mutex_);
      stop_cv_.wait_for(lock, response.trickle, [&] { return stopping_.load(); });
    }
  } else if (response.filler_bytes > 0) {
    // One block is sent repeatedly, so a huge body costs little memory: 100,000 bytes go out as
    // 65,536 and then 34,464. A failed send ends the loop when the client hangs up.
    const std::string chunk(65536, 'x');
    std::uint64_t left = response.filler_bytes;
    while (ok && left > 0 && !stopping_) {
      const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, chunk.size()));
      ok = send_all(fd, chunk.data(), n);
      left -= n;
    }
  } else if (ok) {
    send_all(fd, response.body.data(), response.body.size());
  }
  ::shutdown(fd, SHUT_WR);
  // Drain until the peer closes so it reads the whole answer before the reset.
  while (fill()) {
  }
  ::close(fd);
}

// Connections are refused for as long as no other process takes the port after it is released
// here.
std::uint16_t closed_port() {
  std::uint16_t port = 0;
  const int fd = bind_loopback(port);
  ::close(fd);
  return port;
}

}  // namespace oriel_http_client::testing
