#pragma once

// Byte types of the Noise layer: the crypto layer's, so buffers pass through unchanged.

#include "oriel_signal/crypto/bytes.hpp"

namespace oriel_noise {

using oriel_signal::crypto::Bytes;
using oriel_signal::crypto::ByteView;
using oriel_signal::crypto::Key32;
using oriel_signal::crypto::MutableByteView;
using oriel_signal::crypto::Nonce12;

}  // namespace oriel_noise
