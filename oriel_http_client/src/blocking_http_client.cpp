/*
 * Turns a request into one blocking libcurl transfer and returns its response either whole in
 * memory or as a stream. Each call checks the method, gets the client's `Pool`, builds a
 * `Transfer` on it, calls `prepare`, sets a body if there is one, and then runs `perform`. The
 * callbacks `on_headers` and `on_data` carry status and bytes out of libcurl. For in-memory
 * responses, `read_into_memory` collects them on the calling thread. For streams, a producer
 * thread runs `perform` and shares a mutex-guarded `State` with the `StreamReader` the caller
 * holds, which must be drained or destroyed for that thread to finish.
 */
#include "oriel_http_client/blocking_http_client.hpp"

#include "curl_api.hpp"

#include <algorithm>
#include <array>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

#include "oriel_core/runtime.hpp"
#include "oriel_core/runtime_impl.hpp"

namespace oriel_http_client {
namespace {

// Size in bytes asked of libcurl for both its receive and its upload buffer.
constexpr long kBufferSize = 16'384;
constexpr long kMaxConnects = 3;
// Used both as libcurl's own limit and in `header_cb`, which has to predict whether libcurl will
// follow a redirect; the two must stay equal.
constexpr long kMaxRedirects = 10;
// A cached connection idle for longer than this is not reused.
constexpr long kIdleSeconds = 15;

using detail::curl;

// Why no transfer can be made: the HTTP library could not be loaded.
HttpError library_unavailable() {
  // `pool()` drops the loader's message, so the loader is called again here to get the text for
  // the caller.
  std::string why;
  detail::load_curl(why);
  return HttpError("HTTP library unavailable: " + why);
}

// Setting bit 0x20 folds upper case to lower, so 'A' (0x41) is tested as 'a' (0x61). The test for
// zero is needed because `strchr` also matches the terminating NUL of its string.
bool is_token_char(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  return std::strchr("!#$%&'*+-.^_`|~", c) != nullptr && c != 0;
}

// A header that would split the request (CR, LF, NUL) or has no valid name is refused.
bool valid_header(const std::string& name, const std::string& value) {
  if (name.empty()) return false;
  for (unsigned char c : name) {
    if (!is_token_char(c)) return false;
  }
  // The value is limited less strictly than the name: other bytes, including those above 0x7F,
  // pass unchanged.
  for (unsigned char c : value) {
    if (c == '\r' || c == '\n' || c == '\0') return false;
  }
  return true;
}

bool is_success(long status) { return status >= 200 && status <= 299; }

// Joins libcurl's general text for the code with the detail from the transfer's error buffer, when
// there is one. Trailing line ends are cut so that the message stays on one line.
HttpError curl_error(CURLcode code, const char* detail) {
  std::string text = curl().easy_strerror(code);
  if (detail != nullptr && detail[0] != '\0') {
    std::string d = detail;
    while (!d.empty() && (d.back() == '\n' || d.back() == '\r')) d.pop_back();
    text += ": " + d;
  }
  return HttpError(std::move(text));
}

}  // namespace

// Connection cache shared by every transfer of one client, guarded for use from many
// threads at once.
struct BlockingHttpClient::Pool {
  CURLSH* share = nullptr;
  // One mutex for each kind of shared data, indexed by the `curl_lock_data` value, so that work on
  // the DNS cache does not wait for work on TLS sessions.
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;

  // The lock callbacks are installed before any data is shared. libcurl keeps `this` as their user
  // pointer, so a pool must stay at its address, which is why copying is deleted.
  Pool() {
    share = curl().share_init();
    curl().share_setopt(share, CURLSHOPT_LOCKFUNC, &Pool::lock);
    curl().share_setopt(share, CURLSHOPT_UNLOCKFUNC, &Pool::unlock);
    curl().share_setopt(share, CURLSHOPT_USERDATA, this);
    curl().share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
    curl().share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl().share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  }
  ~Pool() { curl().share_cleanup(share); }
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // The access kind is ignored: a shared (read) request takes the mutex exclusively too, which
  // lets `unlock` release it without knowing the kind.
  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<Pool*>(user)->locks[static_cast<std::size_t>(data)].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* user) {
    static_cast<Pool*>(user)->locks[static_cast<std::size_t>(data)].unlock();
  }
};

