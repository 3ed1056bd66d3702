// The protocol message and its payloads: history-sync notification, app-state keys,
// peer-data operation requests and responses, and the smaller payloads. Byte-exact
// encodings, closed enums, merges, and the shapes this client builds.
#include "message_content_test_support.hpp"
#include "oriel_proto/message.pb.hpp"

namespace {

using namespace content_test;
using namespace oriel_proto;

using Result = PeerDataOperationRequestResponseMessage::PeerDataOperationResult;

constexpr Vector kProtocolMessage[] = {
    {"nothing set", RT<ProtocolMessage>, "", ""},
    {"empty inside the envelope", RT<Message>, "62 00", "62 00"},
    {"type REVOKE", RT<ProtocolMessage>, "10 00", "10 00"},
    {"type 14 then 13 keeps 14", RT<ProtocolMessage>, "10 0E 10 0D", "10 0E"},
    {"type 33 is no member", RT<ProtocolMessage>, "10 21", ""},
    {"type -1 is no member", RT<ProtocolMessage>, "10 FF FF FF FF FF FF FF FF FF 01", ""},
    {"type 2^32 + 14 reads 14", RT<ProtocolMessage>, "10 8E 80 80 80 10", "10 0E"},
    {"empty key", RT<ProtocolMessage>, "0A 00", "0A 00"},
    {"flag absent", RT<ProtocolMessage>, "4A 00", "4A 00"},
    {"flag false", RT<ProtocolMessage>, "4A 02 08 00", "4A 02 08 00"},
    {"flag true", RT<ProtocolMessage>, "4A 02 08 01", "4A 02 08 01"},
    {"flag 5 reads true", RT<ProtocolMessage>, "4A 02 08 05", "4A 02 08 01"},
    {"fields 4 and 29 keep the low 32 bits", RT<ProtocolMessage>, "20 85 80 80 80 10 E8 01 85 80 80 80 10",
     "20 05 E8 01 05"},
    {"field 5 keeps 64 bits", RT<ProtocolMessage>, "28 80 80 80 80 80 80 80 80 80 01",
     "28 80 80 80 80 80 80 80 80 80 01"},
    {"two-byte tags", RT<ProtocolMessage>, "E8 01 00 CA 01 00 9A 01 00", "9A 01 00 CA 01 00 E8 01 00"},
    {"second field 19 wins", RT<ProtocolMessage>, "9A 01 01 61 9A 01 01 62", "9A 01 01 62"},
    {"two edits merge", RT<ProtocolMessage>, "72 03 0A 01 61 72 02 32 00", "72 05 0A 01 61 32 00"},
    {"fields 3, 12, 13 and 32 dropped", RT<ProtocolMessage>, "18 01 62 00 6A 00 82 02 00", ""},
    {"type as length-delimited", RT<ProtocolMessage>, "12 00",
     "error: wire type mismatch on field 2: expected 0, got 2"},
    {"notification as a varint", RT<ProtocolMessage>, "30 00",
     "error: wire type mismatch on field 6: expected 2, got 0"},
    {"field 19 of invalid UTF-8", RT<ProtocolMessage>, "9A 01 01 FF", "error: invalid UTF-8 in string field"},
    {"empty key share", RT<ProtocolMessage>, "3A 00", "3A 00"},
};

TEST(ProtocolMessage, Vectors) { check_vectors(kProtocolMessage); }

// The receive pipeline's rewrap of a decrypted edit: a Message holding only field 12 with
// key, type MESSAGE_EDIT, the edited content and field 15.
TEST(ProtocolMessage, EditRewrapShape) {
  ProtocolMessage found = decoded<ProtocolMessage>("0A 03 1A 01 78 10 00 72 03 0A 01 61 78 07 F2 01 00");
  Message wrapped;
  ProtocolMessage& edit = wrapped.protocol_message.emplace();
  edit.key = found.key;
  edit.type = ProtocolMessage::Type::MESSAGE_EDIT;
  edit.edited_message = found.edited_message;
  edit.field_15 = found.field_15;
  EXPECT_EQ(encoded(wrapped), to_hex(hex("62 0E 0A 03 1A 01 78 10 0E 72 03 0A 01 61 78 07")));
}

constexpr Vector kHistorySyncNotification[] = {
    {"empty direct path", RT<HistorySyncNotification>, "2A 00", "2A 00"},
    {"sync type MESSAGE_ACCESS_STATUS", RT<HistorySyncNotification>, "30 08", "30 08"},
    {"sync type 9 is no member", RT<HistorySyncNotification>, "30 09", ""},
    {"nested_15 empty", RT<HistorySyncNotification>, "7A 00", "7A 00"},
    {"nested_15 false", RT<HistorySyncNotification>, "7A 02 08 00", "7A 02 08 00"},
    {"file length 2^40", RT<HistorySyncNotification>, "10 80 80 80 80 80 20", "10 80 80 80 80 80 20"},
    {"field_7 low 32 bits", RT<HistorySyncNotification>, "38 87 80 80 80 10", "38 07"},
    {"direct path of invalid UTF-8", RT<HistorySyncNotification>, "2A 02 C3 28",
     "error: invalid UTF-8 in string field"},
    {"inline payload takes any bytes", RT<HistorySyncNotification>, "5A 02 C3 28", "5A 02 C3 28"},
    {"field 16 dropped", RT<HistorySyncNotification>, "80 01 01", ""},
    {"on-demand metadata all empty", RT<FullHistorySyncOnDemandRequestMetadata>, "0A 00 12 00 1A 00",
     "0A 00 12 00 1A 00"},
    {"notification inside a protocol message", RT<ProtocolMessage>, "32 02 30 00", "32 02 30 00"},
};

TEST(HistorySyncNotification, Vectors) { check_vectors(kHistorySyncNotification); }

constexpr Vector kAppStateKeys[] = {
    {"fingerprint list packed", RT<AppStateSyncKeyFingerprint>, "1A 03 01 AC 02", "1A 03 01 AC 02"},
    {"fingerprint list read unpacked", RT<AppStateSyncKeyFingerprint>, "18 01 18 02 18 03",
     "1A 03 01 02 03"},
    {"fingerprint empty list writes nothing", RT<AppStateSyncKeyFingerprint>, "1A 00", ""},
    {"fingerprint field_1 low 32 bits", RT<AppStateSyncKeyFingerprint>, "08 85 80 80 80 10", "08 05"},
    {"key with empty data", RT<AppStateSyncKey>, "12 00", "12 00"},
    {"share with keys in order", RT<AppStateSyncKeyShare>, "0A 00 0A 02 0A 00", "0A 00 0A 02 0A 00"},
    {"request with ids in order", RT<AppStateSyncKeyRequest>, "0A 02 0A 00 0A 00", "0A 02 0A 00 0A 00"},
    {"fatal exception strings", RT<AppStateFatalExceptionNotification>, "0A 00 0A 01 61 10 05",
     "0A 00 0A 01 61 10 05"},
    {"key data with timestamp", RT<AppStateSyncKeyData>, "0A 02 01 02 12 00 18 09", "0A 02 01 02 12 00 18 09"},
};

TEST(AppStateSyncKeys, Vectors) { check_vectors(kAppStateKeys); }

// The stored form of a fingerprint is its exact encoding, decoded back without a budget.
TEST(AppStateSyncKeys, FingerprintStoredFormRoundTrips) {
  AppStateSyncKeyFingerprint fp;
  fp.field_1 = 7;
  fp.field_2 = 0;
  fp.field_3 = {1, 300, 4294967295u};
  Bytes stored = encode(fp);
  EXPECT_EQ(to_hex(stored), to_hex(hex("08 07 10 00 1A 08 01 AC 02 FF FF FF FF 0F")));
  DecodeLimits no_budget{wire::kMaxDepth, wire::kNoElementBudget};
  auto back = decode<AppStateSyncKeyFingerprint>(std::span<const std::uint8_t>(stored), no_budget);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, fp);
  EXPECT_TRUE(decode<AppStateSyncKeyFingerprint>(std::span<const std::uint8_t>(), no_budget).has_value());
  Bytes cut = hex("08");
  auto bad = decode<AppStateSyncKeyFingerprint>(std::span<const std::uint8_t>(cut), no_budget);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(), "unexpected end of buffer");
}

