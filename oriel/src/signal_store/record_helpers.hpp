#pragma once

// Conversions between the Signal layer's one-time and signed pre-key records and the
// protobuf structures the store keeps them in. Writers always fill every field; readers
// accept a public key of 32 raw bytes or 33 bytes starting with the key type 5. A key
// pair in these helpers is the pair of curve keys (its 32 + 32 bytes). No shared state.

#include <chrono>
#include <cstdint>
#include <expected>
#include <vector>

#include "oriel_proto/signal.pb.hpp"
#include "oriel_signal/core/curve.hpp"
#include "oriel_signal/protocol/error.hpp"
#include "oriel_signal/protocol/state/prekey.hpp"

namespace oriel::signal_store::record_helpers {

using oriel_proto::PreKeyRecordStructure;
using oriel_proto::SignedPreKeyRecordStructure;
using oriel_signal::KeyPair;
using oriel_signal::SignalProtocolError;
using oriel_signal::protocol::state::PreKeyRecord;
using oriel_signal::protocol::state::SignedPreKeyRecord;

PreKeyRecordStructure new_pre_key_record(std::uint32_t id, const KeyPair& key_pair);
// Appends the encoding of new_pre_key_record(id, key_pair) after one exact reservation
// (69 bytes plus the id's varint length).
void encode_pre_key_record_to(std::uint32_t id, const KeyPair& key_pair, std::vector<std::uint8_t>& out);
// The timestamp is whole seconds since the Unix epoch; a time before the epoch stores 0.
SignedPreKeyRecordStructure new_signed_pre_key_record(std::uint32_t id, const KeyPair& key_pair,
                                                      const oriel_signal::Signature& signature,
                                                      std::chrono::system_clock::time_point when);
std::expected<PreKeyRecordStructure, SignalProtocolError> prekey_record_to_structure(const PreKeyRecord& record);
std::expected<PreKeyRecord, SignalProtocolError> prekey_structure_to_record(PreKeyRecordStructure structure);
std::expected<SignedPreKeyRecord, SignalProtocolError> signed_prekey_structure_to_record(
    SignedPreKeyRecordStructure structure);

}  // namespace oriel::signal_store::record_helpers
