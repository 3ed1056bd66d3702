#include <algorithm>
#include <utility>

#include "oriel_core/messages/message_utils.hpp"
#include "oriel_signal/crypto/hash.hpp"

namespace oriel_core::messages {
namespace {

// Standard-alphabet base64 of 6 bytes: exactly 8 characters, no padding needed.
void append_base64_6(const std::uint8_t* in, std::string& out) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (int g = 0; g < 2; ++g, in += 3) {
    std::uint32_t v = (std::uint32_t{in[0]} << 16) | (std::uint32_t{in[1]} << 8) | in[2];
    for (int s = 18; s >= 0; s -= 6) out.push_back(kAlphabet[(v >> s) & 0x3F]);
  }
}

}  // namespace

std::expected<std::string, Error> MessageUtils::participant_list_hash(
    std::span<const oriel_binary::Jid> participants) {
  std::string forms;
  forms.reserve(participants.size() * 36);
  std::vector<std::pair<std::size_t, std::size_t>> ranges;
  ranges.reserve(participants.size());
  for (const auto& jid : participants) {
    std::size_t start = forms.size();
    oriel_binary::push_phash_form_to(jid, forms);
    ranges.emplace_back(start, forms.size() - start);
  }
  auto view = [&](const std::pair<std::size_t, std::size_t>& r) {
    return std::string_view(forms).substr(r.first, r.second);
  };
  std::sort(ranges.begin(), ranges.end(),
            [&](const auto& a, const auto& b) { return view(a) < view(b); });

  auto hash = oriel_signal::crypto::CryptographicHash::create("SHA-256");
  if (!hash) {
    return std::unexpected(Error("failed to initialize SHA-256 hasher: " + hash.error().message()));
  }
  for (const auto& r : ranges) {
    std::string_view f = view(r);
    hash->update(std::span(reinterpret_cast<const std::uint8_t*>(f.data()), f.size()));
  }
  auto digest = hash->finalize_sha256_array();
  if (!digest) return std::unexpected(Error("failed to finalize hash: " + digest.error().message()));
  std::string out = "2:";
  append_base64_6(digest->data(), out);
  return out;
}

bool MessageUtils::validate_bcl_hash(std::span<const oriel_binary::Jid> participants,
                                     std::string_view expected) {
  auto hash = participant_list_hash(participants);
  return hash && *hash == expected;
}

}  // namespace oriel_core::messages
