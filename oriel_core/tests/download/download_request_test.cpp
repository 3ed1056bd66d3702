// Download requests: the checks in their order, both URL forms, the token, and the mends
// that keep a hostile host name, path or token from changing where a URL goes.

#include <gtest/gtest.h>

#include "oriel_core/download/download_utils.hpp"

namespace oriel_core::download {
namespace {

using Bytes = std::vector<std::uint8_t>;

// A media reference whose defaults describe a valid encrypted file, so a test changes just the
// field it is about. The getters return views into these fields: the object must outlive them, and
// a field must not be reassigned while a view of it is in use.
struct FakeReference final : Downloadable {
  std::optional<std::string> path = "/v/t62/abc";
  std::optional<Bytes> key = Bytes(32, 1);
  // Three 0xFB bytes encode to "-_v7" in URL-safe base64, so the token contains both characters
  // that differ from the standard alphabet. The plain hash below has other bytes, which lets a
  // test tell which of the two went into the token.
  std::optional<Bytes> enc_sha = Bytes(32, 0xFB);
  std::optional<Bytes> sha = Bytes(32, 0x0F);
  std::optional<std::string> url;
  MediaType type = MediaType::History;

  // Keeps a missing value apart from an empty one: nullopt stays nullopt, while an empty vector
  // becomes a present span of length 0.
  static std::optional<std::span<const std::uint8_t>> view(const std::optional<Bytes>& b) {
    if (!b) return std::nullopt;
    return std::span<const std::uint8_t>(*b);
  }
  std::optional<std::string_view> direct_path() const override {
    return path ? std::optional<std::string_view>(*path) : std::nullopt;
  }
  std::optional<std::span<const std::uint8_t>> media_key() const override { return view(key); }
  std::optional<std::span<const std::uint8_t>> file_enc_sha256() const override { return view(enc_sha); }
  std::optional<std::span<const std::uint8_t>> file_sha256() const override { return view(sha); }
  std::optional<std::uint64_t> file_length() const override { return std::nullopt; }
  MediaType app_info() const override { return type; }
  std::optional<std::string_view> static_url() const override {
    return url ? std::optional<std::string_view>(*url) : std::nullopt;
  }
  // Goes by the presence of the key and not its length, so an empty key still counts as encrypted.
  bool is_encrypted() const override { return key.has_value(); }
};

MediaRoute two_hosts(std::optional<std::string> auth = "AUTH") {
  return {{{"mmg.dezuzuvu.net"}, {"127.0.0.1:8443"}}, std::move(auth)};
}

std::vector<std::string> urls(const std::vector<DownloadRequest>& requests) {
  std::vector<std::string> out;
  for (const auto& r : requests) out.push_back(r.url);
  return out;
}

TEST(DownloadRequests, OneUrlPerHostInRouteOrderWithTheKeyOrHash) {
  FakeReference ref;
  auto requests = DownloadUtils::prepare_download_requests(ref, two_hosts());
  ASSERT_TRUE(requests.has_value());
  const std::string token = base64_url_no_pad(*ref.enc_sha);
  // 32 bytes are 256 bits, which take 43 characters of 6 bits; padding would add one '=' to make
  // 44.
  EXPECT_EQ(token.size(), 43u);
  EXPECT_EQ(token.find('='), std::string::npos);
  EXPECT_EQ(urls(*requests), (std::vector<std::string>{
                                 "https://mmg.dezuzuvu.net/v/t62/abc?auth=AUTH&token=" + token,
                                 "https://127.0.0.1:8443/v/t62/abc?auth=AUTH&token=" + token}));
  for (const auto& r : *requests) {
    ASSERT_NE(r.decryption.encrypted(), nullptr);
    EXPECT_EQ(r.decryption.encrypted()->media_key, *ref.key);
    EXPECT_EQ(r.decryption.encrypted()->media_type, MediaType::History);
  }

  // Without an auth value the token becomes the first query parameter, so it follows '?' directly
  // with no stray '&'.
  auto no_auth = DownloadUtils::prepare_download_requests(ref, two_hosts(std::nullopt));
  EXPECT_EQ(no_auth->at(0).url, "https://mmg.dezuzuvu.net/v/t62/abc?token=" + token);
  // A route without hosts is no error: the call succeeds with an empty list.
  EXPECT_TRUE(DownloadUtils::prepare_download_requests(ref, MediaRoute{})->empty());

  // With no key the request carries the plain hash for checking the file, and the token is built
  // from that hash instead of the encrypted one.
  FakeReference plain;
  plain.key.reset();
  auto p = DownloadUtils::prepare_download_requests(plain, two_hosts());
  ASSERT_NE(p->at(0).decryption.plain(), nullptr);
  EXPECT_EQ(p->at(0).decryption.plain()->file_sha256, *plain.sha);
  EXPECT_TRUE(p->at(0).url.ends_with("&token=" + base64_url_no_pad(*plain.sha)));

  FakeReference empty_key;
  empty_key.key = Bytes{};
  EXPECT_NE(DownloadUtils::prepare_download_requests(empty_key, two_hosts())->at(0).decryption.encrypted(), nullptr);

  // A static URL replaces the host list: two hosts still give one request, and the URL is passed
  // through unchanged, with its space and without auth or token. The missing path does not matter
  // in this form.
  FakeReference fixed;
  fixed.url = "https://cdn.example/x?y=1 z";
  fixed.path.reset();
  EXPECT_EQ(urls(*DownloadUtils::prepare_download_requests(fixed, two_hosts())),
            std::vector<std::string>{"https://cdn.example/x?y=1 z"});
}

TEST(DownloadRequests, ChecksComeInTheirOrder) {
  struct Case {
    const char* name;
    std::function<void(FakeReference&)> change;
    MediaRoute route;
    std::string error;
  };
  // Entries with two faults pin down which check comes first, since only the first message is
  // returned. The relative path with an empty route shows that the path is checked even when there
  // is no host to build a URL for.
  const std::vector<Case> cases = {
      {"no key, no plain hash", [](FakeReference& r) { r.key.reset(); r.sha.reset(); }, two_hosts(),
       "Missing file_sha256 for unencrypted media"},
      {"static URL does not excuse a missing hash",
       [](FakeReference& r) { r.key.reset(); r.sha.reset(); r.url = "https://x/y"; }, two_hosts(),
       "Missing file_sha256 for unencrypted media"},
      {"no path", [](FakeReference& r) { r.path.reset(); }, two_hosts(), "Missing direct_path"},
      {"path checked before the token hash", [](FakeReference& r) { r.path.reset(); r.enc_sha.reset(); }, two_hosts(),
       "Missing direct_path"},
      {"relative path", [](FakeReference& r) { r.path = "v/x"; }, two_hosts(), "direct_path must begin with '/'"},
      {"relative path, no hosts", [](FakeReference& r) { r.path = "v/x"; }, MediaRoute{},
       "direct_path must begin with '/'"},
      {"no encrypted hash", [](FakeReference& r) { r.enc_sha.reset(); }, two_hosts(), "Missing file_enc_sha256"},
  };
  for (const auto& c : cases) {
    FakeReference ref;
    c.change(ref);
    auto r = DownloadUtils::prepare_download_requests(ref, c.route);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().message(), c.error) << c.name;
  }
  // The encrypted checks: the key first.
  struct NoKey final : Downloadable {
    std::optional<std::string_view> direct_path() const override { return std::nullopt; }
    std::optional<std::span<const std::uint8_t>> media_key() const override { return std::nullopt; }
    std::optional<std::span<const std::uint8_t>> file_enc_sha256() const override { return std::nullopt; }
    std::optional<std::span<const std::uint8_t>> file_sha256() const override { return std::nullopt; }
    std::optional<std::uint64_t> file_length() const override { return std::nullopt; }
    MediaType app_info() const override { return MediaType::AppState; }
    std::optional<std::string_view> static_url() const override { return "https://x/y"; }
    bool is_encrypted() const override { return true; }
  } no_key;
  EXPECT_EQ(DownloadUtils::prepare_download_requests(no_key, two_hosts()).error().message(),
            "Missing media_key for encrypted media");
}

TEST(DownloadRequests, HostileHostsAreLeftOutAndOutsideBytesEncoded) {
  struct HostCase {
    std::string hostname;
    bool kept;
  };
  // Ports run from 1 to 65535, so 0 and 65536 mark the two edges, and an IPv6 address needs its
  // brackets. Characters such as '/', '@', '?' and '#' would end or shift the host part of the
  // URL: in "a@b" the real host would be b.
  const std::vector<HostCase> hosts = {
      {"mmg.dezuzuvu.net", true}, {"127.0.0.1:443", true}, {"h:65535", true}, {"[::1]:8443", true},
      {"[fe80::1]", true},        {"h/x", false},          {"a@b", false},    {"h:0", false},
      {"h:65536", false},         {"h:", false},           {"", false},       {"h x", false},
      {"[::1", false},            {"[]", false},           {"h?q", false},    {"h#f", false},
      {":80", false},             {"[::1]x", false},       {"h\\x", false},   {"h:1:2", false},
  };
  for (const auto& h : hosts) {
    EXPECT_EQ(is_valid_media_hostname(h.hostname), h.kept) << h.hostname;
    FakeReference ref;
    auto r = DownloadUtils::prepare_download_requests(ref, MediaRoute{{{h.hostname}}, "A"});
    // A refused host only drops its own URL; the call itself still succeeds, here with an empty
    // list because the route has no other host.
    EXPECT_EQ(r->size(), h.kept ? 1u : 0u) << h.hostname;
  }

  // url_head is the expected URL up to and including "token=", and the loop appends the encoded
  // hash.
  struct PathCase {
    std::string path;
    std::string auth;
    std::string url_head;
  };
  // An escape already in the path stays as it is, so "%2F" does not become "%252F", while spaces,
  // '#', control bytes and bytes above 0x7F are encoded. In the auth value '&' is encoded as well:
  // "a&token=evil" becomes "a%26token=evil" and cannot add a second token parameter.
  const std::vector<PathCase> paths = {
      {"/v/t62.1-24/a_b~c%2F=d?e", "Ab-_.~+/=", "https://h/v/t62.1-24/a_b~c%2F=d?e?auth=Ab-_.~+/=&token="},
      {"/a b", "x", "https://h/a%20b?auth=x&token="},
      {"/a#b", "x", "https://h/a%23b?auth=x&token="},
      {"/\x7f\n\xff", "x", "https://h/%7F%0A%FF?auth=x&token="},
      {"/p", "a&token=evil#f g", "https://h/p?auth=a%26token=evil%23f%20g&token="},
  };
  for (const auto& p : paths) {
    FakeReference ref;
    ref.path = p.path;
    auto r = DownloadUtils::prepare_download_requests(ref, MediaRoute{{{"h"}}, p.auth});
    ASSERT_EQ(r->size(), 1u);
    EXPECT_EQ(r->at(0).url, p.url_head + base64_url_no_pad(*ref.enc_sha)) << p.path;
  }
  EXPECT_EQ(url_without_query("https://h/p?auth=x&token=y"), "https://h/p");
  // The cut is made at whichever of '?' and '#' comes first, so here the fragment goes along with
  // the '?' inside it.
  EXPECT_EQ(url_without_query("https://h/p#f?x"), "https://h/p");
}

}  // namespace
}  // namespace oriel_core::download
