#pragma once

// MediaPort: what history sync and app-state sync ask of media download: the verified
// plaintext of one stored file reference.

#include <cstdint>
#include <expected>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "oriel_core/download/downloadable.hpp"
#include "oriel_core/error.hpp"

namespace oriel::media {

class MediaPort {
 public:
  using Result = std::expected<std::vector<std::uint8_t>, oriel_core::Error>;

  virtual ~MediaPort() = default;

  // The file's plaintext as one buffer (SharedBytes::from_vector takes it over uncopied), or
  // one error: the last host's. `reference` must stay alive until the awaitable completes.
  // Destroying the awaitable stops its transfer within a second.
  virtual boost::asio::awaitable<Result> download(const oriel_core::download::Downloadable& reference) = 0;
};

}  // namespace oriel::media
