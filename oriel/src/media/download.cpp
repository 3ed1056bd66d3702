/*
 * Fetches one media body over HTTP, checks it and returns the plaintext, as plain bytes or inside
 * a DownloadWriter. The buffered path holds the whole body before verifying it, while the
 * streaming path pulls it through a CappedReader and fills the writer as it goes. Both build their
 * GET with attempt_request and sort the status with validate_download_status, so the error kinds
 * that steer the retry loop mean the same on either path. Verification and blocking reads sit in a
 * job lambda run by the runtime's blocking pool. The job owns what it works on, so a writer is
 * moved in and comes back in the WriterOutcome.
 */
#include "media/download.hpp"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "oriel_http_client/http_client.hpp"

namespace oriel::media {

using oriel_core::download::DownloadUtils;
using oriel_core::download::MediaDecryption;
using oriel_http_client::HttpRequest;
using oriel_http_client::HttpStatusError;

namespace {

// With this floor a tiny file still gets 60 + 128 = 188 s, since 8 MiB / 64 KiB = 128.
constexpr std::uint64_t kMinExpectedBody = std::uint64_t{8} << 20;
constexpr std::uint64_t kBytesPerSecondAllowed = 64 * 1024;
constexpr std::uint32_t kLowSpeedFloor = 1024;
constexpr std::chrono::seconds kBaseTime{60};
constexpr std::chrono::seconds kLowSpeedWindow{60};

oriel_core::Error too_large() { return oriel_core::Error(fmt::format("download exceeds {} bytes", kMaxDownloadBody)); }

// The GET of one attempt: no redirect followed, at most one byte over the cap read, 60 s
// plus 1 s per 64 KiB expected, and abandoned under 1 KiB/s over 60 s or when stopped.
HttpRequest attempt_request(std::string url, const TransferLimits& limits) {
  HttpRequest request = HttpRequest::get(std::move(url));
  // The extra byte makes an oversized body visible: a limit of exactly the cap would leave nothing
  // for the later "greater than the cap" checks to catch.
  request.max_body_size = kMaxDownloadBody + 1;
  // Integer division drops the remainder. A declared 10 MiB file expects 10485786 bytes, which
  // gives 160 s on top of the base, 220 s in all; the full cap gives 2048 + 60 = 2108 s.
  request.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(
      kBaseTime + std::chrono::seconds(limits.expected_body / kBytesPerSecondAllowed));
  request.low_speed_limit = kLowSpeedFloor;
  request.low_speed_time = kLowSpeedWindow;
  request.follow_redirects = false;
  request.stop = limits.stop;
  return request;
}

// The streamed body as the download utilities read it, counted against the cap.
class CappedReader final : public oriel_core::download::MediaReader {
 public:
  explicit CappedReader(std::unique_ptr<oriel_http_client::ByteReader> inner) : inner_(std::move(inner)) {}
  std::expected<std::size_t, oriel_core::Error> read(std::span<std::uint8_t> buffer) override {
    // as_writable_bytes views the caller's buffer as std::byte, so the data lands there without a
    // copy.
    auto got = inner_->read(std::as_writable_bytes(buffer));
    if (!got) return std::unexpected(got.error().to_core_error());
    // Counted before the check, so the chunk that crosses the cap is reported as an error and not
    // as data. A body of exactly the cap passes. The total is never reset, which ties one reader
    // to one transfer.
    total_ += *got;
    if (total_ > kMaxDownloadBody) return std::unexpected(too_large());
    return *got;
  }

