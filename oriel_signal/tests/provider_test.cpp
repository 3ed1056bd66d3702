// The process-wide provider cell and the provider's error texts.

#include <gtest/gtest.h>

#include <thread>

#include "oriel_signal/crypto/provider.hpp"

namespace oriel_signal::crypto {
namespace {

TEST(Provider, OneObjectForEveryCallerAndThread) {
  // Each thread writes its own slot and the slots are read after the joins, so the array needs no
  // lock.
  const SignalCryptoProvider* seen[8] = {};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) threads.emplace_back([&, i] { seen[i] = &provider(); });
  for (auto& t : threads) t.join();
  for (const auto* p : seen) EXPECT_EQ(p, &provider());
  // Passes only if the cell holds the default provider when this test runs.
  EXPECT_NE(dynamic_cast<const DefaultCryptoProvider*>(&provider()), nullptr);
}

TEST(Provider, ErrorMessages) {
  EXPECT_EQ(message(CryptoProviderError::BadInput), "bad key/iv/nonce size or malformed input");
  EXPECT_EQ(message(CryptoProviderError::AuthFailed), "authentication tag verification failed");
  EXPECT_EQ(message(CryptoProviderError::BackendFailed), "provider backend reported failure");
  // Keeps the error enum one byte wide; a larger underlying type stops the build.
  static_assert(sizeof(CryptoProviderError) == 1);
}

}  // namespace
}  // namespace oriel_signal::crypto
