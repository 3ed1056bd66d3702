#include <chrono>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "oriel_core/types/message.hpp"
#include "oriel_proto/message.pb.hpp"

namespace oriel_core::types {

std::expected<AddressingMode, Error> AddressingMode::try_from(std::string_view text) {
  if (text == "pn") return AddressingMode(Pn);
  if (text == "lid") return AddressingMode(Lid);
  return std::unexpected(Error(fmt::format("unknown AddressingMode: {}", text)));
}

void to_json(nlohmann::json& j, const AddressingMode& mode) { j = std::string(mode.wire_text()); }

void from_json(const nlohmann::json& j, AddressingMode& mode) {
  if (!j.is_string()) {
    throw nlohmann::json::type_error::create(
        302, fmt::format("invalid type: {}, expected a known wire enum string", j.type_name()), &j);
  }
  auto parsed = AddressingMode::try_from(j.get_ref<const std::string&>());
  if (!parsed) throw nlohmann::json::other_error::create(501, parsed.error().message(), &j);
  mode = *parsed;
}

std::expected<BotEditType, Error> BotEditType::try_from(std::string_view text) {
  if (text == "first") return BotEditType(First);
  if (text == "inner") return BotEditType(Inner);
  if (text == "last") return BotEditType(Last);
  return std::unexpected(Error(fmt::format("unknown BotEditType: {}", text)));
}

std::string_view BotEditType::wire_text() const {
  switch (v_) {
    case First:
      return "first";
    case Inner:
      return "inner";
    case Last:
      return "last";
  }
  return "last";
}

namespace {
struct KnownEdit {
  EditAttribute::Kind kind;
  std::string_view text;
};
constexpr KnownEdit kKnownEdits[] = {
    {EditAttribute::Kind::Empty, ""},        {EditAttribute::Kind::MessageEdit, "1"},
    {EditAttribute::Kind::PinInChat, "2"},   {EditAttribute::Kind::AdminEdit, "3"},
    {EditAttribute::Kind::SenderRevoke, "7"}, {EditAttribute::Kind::AdminRevoke, "8"},
};
}  // namespace

EditAttribute EditAttribute::from_wire(std::string_view text) {
  for (const auto& k : kKnownEdits) {
    if (k.text == text) return EditAttribute(k.kind);
  }
  EditAttribute e(Kind::Other);
  e.other_ = std::string(text);
  return e;
}

std::string EditAttribute::to_string_val() const {
  if (kind_ == Kind::Other) return other_;
  for (const auto& k : kKnownEdits) {
    if (k.kind == kind_) return std::string(k.text);
  }
  return {};
}

// The 23 future-proof wrappers are tried in order, then the device-sent one (field 31).
const oriel_proto::Message& unwrap_content(const oriel_proto::Message& message) {
  using M = oriel_proto::Message;
  static constexpr oriel_proto::Box<oriel_proto::FutureProofMessage> M::*kWrappers[] = {
      &M::future_proof_message_40,  &M::future_proof_message_37,  &M::future_proof_message_55,
      &M::future_proof_message_59,  &M::future_proof_message_53,  &M::future_proof_message_62,
      &M::future_proof_message_67,  &M::future_proof_message_91,  &M::future_proof_message_90,
      &M::future_proof_message_85,  &M::future_proof_message_96,  &M::future_proof_message_103,
      &M::future_proof_message_92,  &M::future_proof_message_95,  &M::future_proof_message_87,
      &M::future_proof_message_101, &M::future_proof_message_106, &M::future_proof_message_118,
      &M::future_proof_message_74,  &M::future_proof_message_99,  &M::future_proof_message_116,
      &M::future_proof_message_117, &M::future_proof_message_93};
  const M* m = &message;
  for (;;) {
    const M* next = nullptr;
    for (auto field : kWrappers) {
      const auto& w = m->*field;
      if (w && w->message) {
        next = &*w->message;
        break;
      }
    }
    if (!next && m->device_sent_message && m->device_sent_message->message) {
      next = &*m->device_sent_message->message;
    }
    if (!next) return *m;
    m = next;
  }
}

std::optional<EditAttribute> EditAttribute::infer_from_message(const oriel_proto::Message& message) {
  const oriel_proto::Message& m = unwrap_content(message);
  if (m.pin_in_chat_message) return EditAttribute(Kind::PinInChat);
  if (m.future_proof_message_58) return EditAttribute(Kind::MessageEdit);
  if (const auto& pm = m.protocol_message) {
    if (pm->type && static_cast<std::int32_t>(*pm->type) == 0) {
      bool from_me = pm->key && pm->key->from_me.value_or(false);
      return EditAttribute(from_me ? Kind::SenderRevoke : Kind::AdminRevoke);
    }
    if ((pm->type && static_cast<std::int32_t>(*pm->type) == 14) || pm->edited_message) {
      return EditAttribute(Kind::MessageEdit);
    }
  }
  if (const auto& sem = m.secret_encrypted_message) {
    if (sem->kind) {
      auto k = static_cast<std::int32_t>(*sem->kind);
      if (k == 1 || k == 2) return EditAttribute(Kind::MessageEdit);
    }
  }
  if (const auto& r = m.reaction_message) {
    if (r->key && r->field_2 && r->field_2->empty()) return EditAttribute(Kind::SenderRevoke);
  }
  if (const auto& k = m.keep_in_chat_message) {
    if (k->message_key && k->message_key->from_me.value_or(false) && k->field_2 &&
        static_cast<std::int32_t>(*k->field_2) == 2) {
      return EditAttribute(Kind::SenderRevoke);
    }
  }
  return std::nullopt;
}

bool MessageSource::is_self_fanout() const {
  using oriel_binary::Server;
  return is_from_me && recipient.has_value() && !is_group && chat.server != Server::Group &&
         chat.server != Server::Newsletter && !chat.is_status_broadcast();
}

bool MessageSource::is_bot_authored_non_bot_chat() const {
  if (chat.is_bot()) return false;
  return sender.is_bot();
}

bool MessageInfo::is_expired_status() const {
  if (!source.chat.is_status_broadcast()) return false;
  return time::now_utc() - timestamp > std::chrono::seconds(86'400);
}

}  // namespace oriel_core::types
