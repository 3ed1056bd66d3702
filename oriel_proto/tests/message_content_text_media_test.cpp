// Text and media content kinds: byte-exact encodings, decode rules (closed enums, wire
// types, UTF-8, merging, oneof replacement, unknown fields dropped) and bit-exact floats.
#include <cmath>
#include <cstring>

#include "message_content_test_support.hpp"
#include "oriel_proto/message.pb.hpp"

namespace {

using namespace content_test;
using namespace oriel_proto;

constexpr Vector kExtendedText[] = {
    {"text only", RT<ExtendedTextMessage>, "0A 02 68 69", "0A 02 68 69"},
    {"present empty text", RT<ExtendedTextMessage>, "0A 00", "0A 00"},
    {"view_once present and false", RT<ExtendedTextMessage>, "F0 01 00", "F0 01 00"},
    {"font_type member 6", RT<ExtendedTextMessage>, "48 06", "48 06"},
    {"font_type 4 is no member", RT<ExtendedTextMessage>, "48 04", ""},
    {"a non-member keeps the earlier member", RT<ExtendedTextMessage>, "48 06 48 04", "48 06"},
    {"preview_type 3 is no member", RT<ExtendedTextMessage>, "50 03", ""},
    {"field_26 4 is no member", RT<ExtendedTextMessage>, "D0 01 04", ""},
    {"fixed32 field_7", RT<ExtendedTextMessage>, "3D 01 00 00 00", "3D 01 00 00 00"},
    {"uint32 max takes five bytes", RT<ExtendedTextMessage>, "C0 01 FF FF FF FF 0F",
     "C0 01 FF FF FF FF 0F"},
    {"uint32 keeps the low 32 bits", RT<ExtendedTextMessage>, "C0 01 85 80 80 80 10", "C0 01 05"},
    {"empty context", RT<ExtendedTextMessage>, "8A 01 00", "8A 01 00"},
    {"two contexts merge", RT<ExtendedTextMessage>, "8A 01 02 0A 00 8A 01 02 12 00",
     "8A 01 04 0A 00 12 00"},
    {"fields 3, 11 and 40 are dropped", RT<ExtendedTextMessage>, "18 01 0A 01 61 58 01 C0 02 01",
     "0A 01 61"},
    {"written in ascending order", RT<ExtendedTextMessage>, "F0 01 01 12 01 62 0A 01 61",
     "0A 01 61 12 01 62 F0 01 01"},
    {"text as a varint", RT<ExtendedTextMessage>, "08 01",
     "error: wire type mismatch on field 1: expected 2, got 0"},
    {"url of invalid UTF-8", RT<ExtendedTextMessage>, "12 01 FF", "error: invalid UTF-8 in string field"},
    {"fixed32 cut short", RT<ExtendedTextMessage>, "3D 01 00", "error: unexpected end of buffer"},
};

TEST(ExtendedTextMessage, Vectors) { check_vectors(kExtendedText); }

TEST(ExtendedTextMessage, PresenceIsExplicit) {
  auto m = decoded<ExtendedTextMessage>("F0 01 00 0A 00");
  ASSERT_TRUE(m.view_once.has_value());
  EXPECT_FALSE(*m.view_once);
  ASSERT_TRUE(m.text.has_value());
  EXPECT_EQ(*m.text, "");
  EXPECT_FALSE(m.url.has_value());
  EXPECT_FALSE(m.context_info.has_value());
}

constexpr Vector kLinkPreviewAndEmbedded[] = {
    {"preview field_2 holding 300", RT<LinkPreviewMetadata>, "12 03 08 AC 02", "12 03 08 AC 02"},
    {"preview field_2 empty", RT<LinkPreviewMetadata>, "12 00", "12 00"},
    {"preview field_5 member 5", RT<LinkPreviewMetadata>, "28 05", "28 05"},
    {"preview field_5 6 is no member", RT<LinkPreviewMetadata>, "28 06", ""},
    {"music field_10 false", RT<EmbeddedMusic>, "50 00", "50 00"},
    {"music field_12 2^40", RT<EmbeddedMusic>, "60 80 80 80 80 80 20", "60 80 80 80 80 80 20"},
    {"music field 15 dropped", RT<EmbeddedMusic>, "78 01 50 01", "50 01"},
    {"embedded message then music keeps the music", RT<EmbeddedContent>, "0A 02 0A 00 12 00",
     "12 00"},
    {"music then message keeps the message", RT<EmbeddedContent>, "12 00 0A 00", "0A 00"},
    {"two music members merge", RT<EmbeddedContent>, "12 02 0A 00 12 02 12 00",
     "12 04 0A 00 12 00"},
    {"no member writes nothing", RT<EmbeddedContent>, "", ""},
    {"thumbnail bytes take any octets", RT<MMSThumbnailMetadata>, "12 02 FF FE", "12 02 FF FE"},
    {"thumbnail string checks UTF-8", RT<MMSThumbnailMetadata>, "0A 02 FF FE",
     "error: invalid UTF-8 in string field"},
    {"embedded message field 3 dropped", RT<EmbeddedMessage>, "18 01 0A 00", "0A 00"},
    {"embedded message nests an envelope", RT<EmbeddedMessage>, "12 03 0A 01 61", "12 03 0A 01 61"},
};

TEST(LinkPreviewAndEmbeddedContent, Vectors) { check_vectors(kLinkPreviewAndEmbedded); }

// The four strings of an end card have no absent state: each is written on every encode.
constexpr Vector kVideoEndCard[] = {
    {"end card with nothing set", RT<VideoEndCard>, "", "0A 00 12 00 1A 00 22 00"},
    {"end card with only field 3", RT<VideoEndCard>, "1A 01 61", "0A 00 12 00 1A 01 61 22 00"},
    {"an empty end card writes its four strings", RT<ExtendedTextMessage>, "A2 02 00",
     "A2 02 08 0A 00 12 00 1A 00 22 00"},
    {"two end cards in input order", RT<ExtendedTextMessage>, "A2 02 02 0A 00 A2 02 03 0A 01 61",
     "A2 02 08 0A 00 12 00 1A 00 22 00 A2 02 09 0A 01 61 12 00 1A 00 22 00"},
};

TEST(VideoEndCard, WritesItsFourStringsAlways) { check_vectors(kVideoEndCard); }

TEST(VideoEndCard, ListElementsKeepTheirStrings) {
  auto m = decoded<ExtendedTextMessage>("A2 02 00 A2 02 03 0A 01 61");
  ASSERT_EQ(m.video_end_card.size(), 2u);
  EXPECT_EQ(m.video_end_card[1].field_1, "a");
}

constexpr Vector kContactsAndAlbum[] = {
    {"contact field_18 false", RT<ContactMessage>, "90 01 00", "90 01 00"},
    {"contact empty field_1", RT<ContactMessage>, "0A 00", "0A 00"},
    {"contact inside the envelope", RT<Message>, "22 02 0A 00", "22 02 0A 00"},
    {"contact field 2 dropped", RT<ContactMessage>, "12 00 0A 00", "0A 00"},
    {"contact field 16 as a varint", RT<ContactMessage>, "80 01 01",
     "error: wire type mismatch on field 16: expected 2, got 0"},
    {"two contacts", RT<ContactsArrayMessage>, "12 02 0A 00 12 02 0A 00", "12 02 0A 00 12 02 0A 00"},
    {"a contact keeps its own context", RT<ContactsArrayMessage>, "12 03 8A 01 00", "12 03 8A 01 00"},
    {"contact of invalid UTF-8 fails the array", RT<ContactsArrayMessage>, "12 03 0A 01 FF",
     "error: invalid UTF-8 in string field"},
    {"album field_2 max", RT<AlbumMessage>, "10 FF FF FF FF 0F", "10 FF FF FF FF 0F"},
    {"album field_3 low 32 bits", RT<AlbumMessage>, "18 85 80 80 80 10", "18 05"},
    {"album field 1 dropped", RT<AlbumMessage>, "08 01 10 01", "10 01"},
    {"album inside the envelope", RT<Message>, "9A 05 00", "9A 05 00"},
};

TEST(ContactAndAlbumMessages, Vectors) { check_vectors(kContactsAndAlbum); }

constexpr Vector kImage[] = {
    {"view_once false", RT<ImageMessage>, "C8 01 00", "C8 01 00"},
    {"field_31 member 0", RT<ImageMessage>, "F8 01 00", "F8 01 00"},
    {"field_31 7 is no member", RT<ImageMessage>, "F8 01 07", ""},
    {"field_22 written unpacked", RT<ImageMessage>, "B0 01 01 B0 01 AC 02", "B0 01 01 B0 01 AC 02"},
    {"field_22 read packed, written unpacked", RT<ImageMessage>, "B2 01 03 01 AC 02",
     "B0 01 01 B0 01 AC 02"},
    {"field_22 keeps the low 32 bits of each element", RT<ImageMessage>, "B2 01 05 85 80 80 80 10",
     "B0 01 05"},
    {"field_6 low 32 bits", RT<ImageMessage>, "30 85 80 80 80 10", "30 05"},
    {"field_6 max", RT<ImageMessage>, "30 FF FF FF FF 0F", "30 FF FF FF FF 0F"},
    {"empty context", RT<ImageMessage>, "8A 01 00", "8A 01 00"},
    {"the second field 1 wins", RT<ImageMessage>, "0A 01 61 0A 01 62", "0A 01 62"},
    {"the two annotation lists stay apart and in place", RT<ImageMessage>,
     "F2 01 00 52 00 5A 00 52 02 20 00 4A 00", "4A 00 52 00 52 02 20 00 5A 00 F2 01 00"},
    {"fields 13 and 33 dropped", RT<ImageMessage>, "68 00 0A 00 88 02 00", "0A 00"},
    {"invalid UTF-8", RT<ImageMessage>, "0A 01 FF", "error: invalid UTF-8 in string field"},
    {"two image fields merge", RT<Message>, "1A 03 C8 01 00 1A 02 0A 00", "1A 05 0A 00 C8 01 00"},
};

TEST(ImageMessage, Vectors) { check_vectors(kImage); }

constexpr Vector kVideo[] = {
    {"is_gif", RT<VideoMessage>, "40 01", "40 01"},
    {"view_once false", RT<VideoMessage>, "A0 01 00", "A0 01 00"},
    {"field_31 member 1", RT<VideoMessage>, "F8 01 01", "F8 01 01"},
    {"field_31 2 is no member", RT<VideoMessage>, "F8 01 02", ""},
    {"field_19 member 3", RT<VideoMessage>, "98 01 03", "98 01 03"},
    {"field_19 4 is no member", RT<VideoMessage>, "98 01 04", ""},
    {"one empty processed video", RT<VideoMessage>, "DA 01 00", "DA 01 00"},
    {"field 15 dropped", RT<VideoMessage>, "78 01", ""},
    {"processed video string list", RT<ProcessedVideo>, "42 01 61 42 00", "42 01 61 42 00"},
    {"processed video field_7 member 0", RT<ProcessedVideo>, "38 00", "38 00"},
    {"processed video empty", RT<ProcessedVideo>, "", ""},
};

TEST(VideoMessage, Vectors) { check_vectors(kVideo); }

constexpr Vector kAnnotation[] = {
    {"the action is written at field 2's place", RT<InteractiveAnnotation>, "20 00 30 01",
     "30 01 20 00"},
    {"action link before fields 4 and 5", RT<InteractiveAnnotation>, "20 01 2A 00 3A 00",
     "3A 00 20 01 2A 00"},
    {"two locations merge", RT<InteractiveAnnotation>,
     "12 09 09 00 00 00 00 00 00 F0 3F 12 02 1A 00",
     "12 0B 09 00 00 00 00 00 00 F0 3F 1A 00"},
    {"another member replaces the held one", RT<InteractiveAnnotation>, "12 00 30 01", "30 01"},
    {"a later bool replaces the earlier", RT<InteractiveAnnotation>, "30 01 30 00", "30 00"},
    {"link then location keeps the location", RT<InteractiveAnnotation>, "3A 02 0A 00 12 00", "12 00"},
    {"field_8 0 is no member", RT<InteractiveAnnotation>, "40 00", ""},
    {"field_8 member 2", RT<InteractiveAnnotation>, "40 02", "40 02"},
    {"field_8 4 is no member", RT<InteractiveAnnotation>, "40 04", ""},
    {"points in list order", RT<InteractiveAnnotation>, "0A 00 0A 02 08 01", "0A 00 0A 02 08 01"},
    {"embedded content merges", RT<InteractiveAnnotation>, "2A 02 12 00 2A 04 12 02 50 00",
     "2A 04 12 02 50 00"},
    {"point -1 sign-extended", RT<Point>, "08 FF FF FF FF FF FF FF FF FF 01",
     "08 FF FF FF FF FF FF FF FF FF 01"},
    {"point double", RT<Point>, "19 00 00 00 00 00 00 F8 3F", "19 00 00 00 00 00 00 F8 3F"},
    {"point double as a varint", RT<Point>, "18 01",
     "error: wire type mismatch on field 3: expected 1, got 0"},
    {"location empty string", RT<Location>, "1A 00", "1A 00"},
    {"location double cut short", RT<Location>, "09 00 00 00", "error: unexpected end of buffer"},
};

TEST(InteractiveAnnotation, Vectors) { check_vectors(kAnnotation); }

constexpr Vector kAudioAndDocument[] = {
    {"ptt false", RT<AudioMessage>, "30 00", "30 00"},
    {"fixed32 field_20", RT<AudioMessage>, "A5 01 01 00 00 00", "A5 01 01 00 00 00"},
    {"empty field_1", RT<AudioMessage>, "0A 00", "0A 00"},
    {"context between fields 10 and 18", RT<AudioMessage>, "92 01 00 8A 01 00 50 01",
     "50 01 8A 01 00 92 01 00"},
    {"field_5 300", RT<AudioMessage>, "28 AC 02", "28 AC 02"},
    {"field 11 is not a field of audio", RT<AudioMessage>, "58 01", ""},
    {"audio string checks UTF-8", RT<AudioMessage>, "0A 01 FF", "error: invalid UTF-8 in string field"},
    {"audio bytes take any octets", RT<AudioMessage>, "1A 01 FF", "1A 01 FF"},
    {"document bool normalised", RT<DocumentMessage>, "60 02", "60 01"},
    {"document two-byte tags", RT<DocumentMessage>, "AA 01 00 A2 01 00 98 01 00 90 01 00 82 01 00",
     "82 01 00 90 01 00 98 01 00 A2 01 00 AA 01 00"},
};

TEST(AudioAndDocumentMessages, Vectors) { check_vectors(kAudioAndDocument); }

constexpr Vector kStickers[] = {
    {"pack of two empty stickers", RT<StickerPackMessage>, "22 00 22 00", "22 00 22 00"},
    {"pack field_22 member 2", RT<StickerPackMessage>, "B0 01 02", "B0 01 02"},
    {"pack field_22 3 is no member", RT<StickerPackMessage>, "B0 01 03", ""},
    {"pack field_22 keeps 1 over 5", RT<StickerPackMessage>, "B0 01 01 B0 01 05", "B0 01 01"},
    {"pack context at field 11", RT<StickerPackMessage>, "5A 00", "5A 00"},
    {"pack field 17 is bytes", RT<StickerPackMessage>, "8A 01 01 FF", "8A 01 01 FF"},
    {"pack sticker string of invalid UTF-8", RT<StickerPackMessage>, "22 03 1A 01 FF",
     "error: invalid UTF-8 in string field"},
    {"sticker field_24 -1", RT<StickerMessage>, "C0 01 FF FF FF FF FF FF FF FF FF 01",
     "C0 01 FF FF FF FF FF FF FF FF FF 01"},
    {"sticker bools", RT<StickerMessage>, "98 01 00 A8 01 01", "98 01 00 A8 01 01"},
    {"sticker fields 14, 15, 23 dropped", RT<StickerMessage>, "70 01 7A 00 B8 01 01 0A 00", "0A 00"},
    {"sticker sync", RT<StickerSyncRMRMessage>, "0A 01 61 0A 00 18 00", "0A 01 61 0A 00 18 00"},
};

TEST(StickerMessages, Vectors) { check_vectors(kStickers); }

constexpr Vector kLocations[] = {
    {"double 0.0 is written", RT<LocationMessage>, "09 00 00 00 00 00 00 00 00",
     "09 00 00 00 00 00 00 00 00"},
    {"double 1.5", RT<LocationMessage>, "09 00 00 00 00 00 00 F8 3F", "09 00 00 00 00 00 00 F8 3F"},
    {"float 1.0", RT<LocationMessage>, "45 00 00 80 3F", "45 00 00 80 3F"},
    {"is_live and empty field_11", RT<LocationMessage>, "30 01 5A 00", "30 01 5A 00"},
    {"empty bytes and context", RT<LocationMessage>, "82 01 00 8A 01 00", "82 01 00 8A 01 00"},
    {"field 10 dropped", RT<LocationMessage>, "50 01 30 01", "30 01"},
    {"live float 1.0", RT<LiveLocationMessage>, "25 00 00 80 3F", "25 00 00 80 3F"},
    {"live double with seven bytes left", RT<LiveLocationMessage>, "09 00 00 00 00 00 00 00",
     "error: unexpected end of buffer"},
    {"float NaN payload kept", RT<LocationMessage>, "45 01 00 C0 7F", "45 01 00 C0 7F"},
    {"double NaN payload and sign kept", RT<LocationMessage>, "11 01 00 00 00 00 00 F8 FF",
     "11 01 00 00 00 00 00 F8 FF"},
    {"negative zero kept", RT<LiveLocationMessage>, "25 00 00 00 80", "25 00 00 00 80"},
};

TEST(LocationMessages, Vectors) { check_vectors(kLocations); }

TEST(LocationMessages, FloatsKeepTheirBits) {
  auto m = decoded<LocationMessage>("09 00 00 00 00 00 00 F8 3F 45 01 00 C0 7F");
  ASSERT_TRUE(m.field_1 && m.field_8);
  EXPECT_EQ(*m.field_1, 1.5);
  std::uint32_t bits;
  std::memcpy(&bits, &*m.field_8, 4);
  EXPECT_EQ(bits, 0x7FC00001u);
}

// Every kind inside the envelope it travels in, side by side: the envelope re-encodes
// each at its own field with the content unchanged.
constexpr Vector kInsideTheEnvelope[] = {
    {"extended text at 6", RT<Message>, "32 02 0A 00", "32 02 0A 00"},
    {"image at 3", RT<Message>, "1A 00", "1A 00"},
    {"location at 5", RT<Message>, "2A 02 30 01", "2A 02 30 01"},
    {"document at 7", RT<Message>, "3A 02 60 01", "3A 02 60 01"},
    {"audio at 8", RT<Message>, "42 02 30 01", "42 02 30 01"},
    {"video at 9", RT<Message>, "4A 02 40 01", "4A 02 40 01"},
    {"contacts array at 13", RT<Message>, "6A 00", "6A 00"},
    {"live location at 18", RT<Message>, "92 01 00", "92 01 00"},
    {"sticker at 26", RT<Message>, "D2 01 00", "D2 01 00"},
    {"sticker sync at 47", RT<Message>, "FA 02 00", "FA 02 00"},
    {"sticker pack at 86", RT<Message>, "B2 05 00", "B2 05 00"},
};

TEST(ContentKindsInTheEnvelope, Vectors) { check_vectors(kInsideTheEnvelope); }

}  // namespace