namespace {

// One libcurl transfer built from a request. The callbacks run on the thread that calls
// `perform`.
class Transfer {
 public:
  // Called with each chunk of the final response's body; false stops the transfer.
  std::function<bool(long status, const char* data, std::size_t size)> on_data;
  // Called once the final response's status line and headers have arrived.
  std::function<void(long status)> on_headers;

  Transfer(const HttpClientSettings& settings, BlockingHttpClient::Pool& pool)
      : easy_(curl().easy_init()) {
    // libcurl may fail without writing a detail, so the buffer starts as an empty string that
    // `curl_error` can test.
    errbuf_[0] = '\0';
    curl().easy_setopt(easy_, CURLOPT_SHARE, pool.share);
    curl().easy_setopt(easy_, CURLOPT_ERRORBUFFER, errbuf_);
    // Without this libcurl may use signals for name-resolution timeouts, which does not work in a
    // program with several threads.
    curl().easy_setopt(easy_, CURLOPT_NOSIGNAL, 1L);
    curl().easy_setopt(easy_, CURLOPT_BUFFERSIZE, kBufferSize);
    curl().easy_setopt(easy_, CURLOPT_UPLOAD_BUFFERSIZE, kBufferSize);
    curl().easy_setopt(easy_, CURLOPT_MAXCONNECTS, kMaxConnects);
    curl().easy_setopt(easy_, CURLOPT_MAXAGE_CONN, kIdleSeconds);
    curl().easy_setopt(easy_, CURLOPT_TCP_NODELAY, 1L);
    curl().easy_setopt(easy_, CURLOPT_FOLLOWLOCATION, 1L);
    curl().easy_setopt(easy_, CURLOPT_MAXREDIRS, kMaxRedirects);
    // The first URL may be http or https, but a redirect may lead to https alone, so a redirect
    // cannot downgrade a request.
    curl().easy_setopt(easy_, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    curl().easy_setopt(easy_, CURLOPT_PROTOCOLS_STR, "http,https");
    curl().easy_setopt(easy_, CURLOPT_SSL_VERIFYPEER, 1L);
    curl().easy_setopt(easy_, CURLOPT_SSL_VERIFYHOST, 2L);
    // Keeps 4xx and 5xx from becoming transfer errors, so their status and body reach the caller
    // as a response.
    curl().easy_setopt(easy_, CURLOPT_FAILONERROR, 0L);
    if (settings.ca_bundle_path) {
      curl().easy_setopt(easy_, CURLOPT_CAINFO, settings.ca_bundle_path->c_str());
    }
    // A zero here would not lift the limit: libcurl then uses its own default connect timeout of
    // 300 seconds. For the overall timeout below, zero does mean no limit.
    curl().easy_setopt(easy_, CURLOPT_CONNECTTIMEOUT_MS,
                     static_cast<long>(settings.connect_timeout.count()));
    curl().easy_setopt(easy_, CURLOPT_TIMEOUT_MS,
                     static_cast<long>(settings.request_timeout.count()));
    curl().easy_setopt(easy_, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl().easy_setopt(easy_, CURLOPT_LOW_SPEED_TIME,
                     static_cast<long>(settings.low_speed_time.count()));
    curl().easy_setopt(easy_, CURLOPT_WRITEFUNCTION, &Transfer::write_cb);
    curl().easy_setopt(easy_, CURLOPT_WRITEDATA, this);
    curl().easy_setopt(easy_, CURLOPT_HEADERFUNCTION, &Transfer::header_cb);
    curl().easy_setopt(easy_, CURLOPT_HEADERDATA, this);
  }
  ~Transfer() {
    // The handle goes first because it still refers to the header list, which libcurl does not
    // copy.
    curl().easy_cleanup(easy_);
    curl().slist_free_all(headers_);
  }
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;

  // Sets URL, method, headers and the request's own limits. `extra` headers go after the
  // request's own.
  std::expected<void, HttpError> prepare(const HttpRequest& request,
                                         const std::vector<std::string>& extra = {}) {
    // libcurl copies the URL string, but not the header list or a POST body; those must stay alive
    // until the transfer is over.
    curl().easy_setopt(easy_, CURLOPT_URL, request.url.c_str());
    apply_limits(request);
    for (const auto& [name, value] : request.headers) {
      // One bad header fails the whole request before anything is sent. Headers already appended
      // are freed by the destructor.
      if (!valid_header(name, value)) {
        return std::unexpected(HttpError("invalid HTTP header: " + name));
      }
      // "Name;" is libcurl's form for a header with an empty value.
      std::string line = value.empty() ? name + ";" : name + ": " + value;
      headers_ = curl().slist_append(headers_, line.c_str());
    }
    for (const auto& line : extra) headers_ = curl().slist_append(headers_, line.c_str());
    if (headers_ != nullptr) curl().easy_setopt(easy_, CURLOPT_HTTPHEADER, headers_);
    return {};
  }

  // The bytes are not copied, so `body` must outlive `perform`. Null and empty both give a POST of
  // length zero.
  void set_post_body(const std::vector<std::byte>* body) {
    // A null `CURLOPT_POSTFIELDS` would make libcurl ask the read callback for the body, so an
    // empty body needs a real address. It is static because libcurl keeps the pointer after this
    // method returns.
    static const char empty = 0;
    curl().easy_setopt(easy_, CURLOPT_POST, 1L);
    const char* data = body && !body->empty() ? reinterpret_cast<const char*>(body->data()) : &empty;
    // The size is given explicitly, so the body may contain NUL bytes; otherwise libcurl would
    // measure it with `strlen`.
    curl().easy_setopt(easy_, CURLOPT_POSTFIELDSIZE_LARGE,
                     static_cast<curl_off_t>(body ? body->size() : 0));
    curl().easy_setopt(easy_, CURLOPT_POSTFIELDS, data);
  }

  // No `CURLOPT_POSTFIELDS` is set here, which is what makes libcurl fetch the body through
  // `read_cb`. The reader is borrowed, so the caller keeps it alive until `perform` returns.
  void set_upload(ByteReader* reader, std::uint64_t length) {
    reader_ = reader;
    curl().easy_setopt(easy_, CURLOPT_POST, 1L);
    curl().easy_setopt(easy_, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(length));
    curl().easy_setopt(easy_, CURLOPT_READFUNCTION, &Transfer::read_cb);
    curl().easy_setopt(easy_, CURLOPT_READDATA, this);
  }

  // The request's limits over the client's settings. The stop check rides on the progress
  // callback, which libcurl calls about once a second even when no byte moves.
  void apply_limits(const HttpRequest& request) {
    // libcurl takes zero as "no timeout", so a request asking for 0 ms gets 1 ms instead of
    // unlimited time. The same holds for `low_speed_time` below, where zero would switch the rule
    // off.
    if (request.timeout) {
      curl().easy_setopt(easy_, CURLOPT_TIMEOUT_MS, std::max<long>(1, static_cast<long>(request.timeout->count())));
    }
    if (request.low_speed_limit) {
      curl().easy_setopt(easy_, CURLOPT_LOW_SPEED_LIMIT, static_cast<long>(*request.low_speed_limit));
    }
    if (request.low_speed_time) {
      curl().easy_setopt(easy_, CURLOPT_LOW_SPEED_TIME, std::max<long>(1, static_cast<long>(request.low_speed_time->count())));
    }
    if (request.follow_redirects) {
      // Kept as a member as well, because `header_cb` must know whether a 3xx is the final
      // response.
      follow_redirects_ = *request.follow_redirects;
      curl().easy_setopt(easy_, CURLOPT_FOLLOWLOCATION, follow_redirects_ ? 1L : 0L);
    }
    if (request.stop) {
      stop_ = request.stop;
      // libcurl leaves the progress callback off by default; it is turned on just for requests
      // that have a stop check.
      curl().easy_setopt(easy_, CURLOPT_NOPROGRESS, 0L);
      curl().easy_setopt(easy_, CURLOPT_XFERINFOFUNCTION, &Transfer::progress_cb);
      curl().easy_setopt(easy_, CURLOPT_XFERINFODATA, this);
    }
  }

  // Whether the request's stop flag is up (read on the transfer's thread).
  bool stop_requested() const { return stop_ && stop_(); }

  // Runs the transfer. `stopped_by_sink` tells a stop asked by `on_data` from a failure.
  std::expected<long, HttpError> perform(bool& stopped_by_sink) {
    const CURLcode rc = curl().easy_perform(easy_);
    long status = 0;
    curl().easy_getinfo(easy_, CURLINFO_RESPONSE_CODE, &status);
    stopped_by_sink = sink_stopped_;
    // When `on_data` refuses a chunk, libcurl reports a write error. That is a deliberate end, so
    // it counts as success and the caller learns of it through `stopped_by_sink`.
    if (rc == CURLE_OK || (rc == CURLE_WRITE_ERROR && sink_stopped_)) {
      // Catches a transfer that ended well before either callback reported the headers, so
      // `on_headers` still runs once.
      if (!headers_reported_ && on_headers) {
        headers_reported_ = true;
        on_headers(status);
      }
      return status;
    }
    // A failed upload reader and a raised stop flag give the same libcurl code; the members set by
    // `read_cb` and `progress_cb` tell them apart.
    if (rc == CURLE_ABORTED_BY_CALLBACK && read_error_) return std::unexpected(*read_error_);
    if (rc == CURLE_ABORTED_BY_CALLBACK && stopped_) return std::unexpected(HttpError("request stopped"));
    return std::unexpected(curl_error(rc, errbuf_));
  }

 private:
  long current_status() {
    long status = 0;
    curl().easy_getinfo(easy_, CURLINFO_RESPONSE_CODE, &status);
    return status;
  }

  static std::size_t write_cb(char* data, std::size_t, std::size_t n, void* user) {
    auto* self = static_cast<Transfer*>(user);
    const long status = self->current_status();
    // The status must reach the caller before the first body byte, so it is reported here if
    // `header_cb` has not done so.
    if (!self->headers_reported_ && self->on_headers) {
      self->headers_reported_ = true;
      self->on_headers(status);
    }
    if (self->on_data && !self->on_data(status, data, n)) {
      // Returning a count other than `n` makes libcurl abort with `CURLE_WRITE_ERROR`; the flag
      // lets `perform` recognise that this was asked for.
      self->sink_stopped_ = true;
      return 0;
    }
    return n;
  }

  // Watches header lines so that streaming callers learn the status before the body:
  // the final response is the first one that is neither 1xx nor a redirect to follow.
  static std::size_t header_cb(char* data, std::size_t, std::size_t n, void* user) {
    auto* self = static_cast<Transfer*>(user);
    // The line is not NUL-terminated, so its length must be carried along.
    std::string_view line(data, n);
    if (line.starts_with("HTTP/")) {
      // A status line starts a new response, so a Location seen in the previous one no longer
      // counts.
      self->location_seen_ = false;
    } else if (line.size() >= 9 && strncasecmp(line.data(), "location:", 9) == 0) {
      self->location_seen_ = true;
    } else if ((line == "\r\n" || line == "\n") && !self->headers_reported_ && self->on_headers) {
      // An empty line ends a header block. With redirects followed, a 302 with a Location is just
      // counted, and the 200 after it is reported. With them off, the 302 itself is reported. A
      // 100 falls through both branches and the wait goes on. After ten counted redirects, the
      // next one is reported too, since libcurl will not follow it.
      const long status = self->current_status();
      const bool redirect = self->follow_redirects_ && status >= 300 && status <= 399 &&
                            self->location_seen_ && self->redirects_ < kMaxRedirects;
      if (redirect) {
        ++self->redirects_;
      } else if (status >= 200) {
        self->headers_reported_ = true;
        self->on_headers(status);
      }
    }
    return n;
  }

  // A non-zero result makes libcurl abort the transfer; `stopped_` records the reason for
  // `perform`.
  static int progress_cb(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto* self = static_cast<Transfer*>(user);
    if (!self->stop_requested()) return 0;
    self->stopped_ = true;
    return 1;
  }

  static std::size_t read_cb(char* buffer, std::size_t size, std::size_t n, void* user) {
    auto* self = static_cast<Transfer*>(user);
    auto got = self->reader_->read(std::span(reinterpret_cast<std::byte*>(buffer), size * n));
    if (!got) {
      // libcurl can carry just an abort code, so the reader's error is stored here, as the cause
      // of a new one, for `perform` to return.
      self->read_error_ = HttpError("reading the upload body failed",
                                    std::make_shared<HttpError>(got.error()));
      return CURL_READFUNC_ABORT;
    }
    // A count of zero tells libcurl that the body has ended, which matches the meaning of zero in
    // `ByteReader::read`.
    return *got;
  }

  CURL* easy_;
  curl_slist* headers_ = nullptr;
  char errbuf_[CURL_ERROR_SIZE];
  ByteReader* reader_ = nullptr;
  std::optional<HttpError> read_error_;
  bool sink_stopped_ = false;
  // Makes `on_headers` run at most once, whichever of `header_cb`, `write_cb` and `perform` gets
  // there first.
  bool headers_reported_ = false;
  bool location_seen_ = false;
  long redirects_ = 0;
  bool follow_redirects_ = true;
  std::function<bool()> stop_;
  bool stopped_ = false;
};

// Reads a response into memory: a successful body up to `limit` (more fails), any other
// body up to min(limit, 64 KiB), the rest left unread.
// The body limit of `request`: the client's, or the request's own when that is smaller.
std::uint64_t body_limit(const HttpClientSettings& settings, const HttpRequest& request) {
  // A request can lower the client's limit but not raise it: with a client limit of 1,000 bytes, a
  // request for 5,000 still gets 1,000.
  return request.max_body_size ? std::min(settings.max_body_size, *request.max_body_size) : settings.max_body_size;
}

// Installs a sink that refers to this function's locals, so `transfer` must not be run again after
// it returns.
std::expected<HttpResponse, HttpError> read_into_memory(Transfer& transfer, std::uint64_t limit) {
  HttpResponse response;
  bool over_limit = false;
  transfer.on_data = [&](long status, const char* data, std::size_t n) {
    // The cap depends on the status: with a limit of 1,000,000 bytes, a 200 may fill all of it,
    // while a 404 is cut at 65,536.
    const std::uint64_t cap =
        is_success(status) ? limit : std::min(limit, BlockingHttpClient::kErrorBodyCap);
    // With a cap of 100, 90 bytes held and a chunk of 16, room is 10: ten bytes are kept and the
    // transfer stops. A chunk of exactly 10 fits and the transfer goes on, so a body as long as
    // the limit is accepted.
    const std::uint64_t room = cap - std::min<std::uint64_t>(cap, response.body.size());
    const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(room, n));
    const auto* bytes = reinterpret_cast<const std::byte*>(data);
    response.body.insert(response.body.end(), bytes, bytes + take);
    if (take < n) {
      // Cutting a successful body is an error, whereas a cut error body is still returned as a
      // normal response.
      over_limit = is_success(status);
      return false;
    }
    return true;
  };
  bool stopped = false;
  auto status = transfer.perform(stopped);
  if (!status) return std::unexpected(status.error());
  // `perform` reports a stop by the sink as success, so the overrun has to be checked separately.
  if (over_limit) {
    return std::unexpected(
        HttpError("response body is longer than the limit of " + std::to_string(limit) + " bytes"));
  }
  response.status_code = static_cast<std::uint16_t>(*status);
  return response;
}

// The reader of a streamed body. A producer thread runs the transfer and hands chunks
// over through a bounded buffer; destroying the reader stops the transfer and joins it.
class StreamReader final : public ByteReader {
 public:
  // Shared by the reader, the producer thread and the transfer's callbacks. Every field below is
  // read and written with `mutex` held, and `cv` serves both directions: data or completion for
  // the reader, room or cancellation for the producer.
  struct State {
    std::mutex mutex;
    std::condition_variable cv;
    std::deque<std::byte> buffer;
    bool headers = false;
    bool done = false;
    bool cancelled = false;
    long status = 0;
    std::optional<HttpError> error;
    // Counts all bytes ever put into `buffer`. The buffer shrinks as the reader takes bytes, so
    // its size cannot be used to enforce the body limit.
    std::uint64_t accepted = 0;
  };
  // Bounds the memory of a stream: once this many bytes wait unread, `on_data` blocks and so slows
  // the download.
  static constexpr std::size_t kBufferCap = 65'536;

