#include "qr_text.hpp"

#include <exception>
#include <qrcodegen.hpp>
#include <string>

namespace dezuzuvu {

namespace {

constexpr int kQuietZone = 4;
constexpr std::string_view kFull = "█";
constexpr std::string_view kUpper = "▀";
constexpr std::string_view kLower = "▄";

}  // namespace

std::expected<std::string, std::string> draw_qr_text(std::string_view payload) {
  try {
    const std::string text(payload);
    const auto segments = qrcodegen::QrSegment::makeSegments(text.c_str());
    const qrcodegen::QrCode qr = qrcodegen::QrCode::encodeSegments(
        segments, qrcodegen::QrCode::Ecc::MEDIUM, qrcodegen::QrCode::MIN_VERSION,
        qrcodegen::QrCode::MAX_VERSION, -1, /*boostEcl=*/false);
    const int size = qr.getSize();
    const int first = -kQuietZone;
    const int last = size + kQuietZone;  // one past the last module row and column
    const int width = last - first;
    const int lines = (width + 1) / 2;
    std::string out;
    out.reserve(static_cast<std::size_t>(lines) *
                (static_cast<std::size_t>(width) * kFull.size() + 1));
    for (int y = first; y < last; y += 2) {
      if (y != first) out.push_back('\n');
      // getModule answers light outside the symbol: the quiet zone and the missing partner
      // of an odd last row.
      const bool has_lower = y + 1 < last;
      for (int x = first; x < last; ++x) {
        const bool upper = qr.getModule(x, y);
        const bool lower = has_lower && qr.getModule(x, y + 1);
        if (upper && lower) {
          out.append(kFull);
        } else if (upper) {
          out.append(kUpper);
        } else if (lower) {
          out.append(kLower);
        } else {
          out.push_back(' ');
        }
      }
    }
    return out;
  } catch (const qrcodegen::data_too_long&) {
    return std::unexpected(std::string("data too long"));
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

std::string qr_link_block(std::string_view payload) {
  auto drawing = draw_qr_text(payload);
  std::string out;
  if (drawing) {
    out.reserve(drawing->size() + 80);
    out.append("\n  Scan from DezuzUvu > Settings > Linked Devices > Link a Device:\n\n");
    out.append(*drawing);
    out.append("\n\n");
    return out;
  }
  out.append("\n  (could not draw the QR: ").append(drawing.error()).append(")\n");
  out.append("  payload: ").append(payload).append("\n\n");
  return out;
}

}  // namespace dezuzuvu
