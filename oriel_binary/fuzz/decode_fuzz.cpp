// Fuzzes payload unpacking and the decoder. Any input must give a tree or a codec error;
// a decoded tree must encode again, and encoding its copy once more must be stable.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "oriel_binary/marshal.hpp"
#include "oriel_binary/util.hpp"
#include "oriel_binary/xml.hpp"

using namespace oriel_binary;

namespace {
std::vector<std::uint8_t> reencode(std::span<const std::uint8_t> body) {
  auto tree = marshal::unmarshal_ref(body);
  if (!tree) std::abort();
  auto again = marshal::marshal_exact(tree->to_owned());
  if (!again) std::abort();
  return *again;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto unpacked = util::unpack_bytes(std::vector<std::uint8_t>(data, data + size));
  if (!unpacked) return 0;
  auto owned = OwnedNodeRef::decode(*unpacked);
  if (!owned) return 0;
  (void)DisplayableNodeRef{owned->root()}.to_string();
  auto first = marshal::marshal_exact(owned->root().to_owned());
  if (!first) std::abort();
  std::span<const std::uint8_t> body(first->data() + 1, first->size() - 1);
  std::vector<std::uint8_t> second = reencode(body);
  std::vector<std::uint8_t> third = reencode({second.data() + 1, second.size() - 1});
  if (second != third) std::abort();
  return 0;
}
