#pragma once

// The client's events: the closed set `Event` (one payload record per variant), the kind
// number of each variant (a bit position in interest masks, part of the interface), and
// the 128-bit interest mask. Payload records carry what their raising subsystem fills in;
// records whose raiser is not built yet hold the fields known so far and grow with it.

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "oriel_binary/jid.hpp"
#include "oriel_binary/node.hpp"
#include "oriel_core/duration.hpp"
#include "oriel_core/net/transport.hpp"
#include "oriel_core/time.hpp"
#include "oriel_core/types/message.hpp"
#include "oriel_core/types/shared_bytes.hpp"
#include "oriel/events/receipt_type.hpp"

namespace oriel_proto {
struct Message;
struct PinAction;
struct MuteAction;
struct ArchiveChatAction;
struct StarAction;
struct MarkChatAsReadAction;
struct SyncActionMessageRange;
struct UserStatusMuteAction;
struct DeleteMessageForMeAction;
struct ContactAction;
struct LabelEditAction;
struct LabelAssociationAction;
}

namespace oriel_core::types::call {
struct IncomingCall;
}

namespace oriel::notification {
struct GroupNotificationAction;
}  // namespace oriel::notification

namespace oriel::events {

// Kind numbers. 8, 25 and 26 are reserved: no event has them.
enum class EventKind : std::uint8_t {
  Connected = 0,
  Disconnected = 1,
  PairSuccess = 2,
  PairError = 3,
  LoggedOut = 4,
  PairingQrCode = 5,
  PairingCode = 6,
  PairCodeRefresh = 7,
  ClientOutdated = 9,
  Messages = 10,
  Receipt = 11,
  UndecryptableMessage = 12,
  Notification = 13,
  ChatPresence = 14,
  PresenceUpdate = 15,
  PictureUpdate = 16,
  UserStatusUpdate = 17,
  ContactChanged = 18,
  ContactNumberChanged = 19,
  ContactSyncRequested = 20,
  GroupUpdate = 21,
  ContactUpdate = 22,
  IncomingCall = 23,
  MissedCall = 24,
  SelfPushNameUpdated = 27,
  PinUpdate = 28,
  MuteUpdate = 29,
  ArchiveUpdate = 30,
  StarUpdate = 31,
  MarkChatAsReadUpdate = 32,
  DeleteChatUpdate = 33,
  ClearChatUpdate = 34,
  UserStatusMuteUpdate = 35,
  DeleteMessageForMeUpdate = 36,
  LabelEditUpdate = 37,
  LabelAssociationUpdate = 38,
  LazyHistorySync = 39,
  OfflineSyncPreview = 40,
  OfflineSyncCompleted = 41,
  DirtyState = 42,
  DeviceListUpdate = 43,
  IdentityChange = 44,
  BusinessStatusUpdate = 45,
  StreamReplaced = 46,
  TemporaryBan = 47,
  ConnectFailure = 48,
  StreamError = 49,
  DisappearingModeChanged = 50,
  NewsletterLiveUpdate = 51,
  RawNode = 52,
  MexNotification = 53,
  PasskeyRequest = 54,
  PasskeyVerificationCode = 55,
  PasskeyFailed = 56,
  ServerAck = 57,
  QrCodesExpired = 58,
  PairCodeFailed = 59,
  AppStateSyncFailed = 60,
  ConnectAttemptFailed = 61,
};

constexpr unsigned kind_number(EventKind k) noexcept { return static_cast<unsigned>(k); }

// Bit k set: kind k wanted. Low word kinds 0 to 63, high word kinds 64 to 127.
struct InterestMask {
  std::uint64_t low = 0;
  std::uint64_t high = 0;