  StreamReader(std::shared_ptr<State> state, std::thread producer)
      : state_(std::move(state)), producer_(std::move(producer)) {}
  ~StreamReader() override {
    {
      // The flag is set under the mutex so that a producer about to wait for room cannot miss it.
      std::lock_guard lock(state_->mutex);
      state_->cancelled = true;
    }
    state_->cv.notify_all();
    // The producer looks at `cancelled` when a chunk is delivered, so on a quiet connection this
    // join can last until data arrives or a time limit ends the transfer.
    if (producer_.joinable()) producer_.join();
  }

  std::expected<std::size_t, HttpError> read(std::span<std::byte> out) override {
    std::unique_lock lock(state_->mutex);
    state_->cv.wait(lock, [&] { return !state_->buffer.empty() || state_->done; });
    // Buffered bytes are handed out before an error is reported, so the caller gets everything
    // that arrived ahead of the failure. Once drained, further calls keep returning the same error
    // or zero.
    if (state_->buffer.empty()) {
      if (state_->error) return std::unexpected(*state_->error);
      return 0;
    }
    // Returns what is there instead of waiting to fill `out`, so a short count does not mean the
    // end. An empty `out` also gives zero while bytes are waiting, so callers should pass a
    // non-empty buffer.
    const std::size_t n = std::min(out.size(), state_->buffer.size());
    std::copy_n(state_->buffer.begin(), n, out.begin());
    state_->buffer.erase(state_->buffer.begin(), state_->buffer.begin() + static_cast<long>(n));
    lock.unlock();
    // Wakes a producer that is waiting in `on_data` for room.
    state_->cv.notify_all();
    return n;
  }

