#pragma once

// A parsed call stanza: its own attributes and the one action it carries (an offer, its
// answer or end, transport and video changes, or a group-call snapshot or control).

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "oriel_binary/jid.hpp"
#include "oriel_core/error.hpp"
#include "oriel_core/time.hpp"
#include "oriel_core/types/group_call.hpp"

namespace oriel_core::types::call {

// The kind of an action child, by its tag; the order is that of CallAction's variants.
struct CallActionTag {
  enum Value : std::uint8_t {
    Offer,
    OfferNotice,
    PreAccept,
    Accept,
    Reject,
    Terminate,
    Transport,
    RelayLatency,
    Video,
    GroupUpdate,
    EncRekey,
    WaitingRoomUpdate,
    UserAction,
    ScreenShare,
  };
  Value value = Offer;

  // The exact tag text, or "unknown CallActionTag: {text}".
  static std::expected<CallActionTag, Error> try_from(std::string_view text);
  static std::optional<CallActionTag> from_tag(std::string_view text) noexcept;
  // The tag text.
  std::string_view text() const noexcept;
  // The three controls acknowledged with their own tag.
  bool is_typed_control() const noexcept {
    return value == WaitingRoomUpdate || value == UserAction || value == ScreenShare;
  }
  friend bool operator==(CallActionTag, CallActionTag) = default;
};

struct CallAudioCodec {
  std::string enc;
  std::uint32_t rate = 0;
  friend bool operator==(const CallAudioCodec&, const CallAudioCodec&) = default;
};

// The state number of a video action: 0 to 11 and 20 are known, any other number is kept.
class VideoState {
 public:
  enum class Known : std::uint8_t {
    State0 = 0, State1, State2, State3, State4, State5, State6, State7, State8, State9, State10, State11,
    State20 = 20,
  };
  static VideoState from(std::int32_t number) noexcept { return VideoState(number); }
  std::int32_t number() const noexcept { return number_; }
  std::optional<Known> known() const noexcept {
    if ((number_ >= 0 && number_ <= 11) || number_ == 20) return static_cast<Known>(number_);
    return std::nullopt;
  }
  friend bool operator==(VideoState, VideoState) = default;

 private:
  explicit VideoState(std::int32_t n) : number_(n) {}
  std::int32_t number_;
};

template <class T>
using Box = std::unique_ptr<T>;

// The variants of CallAction, one per action tag.
namespace actions {

struct Offer {
  std::string call_id;
  oriel_binary::Jid call_creator;
  std::optional<oriel_binary::Jid> caller_pn;
  std::optional<std::string> caller_country_code;
  std::optional<std::string> device_class;
  bool joinable = false;
  std::optional<oriel_binary::Jid> group_jid;
  bool is_video = false;
  std::vector<CallAudioCodec> audio;
};
struct OfferNotice {
  std::string call_id;
  oriel_binary::Jid call_creator;
  bool is_video = false;
  bool is_group = false;
};
struct PreAccept {
  std::string call_id;
  oriel_binary::Jid call_creator;
  std::vector<CallAudioCodec> audio;
};
struct Accept {
  std::string call_id;
  oriel_binary::Jid call_creator;
  std::vector<CallAudioCodec> audio;
};
struct Reject {
  std::string call_id;
  oriel_binary::Jid call_creator;
  std::optional<std::string> reason;
};
struct Terminate {
  std::string call_id;
  oriel_binary::Jid call_creator;
  std::optional<std::string> reason;
  std::optional<std::uint32_t> duration;
  std::optional<std::uint32_t> audio_duration;
};
struct Transport {
  std::string call_id;
  oriel_binary::Jid call_creator;
  std::optional<std::string> p2p_cand_round;
  std::optional<std::string> transport_message_type;
};
struct RelayLatency {
  std::string call_id;
  oriel_binary::Jid call_creator;
};
struct Video {
  std::string call_id;
  oriel_binary::Jid call_creator;
  VideoState state = VideoState::from(0);
  std::optional<std::uint8_t> device_orientation;  // 0 to 3
  std::optional<std::string> dec;
};
struct GroupUpdate {
  Box<group_call::GroupCallUpdate> update;
};
struct EncRekey {
  Box<group_call::GroupCallEncRekey> rekey;
};
struct WaitingRoomUpdate {
  Box<group_call::WaitingRoom> room;
};
struct UserAction {
  std::string call_id;
  oriel_binary::Jid call_creator;
  bool raised = false;
};
struct ScreenShare {
  std::string call_id;
  oriel_binary::Jid call_creator;
  std::optional<std::uint32_t> screen_share_id;
  std::uint32_t version = 0;
  std::uint32_t screenshare_state = 0;
};

}  // namespace actions

struct CallAction {
  using Offer = actions::Offer;
  using OfferNotice = actions::OfferNotice;
  using PreAccept = actions::PreAccept;
  using Accept = actions::Accept;
  using Reject = actions::Reject;
  using Terminate = actions::Terminate;
  using Transport = actions::Transport;
  using RelayLatency = actions::RelayLatency;
  using Video = actions::Video;
  using GroupUpdate = actions::GroupUpdate;
  using EncRekey = actions::EncRekey;
  using WaitingRoomUpdate = actions::WaitingRoomUpdate;
  using UserAction = actions::UserAction;
  using ScreenShare = actions::ScreenShare;

  using Variant = std::variant<Offer, OfferNotice, PreAccept, Accept, Reject, Terminate, Transport, RelayLatency,
                               Video, GroupUpdate, EncRekey, WaitingRoomUpdate, UserAction, ScreenShare>;
  Variant value;

  CallActionTag tag() const noexcept { return CallActionTag{static_cast<CallActionTag::Value>(value.index())}; }
  // The call id of any variant (a boxed one's own).
  const std::string& call_id() const noexcept;
  template <class T>
  const T* get() const noexcept {
    return std::get_if<T>(&value);
  }
};

struct IncomingCall {
  oriel_binary::Jid from;
  std::string id;  // empty when the stanza had none
  std::optional<std::string> notify;
  std::optional<std::string> platform;
  std::optional<std::string> version;
  std::optional<oriel_binary::Jid> participant;
  std::optional<oriel_binary::Jid> recipient;
  time::UtcDateTime timestamp{};
  // Present on a stanza of the offline backlog, whatever its value.
  bool offline = false;
  CallAction action;
  // The snapshot an offer carried in its group_info; none for every other action.
  Box<group_call::GroupCallUpdate> group_info;
};

}  // namespace oriel_core::types::call