  static constexpr InterestMask none() noexcept { return {}; }
  static constexpr InterestMask all() noexcept { return {~std::uint64_t{0}, ~std::uint64_t{0}}; }
  static constexpr InterestMask of(std::initializer_list<EventKind> kinds) noexcept {
    InterestMask m;
    for (EventKind k : kinds) m = m | bit(k);
    return m;
  }
  static constexpr InterestMask bit(EventKind k) noexcept {
    const unsigned n = kind_number(k);
    return n < 64 ? InterestMask{std::uint64_t{1} << n, 0} : InterestMask{0, std::uint64_t{1} << (n - 64)};
  }
  constexpr bool has(EventKind k) const noexcept {
    const unsigned n = kind_number(k);
    return n < 64 ? ((low >> n) & 1) != 0 : ((high >> (n - 64)) & 1) != 0;
  }
  constexpr bool empty() const noexcept { return low == 0 && high == 0; }
  friend constexpr InterestMask operator|(InterestMask a, InterestMask b) noexcept {
    return {a.low | b.low, a.high | b.high};
  }
  friend constexpr bool operator==(InterestMask, InterestMask) = default;
};

// A received stanza shared with the event's handlers.
using SharedNode = std::shared_ptr<const oriel_binary::OwnedNodeRef>;
using oriel_core::time::UtcDateTime;

// The key of several caches: a message id within a chat. Equal when the chats are equal
// JIDs (the agent counts only off the agentless servers) and the ids are equal.
struct ChatMessageId {
  oriel_binary::Jid chat;
  std::string id;
  friend bool operator==(const ChatMessageId&, const ChatMessageId&) = default;
};

// Why the server refused a login (the failure stanza's "reason" number).
class ConnectFailureReason {
 public:
  enum Value : std::uint8_t {
    Generic,              // 400
    LoggedOut,            // 401
    TempBanned,           // 402
    AccountLocked,        // 403
    ClientOutdated,       // 405
    UnknownLogout,        // 406
    BadUserAgent,         // 409
    CatExpired,           // 413
    CatInvalid,           // 414
    NotFound,             // 415
    ClientUnknown,        // 418
    InternalServerError,  // 500
    Experimental,         // 501
    ServiceUnavailable,   // 503
    Unknown,              // any other number, kept in raw()
  };
  constexpr ConnectFailureReason() = default;
  // The reason of a "reason" number (0 to 2^31-1).
  static ConnectFailureReason from_code(std::uint32_t code) noexcept;
  constexpr Value value() const noexcept { return value_; }
  // The number it was read from (for Unknown, the only record of it).
  constexpr std::uint32_t raw() const noexcept { return raw_; }
  // The name, "Unknown(n)" for an unknown number.
  std::string debug() const;
  friend bool operator==(const ConnectFailureReason& a, const ConnectFailureReason& b) noexcept {
    return a.value_ == b.value_ && (a.value_ != Unknown || a.raw_ == b.raw_);
  }

