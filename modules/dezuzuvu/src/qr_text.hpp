#pragma once
// The QR code of a linking payload drawn as terminal text, and the block the pair verb
// prints for each new code.

#include <expected>
#include <string>
#include <string_view>

namespace dezuzuvu {

// Encodes `payload` in the smallest QR version that holds it at error-correction level M
// (the level is never raised) and draws it with a quiet zone of 4 light modules: two
// module rows per line, "█" both dark, "▀" upper dark, "▄" lower dark, " " both light; a
// last row without a partner is drawn over a light one. Lines are joined by "\n"; the
// drawing ends without one. Error: the renderer's text, "data too long" when no version
// holds the payload.
std::expected<std::string, std::string> draw_qr_text(std::string_view payload);

// What the pair verb writes for one QR code: an empty line, the scan hint, an empty line,
// the drawing and an empty line, each ended by "\n". When the drawing cannot be made: an
// empty line, "  (could not draw the QR: {error})", "  payload: {payload}" and an empty
// line. The payload carries the device's linking secret: it goes to the terminal only,
// never to a log.
std::string qr_link_block(std::string_view payload);

}  // namespace dezuzuvu
