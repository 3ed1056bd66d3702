#include "oriel_core/messages/proto_helpers.hpp"

#include "oriel_proto/message.pb.hpp"

#include "oriel_binary/jid.hpp"

namespace oriel_core::proto_helpers {
namespace {

using oriel_proto::Box;

// The content kinds whose ContextInfo the helpers consult, in the order they are tried.
template <auto... Members>
struct CarrierList {
  // Calls f(box) for each kind in order until f returns true; returns whether one did.
  template <class M, class F>
  static bool visit(M& m, F&& f) {
    return (f(m.*Members) || ...);
  }
};
using ContextCarriers = CarrierList<
    &Message::extended_text_message, &Message::image_message, &Message::video_message_9,
    &Message::video_message_66, &Message::audio_message, &Message::document_message,
    &Message::sticker_message, &Message::location_message, &Message::live_location_message,
    &Message::contact_message, &Message::contacts_array_message, &Message::buttons_message,
    &Message::buttons_response_message, &Message::list_message, &Message::list_response_message,
    &Message::template_message, &Message::template_button_reply_message,
    &Message::interactive_message, &Message::interactive_response_message,
    &Message::poll_creation_message_49, &Message::poll_creation_message_60,
    &Message::poll_creation_message_64, &Message::product_message, &Message::order_message,
    &Message::group_invite_message, &Message::event_message, &Message::sticker_pack_message,
    &Message::newsletter_admin_invite_message>;

template <class T>
concept HasContext = requires(T t) { t.context_info; };

// The ContextInfo of the first set kind that has one, or nullptr.
const oriel_proto::ContextInfo* first_context(const Message& m) {
  const oriel_proto::ContextInfo* found = nullptr;
  ContextCarriers::visit(m, [&](const auto& box) {
    using T = std::remove_cvref_t<decltype(*box)>;
    if constexpr (HasContext<T>) {
      if (box && box->context_info) {
        found = &*box->context_info;
        return true;
      }
    }
    return false;
  });
  return found;
}

// One unwrapping step: the wrapper's message when the field is set and holds one.
template <class W>
const Message* inner_of(const Box<W>& wrapper) {
  return wrapper && wrapper->message ? &*wrapper->message : nullptr;
}

}  // namespace

const Message& MessageExt::get_base_message(const Message& message) {
  const Message* m = &message;
  if (auto* in = inner_of(m->device_sent_message)) m = in;
  for (auto field : {&Message::future_proof_message_40, &Message::future_proof_message_37,
                     &Message::future_proof_message_55, &Message::future_proof_message_59,
                     &Message::future_proof_message_53, &Message::future_proof_message_58}) {
    if (auto* in = inner_of(m->*field)) m = in;
  }
  return *m;
}

std::optional<std::string_view> MessageExt::text_content(const Message& message) {
  const Message& base = get_base_message(message);
  if (base.text && !base.text->empty()) return std::string_view(*base.text);
  if (base.extended_text_message && base.extended_text_message->text) {
    return std::string_view(*base.extended_text_message->text);
  }
  return std::nullopt;
}

bool MessageExt::is_forwarded(const Message& message) {
  const auto* context = first_context(get_base_message(message));
  return context && context->is_forwarded.value_or(false);
}

bool MessageExt::is_view_once(const Message& message) {
  const Message* m = &message;
  while (true) {
    if (m->future_proof_message_37 || m->future_proof_message_55 || m->future_proof_message_59) {
      return true;
    }
    if (auto* in = inner_of(m->device_sent_message)) {
      m = in;
    } else if (auto* in40 = inner_of(m->future_proof_message_40)) {
      m = in40;
    } else {
      break;
    }
  }
  const Message& base = get_base_message(message);
  auto flag = [](const auto& box) { return box && box->view_once.value_or(false); };
  return flag(base.image_message) || flag(base.video_message_9) || flag(base.audio_message) ||
         flag(base.extended_text_message);
}

bool MessageExt::mentions_any_bot(const Message& message) {
  const auto* context = first_context(get_base_message(message));
  if (!context) return false;
  for (const auto& text : context->mentioned_jid) {
    auto jid = oriel_binary::Jid::from_str(text);
    if (jid && jid->is_bot()) return true;
  }
  return false;
}

std::optional<std::uint32_t> MessageExt::get_ephemeral_expiration(const Message& message) {
  std::optional<std::uint32_t> found;
  ContextCarriers::visit(message, [&](const auto& box) {
    using T = std::remove_cvref_t<decltype(*box)>;
    if constexpr (HasContext<T>) {
      if (box && box->context_info && box->context_info->expiration.value_or(0) != 0) {
        found = *box->context_info->expiration;
        return true;
      }
    }
    return false;
  });
  return found;
}

bool MessageExt::set_ephemeral_expiration(Message& message, std::uint32_t seconds) {
  if (seconds == 0) return false;
  bool set_any = false;
  bool kind_found = ContextCarriers::visit(message, [&](auto& box) {
    if (!box) return false;
    using T = std::remove_cvref_t<decltype(*box)>;
    if constexpr (HasContext<T>) {
      if (!box->context_info) box->context_info.emplace();
      box->context_info->expiration = seconds;
      set_any = true;
    }
    return true;
  });
  if (kind_found) return set_any;
  if (message.text) {
    auto& ext = message.extended_text_message.emplace();
    ext.text = std::move(*message.text);
    ext.context_info.emplace().expiration = seconds;
    message.text.reset();
    return true;
  }
  return false;
}

Message MessageBuilderExt::text(std::string_view text) {
  Message m;
  m.text = std::string(text);
  return m;
}

Box<oriel_proto::MessageContextInfo> merge_dsm_context(Box<oriel_proto::MessageContextInfo> inner,
                                                       Box<oriel_proto::MessageContextInfo> outer) {
  if (!inner) return outer;
  if (!outer) {
    inner->limit_sharing_14.reset();
    return inner;
  }
  if (!inner->message_secret) inner->message_secret = std::move(outer->message_secret);
  if (!inner->message_association) inner->message_association = std::move(outer->message_association);
  inner->limit_sharing_14 = std::move(outer->limit_sharing_14);
  if (inner->thread_id.empty()) inner->thread_id = std::move(outer->thread_id);
  if (!inner->bot_metadata) inner->bot_metadata = std::move(outer->bot_metadata);
  return inner;
}

}  // namespace oriel_core::proto_helpers
