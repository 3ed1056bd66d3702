#pragma once
// A small HTTP/1.1 server on 127.0.0.1 for tests: it records every request and answers
// with canned responses, one connection per request. It can also stall without answering
// until it is stopped, so that clients' time limits can be checked.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace oriel_http_client::testing {

struct RecordedRequest {
  std::string method;
  std::string target;                          // path and query, as sent
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;

  // The header's value, or the empty text when it was not sent.
  std::string header(const std::string& lower_case_name) const;
  bool has_header(const std::string& lower_case_name) const;
};

struct FakeResponse {
  int status = 200;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  bool stall = false;              // read the request, then never answer
  std::uint64_t filler_bytes = 0;  // when set, the body is this many 'x' bytes
  std::uint64_t claimed_length = 0;  // when set, Content-Length says this (a cut answer)
  std::chrono::milliseconds trickle{0};  // when set, the body goes out one byte per interval
};

// An answer with a status and a body.
inline FakeResponse reply(int status, std::string body = {}) {
  FakeResponse r;
  r.status = status;
  r.body = std::move(body);
  return r;
}
// An answer whose body is `bytes` filler bytes.
inline FakeResponse filler_reply(int status, std::uint64_t bytes) {
  FakeResponse r;
  r.status = status;
  r.filler_bytes = bytes;
  return r;
}
// No answer at all until the server stops.
inline FakeResponse stalled_reply() {
  FakeResponse r;
  r.stall = true;
  return r;
}

class FakeHttpServer {
 public:
  using Handler = std::function<FakeResponse(const RecordedRequest&)>;

  FakeHttpServer();
  ~FakeHttpServer();
  FakeHttpServer(const FakeHttpServer&) = delete;
  FakeHttpServer& operator=(const FakeHttpServer&) = delete;

  // Queued answers are used first, in order; then the handler; then 404 with no body.
  void enqueue(FakeResponse response);
  void set_handler(Handler handler);
  // Called on the server's thread with each request as it arrives, before it is answered.
  void set_observer(std::function<void(const RecordedRequest&)> observer);

  std::uint16_t port() const { return port_; }
  std::string base_url() const;  // "http://127.0.0.1:{port}"
  std::vector<RecordedRequest> requests() const;

  // Ends stalled answers and joins every thread; called by the destructor.
  void stop();

 private:
  void accept_loop();
  void serve(int fd);
  FakeResponse next_response(const RecordedRequest& request);

  int listen_fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  mutable std::mutex mutex_;
  std::condition_variable stop_cv_;
  std::deque<FakeResponse> queue_;
  Handler handler_;
  std::function<void(const RecordedRequest&)> observer_;
  std::vector<RecordedRequest> requests_;
  std::vector<std::thread> workers_;
  std::thread acceptor_;
};

// A loopback port that refuses connections (bound once, then closed).
std::uint16_t closed_port();

}  // namespace oriel_http_client::testing
