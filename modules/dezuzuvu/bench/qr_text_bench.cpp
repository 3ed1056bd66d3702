// Drawing a 150-character linking payload as text against encoding it alone.

#include <benchmark/benchmark.h>

#include <qrcodegen.hpp>
#include <string>

#include "qr_text.hpp"

namespace {

std::string payload() {
  std::string p = "2@Qm9uZGF5TW9ybmluZ1JlZmVyZW5jZQ==,";
  while (p.size() < 148) p += "AbCdEfGhIjKlMnOpQrStUvWxYz0123456789+/=";
  p.resize(148);
  return p + ",9";
}

void BM_EncodeOnly(benchmark::State& state) {
  const std::string p = payload();
  for (auto _ : state) {
    auto qr = qrcodegen::QrCode::encodeSegments(qrcodegen::QrSegment::makeSegments(p.c_str()),
                                                qrcodegen::QrCode::Ecc::MEDIUM, 1, 40, -1, false);
    benchmark::DoNotOptimize(qr.getSize());
  }
}
BENCHMARK(BM_EncodeOnly);

void BM_Draw(benchmark::State& state) {
  const std::string p = payload();
  for (auto _ : state) {
    auto text = dezuzuvu::draw_qr_text(p);
    benchmark::DoNotOptimize(text->data());
  }
}
BENCHMARK(BM_Draw);

}  // namespace