 private:
  constexpr ConnectFailureReason(Value v, std::uint32_t raw) : value_(v), raw_(raw) {}
  Value value_ = Unknown;
  std::uint32_t raw_ = 0;
};

using receipt::ReceiptType;

// A committed inbound message: the decoded content and its metadata, both shared.
struct InboundMessage {
  std::shared_ptr<const oriel_proto::Message> message;
  std::shared_ptr<const oriel_core::types::MessageInfo> info;
};

// ---- payload records, by kind ----

#define ORIEL_EVENT_KIND(name) static constexpr EventKind kKind = EventKind::name

struct Connected {
  ORIEL_EVENT_KIND(Connected);
};
struct Disconnected {
  ORIEL_EVENT_KIND(Disconnected);
  oriel_core::net::DisconnectReason reason;
};
struct PairSuccess {
  ORIEL_EVENT_KIND(PairSuccess);
  oriel_binary::Jid id;  // the device JID
  oriel_binary::Jid lid;
  std::string business_name;
  std::string platform;
};
struct PairError {
  ORIEL_EVENT_KIND(PairError);
  oriel_binary::Jid id;
  oriel_binary::Jid lid;
  std::string business_name;
  std::string platform;
  std::string error;
};
struct LogoutMessage {
  std::optional<std::string> header;
  std::optional<std::string> subtext;
  std::optional<std::string> locale;
  friend bool operator==(const LogoutMessage&, const LogoutMessage&) = default;
};
struct LoggedOut {
  ORIEL_EVENT_KIND(LoggedOut);
  bool on_connect = false;  // from a failure stanza (true) or a stream error (false)
  ConnectFailureReason reason;
  std::optional<LogoutMessage> logout_message;
};
struct PairingQrCode {
  ORIEL_EVENT_KIND(PairingQrCode);
  std::string code;
  oriel_core::Duration timeout;  // until the code expires
};
struct PairingCode {
  ORIEL_EVENT_KIND(PairingCode);
  std::string code;
  oriel_core::Duration timeout;  // what is left of its validity
};
struct PairCodeRefresh {
  ORIEL_EVENT_KIND(PairCodeRefresh);
  bool force_manual = false;
};
struct ClientOutdated {
  ORIEL_EVENT_KIND(ClientOutdated);
  SharedNode node;  // the failure stanza
};
struct Messages {
  ORIEL_EVENT_KIND(Messages);
  std::shared_ptr<const std::vector<InboundMessage>> messages;
  bool from_drain = false;
  bool hook_committed = false;
};
struct Receipt {
  ORIEL_EVENT_KIND(Receipt);
  std::vector<std::string> message_ids;
  ReceiptType receipt_type;
  oriel_core::types::MessageSource source;
  UtcDateTime timestamp{};
  bool offline = false;
};
struct UndecryptableMessage {
  ORIEL_EVENT_KIND(UndecryptableMessage);
  std::shared_ptr<const oriel_core::types::MessageInfo> info;
  std::uint8_t unavailable_type = 0;
  bool is_unavailable = false;
  bool hide = false;
};
struct Notification {
  ORIEL_EVENT_KIND(Notification);
  SharedNode node;
};
// A contact typing, recording or stopping: the state is idle once they stopped; the media
// is audio while they record a voice message.
enum class ChatPresenceState : std::uint8_t { Composing, Idle };
enum class ChatPresenceMedia : std::uint8_t { Text, Audio };
struct ChatPresence {
  ORIEL_EVENT_KIND(ChatPresence);
  oriel_core::types::MessageSource source;
  ChatPresenceState state = ChatPresenceState::Composing;
  ChatPresenceMedia media = ChatPresenceMedia::Text;
};
struct PresenceUpdate {
  ORIEL_EVENT_KIND(PresenceUpdate);
  oriel_binary::Jid from;
  bool unavailable = false;
  std::optional<UtcDateTime> last_seen;
};
struct PictureUpdate {
  ORIEL_EVENT_KIND(PictureUpdate);
  oriel_binary::Jid jid;
  oriel_binary::Jid author;
  UtcDateTime timestamp{};
  bool removed = false;
  std::string picture_id;
};
struct UserStatusUpdate {
  ORIEL_EVENT_KIND(UserStatusUpdate);
  oriel_binary::Jid jid;
  std::string text;
  UtcDateTime timestamp{};
};
struct ContactChanged {
  ORIEL_EVENT_KIND(ContactChanged);
  oriel_binary::Jid jid;
  UtcDateTime timestamp{};
};
struct ContactNumberChanged {
  ORIEL_EVENT_KIND(ContactNumberChanged);
  oriel_binary::Jid old_jid;
  oriel_binary::Jid new_jid;
  std::optional<oriel_binary::Jid> old_lid;
  std::optional<oriel_binary::Jid> new_lid;
  UtcDateTime timestamp{};
};
struct ContactSyncRequested {
  ORIEL_EVENT_KIND(ContactSyncRequested);
  UtcDateTime timestamp{};
  std::optional<UtcDateTime> after;
};
struct GroupUpdate {
  ORIEL_EVENT_KIND(GroupUpdate);
  oriel_binary::Jid group_jid;
  std::optional<oriel_binary::Jid> participant;
  UtcDateTime timestamp{};
  // The notification's header, the change's position in it and the change itself.
  std::optional<std::string> id;
  std::optional<std::string> notify;
  std::optional<std::string> offline;
  std::optional<oriel_binary::Jid> participant_pn;
  std::optional<std::string> participant_username;
  std::optional<std::string> participant_country_code;
  bool is_lid_addressing = false;
  bool missing_participant_identification = false;
  std::uint32_t position = 0;
  std::shared_ptr<const notification::GroupNotificationAction> action;
};
struct ContactUpdate {
  ORIEL_EVENT_KIND(ContactUpdate);
  oriel_binary::Jid jid;
  UtcDateTime timestamp{};
  // A copy of the synced contact action.
  std::shared_ptr<const oriel_proto::ContactAction> action;
  bool from_full_sync = false;
};
struct IncomingCall {
  ORIEL_EVENT_KIND(IncomingCall);
  oriel_binary::Jid from;
  std::string call_id;
  UtcDateTime timestamp{};
  // The whole parsed stanza, shared: subscribers read it without copying its relay secrets.
  std::shared_ptr<const oriel_core::types::call::IncomingCall> call;
};
struct MissedCall {
  ORIEL_EVENT_KIND(MissedCall);
  oriel_binary::Jid caller;
  std::string call_id;
  UtcDateTime timestamp{};
};
struct SelfPushNameUpdated {
  ORIEL_EVENT_KIND(SelfPushNameUpdated);
  bool from_server = false;
  std::string old_name;
  std::string new_name;
};

// The app-state chat actions (kinds 28 to 38): the chat (or message, or label) they
// address, when, a copy of the synced action, and whether the change came with a full sync
// of its collection. One distinct type per kind.
template <EventKind K, class Action>
struct ChatActionUpdate {
  static constexpr EventKind kKind = K;
  oriel_binary::Jid jid;
  UtcDateTime timestamp{};
  std::shared_ptr<const Action> action;
  bool from_full_sync = false;
};
using PinUpdate = ChatActionUpdate<EventKind::PinUpdate, oriel_proto::PinAction>;
using MuteUpdate = ChatActionUpdate<EventKind::MuteUpdate, oriel_proto::MuteAction>;
using ArchiveUpdate = ChatActionUpdate<EventKind::ArchiveUpdate, oriel_proto::ArchiveChatAction>;
using MarkChatAsReadUpdate = ChatActionUpdate<EventKind::MarkChatAsReadUpdate, oriel_proto::MarkChatAsReadAction>;

// An action on one message of a chat: the chat, the message's id, whether this account
// sent it, and in a group its sender (none when the index says "0").
// The app-state dispatch builds these (and ChatActionUpdate) in place, member by member in
// this order: a change of order must change it too.
template <EventKind K, class Action>
struct MessageActionUpdate {
  static constexpr EventKind kKind = K;
  oriel_binary::Jid chat_jid;
  std::optional<oriel_binary::Jid> participant;
  // Inline up to 24 bytes, so the usual ids of 20 to 24 characters take no heap block.
  oriel_binary::CompactString message_id;
  bool from_me = false;
  UtcDateTime timestamp{};
  std::shared_ptr<const Action> action;
  bool from_full_sync = false;
};
using StarUpdate = MessageActionUpdate<EventKind::StarUpdate, oriel_proto::StarAction>;
using DeleteMessageForMeUpdate =
    MessageActionUpdate<EventKind::DeleteMessageForMeUpdate, oriel_proto::DeleteMessageForMeAction>;

struct DeleteChatUpdate {
  ORIEL_EVENT_KIND(DeleteChatUpdate);
  oriel_binary::Jid jid;
  bool delete_media = false;
  UtcDateTime timestamp{};
  // The range of messages deleted, when the action names one.
  std::shared_ptr<const oriel_proto::SyncActionMessageRange> action;
  bool from_full_sync = false;
};
struct ClearChatUpdate {
  ORIEL_EVENT_KIND(ClearChatUpdate);
  oriel_binary::Jid jid;
  bool delete_starred = false;
  bool delete_media = false;
  UtcDateTime timestamp{};
  // The range of messages cleared, when the action names one.
  std::shared_ptr<const oriel_proto::SyncActionMessageRange> action;
  bool from_full_sync = false;
};
struct UserStatusMuteUpdate {
  ORIEL_EVENT_KIND(UserStatusMuteUpdate);
  oriel_binary::Jid jid;
  bool muted = false;
  UtcDateTime timestamp{};
  std::shared_ptr<const oriel_proto::UserStatusMuteAction> action;
  bool from_full_sync = false;
};
struct LabelEditUpdate {
  ORIEL_EVENT_KIND(LabelEditUpdate);
  std::string label_id;
  UtcDateTime timestamp{};
  std::shared_ptr<const oriel_proto::LabelEditAction> action;
  bool from_full_sync = false;
};
struct LabelAssociationUpdate {
  ORIEL_EVENT_KIND(LabelAssociationUpdate);
  std::string label_id;
  oriel_binary::Jid jid;
  UtcDateTime timestamp{};
  std::shared_ptr<const oriel_proto::LabelAssociationAction> action;
  bool from_full_sync = false;
};

struct LazyHistorySync {
  ORIEL_EVENT_KIND(LazyHistorySync);
  std::optional<std::string> peer_data_request_session_id;
  // The blob as received (still compressed), shared with the parse, not copied.
  oriel_core::SharedBytes payload;
  std::uint64_t decompressed_size = 0;
  // Fields 7 and 9 of the notification, as they came.
  std::optional<std::uint32_t> field_7;
  std::optional<std::uint32_t> field_9;
  // The notification's sync type as its number (0 when absent).
  std::int32_t sync_type = 0;
  // Replaces the session id (dropping any earlier one) and hands the record back.
  LazyHistorySync with_peer_data_request_session_id(std::string id) && {
    peer_data_request_session_id = std::move(id);
    return std::move(*this);
  }
};
struct OfflineSyncPreview {
  ORIEL_EVENT_KIND(OfflineSyncPreview);
  std::int32_t total = 0;
  std::int32_t messages = 0;
  std::int32_t statuses = 0;
  std::int32_t notifications = 0;
  std::int32_t receipts = 0;
  std::int32_t calls = 0;
  std::int32_t app_data_changes = 0;
};
struct OfflineSyncCompleted {
  ORIEL_EVENT_KIND(OfflineSyncCompleted);
  std::int32_t count = 0;
};
struct DirtyState {
  ORIEL_EVENT_KIND(DirtyState);
  std::string dirty_type;
  std::optional<std::int64_t> timestamp;
};
struct DeviceListUpdate {
  ORIEL_EVENT_KIND(DeviceListUpdate);
  oriel_binary::Jid user;
  UtcDateTime timestamp{};
};
struct IdentityChange {
  ORIEL_EVENT_KIND(IdentityChange);
  oriel_binary::Jid jid;
  UtcDateTime timestamp{};
  bool implicit = false;
};
// One subscription of a business notification.
struct BusinessSubscription {
  std::string id;
  std::string status;
  std::optional<std::int64_t> end_time;
  std::optional<std::int64_t> creation_time;
  friend bool operator==(const BusinessSubscription&, const BusinessSubscription&) = default;
};
enum class BusinessUpdateType : std::uint8_t {
  Removed,
  VerifiedName,
  Profile,
  Product,
  Collection,
  Subscriptions,
  Other
};
struct BusinessStatusUpdate {
  ORIEL_EVENT_KIND(BusinessStatusUpdate);
  oriel_binary::Jid jid;
  UtcDateTime timestamp{};
  BusinessUpdateType update_type = BusinessUpdateType::Other;
  std::optional<oriel_binary::Jid> target_jid;  // the business account concerned
  std::optional<std::string> hash;
  std::optional<oriel_core::types::VerifiedName> verified_name;
  std::vector<std::string> product_ids;
  std::vector<std::string> collection_ids;
  std::vector<BusinessSubscription> subscriptions;
};
struct StreamReplaced {
  ORIEL_EVENT_KIND(StreamReplaced);
};
struct TemporaryBan {
  ORIEL_EVENT_KIND(TemporaryBan);
  std::uint32_t code = 0;  // the ban reason's raw code
  oriel_core::Duration expire;
  std::optional<std::string> message;
  std::optional<std::string> url;
  SharedNode node;
};
struct ConnectFailure {
  ORIEL_EVENT_KIND(ConnectFailure);
  ConnectFailureReason reason;
  std::optional<std::string> message;
  SharedNode node;
};
struct StreamError {
  ORIEL_EVENT_KIND(StreamError);
  std::string code;  // empty when absent
  SharedNode node;
};
struct DisappearingModeChanged {
  ORIEL_EVENT_KIND(DisappearingModeChanged);
  oriel_binary::Jid from;
  std::uint32_t duration_secs = 0;
  UtcDateTime timestamp{};
};
struct NewsletterReactionCount {
  std::string code;  // never empty
  std::uint64_t count = 0;
  friend bool operator==(const NewsletterReactionCount&, const NewsletterReactionCount&) = default;
};
struct NewsletterLiveUpdateMessage {
  std::uint64_t server_id = 0;
  std::vector<NewsletterReactionCount> reactions;
  friend bool operator==(const NewsletterLiveUpdateMessage&, const NewsletterLiveUpdateMessage&) = default;
};
struct NewsletterLiveUpdate {
  ORIEL_EVENT_KIND(NewsletterLiveUpdate);
  oriel_binary::Jid newsletter_jid;
  UtcDateTime timestamp{};
  std::vector<NewsletterLiveUpdateMessage> messages;
};
struct RawNode {
  ORIEL_EVENT_KIND(RawNode);
  SharedNode node;
};
struct MexNotification {
  ORIEL_EVENT_KIND(MexNotification);
  std::string op_name;
  oriel_binary::Jid from;
  std::optional<std::string> stanza_id;
  std::optional<std::string> offline;
  std::string payload;  // JSON text
};
struct PasskeyRequest {
  ORIEL_EVENT_KIND(PasskeyRequest);
  std::string options;
  std::array<std::uint8_t, 16> value{};
};
struct PasskeyVerificationCode {
  ORIEL_EVENT_KIND(PasskeyVerificationCode);
  std::string code;  // "ABCD-EFGH"
  bool handoff = false;
};
struct PasskeyFailed {
  ORIEL_EVENT_KIND(PasskeyFailed);
  std::string message;
  bool continuation = false;
};
struct ServerAck {
  ORIEL_EVENT_KIND(ServerAck);
  std::string id;
  std::optional<std::string> class_;
  std::optional<oriel_binary::Jid> from;
  std::optional<UtcDateTime> t;
  std::optional<std::string> error;
};
struct QrCodesExpired {
  ORIEL_EVENT_KIND(QrCodesExpired);
  bool disconnecting = false;  // true when no pair-code flow is outstanding
};
struct PairCodeFailed {
  ORIEL_EVENT_KIND(PairCodeFailed);
  std::string message;
  std::int32_t rejection_code = -1;
  std::int32_t server_error_code = -1;
};
// App-state collections a sync left unsynced, by wire name: refused by the server, worth
// another attempt, or skipped; and whether Connected had already been published.
struct AppStateSyncFailed {
  ORIEL_EVENT_KIND(AppStateSyncFailed);
  std::vector<std::string> fatal;
  std::vector<std::string> retryable;
  std::vector<std::string> skipped;
  bool after_connected = false;
};
// A connect attempt of the connection loop failed before a connection was made (version
// lookup, transport open or handshake); the loop retries after its backoff.
struct ConnectAttemptFailed {
  ORIEL_EVENT_KIND(ConnectAttemptFailed);
  std::string error;       // the failure with its causes, "outer: inner"
  bool transient = false;  // a handshake failure of the transport kinds
};

#undef ORIEL_EVENT_KIND

// The payload of an Event: one alternative per kind.
using EventPayload = std::variant<
    Connected, Disconnected, PairSuccess, PairError, LoggedOut, PairingQrCode, PairingCode, PairCodeRefresh,
    ClientOutdated, Messages, Receipt, UndecryptableMessage, Notification, ChatPresence, PresenceUpdate, PictureUpdate,
    UserStatusUpdate, ContactChanged, ContactNumberChanged, ContactSyncRequested, GroupUpdate, ContactUpdate,
    IncomingCall, MissedCall, SelfPushNameUpdated, PinUpdate, MuteUpdate, ArchiveUpdate, StarUpdate,
    MarkChatAsReadUpdate, DeleteChatUpdate, ClearChatUpdate, UserStatusMuteUpdate, DeleteMessageForMeUpdate,
    LabelEditUpdate, LabelAssociationUpdate, LazyHistorySync, OfflineSyncPreview, OfflineSyncCompleted, DirtyState,
    DeviceListUpdate, IdentityChange, BusinessStatusUpdate, StreamReplaced, TemporaryBan, ConnectFailure, StreamError,
    DisappearingModeChanged, NewsletterLiveUpdate, RawNode, MexNotification, PasskeyRequest, PasskeyVerificationCode,
    PasskeyFailed, ServerAck, QrCodesExpired, PairCodeFailed, AppStateSyncFailed, ConnectAttemptFailed>;

namespace detail {
template <std::size_t... I>
constexpr std::array<EventKind, sizeof...(I)> event_kinds(std::index_sequence<I...>) {
  return {std::variant_alternative_t<I, EventPayload>::kKind...};
}
// The kind of each alternative, by its index.
inline constexpr auto kEventKinds = event_kinds(std::make_index_sequence<std::variant_size_v<EventPayload>>{});

// Converts to the T that `build` returns. As the one argument of a parenthesised
// initialisation of T (std::variant's in-place construction), the conversion's result is
// that object itself, so T is still built in place, by the braces in `build`: the form of
// aggregate initialisation clang 14 takes (it lacks the parenthesised one).
template <class T, class Build>
struct BuiltBy {
  Build build;
  operator T() && { return build(); }  // NOLINT(google-explicit-constructor)
};
template <class T, class Build>
BuiltBy<T, Build> built_by(Build build) {
  return {std::move(build)};
}
}  // namespace detail

// One event. Built implicitly from any payload record; handlers read it through get<T>().
class Event {
 public:
  using Payload = EventPayload;

