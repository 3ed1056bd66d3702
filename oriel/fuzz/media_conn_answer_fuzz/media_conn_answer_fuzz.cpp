// Fuzzes the media-connection answer reader and the download requests made from it.
//
// Input: an "iq" answer stanza as the binary codec's node bytes (an unpacked payload without
// its flags byte), read in place.
//
// Properties (std::abort when broken):
// - primary hosts come before every other host;
// - no vector the reader fills reserves more elements than the input has bytes;
// - every URL prepared from the answer's hosts and token starts "https://" with a host that
//   passes the host check, and its path and query hold no byte outside 0x21..0x7E and no '#'.
#include <array>
#include <cstdint>
#include <span>

#include "media/media_conn.hpp"
#include "oriel_binary/marshal.hpp"
#include "oriel_core/download/download_utils.hpp"

#include "../fuzz_support.hpp"

using oriel::fuzz::bounded;
using oriel::fuzz::check;

namespace {

struct Reference final : oriel_core::download::Downloadable {
  std::array<std::uint8_t, 32> key{};
  std::optional<std::string_view> direct_path() const override { return "/v/t62/x"; }
  std::optional<std::span<const std::uint8_t>> media_key() const override { return key; }
  std::optional<std::span<const std::uint8_t>> file_enc_sha256() const override { return key; }
  std::optional<std::span<const std::uint8_t>> file_sha256() const override { return key; }
  std::optional<std::uint64_t> file_length() const override { return std::nullopt; }
  oriel_core::download::MediaType app_info() const override { return oriel_core::download::MediaType::History; }
  std::optional<std::string_view> static_url() const override { return std::nullopt; }
  bool is_encrypted() const override { return true; }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool quiet = (oriel::fuzz::log_to_nothing(), true);
  (void)quiet;
  auto node = oriel_binary::marshal::unmarshal_ref(std::span<const std::uint8_t>(data, size));
  if (!node) return 0;
  auto answer = oriel::media::MediaConnSpec{}.parse_response(*node);
  if (!answer) return 0;
  bounded(answer->hosts, size);
  bool others = false;
  for (const auto& h : answer->hosts) {
    const bool primary = h.host_type.kind == oriel::media::MediaConnHostType::Kind::Primary;
    check(!(primary && others));
    others = others || !primary;
  }
  oriel_core::download::MediaRoute route;
  for (const auto& h : answer->hosts) route.hosts.push_back({h.hostname});
  route.auth = answer->auth;
  auto requests = oriel_core::download::DownloadUtils::prepare_download_requests(Reference{}, route);
  check(requests.has_value());
  for (const auto& r : *requests) {
    check(r.url.starts_with("https://"));
    const std::string_view rest = std::string_view(r.url).substr(8);
    const auto slash = rest.find('/');
    check(slash != std::string_view::npos && oriel_core::download::is_valid_media_hostname(rest.substr(0, slash)));
    for (char c : rest.substr(slash)) {
      const auto b = static_cast<unsigned char>(c);
      check(b >= 0x21 && b <= 0x7E && c != '#');
    }
  }
  return 0;
}
