#pragma once

// Group-call values read from call stanzas: the snapshot of who is in a call (participants,
// devices, transaction) and its relays, and the controls of a running call (waiting room,
// re-key, screen share). The relay's keys and tokens are held in WipedBytes, whose storage
// is overwritten with zeros before it is released, wherever it is released from (the value
// destroyed, a token slot replaced, a buffer grown).

#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "oriel_binary/jid.hpp"

namespace oriel_core::types::group_call {

// Overwrites `n` bytes at `p` with zeros (a write the compiler keeps), shows them to the
// inspector tests may install, then frees them.
void wipe_and_release(std::uint8_t* p, std::size_t n) noexcept;

// Tests only: called with each wiped buffer just before it is freed; null removes it.
using ReleaseInspector = void (*)(const std::uint8_t* p, std::size_t n);
void set_release_inspector(ReleaseInspector inspector) noexcept;

template <class T>
struct WipingAllocator {
  using value_type = T;
  WipingAllocator() noexcept = default;
  template <class U>
  WipingAllocator(const WipingAllocator<U>&) noexcept {}
  T* allocate(std::size_t n) { return static_cast<T*>(::operator new(n * sizeof(T))); }
  void deallocate(T* p, std::size_t n) noexcept { wipe_and_release(reinterpret_cast<std::uint8_t*>(p), n * sizeof(T)); }
  friend bool operator==(const WipingAllocator&, const WipingAllocator&) noexcept { return true; }
};

// Secret bytes: the whole allocation is zeroed before it goes back to the heap.
using WipedBytes = std::vector<std::uint8_t, WipingAllocator<std::uint8_t>>;

struct GroupCallDevice {
  oriel_binary::Jid jid;
  std::optional<std::string> platform;
  std::optional<std::uint32_t> pid;
  std::vector<std::uint8_t> capability;
  std::optional<std::uint32_t> capability_ver;
};

struct GroupCallParticipant {
  oriel_binary::Jid jid;
  std::optional<oriel_binary::Jid> user_pn;
  std::optional<std::string> state;
  std::optional<std::string> type;
  std::vector<GroupCallDevice> devices;
};

struct GroupCallRelayEndpoint {
  std::uint32_t relay_id = 0;
  std::uint32_t token_id = 0;
  std::uint32_t auth_token_id = 0;
  std::string relay_name;
  std::optional<std::string> domain_name;
  std::optional<std::uint32_t> c2r_rtt;
  bool is_fna = false;
  std::vector<std::uint8_t> address;
  // From an address of exactly 6 bytes: IPv4 in dotted form, then the port big-endian.
  std::optional<std::string> ip;
  std::optional<std::uint16_t> port;
};

struct GroupCallRelay {
  std::optional<std::uint32_t> transaction_id;
  std::optional<std::uint32_t> self_pid;
  std::string uuid;
  std::string participant_uuid;
  bool attribute_padding = false;
  std::optional<std::uint32_t> warp_mi_tag_len;
  std::vector<GroupCallRelayEndpoint> endpoints;
  WipedBytes key;
  WipedBytes hbh_key;
  // At most 64 slots each; slots never written are empty.
  std::vector<WipedBytes> tokens;
  std::vector<WipedBytes> auth_tokens;
};

struct GroupCallUpdate {
  std::string call_id;
  oriel_binary::Jid call_creator;
  std::optional<oriel_binary::Jid> group_jid;
  std::string media;
  std::uint32_t transaction_id = 0;
  std::uint32_t connected_limit = 0;
  bool joinable = false;
  bool rekey = false;
  bool av_upgradable = false;
  std::vector<GroupCallParticipant> participants;
  std::optional<GroupCallRelay> relay;
};

// The element that carries a snapshot: "offer" or "group_update".
enum class GroupSnapshotEnvelope : std::uint8_t { Offer, GroupUpdate };

enum class CallLinkMedia : std::uint8_t { Audio, Video };

struct WaitingRoomUser {
  oriel_binary::Jid jid;
  std::optional<oriel_binary::Jid> user_pn;
  std::string state;
};

struct WaitingRoom {
  // Bounds of what one snapshot may hold.
  static constexpr std::size_t kMaxUsers = 128;
  static constexpr std::uint64_t kMaxRetainedBytes = 1'048'576;

  std::string call_id;
  oriel_binary::Jid call_creator;
  std::string link_token;
  CallLinkMedia media = CallLinkMedia::Audio;
  bool enabled = false;
  bool is_admin = false;
  std::optional<std::uint32_t> transaction_id;
  std::vector<WaitingRoomUser> users;
};

struct GroupCallEncRekey {
  std::string call_id;
  oriel_binary::Jid call_creator;
  std::uint32_t transaction_id = 0;
  std::uint32_t keygen = 0;
  std::string enc_type;
  std::uint32_t enc_version = 0;
  std::vector<std::uint8_t> ciphertext;
};

// A screen share's values; `screenshare_state` is 1 or 2.
struct ScreenShare {
  std::optional<std::uint32_t> screen_share_id;
  std::uint32_t version = 0;
  std::uint32_t screenshare_state = 0;
};

}  // namespace oriel_core::types::group_call