constexpr Vector kPeerDataRequest[] = {
    {"placeholder resend request", RT<PeerDataOperationRequestMessage>, "08 04 2A 05 0A 03 0A 01 61",
     "08 04 2A 05 0A 03 0A 01 61"},
    {"type 14 is no member", RT<PeerDataOperationRequestMessage>, "08 0E", ""},
    {"type 255 is no member", RT<PeerDataOperationRequestMessage>, "08 FF 01", ""},
    {"type -1 is no member", RT<PeerDataOperationRequestMessage>, "08 FF FF FF FF FF FF FF FF FF 01", ""},
    {"type 13", RT<PeerDataOperationRequestMessage>, "08 0D", "08 0D"},
    {"type 0", RT<PeerDataOperationRequestMessage>, "08 00", "08 00"},
    {"type 2^32 + 4 reads 4", RT<PeerDataOperationRequestMessage>, "08 84 80 80 80 10", "08 04"},
    {"two resend elements in order", RT<PeerDataOperationRequestMessage>, "2A 00 2A 02 0A 00",
     "2A 00 2A 02 0A 00"},
    {"empty sticker re-upload element", RT<PeerDataOperationRequestMessage>, "12 00", "12 00"},
    {"field 10 twice merges", RT<PeerDataOperationRequestMessage>, "52 03 0A 01 61 52 03 0A 01 62",
     "52 03 0A 01 62"},
    {"fields 10 to 12 in order", RT<PeerDataOperationRequestMessage>, "62 00 5A 00 52 00", "52 00 5A 00 62 00"},
    {"field 13 dropped", RT<PeerDataOperationRequestMessage>, "68 01", ""},
    {"type as length-delimited", RT<PeerDataOperationRequestMessage>, "0A 00",
     "error: wire type mismatch on field 1: expected 0, got 2"},
    {"on-demand field_4 -1", RT<PeerDataOperationRequestMessage::HistorySyncOnDemandRequest>,
     "20 FF FF FF FF FF FF FF FF FF 01", "20 FF FF FF FF FF FF FF FF FF 01"},
    {"on-demand field_5 above 2^32", RT<PeerDataOperationRequestMessage::HistorySyncOnDemandRequest>,
     "28 80 80 80 80 20", "28 80 80 80 80 20"},
    {"url preview bool 2 reads true", RT<PeerDataOperationRequestMessage::RequestUrlPreview>, "10 02", "10 01"},
    {"chunk retry type 9 is no member", RT<PeerDataOperationRequestMessage::HistorySyncChunkRetryRequest>,
     "08 09", ""},
    {"chunk retry type 8", RT<PeerDataOperationRequestMessage::HistorySyncChunkRetryRequest>, "08 08", "08 08"},
    {"flow action 0 is no member", RT<PeerDataOperationRequestMessage::GalaxyFlowAction>, "08 00", ""},
    {"flow action 3 is no member", RT<PeerDataOperationRequestMessage::GalaxyFlowAction>, "08 03", ""},
    {"full on-demand request carries its parts", RT<PeerDataOperationRequestMessage::FullHistorySyncOnDemandRequest>,
     "1A 00 12 00 0A 00", "0A 00 12 00 1A 00"},
};

