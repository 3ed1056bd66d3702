#pragma once

// Group messages: encryption with the own sender-key chain, decryption with the chain a
// member holds for the sender, and the hand-out and intake of distribution messages.

#include <cstdint>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "oriel_signal/crypto/bytes.hpp"
#include "oriel_signal/crypto/primitives.hpp"
#include "oriel_signal/protocol/sender_keys.hpp"
#include "oriel_signal/protocol/wire.hpp"

namespace oriel_signal::protocol {

// Where sender-key records live. Errors are returned unchanged by the group cipher.
class SenderKeyStore {
 public:
  virtual ~SenderKeyStore() = default;
  virtual boost::asio::awaitable<ProtocolResult<void>> store_sender_key(
      const SenderKeyName& name, const SenderKeyRecord& record) = 0;
  virtual boost::asio::awaitable<ProtocolResult<std::optional<SenderKeyRecord>>> load_sender_key(
      const SenderKeyName& name) = 0;
};

// A scratch byte vector, 1024 bytes of capacity when new.
class CryptoBuffer {
 public:
  static constexpr std::size_t kInitialCapacity = 1024;
  static constexpr std::size_t kReleaseAbove = 16384;
  CryptoBuffer() { bytes_.reserve(kInitialCapacity); }
  crypto::Bytes& bytes() { return bytes_; }
  // Hands out the vector and installs a fresh one.
  crypto::Bytes take_buffer();
  // A copy of the contents; a buffer grown above 16384 bytes is then released.
  crypto::Bytes copy_out();

 private:
  crypto::Bytes bytes_;
};

namespace group_cipher {
// The calling thread's scratch buffers (used from start to end of one step, never nested).
CryptoBuffer& encryption_buffer();
CryptoBuffer& decryption_buffer();
}  // namespace group_cipher

// The message key of `iteration`; stores skipped keys and moves the chain. Limits: 2000
// iterations ahead; older iterations only from stored keys.
ProtocolResult<SenderMessageKey> get_sender_key(SenderKeyState& state, std::uint32_t iteration);

ProtocolResult<SenderKeyDistributionMessage> build_skdm_from_record(const SenderKeyRecord& record);

// `store` and `name` must stay alive until the returned awaitable completes; the
// record of `name` must not be changed by anyone else meanwhile.
boost::asio::awaitable<ProtocolResult<SenderKeyMessage>> group_encrypt(SenderKeyStore& store,
                                                                       const SenderKeyName& name,
                                                                       crypto::ByteView plaintext,
                                                                       RandomSource& random);
boost::asio::awaitable<ProtocolResult<crypto::Bytes>> group_decrypt(crypto::ByteView bytes,
                                                                    SenderKeyStore& store,
                                                                    const SenderKeyName& name);
boost::asio::awaitable<ProtocolResult<SenderKeyDistributionMessage>>
create_sender_key_distribution_message(SenderKeyStore& store, const SenderKeyName& name,
                                       RandomSource& random);
boost::asio::awaitable<ProtocolResult<void>> process_sender_key_distribution_message(
    const SenderKeyName& name, const SenderKeyDistributionMessage& message,
    SenderKeyStore& store);

}  // namespace oriel_signal::protocol
