// Business and interactive content: buttons, lists, templates, interactive messages,
// payments, orders, invoices and products. Tables of "bytes in, bytes (or error) out".
#include <array>

#include "message_content_test_support.hpp"
#include "oriel_proto/message.pb.hpp"

namespace {

using namespace content_test;
using namespace oriel_proto;

constexpr const char* kTenByteMinusOne = "FF FF FF FF FF FF FF FF FF 01";

const Vector kButtonsAndLists[] = {
    {"empty header text is written first", RT<ButtonsMessage>, "32 01 61 0A 00", "0A 00 32 01 61"},
    {"header text, context, buttons, enum in order", RT<ButtonsMessage>,
     "50 06 4A 00 42 00 4A 02 0A 00 0A 01 68 3A 00", "0A 01 68 3A 00 42 00 4A 00 4A 02 0A 00 50 06"},
    {"media header replaces the text", RT<ButtonsMessage>, "0A 01 61 1A 00", "1A 00"},
    {"text header replaces the media", RT<ButtonsMessage>, "1A 00 0A 01 61", "0A 01 61"},
    {"the same media member merges", RT<ButtonsMessage>, "22 00 22 00", "22 00"},
    {"enum 7 is outside the set", RT<ButtonsMessage>, "50 07", ""},
    {"button text and native flow info", RT<ButtonsMessage>, "4A 08 12 00 18 02 22 02 12 00", "4A 08 12 00 18 02 22 02 12 00"},
    {"button enum 3 dropped", RT<ButtonsMessage>, "4A 02 18 03", "4A 00"},
    {"header with a varint", RT<ButtonsMessage>, "08 00", "error: wire type mismatch on field 1: expected 2, got 0"},
    {"header text not UTF-8", RT<ButtonsMessage>, "0A 01 FF", "error: invalid UTF-8 in string field"},
    {"buttons response enum 2 dropped", RT<ButtonsResponseMessage>, "20 02 20 01 20 02", "20 01"},
    {"buttons response fields", RT<ButtonsResponseMessage>, "1A 00 12 00 0A 00", "0A 00 12 00 1A 00"},
    {"list: sections, rows, product info", RT<ListMessage>,
     "2A 06 0A 00 12 02 1A 00 32 0C 0A 04 0A 00 12 00 12 04 12 02 FF 00", "2A 06 0A 00 12 02 1A 00 32 0C 0A 04 0A 00 12 00 12 04 12 02 FF 00"},
    {"list enum 3 dropped, 2 kept", RT<ListMessage>, "20 03 20 02", "20 02"},
    {"list context after field 7", RT<ListMessage>, "42 00 3A 00", "3A 00 42 00"},
    {"list response: enum 2 dropped, reply merged", RT<ListResponseMessage>, "10 02 1A 02 0A 00 1A 00 2A 00", "1A 02 0A 00 2A 00"},
    {"truncated section", RT<ListMessage>, "2A 05 0A 00", "error: unexpected end of buffer"},
};
TEST(BusinessButtonsAndLists, Vectors) { check_vectors(kButtonsAndLists); }

const Vector kTemplates[] = {
    {"interactive format before the context", RT<TemplateMessage>, "1A 00 2A 00", "2A 00 1A 00"},
    {"format first, then 3, 4, 9", RT<TemplateMessage>, "4A 01 61 22 00 2A 00 1A 00", "2A 00 1A 00 22 00 4A 01 61"},
    {"four-row template replaced by hydrated", RT<TemplateMessage>, "0A 00 12 00", "12 00"},
    {"hydrated field 4 is independent of field 2", RT<TemplateMessage>, "22 00 12 00", "12 00 22 00"},
    {"four-row template: title, HSMs, buttons", RT<TemplateMessage>,
     "0A 0C 12 00 32 00 3A 00 42 04 0A 02 12 00", "0A 0C 12 00 32 00 3A 00 42 04 0A 02 12 00"},
    {"template button uint32 above 2^31 takes five bytes", RT<TemplateButton>, "20 80 80 80 80 08", "20 80 80 80 80 08"},
    {"template button uint32 keeps the low 32 bits", RT<TemplateButton>, "20 85 80 80 80 10", "20 05"},
    {"url button then call button", RT<TemplateButton>, "12 02 0A 00 1A 00", "1A 00"},
    {"quick reply merges", RT<TemplateButton>, "0A 02 12 00 0A 02 0A 00", "0A 04 0A 00 12 00"},
    {"hydrated url button enum has no 0", RT<HydratedTemplateButton>, "12 02 20 00", "12 00"},
    {"hydrated url button enum 3 kept, 4 dropped", RT<HydratedTemplateButton>, "12 04 20 03 20 04", "12 02 20 03"},
    {"hydrated call button strings", RT<HydratedTemplateButton>, "1A 04 0A 00 12 00 20 01", "1A 04 0A 00 12 00 20 01"},
    {"reply message uint32 fields", RT<TemplateButtonReplyMessage>, "28 FF FF FF FF 0F 20 00 1A 00", "1A 00 20 00 28 FF FF FF FF 0F"},
    {"HSM list strings in place", RT<HighlyStructuredMessage>, "22 00 1A 01 61 12 00 1A 01 62", "12 00 1A 01 61 1A 01 62 22 00"},
    {"HSM nested template", RT<HighlyStructuredMessage>, "4A 02 2A 00", "4A 02 2A 00"},
    {"HSM list string not UTF-8", RT<HighlyStructuredMessage>, "1A 01 C0", "error: invalid UTF-8 in string field"},
    {"parameter: currency then date-time", RT<HighlyStructuredMessage>, "32 06 0A 00 12 00 1A 00", "32 04 0A 00 1A 00"},
    {"currency uint64", RT<HighlyStructuredMessage>, "32 0D 12 0B 10 FF FF FF FF FF FF FF FF FF 01",
     "32 0D 12 0B 10 FF FF FF FF FF FF FF FF FF 01"},
    {"date-time with no member writes nothing", RT<HighlyStructuredMessage>, "32 02 1A 00", "32 02 1A 00"},
    {"date-time component enums without 0", RT<HighlyStructuredMessage>,
     "32 0C 1A 0A 0A 08 08 00 08 07 38 03 38 02", "32 08 1A 06 0A 04 08 07 38 02"},
    {"unix epoch replaces component", RT<HighlyStructuredMessage>, "32 08 1A 06 0A 00 12 02 08 05", "32 06 1A 04 12 02 08 05"},
};
TEST(BusinessTemplates, Vectors) { check_vectors(kTemplates); }

const Vector kInteractive[] = {
    {"empty body text", RT<InteractiveMessage>, "12 02 0A 00", "12 02 0A 00"},
    {"header media before field 5, then 10", RT<InteractiveMessage_Header>, "28 01 52 00 3A 00", "3A 00 28 01 52 00"},
    {"image then document keeps the document", RT<InteractiveMessage_Header>, "22 00 1A 00", "1A 00"},
    {"bytes media after a video keeps the bytes", RT<InteractiveMessage_Header>, "3A 00 32 01 FF", "32 01 FF"},
    {"product media", RT<InteractiveMessage_Header>, "4A 04 12 02 68 69", "4A 04 12 02 68 69"},
    {"shop then native flow writes the flow", RT<InteractiveMessage>, "22 00 32 00", "32 00"},
    {"kind between footer and widget", RT<InteractiveMessage>, "82 01 00 7A 00 42 00 3A 00 1A 00", "1A 00 3A 00 42 00 7A 00 82 01 00"},
    {"shop enum 4 and -1 dropped, 3 kept", RT<InteractiveMessage_ShopMessage>,
     "10 04 10 FF FF FF FF FF FF FF FF FF 01 10 03", "10 03"},
    {"shop int32 -1 takes ten bytes", RT<InteractiveMessage_ShopMessage>, "18 FF FF FF FF 0F", "18 FF FF FF FF FF FF FF FF FF 01"},
    {"carousel enum 3 dropped, 2 kept", RT<InteractiveMessage_CarouselMessage>, "18 03 18 02", "18 02"},
    {"carousel cards in order", RT<InteractiveMessage_CarouselMessage>, "0A 02 12 00 0A 00 0A 02 1A 00", "0A 02 12 00 0A 00 0A 02 1A 00"},
    {"footer bool 2 re-encodes as 1", RT<InteractiveMessage_Footer>, "18 02", "18 01"},
    {"native flow buttons", RT<InteractiveMessage_NativeFlowMessage>, "0A 03 0A 01 61 0A 00 12 00", "0A 03 0A 01 61 0A 00 12 00"},
    {"skipped numbers 9 to 14", RT<InteractiveMessage>, "4A 00 50 01 72 00", ""},
    {"field with a varint", RT<InteractiveMessage>, "08 00", "error: wire type mismatch on field 1: expected 2, got 0"},
    {"response: flow occurrences merge", RT<InteractiveResponseMessage>, "12 02 0A 00 12 02 12 00 7A 00 0A 00",
     "0A 00 12 04 0A 00 12 00 7A 00"},
    {"response body enum 2 dropped", RT<InteractiveResponseMessage>, "0A 02 10 02", "0A 00"},
};
TEST(BusinessInteractive, Vectors) { check_vectors(kInteractive); }

const Vector kPaymentsAndCommerce[] = {
    {"background fixed32 0", RT<PaymentBackground>, "35 00 00 00 00", "35 00 00 00 00"},
    {"background fixed32 as a varint", RT<PaymentBackground>, "30 00", "error: wire type mismatch on field 6: expected 5, got 0"},
    {"background enum 2 and -1 dropped", RT<PaymentBackground>, "50 02 50 FF FF FF FF FF FF FF FF FF 01", ""},
    {"background enum 1 then 5 keeps 1", RT<PaymentBackground>, "50 01 50 05", "50 01"},
    {"background media data", RT<PaymentBackground>, "4A 0B 0A 01 FF 10 05 1A 00 22 00 2A 00", "4A 0B 0A 01 FF 10 05 1A 00 22 00 2A 00"},
    {"invite bool 2 is true", RT<PaymentInviteMessage>, "18 02", "18 01"},
    {"invite enums", RT<PaymentInviteMessage>, "08 04 08 03 28 02 28 01", "08 03 28 01"},
    {"reminder field 4 stops at 4, field 5 at 5", RT<PaymentReminderMessage>, "20 05 28 05 28 06", "28 05"},
    {"split: participants in order, context last", RT<SplitPaymentMessage>, "8A 01 00 2A 00 2A 02 0A 00 0A 01 61",
     "0A 01 61 2A 00 2A 02 0A 00 8A 01 00"},
    {"split participant enum", RT<SplitPaymentMessage>, "2A 04 18 02 18 01", "2A 02 18 01"},
    {"split skips 7 to 16", RT<SplitPaymentMessage>, "3A 00 40 01 82 01 00", ""},
    {"send skips field 1", RT<SendPaymentMessage>, "0A 00 2A 00", "2A 00"},
    {"send carries a message", RT<SendPaymentMessage>, "12 03 82 01 00", "12 03 82 01 00"},
    {"request: empty money, background", RT<RequestPaymentMessage>, "3A 00 32 00 10 01", "10 01 32 00 3A 00"},
    {"request skips field 8", RT<RequestPaymentMessage>, "42 00", ""},
    {"decline key", RT<DeclinePaymentRequestMessage>, "0A 00", "0A 00"},
    {"cancel key", RT<CancelPaymentRequestMessage>, "0A 00", "0A 00"},
    {"order int32 -1", RT<OrderMessage>, "18 FF FF FF FF FF FF FF FF FF 01", "18 FF FF FF FF FF FF FF FF FF 01"},
    {"order field 12 from 2^32-1", RT<OrderMessage>, "60 FF FF FF FF 0F", "60 FF FF FF FF FF FF FF FF FF 01"},
    {"order enum 4: 0 and 4 dropped", RT<OrderMessage>, "20 00 20 04", ""},
    {"order enum 4: 2 then 0 keeps 2", RT<OrderMessage>, "20 02 20 00", "20 02"},
    {"order enum 5 only 1", RT<OrderMessage>, "28 00 28 02 28 01", "28 01"},
    {"order bytes need not be UTF-8", RT<OrderMessage>, "12 01 FF", "12 01 FF"},
    {"order string must be UTF-8", RT<OrderMessage>, "0A 01 FF", "error: invalid UTF-8 in string field"},
    {"order key before context", RT<OrderMessage>, "8A 01 00 6A 00 7A 00 70 01 82 01 00", "6A 00 7A 00 8A 01 00"},
    {"invoice enum 0 is written", RT<InvoiceMessage>, "18 00", "18 00"},
    {"invoice bytes fields", RT<InvoiceMessage>, "52 01 FF 42 01 FF 3A 01 FF 2A 01 FF", "2A 01 FF 3A 01 FF 42 01 FF 52 01 FF"},
    {"invoice string field 9", RT<InvoiceMessage>, "4A 01 FF", "error: invalid UTF-8 in string field"},
    {"invoice skips 11", RT<InvoiceMessage>, "5A 00", ""},
    {"product 1, 2, 17", RT<ProductMessage>, "8A 01 00 12 01 61 0A 00", "0A 00 12 01 61 8A 01 00"},
    {"product snapshots merge", RT<ProductMessage>, "0A 02 12 00 0A 02 1A 00 22 00 1A 00", "0A 04 12 00 1A 00 22 00"},
    {"product snapshot scalars", RT<ProductMessage>, "0A 08 30 01 48 02 60 03 0A 00", "0A 08 0A 00 30 01 48 02 60 03"},
};
TEST(BusinessPaymentsAndCommerce, Vectors) { check_vectors(kPaymentsAndCommerce); }

// Every content kind reaches the envelope with its fields (none is skipped as unknown).
TEST(BusinessContentInTheEnvelope, EveryKindKeepsItsFields) {
  const Vector cases[] = {
      {"highly structured 14", RT<Message>, "72 02 0A 00", "72 02 0A 00"},
      {"send payment 16", RT<Message>, "82 01 02 2A 00", "82 01 02 2A 00"},
      {"request payment 22", RT<Message>, "B2 01 02 0A 00", "B2 01 02 0A 00"},
      {"decline 23", RT<Message>, "BA 01 02 0A 00", "BA 01 02 0A 00"},
      {"cancel 24", RT<Message>, "C2 01 02 0A 00", "C2 01 02 0A 00"},
      {"template 25", RT<Message>, "CA 01 02 4A 00", "CA 01 02 4A 00"},
      {"template reply 29", RT<Message>, "EA 01 02 20 00", "EA 01 02 20 00"},
      {"product 30", RT<Message>, "F2 01 02 12 00", "F2 01 02 12 00"},
      {"list 36", RT<Message>, "A2 02 02 0A 00", "A2 02 02 0A 00"},
      {"order 38", RT<Message>, "B2 02 02 0A 00", "B2 02 02 0A 00"},
      {"list response 39", RT<Message>, "BA 02 02 0A 00", "BA 02 02 0A 00"},
      {"invoice 41", RT<Message>, "CA 02 02 0A 00", "CA 02 02 0A 00"},
      {"buttons 42", RT<Message>, "D2 02 02 0A 00", "D2 02 02 0A 00"},
      {"buttons response 43", RT<Message>, "DA 02 02 0A 00", "DA 02 02 0A 00"},
      {"payment invite 44", RT<Message>, "E2 02 02 18 01", "E2 02 02 18 01"},
      {"interactive 45", RT<Message>, "EA 02 02 12 00", "EA 02 02 12 00"},
      {"interactive response 48", RT<Message>, "82 03 02 0A 00", "82 03 02 0A 00"},
      {"payment reminder 124", RT<Message>, "E2 07 02 0A 00", "E2 07 02 0A 00"},
      {"split payment 125", RT<Message>, "EA 07 02 0A 00", "EA 07 02 0A 00"},
  };
  check_vectors(cases);
}

// Each appended element is charged against the element budget before it is kept: one element
// fits a budget of its own size, a second one does not.
TEST(BusinessDecodeLimits, RepeatedElementsDrawOnTheBudget) {
  struct Case {
    const char* what;
    std::string (*run)(std::string_view, std::size_t);
    const char* in;
    std::size_t budget;
  };
  auto with = []<class T>(T*) {
    return +[](std::string_view in, std::size_t budget) -> std::string {
      Bytes bytes = hex(in);
      auto r = decode<T>(std::span<const std::uint8_t>(bytes), {wire::kMaxDepth, budget});
      return r ? "ok" : r.error().message();
    };
  };
  const Case cases[] = {
      {"buttons", with(static_cast<ButtonsMessage*>(nullptr)), "4A 00 4A 00", sizeof(ButtonsMessage_Button)},
      {"sections", with(static_cast<ListMessage*>(nullptr)), "2A 00 2A 00", sizeof(ListMessage_Section)},
      {"participants", with(static_cast<SplitPaymentMessage*>(nullptr)), "2A 00 2A 00", sizeof(SplitPaymentParticipant)},
      {"template strings", with(static_cast<HighlyStructuredMessage*>(nullptr)), "1A 00 1A 00", sizeof(std::string)},
      {"parameters", with(static_cast<HighlyStructuredMessage*>(nullptr)), "32 00 32 00",
       sizeof(HighlyStructuredMessage_HSMLocalizableParameter)},
      {"carousel cards", with(static_cast<InteractiveMessage_CarouselMessage*>(nullptr)), "0A 00 0A 00",
       sizeof(InteractiveMessage)},
      {"flow buttons", with(static_cast<InteractiveMessage_NativeFlowMessage*>(nullptr)), "0A 00 0A 00",
       sizeof(InteractiveMessage_NativeFlowMessage_NativeFlowButton)},
  };
  for (const Case& c : cases) {
    std::string_view both = c.in;
    std::string_view one = both.substr(0, both.size() / 2);
    EXPECT_EQ(c.run(one, c.budget), "ok") << c.what;
    EXPECT_EQ(c.run(both, c.budget), "element memory limit exceeded") << c.what;
    EXPECT_EQ(c.run(both, 2 * c.budget), "ok") << c.what;
  }
}

}  // namespace