TEST(PeerDataOperationRequest, Vectors) { check_vectors(kPeerDataRequest); }

// What the placeholder-resend road builds: type 4 and one element naming the message.
TEST(PeerDataOperationRequest, PlaceholderResendShape) {
  Message m;
  ProtocolMessage& pm = m.protocol_message.emplace();
  pm.type = ProtocolMessage::Type::PEER_DATA_OPERATION_REQUEST_MESSAGE;
  PeerDataOperationRequestMessage& req = pm.peer_data_operation_request_message.emplace();
  req.peer_data_operation_request_type = PeerDataOperationRequestType::PLACEHOLDER_MESSAGE_RESEND;
  MessageKey& key = req.placeholder_message_resend_request.emplace_back().message_key.emplace();
  key.remote_jid = "a";
  EXPECT_EQ(encoded(m), to_hex(hex("62 0E 10 10 82 01 09 08 04 2A 05 0A 03 0A 01 61")));
}

constexpr Vector kPeerDataResponse[] = {
    {"no results", RT<PeerDataOperationRequestResponseMessage>, "", ""},
    {"two results in order", RT<PeerDataOperationRequestResponseMessage>, "1A 00 1A 02 08 01",
     "1A 00 1A 02 08 01"},
    {"second request id wins", RT<PeerDataOperationRequestResponseMessage>, "12 01 61 12 01 62", "12 01 62"},
    {"type 14 is no member", RT<PeerDataOperationRequestResponseMessage>, "08 0E", ""},
    {"type 13", RT<PeerDataOperationRequestResponseMessage>, "08 0D", "08 0D"},
    {"result as a varint", RT<PeerDataOperationRequestResponseMessage>, "18 00",
     "error: wire type mismatch on field 3: expected 2, got 0"},
    {"result field_1 4 is no member", RT<Result>, "08 04", ""},
    {"answers 4 and 6 both kept, 4 first", RT<Result>, "32 00 22 00", "22 00 32 00"},
    {"empty resend answer", RT<Result>, "22 00", "22 00"},
    {"result field 20 dropped", RT<Result>, "A0 01 01", ""},
    {"a response twice in one protocol message merges", RT<ProtocolMessage>,
     "8A 01 04 1A 02 08 01 8A 01 05 12 01 78 1A 00", "8A 01 09 12 01 78 1A 02 08 01 1A 00"},
};