  template <class T>
    requires std::is_constructible_v<Payload, T&&> && requires { std::remove_cvref_t<T>::kKind; }
  Event(T&& payload) : payload_(std::forward<T>(payload)) {}  // NOLINT(google-explicit-constructor)
  // Builds the payload T from `args` in place (aggregate initialisation in member order).
  template <class T, class... Args>
    requires std::is_constructible_v<Payload, std::in_place_type_t<T>, T&&> &&
             requires(Args&&... a) { T{std::forward<Args>(a)...}; }
  explicit Event(std::in_place_type_t<T> type, Args&&... args)
      : payload_(type, detail::built_by<T>([&]() -> T { return T{std::forward<Args>(args)...}; })) {}

  EventKind kind() const noexcept { return detail::kEventKinds[payload_.index()]; }
  template <class T>
  const T* get() const noexcept {
    return std::get_if<T>(&payload_);
  }
  const Payload& payload() const noexcept { return payload_; }

 private:
  Payload payload_;
};

}  // namespace oriel::events

template <>
struct std::hash<oriel::events::ChatMessageId> {
  std::size_t operator()(const oriel::events::ChatMessageId& k) const noexcept {
    return k.chat.hash() ^ (std::hash<std::string>{}(k.id) * 0x9E3779B97F4A7C15ULL);
  }
};
