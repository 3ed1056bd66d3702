#include <gtest/gtest.h>
#include <zlib.h>

#include <random>

#include "oriel_binary/builder.hpp"
#include "oriel_binary/marshal.hpp"
#include "oriel_binary/util.hpp"
#include "oriel_binary/zlib_pool.hpp"
#include "test_util.hpp"

using namespace oriel_binary;

namespace {

std::string unpack_error(Bytes payload) {
  auto r = util::unpack_bytes(std::move(payload));
  return r ? "ok" : r.error().message();
}

}  // namespace

TEST(UnpackBytes, FlagsAndCompression) {
  Node n = NodeBuilder("message").attr("id", "abc").bytes(Bytes(500, 'z')).build();
  Bytes plain = *marshal::marshal_exact(n);
  Bytes compressed = cat({B({0x02}), deflate_bytes(Bytes(plain.begin() + 1, plain.end()))});
  for (std::uint8_t flags : {0x00, 0x01, 0x04}) {
    Bytes p = plain;
    p[0] = flags;
    auto u = util::unpack_bytes(std::move(p));
    ASSERT_TRUE(u.has_value());
    EXPECT_EQ(Bytes(u->data(), u->data() + u->size()), Bytes(plain.begin() + 1, plain.end()));
  }
  auto u = util::unpack_bytes(std::move(compressed));
  ASSERT_TRUE(u.has_value());
  auto tree = OwnedNodeRef::decode(*u);
  ASSERT_TRUE(tree.has_value());
  EXPECT_EQ(*marshal::marshal_exact(tree->root().to_owned()), plain);

  EXPECT_EQ(unpack_error({}), "Received empty data where payload was expected");
  auto only_flags = util::unpack_bytes(B({0}));
  ASSERT_TRUE(only_flags.has_value());
  EXPECT_EQ(marshal::unmarshal_ref(only_flags->span()).error().message(), "Unexpected end of binary data");
  EXPECT_EQ(unpack_error(B({2, 1, 2, 3})), "Zlib decompression error: incorrect header check");
  Bytes z = deflate_bytes(Bytes(1000, 'a'));
  Bytes cut = cat({B({2}), Bytes(z.begin(), z.begin() + static_cast<std::ptrdiff_t>(z.size() / 2))});
  EXPECT_EQ(unpack_error(cut), "Zlib decompression error: zlib stream truncated (no progress)");
}

TEST(DecompressZlib, SizeCap) {
  const std::size_t cap = util::kMaxDecompressedSize;
  Bytes exact(cap, 'x');
  auto ok = util::decompress_zlib(deflate_bytes(exact));
  ASSERT_TRUE(ok.has_value()) << ok.error().message();
  EXPECT_EQ(ok->size(), cap);
  exact.push_back('x');
  auto over = util::decompress_zlib(deflate_bytes(exact));
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error().message(), "Zlib decompression error: decompressed payload exceeds 16777216 bytes");
  // Incompressible data needs several rounds of growth.
  std::mt19937 rng(3);
  Bytes noise(300000);
  for (auto& b : noise) b = static_cast<std::uint8_t>(rng());
  auto back = util::decompress_zlib(deflate_bytes(noise));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, noise);
}

TEST(InflateReader, StreamsInChunks) {
  Bytes data(400000);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 7 % 251);
  Bytes z = deflate_bytes(data);
  Bytes got;
  {
    zlib_pool::InflateReader r(z, data.size());
    for (;;) {
      auto more = r.ensure(1000);
      ASSERT_TRUE(more.has_value()) << more.error().message;
      auto buf = r.buffered();
      std::size_t take = std::min<std::size_t>(buf.size(), 777);
      got.insert(got.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(take));
      r.consume(take);
      if (!*more && r.buffered().empty()) break;
    }
    EXPECT_TRUE(r.finished());
    r.consume(10);  // never past the filled end
    EXPECT_TRUE(r.buffered().empty());
  }
  EXPECT_EQ(got, data);
  EXPECT_GE(zlib_pool::InflateReader::pooled_on_this_thread(), 1u);
}

TEST(InflateReader, TruncatedLimitedAndPooled) {
  Bytes data(200000, 'q');
  Bytes z = deflate_bytes(data);
  Bytes half(z.begin(), z.begin() + static_cast<std::ptrdiff_t>(z.size() / 2));
  {
    zlib_pool::InflateReader r(half, data.size());
    auto more = r.ensure(data.size());
    ASSERT_TRUE(more.has_value());
    EXPECT_FALSE(*more);
    EXPECT_FALSE(r.finished());
  }
  {
    zlib_pool::InflateReader r(z, 1000);
    auto e = r.ensure(data.size());
    ASSERT_FALSE(e.has_value());
    EXPECT_EQ(e.error().message, "decompressed payload exceeds 1000 bytes");
  }
  {
    Bytes junk = B({0x78, 0x9C, 0xFF, 0xFF, 0xFF});
    zlib_pool::InflateReader r(junk, 1000);
    EXPECT_FALSE(r.ensure(1).has_value());
  }
  {
    std::vector<zlib_pool::InflateReader> many;
    for (int i = 0; i < 6; ++i) many.emplace_back(z, data.size());
  }
  EXPECT_EQ(zlib_pool::InflateReader::pooled_on_this_thread(), zlib_pool::InflateReader::kPoolSize);
}