TEST(PeerDataOperationResponse, Vectors) { check_vectors(kPeerDataResponse); }

constexpr Vector kPeerDataResults[] = {
    {"thumbnail field_6 -1", RT<Result::LinkPreviewResponse::LinkPreviewHighQualityThumbnail>,
     "30 FF FF FF FF FF FF FF FF FF 01", "30 FF FF FF FF FF FF FF FF FF 01"},
    {"thumbnail field_5 2^63", RT<Result::LinkPreviewResponse::LinkPreviewHighQualityThumbnail>,
     "28 80 80 80 80 80 80 80 80 80 01", "28 80 80 80 80 80 80 80 80 80 01"},
    {"preview bytes take any octets", RT<Result::LinkPreviewResponse>, "22 02 FF FE", "22 02 FF FE"},
    {"preview string checks UTF-8", RT<Result::LinkPreviewResponse>, "0A 02 FF FE",
     "error: invalid UTF-8 in string field"},
    {"preview field 5 dropped, any wire type", RT<Result::LinkPreviewResponse>, "2A 00 28 01 12 00", "12 00"},
    {"preview empty thumbnail", RT<Result::LinkPreviewResponse>, "42 00", "42 00"},
    {"preview thumbnails merge", RT<Result::LinkPreviewResponse>, "42 02 0A 00 42 02 12 00", "42 04 0A 00 12 00"},
    {"payment record bool 7 reads true", RT<Result::LinkPreviewResponse::PaymentLinkPreviewMetadata>, "08 07",
     "08 01"},
    {"payment record bool false", RT<Result::LinkPreviewResponse::PaymentLinkPreviewMetadata>, "08 00", "08 00"},
    {"resend answer bytes are not checked", RT<Result::PlaceholderMessageResendResponse>, "0A 03 FF 00 01",
     "0A 03 FF 00 01"},
    {"chunk retry field 4 0 is no member", RT<Result::HistorySyncChunkRetryResponse>, "20 00", ""},
    {"chunk retry field 4 7 is no member", RT<Result::HistorySyncChunkRetryResponse>, "20 07", ""},
    {"chunk retry field 4 6", RT<Result::HistorySyncChunkRetryResponse>, "20 06", "20 06"},
    {"chunk retry type 8", RT<Result::HistorySyncChunkRetryResponse>, "08 08", "08 08"},
    {"chunk retry type 9 is no member", RT<Result::HistorySyncChunkRetryResponse>, "08 09", ""},
    {"chunk retry field 2 max", RT<Result::HistorySyncChunkRetryResponse>, "10 FF FF FF FF 0F",
     "10 FF FF FF FF 0F"},
    {"csv bundle bytes", RT<Result::FlowResponsesCsvBundle>, "32 02 FF FE", "32 02 FF FE"},
    {"csv bundle string", RT<Result::FlowResponsesCsvBundle>, "42 02 FF FE", "error: invalid UTF-8 in string field"},
    {"contact states in order", RT<Result::BizBroadcastInsightsContactListResponse>, "1A 00 1A 02 10 04 1A 00",
     "1A 00 1A 02 10 04 1A 00"},
    {"contact state field 2 5 is no member", RT<Result::BizBroadcastInsightsContactState>, "10 05", ""},
    {"snapshot bool 2 reads true", RT<Result::SyncDSnapshotFatalRecoveryResponse>, "10 02", "10 01"},
    {"on-demand answer metadata merges", RT<Result::FullHistorySyncOnDemandRequestResponse>,
     "0A 02 0A 00 0A 02 12 00", "0A 04 0A 00 12 00"},
    {"on-demand answer field 2 8 is no member", RT<Result::FullHistorySyncOnDemandRequestResponse>, "10 08", ""},
    {"sticker answer", RT<Result>, "12 02 0A 00", "12 02 0A 00"},
};

