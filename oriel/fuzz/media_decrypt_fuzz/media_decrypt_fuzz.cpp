// Fuzzes both media decryption paths against each other.
//
// Input: byte 0's low six bits pick the media type (mod 11), byte 1 the read size of the
// streamed path (1 + byte * 37), bytes 2..33 are the media key, the rest the downloaded
// body. A right MAC is rare by chance, so with byte 0's bit 0x80 set the body gets its MAC
// appended (its bytes taken as ciphertext), which reaches decryption; with bit 0x40 as well
// the body is first encrypted as plaintext, which reaches success.
//
// Properties (std::abort when broken):
// - the whole-buffer path and the streamed path accept the same bodies and yield the same
//   plaintext, however the stream is split;
// - an accepted plaintext is shorter than the body by 11 to 26 bytes.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

#include "oriel_core/download/download_utils.hpp"
#include "oriel_signal/crypto/aes_cbc.hpp"
#include "oriel_signal/crypto/provider.hpp"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

using Bytes = std::vector<std::uint8_t>;
using namespace oriel_core::download;

class Reader final : public MediaReader {
 public:
  Reader(std::span<const std::uint8_t> data, std::size_t step) : data_(data), step_(step) {}
  std::expected<std::size_t, oriel_core::Error> read(std::span<std::uint8_t> out) override {
    const std::size_t n = std::min({out.size(), step_, data_.size() - at_});
    if (n > 0) std::memcpy(out.data(), data_.data() + at_, n);
    at_ += n;
    return n;
  }

 private:
  std::span<const std::uint8_t> data_;
  std::size_t step_;
  std::size_t at_ = 0;
};

class Writer final : public MediaWriter {
 public:
  Bytes bytes;
  std::expected<void, oriel_core::Error> write(std::span<const std::uint8_t> b) override {
    bytes.insert(bytes.end(), b.begin(), b.end());
    return {};
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 34) return 0;
  const auto type = static_cast<MediaType>((data[0] & 0x3F) % 11);
  const std::size_t step = 1 + std::size_t{data[1]} * 37;
  const std::span<const std::uint8_t> key(data + 2, 32);
  Bytes body(data + 34, data + size);
  if ((data[0] & 0x80) != 0) {
    auto keys = DownloadUtils::get_media_keys(key, type);
    check(keys.has_value());
    if ((data[0] & 0x40) != 0) {
      Bytes cipher;
      check(oriel_signal::crypto::aes_cbc::aes_256_cbc_encrypt_into(body, keys->cipher_key, keys->iv, cipher).has_value());
      body = std::move(cipher);
    }
    const auto mac = oriel_signal::crypto::provider().hmac_sha256_two_part(keys->mac_key, keys->iv, body);
    body.insert(body.end(), mac.begin(), mac.begin() + 10);
  }
  Bytes whole = body;
  const bool whole_ok = DownloadUtils::verify_and_decrypt_in_place(whole, key, type).has_value();
  Writer out;
  auto streamed = DownloadUtils::decrypt_stream_to_writer(std::make_unique<Reader>(body, step), key, type, out);
  check(whole_ok == streamed.has_value());
  if (whole_ok) {
    check(whole == out.bytes && *streamed == whole.size());
    check(body.size() - whole.size() >= 11 && body.size() - whole.size() <= 26);
  }
  return 0;
}
