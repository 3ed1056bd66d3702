// The in-place scan and the full decode of one stored message agree where the scan
// settles it; the whole-blob parse never fails on anything but its own errors.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <variant>

#include "oriel_core/history_sync/history_blob.hpp"

namespace hs = oriel_core::history_sync;

namespace {
struct Counting final : hs::HistoryMsgSecretRecordVisitor {
  std::size_t visit(const hs::HistoryMsgSecretRecordRef&) override { return 1; }
  void reserve(std::size_t) override {}
};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> in(data, size);
  const auto fast = hs::fast_extract(in);
  if (const auto* rec = std::get_if<hs::HistoryMsgSecretRecordRef>(&fast)) {
    if (auto full = hs::decode_extract(in)) {
      if (!(hs::HistoryMsgSecretRecord::from(*rec) == *full)) std::abort();
    }
  }
  Counting sink;
  auto owned = std::vector<std::uint8_t>(in.begin(), in.end());
  (void)hs::process_history_sync_bytes_with_record_sink(oriel_binary::SharedBytes::from_vector(std::move(owned)),
                                                        "15550001111", false, sink);
  return 0;
}