TEST(PeerDataOperationResults, Vectors) { check_vectors(kPeerDataResults); }

constexpr Vector kProtocolPayloads[] = {
    {"11 then 12 keeps 12", RT<ChatThemeSetting>, "5A 00 62 00", "62 00"},
    {"11 twice merges, the later string wins", RT<ChatThemeSetting>, "5A 03 0A 01 61 5A 05 0A 01 62 18 01",
     "5A 05 0A 01 62 18 01"},
    {"empty default wallpaper", RT<ChatThemeSetting>, "52 00", "52 00"},
    {"default wallpaper false", RT<ChatThemeSetting>, "52 02 08 00", "52 02 08 00"},
    {"the wallpaper follows field 3", RT<ChatThemeSetting>, "62 00 1A 00 08 01", "08 01 1A 00 62 00"},
    {"fields 4 to 9 dropped", RT<ChatThemeSetting>, "20 01 4A 00", ""},
    {"stock image float", RT<ChatStockImageWallpaper>, "15 00 00 80 3F", "15 00 00 80 3F"},
    {"stock image float as a varint", RT<ChatStockImageWallpaper>, "10 01",
     "error: wire type mismatch on field 2: expected 5, got 0"},
    {"custom image bytes", RT<ChatCustomImageWallpaper>, "12 02 FF FE", "12 02 FF FE"},
    {"custom image string", RT<ChatCustomImageWallpaper>, "0A 02 FF FE", "error: invalid UTF-8 in string field"},
    {"custom image float keeps its bits", RT<ChatCustomImageWallpaper>, "2D 01 00 C0 FF", "2D 01 00 C0 FF"},
    {"thread control 4 is no member", RT<CloudAPIThreadControlNotification>, "08 04", ""},
    {"thread control 3", RT<CloudAPIThreadControlNotification>, "08 03", "08 03"},
    {"welcome request 2 is no member", RT<RequestWelcomeMessageMetadata>, "08 02", ""},
    {"welcome request 1", RT<RequestWelcomeMessageMetadata>, "08 01 10 00", "08 01 10 00"},
    {"LID payload absent", RT<LIDMigrationMappingSyncMessage>, "", ""},
    {"LID payload empty", RT<LIDMigrationMappingSyncMessage>, "0A 00", "0A 00"},
    {"media notify field 3 above 2^32", RT<MediaNotifyMessage>, "18 80 80 80 80 20", "18 80 80 80 80 20"},
};

TEST(ProtocolPayloads, Vectors) { check_vectors(kProtocolPayloads); }

TEST(ProtocolPayloads, EmptyLidPayloadStaysDistinctFromAbsent) {
  EXPECT_FALSE(decoded<LIDMigrationMappingSyncMessage>("").payload.has_value());
  auto present = decoded<LIDMigrationMappingSyncMessage>("0A 00");
  ASSERT_TRUE(present.payload.has_value());
  EXPECT_TRUE(present.payload->empty());
}

}  // namespace