 private:
  std::shared_ptr<State> state_;
  std::thread producer_;
};

// The comparison is exact, so "get" is refused where "GET" is wanted. `text` is the start of the
// message, completed with the method received.
std::expected<void, HttpError> check_method(const HttpRequest& request, std::string_view wanted,
                                            std::string_view text) {
  if (request.method != wanted) {
    return std::unexpected(HttpError(std::string(text) + request.method));
  }
  return {};
}

}  // namespace

BlockingHttpClient::BlockingHttpClient(HttpClientSettings settings) : settings_(std::move(settings)) {}

std::shared_ptr<BlockingHttpClient::Pool> BlockingHttpClient::pool() {
  // `call_once` counts a failed load as done, so the pool then stays null and later requests on
  // this client fail as well.
  std::call_once(pool_once_, [this] {
    std::string why;
    if (detail::load_curl(why) != nullptr) pool_ = std::make_shared<Pool>();
  });
  return pool_;
}

BlockingHttpClient::~BlockingHttpClient() = default;

std::shared_ptr<BlockingHttpClient> BlockingHttpClient::create() { return create({}); }

std::shared_ptr<BlockingHttpClient> BlockingHttpClient::create(HttpClientSettings settings) {
  // The constructor is private, which rules out `make_shared`. The client must be owned by a
  // `shared_ptr`, because `execute` calls `shared_from_this`.
  return std::shared_ptr<BlockingHttpClient>(new BlockingHttpClient(std::move(settings)));
}

std::expected<HttpResponse, HttpError> BlockingHttpClient::execute_blocking(HttpRequest request) {
  if (request.method != "GET" && request.method != "POST") {
    return std::unexpected(HttpError("Unsupported HTTP method: " + request.method));
  }
  // Declared before the transfer so that it is destroyed after it; the transfer's handle uses the
  // share until its cleanup. `request` lives as long as this call, which keeps the unowned POST
  // body valid.
  const auto pool = this->pool();
  if (!pool) return std::unexpected(library_unavailable());
  Transfer transfer(settings_, *pool);
  if (auto ok = transfer.prepare(request); !ok) return std::unexpected(ok.error());
  // A GET sends no body even when the request holds one.
  if (request.method == "POST") transfer.set_post_body(request.body ? request.body->get() : nullptr);
  return read_into_memory(transfer, body_limit(settings_, request));
}

// The closure owns the request and a reference to the client, so both survive on the pool thread
// even if the awaiting coroutine is gone before the transfer ends.
boost::asio::awaitable<std::expected<HttpResponse, HttpError>> BlockingHttpClient::execute(
    HttpRequest request) {
  // The closure is a named local: g++ 12 mishandles lambda temporaries inside co_await.
  auto work = [self = shared_from_this(), request = std::move(request)]() mutable {
    return self->execute_blocking(std::move(request));
  };
  // The transfer blocks a thread of the calling runtime's blocking pool.
  oriel_core::runtime_impl::DefaultRuntime runtime;
  // Starts empty so that either the awaited result or the caught failure can fill it.
  std::optional<std::expected<HttpResponse, HttpError>> result;
  try {
    result.emplace(co_await oriel_core::runtime::blocking(runtime, std::move(work)));
  } catch (const oriel_core::runtime::BlockingTaskFailed& e) {
    result.emplace(std::unexpected(HttpError(e.what())));
  }
  co_return std::move(*result);
}

// Returns when the headers are in or the transfer has ended, whichever comes first. A failure
// before the headers is returned here; one after them comes out of the reader's `read`.
std::expected<HttpStreamingResponse, HttpError> BlockingHttpClient::execute_streaming(
    HttpRequest request) {
  if (auto ok = check_method(request, "GET", "Streaming only supports GET, got: "); !ok) {
    return std::unexpected(ok.error());
  }
  auto pool = this->pool();
  if (!pool) return std::unexpected(library_unavailable());
  auto state = std::make_shared<StreamReader::State>();
  auto transfer = std::make_shared<Transfer>(settings_, *pool);
  if (auto ok = transfer->prepare(request); !ok) return std::unexpected(ok.error());
  const std::uint64_t limit = body_limit(settings_, request);
  // Runs on the producer thread and wakes the caller waiting at the end of this method.
  transfer->on_headers = [state](long status) {
    {
      std::lock_guard lock(state->mutex);
      state->headers = true;
      state->status = status;
    }
    state->cv.notify_all();
  };
  transfer->on_data = [state, limit, stop = request.stop](long, const char* data, std::size_t n) {
    std::unique_lock lock(state->mutex);
    const auto* bytes = reinterpret_cast<const std::byte*>(data);
    std::size_t offset = 0;
    // A chunk may go in by pieces. With 60,000 bytes buffered and a chunk of 16,384, the first
    // pass stores 5,536 and fills the buffer; the other 10,848 wait until the reader has made
    // room.
    while (offset < n) {
      // A reader that stops taking bytes holds the transfer here; the stop flag still ends it.
      while (!state->cv.wait_for(lock, std::chrono::seconds(1),
                                 [&] { return state->cancelled || state->buffer.size() < StreamReader::kBufferCap; })) {
        if (stop && stop()) return false;
      }
      if (state->cancelled) return false;
      // Cannot wrap below zero, because each `take` is at most the room left under the limit.
      const std::uint64_t room_limit = limit - state->accepted;
      if (room_limit == 0) return false;  // the body ends at the limit, without error
      const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(
          {static_cast<std::uint64_t>(n - offset),
           static_cast<std::uint64_t>(StreamReader::kBufferCap - state->buffer.size()), room_limit}));
      state->buffer.insert(state->buffer.end(), bytes + offset, bytes + offset + take);
      state->accepted += take;
      offset += take;
      state->cv.notify_all();
    }
    // Stops as soon as the limit is reached instead of waiting for another chunk. `perform` treats
    // that as success, so the reader sees a normal end.
    return state->accepted < limit || n == 0;
  };
  std::thread producer([state, transfer, pool = std::move(pool)] {
    bool stopped = false;
    auto result = transfer->perform(stopped);
    {
      // The error and `done` are set under one lock, so a reader that sees `done` also sees the
      // error.
      std::lock_guard lock(state->mutex);
      if (!result) state->error = result.error();
      if (result && !state->headers) {
        state->headers = true;
        state->status = *result;
      }
      state->done = true;
    }
    state->cv.notify_all();
  });
  std::unique_lock lock(state->mutex);
  state->cv.wait(lock, [&] { return state->headers || state->done; });
  if (!state->headers) {
    // The error is copied while the lock is held. The thread must then be joined, because
    // destroying a joinable `std::thread` terminates the program; on the path below, the
    // `StreamReader` takes over that duty.
    HttpError error = state->error.value_or(HttpError("request ended before a response"));
    lock.unlock();
    producer.join();
    return std::unexpected(std::move(error));
  }
  const auto status = static_cast<std::uint16_t>(state->status);
  lock.unlock();
  return HttpStreamingResponse{status,
                               std::make_unique<StreamReader>(state, std::move(producer))};
}

// Owns the reader until the transfer has finished, while `Transfer` just borrows it. The response
// is read into memory under the same limits as in `execute_blocking`.
std::expected<HttpResponse, HttpError> BlockingHttpClient::execute_upload(
    HttpRequest request, std::unique_ptr<ByteReader> reader, std::uint64_t length) {
  if (auto ok = check_method(request, "POST", "Upload streaming only supports POST, got: "); !ok) {
    return std::unexpected(ok.error());
  }
  const auto pool = this->pool();
  if (!pool) return std::unexpected(library_unavailable());
  Transfer transfer(settings_, *pool);
  if (auto ok = transfer.prepare(request, {"content-length: " + std::to_string(length)}); !ok) {
    return std::unexpected(ok.error());
  }
  transfer.set_upload(reader.get(), length);
  return read_into_memory(transfer, body_limit(settings_, request));
}

}  // namespace oriel_http_client
