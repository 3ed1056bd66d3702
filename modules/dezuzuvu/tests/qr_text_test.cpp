#include "qr_text.hpp"

#include <gtest/gtest.h>

#include <qrcodegen.hpp>
#include <string>
#include <vector>

namespace {

using dezuzuvu::draw_qr_text;
using dezuzuvu::qr_link_block;

// The drawing read back into module rows: two rows per line.
std::vector<std::vector<bool>> read_back(const std::string& drawing) {
  std::vector<std::vector<bool>> rows;
  std::size_t pos = 0;
  while (true) {
    const std::size_t end = drawing.find('\n', pos);
    const std::string line =
        drawing.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
    std::vector<bool> upper, lower;
    for (std::size_t i = 0; i < line.size();) {
      if (line[i] == ' ') {
        upper.push_back(false);
        lower.push_back(false);
        i += 1;
        continue;
      }
      const std::string ch = line.substr(i, 3);
      EXPECT_TRUE(ch == "█" || ch == "▀" || ch == "▄") << "unexpected character at " << i;
      upper.push_back(ch == "█" || ch == "▀");
      lower.push_back(ch == "█" || ch == "▄");
      i += 3;
    }
    rows.push_back(upper);
    rows.push_back(lower);
    if (end == std::string::npos) break;
    pos = end + 1;
  }
  return rows;
}

// qrcodegen's own matrix with the quiet zone, at level M without raising it.
std::vector<std::vector<bool>> reference(const std::string& payload, int& size) {
  const auto qr =
      qrcodegen::QrCode::encodeSegments(qrcodegen::QrSegment::makeSegments(payload.c_str()),
                                        qrcodegen::QrCode::Ecc::MEDIUM, 1, 40, -1, false);
  size = qr.getSize();
  std::vector<std::vector<bool>> rows;
  for (int y = -4; y < size + 4; ++y) {
    std::vector<bool> row;
    for (int x = -4; x < size + 4; ++x) row.push_back(qr.getModule(x, y));
    rows.push_back(row);
  }
  return rows;
}

TEST(QrText, DrawingReadsBackAsTheEncoderMatrix) {
  const std::string qr_payload =
      "2@AbCdEfGhIjKlMnOpQrStUvWxYz0123456789+/AbCdEfGhIj==,"
      "q0Nh3xjYQm2vmgvN9bJtU3qZ0eU1mHhyyA1yAT2tVWM=,"
      "Z2zT3kM7gTQ8d4kQpO1mFz4b1b1m2Xk9x8C0Ymn4eWs=,"
      "lH0tGJbCkXz1h1x0a1h9pQm3eYc3u8w8o1o2k3j4l5k=,9";
  for (const std::string& payload :
       {std::string("HELLO"), std::string("12345678901234"), qr_payload, std::string(200, 'x')}) {
    SCOPED_TRACE(payload.substr(0, 20));
    auto drawing = draw_qr_text(payload);
    ASSERT_TRUE(drawing.has_value()) << drawing.error();
    EXPECT_FALSE(drawing->ends_with("\n"));
    int size = 0;
    const auto want = reference(payload, size);
    auto got = read_back(*drawing);
    const std::size_t modules = static_cast<std::size_t>(size) + 8;
    // Odd height: the last line's lower half is the padding row, always light.
    ASSERT_EQ(got.size(), modules + 1);
    for (bool b : got.back()) EXPECT_FALSE(b);
    got.pop_back();
    for (const auto& row : got) ASSERT_EQ(row.size(), modules);
    EXPECT_EQ(got, want);
    // The quiet zone: the first two lines are blank.
    EXPECT_EQ(drawing->substr(0, modules), std::string(modules, ' '));
  }
}

TEST(QrText, LevelIsNotRaised) {
  // With room to spare the encoder's raised level would give another symbol.
  const std::string payload = "HELLO";
  const auto boosted =
      qrcodegen::QrCode::encodeText(payload.c_str(), qrcodegen::QrCode::Ecc::MEDIUM);
  ASSERT_NE(boosted.getErrorCorrectionLevel(), qrcodegen::QrCode::Ecc::MEDIUM);
  int size = 0;
  const auto want = reference(payload, size);
  auto got = read_back(*draw_qr_text(payload));
  got.pop_back();
  EXPECT_EQ(got, want);
  std::vector<std::vector<bool>> boosted_rows;
  for (int y = -4; y < boosted.getSize() + 4; ++y) {
    std::vector<bool> row;
    for (int x = -4; x < boosted.getSize() + 4; ++x) row.push_back(boosted.getModule(x, y));
    boosted_rows.push_back(row);
  }
  EXPECT_NE(got, boosted_rows);
}

TEST(QrText, BlocksForDrawnAndUndrawableCodes) {
  const std::string payload = "ref,key";
  const std::string drawing = *draw_qr_text(payload);
  EXPECT_EQ(
      qr_link_block(payload),
      "\n  Scan from DezuzUvu > Settings > Linked Devices > Link a Device:\n\n" + drawing + "\n\n");

  const std::string huge(3000, 'a');
  auto failed = draw_qr_text(huge);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), "data too long");
  EXPECT_EQ(qr_link_block(huge),
            "\n  (could not draw the QR: data too long)\n  payload: " + huge + "\n\n");
}

}  // namespace