 private:
  std::unique_ptr<oriel_http_client::ByteReader> inner_;
  std::uint64_t total_ = 0;
};

// The whole-body check of a request, in place.
std::expected<void, DownloadRequestError> verify_in_place(Bytes& body, const MediaDecryption& decryption) {
  // A null encrypted() means the request carries a plaintext hash instead, so the other branch
  // dereferences plain() without a test.
  if (const auto* enc = decryption.encrypted()) {
    auto ok = DownloadUtils::verify_and_decrypt_in_place(body, enc->media_key, enc->media_type);
    if (!ok) return std::unexpected(DownloadRequestError::failed(std::move(ok.error())));
  } else {
    // The body is only hashed here and stays as received; the encrypted branch rewrites it into
    // plaintext.
    auto ok = DownloadUtils::validate_plaintext_sha256(body, decryption.plain()->file_sha256);
    if (!ok) return std::unexpected(DownloadRequestError::failed(std::move(ok.error())));
  }
  return {};
}

Bytes as_bytes(std::vector<std::byte>&& body) {
  // The HTTP layer's body is std::byte; a copy is the only standard way across.
  Bytes out(body.size());
  // Source and copy exist together at this point, up to 256 MiB for a body at the cap; the source
  // is emptied right after to shorten that overlap. The guard keeps a possibly null data() of an
  // empty vector away from memcpy.
  if (!body.empty()) std::memcpy(out.data(), body.data(), body.size());
  body.clear();
  body.shrink_to_fit();
  return out;
}

}  // namespace

oriel_core::Error DownloadRequestError::into_error() const {
  // The method is const, so the cause is copied and the error object stays usable.
  if (cause_) return *cause_;
  return oriel_core::Error("Failed to download from all available media hosts");
}

std::expected<void, DownloadRequestError> validate_download_status(std::uint16_t status) {
  // Redirects are not followed, so a 302 is not below 300 and ends as Failed, which sends the
  // retry loop on to the next host.
  if (status < 300) return {};
  auto wrap = [status](const char* text) {
    // fmt::runtime is needed because the text arrives as a parameter, not as a compile-time format
    // string.
    return HttpStatusError::into_error(status, fmt::format(fmt::runtime(text), status)).to_core_error();
  };
  if (status == 401 || status == 403) {
    return std::unexpected(DownloadRequestError::auth(wrap("Download failed with status: {}")));
  }
  if (status == 404 || status == 410) {
    return std::unexpected(DownloadRequestError::not_found(wrap("Download media not found/expired with status: {}")));
  }
  return std::unexpected(DownloadRequestError::failed(wrap("Download failed with status: {}")));
}

std::expected<void, oriel_core::Error> DownloadWriter::write(std::span<const std::uint8_t> bytes) {
  // With 6 bytes held and the position at 4, writing 5 bytes gives end 9: bytes 4 and 5 are
  // overwritten and the buffer grows to 9. A write that ends inside the buffer leaves its size
  // alone.
  const std::size_t end = position_ + bytes.size();
  if (end > bytes_.size()) bytes_.resize(end);
  if (!bytes.empty()) std::memcpy(bytes_.data() + position_, bytes.data(), bytes.size());
  position_ = end;
  return {};
}

std::expected<void, oriel_core::Error> DownloadWriter::truncate(std::size_t length) {
  // A longer length is ignored and still reported as success. As the position does not move,
  // truncate(0) needs a rewind() after it, or the next write would zero-fill up to the old
  // position.
  if (length <= bytes_.size()) bytes_.resize(length);
  return {};
}

std::uint64_t TransferLimits::expected_for(std::optional<std::uint64_t> file_length) {
  if (!file_length) return kMaxDownloadBody;
  // Comparing before adding keeps a huge declared length from wrapping around in the addition. A
  // declared 1 MiB is raised to 8 MiB by the clamp, and a length just under the cap is cut back to
  // it.
  const std::uint64_t with_tail = *file_length > kMaxDownloadBody ? kMaxDownloadBody : *file_length + 26;
  return std::clamp(with_tail, kMinExpectedBody, kMaxDownloadBody);
}

boost::asio::awaitable<std::expected<Bytes, DownloadRequestError>> buffered_download_body(HttpClientPtr http_client,
                                                                                         std::string url,
                                                                                         TransferLimits limits) {
  auto response = co_await http_client->execute(attempt_request(std::move(url), limits));
  if (!response) co_return std::unexpected(DownloadRequestError::failed(response.error().to_core_error()));
  // The status is checked before the size, so a 403 with a large error page is still Auth and
  // triggers the refresh.
  if (auto ok = validate_download_status(response->status_code); !ok) co_return std::unexpected(std::move(ok.error()));
  if (response->body.size() > kMaxDownloadBody) co_return std::unexpected(DownloadRequestError::failed(too_large()));
  co_return as_bytes(std::move(response->body));
}

boost::asio::awaitable<std::expected<Bytes, DownloadRequestError>> buffered_download_to_vec(
    HttpClientPtr http_client, std::shared_ptr<oriel_core::runtime::Runtime> runtime, DownloadRequest request,
    TransferLimits limits) {
  // Only the url is moved out here; request.decryption stays intact for the job below.
  auto body = co_await buffered_download_body(std::move(http_client), std::move(request.url), std::move(limits));
  if (!body) co_return std::unexpected(std::move(body.error()));
  // The lambda is mutable because the body it owns is decrypted in place and then moved out.
  auto job = [body = std::move(*body), decryption = std::move(request.decryption)]() mutable
      -> std::expected<Bytes, DownloadRequestError> {
    if (auto ok = verify_in_place(body, decryption); !ok) return std::unexpected(std::move(ok.error()));
    return std::move(body);
  };
  co_return co_await oriel_core::runtime::blocking(*runtime, std::move(job));
}

boost::asio::awaitable<WriterOutcome> buffered_download_and_decrypt(HttpClientPtr http_client,
                                                                    std::shared_ptr<oriel_core::runtime::Runtime> runtime,
                                                                    DownloadRequest request, DownloadWriter writer,
                                                                    TransferLimits limits) {
  auto body = co_await buffered_download_body(std::move(http_client), std::move(request.url), std::move(limits));
  if (!body) co_return WriterOutcome(std::move(writer), std::unexpected(std::move(body.error())));
  auto job = [body = std::move(*body), decryption = std::move(request.decryption),
              writer = std::move(writer)]() mutable -> WriterOutcome {
    // Verification comes before the writer is touched, so a failed check returns it with its
    // earlier content and position.
    if (auto ok = verify_in_place(body, decryption); !ok) return WriterOutcome(std::move(writer), std::unexpected(std::move(ok.error())));
    if (auto t = writer.truncate(0); !t) {
      return WriterOutcome(std::move(writer), std::unexpected(DownloadRequestError::failed(std::move(t.error()))));
    }
    writer.rewind();
    if (auto w = writer.write(body); !w) {
      return WriterOutcome(std::move(writer), std::unexpected(DownloadRequestError::failed(std::move(w.error()))));
    }
    // Leaves the position at 0, so the caller receives the writer at the start of the plaintext.
    writer.rewind();
    return WriterOutcome(std::move(writer), std::expected<void, DownloadRequestError>());
  };
  co_return co_await oriel_core::runtime::blocking(*runtime, std::move(job));
}

boost::asio::awaitable<WriterOutcome> streaming_download_and_decrypt(HttpClientPtr http_client,
                                                                     std::shared_ptr<oriel_core::runtime::Runtime> runtime,
                                                                     DownloadRequest request, DownloadWriter writer,
                                                                     TransferLimits limits) {
  auto job = [http_client = std::move(http_client), request = std::move(request), writer = std::move(writer),
              limits = std::move(limits)]() mutable -> WriterOutcome {
    // Moves the writer out of the job, so it may only be used as the final return of a path.
    auto fail = [&](oriel_core::Error e) {
      return WriterOutcome(std::move(writer), std::unexpected(DownloadRequestError::failed(std::move(e))));
    };
    // Unlike the buffered path, the writer is emptied before the request is sent, so its old
    // content is gone even when the transfer fails.
    if (auto t = writer.truncate(0); !t) return fail(std::move(t.error()));
    writer.rewind();
    // The url is copied, not moved, and request remains whole for the decryption choice below.
    // This call blocks its thread, hence its place inside the job.
    auto response = http_client->execute_streaming(attempt_request(request.url, limits));
    if (!response) return fail(response.error().to_core_error());
    if (auto ok = validate_download_status(response->status_code); !ok) {
      // Drops the reader, and with it the unread body, before the error goes back.
      response->reader.reset();
      return WriterOutcome(std::move(writer), std::unexpected(std::move(ok.error())));
    }
    auto reader = std::make_unique<CappedReader>(std::move(response->reader));
    std::expected<std::uint64_t, oriel_core::Error> done;
    if (const auto* enc = request.decryption.encrypted()) {
      done = DownloadUtils::decrypt_stream_to_writer(std::move(reader), enc->media_key, enc->media_type, writer);
    } else {
      done = DownloadUtils::copy_and_validate_plaintext_to_writer(std::move(reader),
                                                                  request.decryption.plain()->file_sha256, writer);
    }
    // The writer may already hold part of the output here, so its content counts only when the
    // outcome is a success.
    if (!done) return fail(std::move(done.error()));
    writer.rewind();
    return WriterOutcome(std::move(writer), std::expected<void, DownloadRequestError>());
  };
  co_return co_await oriel_core::runtime::blocking(*runtime, std::move(job));
}

boost::asio::awaitable<std::expected<Bytes, DownloadRequestError>> execute_request_into_memory(
    HttpClientPtr http_client, std::shared_ptr<oriel_core::runtime::Runtime> runtime, DownloadRequest request,
    std::size_t capacity_hint, TransferLimits limits) {
  if (!http_client->supports_streaming()) {
    co_return co_await buffered_download_to_vec(std::move(http_client), std::move(runtime), std::move(request),
                                                std::move(limits));
  }
  DownloadWriter writer(capacity_hint);
  std::optional<WriterOutcome> outcome;
  if (http_client->supports_streaming()) {
    outcome.emplace(co_await streaming_download_and_decrypt(std::move(http_client), std::move(runtime), std::move(request),
                                                            std::move(writer), std::move(limits)));
  } else {
    outcome.emplace(co_await buffered_download_and_decrypt(std::move(http_client), std::move(runtime), std::move(request),
                                                           std::move(writer), std::move(limits)));
  }
  // Returning only the error drops the writer together with anything a failed transfer left in it.
  if (!outcome->second) co_return std::unexpected(std::move(outcome->second.error()));
  Bytes bytes = std::move(outcome->first).take();
  co_return bytes;
}

void warn_host_failed(const DownloadRequest& request, const oriel_core::Error& error) {
  oriel_core::log::logger("oriel::download")
      ->warn("Failed to download from URL {}: {}. Trying next host.",
             oriel_core::download::url_without_query(request.url), error.chain_text());
}

}  // namespace oriel::media
