#include "oriel_binary/encoder.hpp"

#include <cstdio>
#include <cstdlib>

#include "oriel_binary/marshal.hpp"

#define ORIEL_TRY(expr)                 \
  do {                                  \
    auto _r = (expr);                   \
    if (!_r) return Unexpected(std::move(_r).error()); \
  } while (0)

namespace oriel_binary {

namespace {

constexpr std::uint8_t kListEmpty = 0;
constexpr std::uint8_t kInteropJid = 245;
constexpr std::uint8_t kAdJid = 247;
constexpr std::uint8_t kList8 = 248;
constexpr std::uint8_t kList16 = 249;
constexpr std::uint8_t kJidPair = 250;
constexpr std::uint8_t kHex8 = 251;
constexpr std::uint8_t kBinary8 = 252;
constexpr std::uint8_t kBinary20 = 253;
constexpr std::uint8_t kBinary32 = 254;
constexpr std::uint8_t kNibble8 = 255;
constexpr std::string_view kInteropServer = "interop";

[[noreturn]] void die(const std::string& msg) {
  std::fprintf(stderr, "%s\n", msg.c_str());
  std::abort();
}

std::size_t raw_size(std::size_t n) noexcept {
  if (n < 256) return n + 2;
  if (n < (1u << 20)) return n + 4;
  return n + 5;
}

std::optional<std::uint8_t> ad_domain(Server s) noexcept {
  switch (s) {
    case Server::Pn:
      return 0;
    case Server::Lid:
      return 1;
    case Server::Hosted:
      return 128;
    case Server::HostedLid:
      return 129;
    default:
      return std::nullopt;
  }
}

StringHint classify_or_raw(std::string_view text) noexcept {
  return text.size() < 128 ? encoder::classify_string_hint(text) : StringHint::raw();
}

std::size_t sized_string(std::string_view text, SizePlan& plan);

std::size_t size_by_hint(std::string_view text, const StringHint& h, SizePlan& plan) {
  std::size_t n = text.size();
  switch (h.kind) {
    case StringHint::Kind::Empty:
      return 2;
    case StringHint::Kind::Token:
      return 1;
    case StringHint::Kind::DoubleToken:
      return 2;
    case StringHint::Kind::Nibble:
    case StringHint::Kind::Hex:
      return 2 + (n + 1) / 2;
    case StringHint::Kind::Raw:
      return raw_size(n);
    case StringHint::Kind::Jid: {
      std::string_view user = text.substr(0, h.jid.user_end);
      std::string_view server = text.substr(h.jid.server_start);
      if (h.jid.kind == JidMeta::Kind::Ad) return 3 + sized_string(user, plan);
      return 1 + (user.empty() ? 1 : sized_string(user, plan)) + sized_string(server, plan);
    }
  }
  return 0;
}

std::size_t sized_string(std::string_view text, SizePlan& plan) {
  StringHint h = classify_or_raw(text);
  plan.push(h);
  return size_by_hint(text, h, plan);
}

std::size_t sized_jid(std::string_view user, Server server, std::uint16_t device,
                      std::uint16_t integrator, SizePlan& plan) {
  if (server == Server::Interop && integrator != 0) {
    return sized_string(user, plan) + 5 + sized_string(kInteropServer, plan);
  }
  if (device != 0 && ad_domain(server)) return sized_string(user, plan) + 3;
  return 1 + (user.empty() ? 1 : sized_string(user, plan)) + sized_string(server_text(server), plan);
}

std::size_t sized_node(const Node& node, SizePlan& plan) {
  std::size_t count = 1 + 2 * node.attrs.size() + (node.content ? 1 : 0);
  std::size_t size = count < 256 ? 2 : 3;
  size += sized_string(node.tag.view(), plan);
  for (const AttrPair& p : node.attrs) {
    size += sized_string(p.key.view(), plan);
    if (auto s = std::get_if<CompactString>(&p.value)) {
      size += sized_string(s->view(), plan);
    } else {
      const Jid& j = std::get<Jid>(p.value);
      size += sized_jid(j.user.view(), j.server, j.device, j.integrator, plan);
    }
  }
  if (node.content) {
    if (auto b = std::get_if<std::vector<std::uint8_t>>(&*node.content)) {
      size += raw_size(b->size());
    } else if (auto s = std::get_if<CompactString>(&*node.content)) {
      size += sized_string(s->view(), plan);
    } else {
      const auto& kids = std::get<std::vector<Node>>(*node.content);
      size += kids.empty() ? 1 : (kids.size() < 256 ? 2 : 3);
      for (const Node& k : kids) size += sized_node(k, plan);
    }
  }
  return size;
}

std::uint8_t nibble_code(char c) {
  if (c >= '0' && c <= '9') return static_cast<std::uint8_t>(c - '0');
  if (c == '-') return 10;
  if (c == '.') return 11;
  die("Invalid char for nibble packing: " + std::to_string(static_cast<unsigned char>(c)));
}

std::uint8_t hex_code(char c) {
  if (c >= '0' && c <= '9') return static_cast<std::uint8_t>(c - '0');
  if (c >= 'A' && c <= 'F') return static_cast<std::uint8_t>(c - 'A' + 10);
  die("Invalid char for hex packing: " + std::to_string(static_cast<unsigned char>(c)));
}

}  // namespace

namespace encoder {
std::size_t node_encoded_size_with_cache(const Node& node, SizePlan& plan) { return sized_node(node, plan); }
std::size_t string_encoded_size_with_cache(std::string_view text, SizePlan& plan) {
  return sized_string(text, plan);
}
std::size_t jid_encoded_size_with_cache(const Jid& j, SizePlan& plan) {
  return sized_jid(j.user.view(), j.server, j.device, j.integrator, plan);
}
}  // namespace encoder

Encoder Encoder::new_vec(std::vector<std::uint8_t>& out) {
  out.clear();
  out.push_back(0);
  auto w = std::make_unique<VecByteWriter>(out);
  Encoder e(*w);
  e.own_ = std::move(w);
  return e;
}

StringHint Encoder::hint_for(std::string_view text, bool jid_part) {
  if (plan_) {
    if (const StringHint* h = plan_->next()) return *h;
  }
  if (jid_part && text.size() >= 128) return StringHint::raw();
  return classify_or_raw(text);
}

BinaryResult<void> Encoder::write_list_start(std::size_t count) {
  if (count == 0) return write_byte(kListEmpty);
  if (count < 256) {
    std::uint8_t b[2] = {kList8, static_cast<std::uint8_t>(count)};
    return w_->write_bytes(b, 2);
  }
  if (count < 65536) {
    std::uint8_t b[3] = {kList16, static_cast<std::uint8_t>(count >> 8), static_cast<std::uint8_t>(count)};
    return w_->write_bytes(b, 3);
  }
  return Unexpected(BinaryError::invalid_node());
}

BinaryResult<void> Encoder::write_string(std::string_view text) {
  return write_string_with_hint(text, hint_for(text, false));
}

BinaryResult<void> Encoder::write_jid_part(std::string_view text) {
  return write_string_with_hint(text, hint_for(text, true));
}

BinaryResult<void> Encoder::write_bytes_item(std::span<const std::uint8_t> bytes) {
  std::size_t n = bytes.size();
  std::uint8_t h[5];
  std::size_t hl;
  if (n < 256) {
    h[0] = kBinary8;
    h[1] = static_cast<std::uint8_t>(n);
    hl = 2;
  } else if (n < (1u << 20)) {
    h[0] = kBinary20;
    h[1] = static_cast<std::uint8_t>(n >> 16);
    h[2] = static_cast<std::uint8_t>(n >> 8);
    h[3] = static_cast<std::uint8_t>(n);
    hl = 4;
  } else {
    h[0] = kBinary32;
    h[1] = static_cast<std::uint8_t>(n >> 24);
    h[2] = static_cast<std::uint8_t>(n >> 16);
    h[3] = static_cast<std::uint8_t>(n >> 8);
    h[4] = static_cast<std::uint8_t>(n);
    hl = 5;
  }
  ORIEL_TRY(w_->write_bytes(h, hl));
  return w_->write_bytes(bytes.data(), n);
}

BinaryResult<void> Encoder::write_string_with_hint(std::string_view text, const StringHint& h) {
  switch (h.kind) {
    case StringHint::Kind::Empty: {
      std::uint8_t b[2] = {kBinary8, 0};
      return w_->write_bytes(b, 2);
    }
    case StringHint::Kind::Token:
      return write_byte(h.a);
    case StringHint::Kind::DoubleToken: {
      std::uint8_t b[2] = {static_cast<std::uint8_t>(236 + h.a), h.b};
      return w_->write_bytes(b, 2);
    }
    case StringHint::Kind::Nibble:
      return write_packed_bytes(text, kNibble8);
    case StringHint::Kind::Hex:
      return write_packed_bytes(text, kHex8);
    case StringHint::Kind::Raw:
      return write_bytes_item({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
    case StringHint::Kind::Jid: {
      std::string_view user = text.substr(0, h.jid.user_end);
      if (h.jid.kind == JidMeta::Kind::Ad) return write_ad(h.jid.domain, h.jid.device, user, true);
      return write_pair(user, text.substr(h.jid.server_start), true);
    }
  }
  return {};
}

BinaryResult<void> Encoder::write_packed_bytes(std::string_view text, std::uint8_t kind) {
  if (text.size() >= 128) die("String too long to be packed: " + std::to_string(text.size()));
  std::uint8_t buf[2 + 64];
  std::size_t n = text.size();
  std::size_t packed = (n + 1) / 2;
  buf[0] = kind;
  buf[1] = static_cast<std::uint8_t>(((n & 1) ? 128 : 0) + packed);
  for (std::size_t i = 0; i < packed; ++i) {
    char c1 = text[2 * i];
    std::uint8_t hi = kind == kNibble8 ? nibble_code(c1) : hex_code(c1);
    std::uint8_t lo = 15;
    if (2 * i + 1 < n) {
      char c2 = text[2 * i + 1];
      lo = kind == kNibble8 ? nibble_code(c2) : hex_code(c2);
    }
    buf[2 + i] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  return w_->write_bytes(buf, 2 + packed);
}

BinaryResult<void> Encoder::write_interop_jid(std::string_view user, std::uint16_t device,
                                              std::uint16_t integrator) {
  ORIEL_TRY(write_byte(kInteropJid));
  ORIEL_TRY(write_string(user));
  std::uint8_t b[4] = {static_cast<std::uint8_t>(device >> 8), static_cast<std::uint8_t>(device),
                       static_cast<std::uint8_t>(integrator >> 8), static_cast<std::uint8_t>(integrator)};
  ORIEL_TRY(w_->write_bytes(b, 4));
  // The reader expects the server text after the integrator.
  return write_string(kInteropServer);
}

BinaryResult<void> Encoder::write_jid_parts(std::string_view user, Server server, std::uint16_t device,
                                            std::uint16_t integrator) {
  if (server == Server::Interop && integrator != 0) return write_interop_jid(user, device, integrator);
  if (device != 0) {
    if (auto dom = ad_domain(server)) {
      if (device > 255) {
        return Unexpected(BinaryError::attr_parse("AD_JID device id out of range: " + std::to_string(device)));
      }
      return write_ad(*dom, static_cast<std::uint8_t>(device), user, false);
    }
  }
  return write_pair(user, server_text(server), false);
}

BinaryResult<void> Encoder::write_ad(std::uint8_t domain, std::uint8_t device, std::string_view user, bool jid_part) {
  std::uint8_t b[3] = {kAdJid, domain, device};
  ORIEL_TRY(w_->write_bytes(b, 3));
  return jid_part ? write_jid_part(user) : write_string(user);
}

BinaryResult<void> Encoder::write_pair(std::string_view user, std::string_view server, bool jid_part) {
  ORIEL_TRY(write_byte(kJidPair));
  if (user.empty()) {
    ORIEL_TRY(write_byte(kListEmpty));  // no hint is taken for an empty user
  } else {
    ORIEL_TRY(jid_part ? write_jid_part(user) : write_string(user));
  }
  return jid_part ? write_jid_part(server) : write_string(server);
}

BinaryResult<void> Encoder::write_jid_owned(const Jid& j) {
  return write_jid_parts(j.user.view(), j.server, j.device, j.integrator);
}

BinaryResult<void> Encoder::write_jid_ref(const JidRef& j) {
  return write_jid_parts(j.user.view(), j.server, j.device, j.integrator);
}

BinaryResult<void> Encoder::encode_value(const ValueRef& v) {
  if (auto s = v.str()) return write_string(s->view());
  return write_jid_ref(*v.jid());
}

BinaryResult<void> Encoder::write_content(const NodeContent& c) {
  if (auto b = std::get_if<std::vector<std::uint8_t>>(&c)) return write_bytes_item(*b);
  if (auto s = std::get_if<CompactString>(&c)) return write_string(s->view());
  const auto& kids = std::get<std::vector<Node>>(c);
  ORIEL_TRY(write_list_start(kids.size()));
  for (const Node& k : kids) ORIEL_TRY(write_node(k));
  return {};
}

BinaryResult<void> Encoder::write_attrs(const Attrs& attrs) {
  for (const AttrPair& p : attrs) {
    ORIEL_TRY(write_string(p.key.view()));
    if (auto s = std::get_if<CompactString>(&p.value)) {
      ORIEL_TRY(write_string(s->view()));
    } else {
      ORIEL_TRY(write_jid_owned(std::get<Jid>(p.value)));
    }
  }
  return {};
}

BinaryResult<void> Encoder::write_node(const Node& node) {
  std::size_t count = 1 + 2 * node.attrs.size() + (node.content ? 1 : 0);
  ORIEL_TRY(write_list_start(count));
  ORIEL_TRY(write_string(node.tag.view()));
  ORIEL_TRY(write_attrs(node.attrs));
  if (node.content) return write_content(*node.content);
  return {};
}

BinaryResult<void> Encoder::write_node(const EncodeNode& node) {
  std::size_t count = 1 + 2 * node.attrs_len() + (node.has_content() ? 1 : 0);
  ORIEL_TRY(write_list_start(count));
  ORIEL_TRY(write_string(node.tag()));
  ORIEL_TRY(node.encode_attrs(*this));
  if (node.has_content()) return node.encode_content(*this);
  return {};
}

BinaryResult<void> NodeEncoding::encode_attrs(Encoder& e) const { return e.write_attrs(n_.attrs); }

BinaryResult<void> NodeEncoding::encode_content(Encoder& e) const {
  if (!n_.content) return {};
  return e.write_content(*n_.content);
}

namespace marshal {

BinaryResult<std::vector<std::uint8_t>> marshal_exact(const Node& node) {
  SizePlan plan;
  std::size_t size = encoder::node_encoded_size_with_cache(node, plan);
  std::vector<std::uint8_t> buf(size + 1);
  SliceByteWriter w(buf.data(), buf.size(), 1);
  Encoder e(w, &plan);
  ORIEL_TRY(e.write_node(node));
  if (w.position() != size + 1 || plan.cursor() != plan.size()) {
    return Unexpected(BinaryError::plan_mismatch());
  }
  return buf;
}

BinaryResult<std::vector<std::uint8_t>> marshal(const Node& node) {
  std::vector<std::uint8_t> out;
  Encoder e = Encoder::new_vec(out);
  ORIEL_TRY(e.write_node(node));
  return out;
}

}  // namespace marshal

}  // namespace oriel_binary
