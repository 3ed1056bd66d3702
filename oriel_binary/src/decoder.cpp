// The reader of the binary stanza format. Errors are kept in the decoder and signalled by
// a false return, so the success path carries no error values.
#include "oriel_binary/decoder.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "oriel_binary/marshal.hpp"
#include "oriel_binary/token.hpp"

namespace oriel_binary {

namespace decoder {

namespace {
constexpr char nib(int c) {
  if (c <= 9) return static_cast<char>('0' + c);
  if (c == 10) return '-';
  if (c == 11) return '.';
  if (c == 15) return '\0';
  return '\xff';
}
constexpr char hexc(int c) { return static_cast<char>(c < 10 ? '0' + c : 'A' + c - 10); }
constexpr std::array<std::array<char, 2>, 256> make_pairs(bool hex) {
  std::array<std::array<char, 2>, 256> t{};
  for (int i = 0; i < 256; ++i) {
    t[i][0] = hex ? hexc(i >> 4) : nib(i >> 4);
    t[i][1] = hex ? hexc(i & 15) : nib(i & 15);
  }
  return t;
}
}  // namespace

const std::array<std::array<char, 2>, 256> HEX_PAIRS = make_pairs(true);
const std::array<std::array<char, 2>, 256> NIBBLE_PAIRS = make_pairs(false);

CompactString jid_ref_to_compact(const JidRef& j) {
  JidStackWriter w;
  if (write_jid_fallible(w, j.user.view(), j.server, j.agent, j.device)) return CompactString(w.view());
  std::string s;
  push_jid_to_string(j.user.view(), j.server, j.agent, j.device, s);
  return CompactString(std::move(s));
}

}  // namespace decoder

namespace {

class Decoder {
 public:
  Decoder(std::span<const std::uint8_t> b, std::pmr::memory_resource* mr)
      : p_(b.data()),
        n_(b.size()),
        mr_(mr),
        claim_budget_(std::max(kClaimBytesPerInputByte * b.size(), kClaimFloor)) {}

  bool read_node(NodeRef& out, std::size_t depth);
  std::size_t remaining() const noexcept { return n_ - pos_; }
  BinaryError take_error() { return std::move(*err_); }

 private:
  bool fail(BinaryError e) {
    err_.emplace(std::move(e));
    return false;
  }
  bool eof() { return fail(BinaryError::unexpected_eof()); }
  bool u8(std::uint8_t& v) {
    if (pos_ >= n_) return eof();
    v = p_[pos_++];
    return true;
  }
  bool u16(std::uint16_t& v) {
    if (n_ - pos_ < 2) return eof();
    v = static_cast<std::uint16_t>(p_[pos_] << 8 | p_[pos_ + 1]);
    pos_ += 2;
    return true;
  }
  // Length of a 252/253/254 item.
  bool length(std::uint8_t tag, std::size_t& len) {
    std::size_t need = tag == 252 ? 1 : tag == 253 ? 3 : 4;
    if (n_ - pos_ < need) return eof();
    const std::uint8_t* q = p_ + pos_;
    if (tag == 252) {
      len = q[0];
    } else if (tag == 253) {
      len = (static_cast<std::size_t>(q[0] & 0x0F) << 16) | (static_cast<std::size_t>(q[1]) << 8) | q[2];
    } else {
      len = (static_cast<std::size_t>(q[0]) << 24) | (static_cast<std::size_t>(q[1]) << 16) |
            (static_cast<std::size_t>(q[2]) << 8) | q[3];
    }
    pos_ += need;
    if (n_ - pos_ < len) return eof();
    return true;
  }
  bool borrowed_text(std::uint8_t tag, NodeStr& out) {
    std::size_t len = 0;
    if (!length(tag, len)) return false;
    const std::uint8_t* q = p_ + pos_;
    if (auto e = validate_utf8(q, len)) return fail(BinaryError::invalid_utf8(*e));
    out = NodeStr::borrowed({reinterpret_cast<const char*>(q), len});
    pos_ += len;
    return true;
  }
  bool double_token(std::uint8_t tag, NodeStr& out) {
    std::uint8_t idx = 0;
    if (!u8(idx)) return false;
    out = NodeStr::from_static(token::DOUBLE_BYTE_TOKENS[tag - 236][idx]);
    return true;
  }
  bool read_packed(std::uint8_t kind, NodeStr& out);
  // A string item: `present` is false for the absent marker 0.
  bool read_string(NodeStr& out, bool& present, std::size_t depth);
  bool read_jid(std::uint8_t tag, JidRef& out, std::size_t depth);
  bool read_jid_pair(JidRef& out, std::size_t depth);
  bool read_ad_jid(JidRef& out, std::size_t depth);
  bool read_interop_jid(JidRef& out, std::size_t depth);
  bool read_fb_jid(JidRef& out, std::size_t depth);
  bool read_required_part(NodeStr& out, std::size_t depth) {
    bool present;
    if (!read_string(out, present, depth)) return false;
    if (!present) return fail(BinaryError::invalid_node());
    return true;
  }
  bool read_attributes(AttrsRef& attrs, std::size_t count);
  bool read_value(ValueRef& out);
  bool read_content(NodeRef& node, std::size_t depth);
  // A header's count is only a claim until its items are read. Arrays are reserved for
  // the claimed count, never beyond what the rest of the input could hold (`min_bytes`
  // per item), and never so far that the reserved but unfilled room of all open lists
  // together passes one budget for the whole decode; past it, items are appended as
  // read. Well-formed stanzas stay within it, so each array is allocated once; forged
  // counts nested level upon level cost at most the budget. Returns the reserved count.
  template <class Vec>
  std::size_t reserve_claimed(Vec& v, std::size_t count, std::size_t min_bytes) {
    constexpr std::size_t item = sizeof(typename Vec::value_type);
    const std::size_t k =
        std::min({count, remaining() / min_bytes, (claim_budget_ - claimed_) / item});
    if (k == 0) return 0;
    v.reserve(k);
    claimed_ += k * item;
    return k;
  }
  bool read_list_count(std::uint8_t tag, std::size_t& count) {
    if (tag == 248) {
      std::uint8_t c = 0;
      if (!u8(c)) return false;
      count = c;
      return true;
    }
    std::uint16_t c = 0;
    if (!u16(c)) return false;
    count = c;
    return true;
  }

  const std::uint8_t* p_;
  std::size_t n_ = 0;
  std::size_t pos_ = 0;
  std::pmr::memory_resource* mr_;
  std::optional<BinaryError> err_;
  // Reserved room not yet filled, in bytes, and its limit (see reserve_claimed).
  static constexpr std::size_t kClaimBytesPerInputByte = 8;
  static constexpr std::size_t kClaimFloor = 4096;
  std::size_t claim_budget_;
  std::size_t claimed_ = 0;
};

bool Decoder::read_packed(std::uint8_t kind, NodeStr& out) {
  std::uint8_t h = 0;
  if (!u8(h)) return false;
  std::size_t count = h & 0x7F;
  if (n_ - pos_ < count) return eof();
  const auto& table = kind == 255 ? decoder::NIBBLE_PAIRS : decoder::HEX_PAIRS;
  char buf[2 * 127];
  for (std::size_t i = 0; i < count; ++i) {
    std::uint8_t b = p_[pos_ + i];
    if (kind == 255) {
      std::uint8_t hi = b >> 4, lo = b & 15;
      if (hi >= 12 && hi <= 14) return fail(BinaryError::invalid_token(hi));
      if (lo >= 12 && lo <= 14) return fail(BinaryError::invalid_token(lo));
    }
    buf[2 * i] = table[b][0];
    buf[2 * i + 1] = table[b][1];
  }
  pos_ += count;
  std::size_t len = count == 0 ? 0 : 2 * count - ((h & 0x80) ? 1 : 0);
  out = NodeStr::owned(CompactString(std::string_view(buf, len)));
  return true;
}

bool Decoder::read_string(NodeStr& out, bool& present, std::size_t depth) {
  std::uint8_t tag = 0;
  if (!u8(tag)) return false;
  present = true;
  if (tag == 0) {
    present = false;
    return true;
  }
  if (tag <= 235) {
    out = NodeStr::from_static(token::SINGLE_BYTE_TOKENS[tag]);
    return true;
  }
  switch (tag) {
    case 236:
    case 237:
    case 238:
    case 239:
      return double_token(tag, out);
    case 245:
    case 246:
    case 247:
    case 250: {
      JidRef j;
      if (!read_jid(tag, j, depth)) return false;
      out = NodeStr::owned(decoder::jid_ref_to_compact(j));
      return true;
    }
    case 251:
    case 255:
      return read_packed(tag, out);
    case 252:
    case 253:
    case 254:
      return borrowed_text(tag, out);
    default:
      return fail(BinaryError::invalid_token(tag));
  }
}

bool Decoder::read_jid(std::uint8_t tag, JidRef& out, std::size_t depth) {
  // A JID's parts may themselves be JID forms; their nesting is bounded like node nesting
  // so that a run of JID markers cannot exhaust the stack.
  if (depth >= decoder::kMaxDepth) return fail(BinaryError::max_depth_exceeded());
  switch (tag) {
    case 250:
      return read_jid_pair(out, depth + 1);
    case 247:
      return read_ad_jid(out, depth + 1);
    case 245:
      return read_interop_jid(out, depth + 1);
    default:
      return read_fb_jid(out, depth + 1);
  }
}

bool Decoder::read_jid_pair(JidRef& out, std::size_t depth) {
  bool present;
  NodeStr user, server;
  if (!read_string(user, present, depth)) return false;
  if (!present) user = NodeStr();
  if (!read_string(server, present, depth)) return false;
  if (!present) server = NodeStr();
  auto s = server_parse_known(server.view());
  if (!s) return fail(BinaryError::attr_parse(fmt::format("JID_PAIR unknown server: {}", server.view())));
  out.user = std::move(user);
  out.server = *s;
  return true;
}

bool Decoder::read_ad_jid(JidRef& out, std::size_t depth) {
  std::uint8_t domain = 0, device = 0;
  if (!u8(domain) || !u8(device)) return false;
  NodeStr user;
  if (!read_required_part(user, depth)) return false;
  Server s;
  if (domain == 0) {
    s = Server::Pn;
  } else if (domain == 1) {
    s = Server::Lid;
  } else if (domain == 129) {
    s = Server::HostedLid;
  } else if ((domain & 0x80) && !(domain & 1)) {
    s = Server::Hosted;
  } else {
    return fail(BinaryError::attr_parse(fmt::format("read_ad_jid - Invalid domain type encoding {}", domain)));
  }
  out.user = std::move(user);
  out.server = s;
  out.device = device;
  return true;
}

bool Decoder::read_interop_jid(JidRef& out, std::size_t depth) {
  NodeStr user, server;
  std::uint16_t device = 0, integrator = 0;
  if (!read_required_part(user, depth) || !u16(device) || !u16(integrator)) return false;
  if (!read_required_part(server, depth)) return false;
  if (server.view() != "interop") return fail(BinaryError::invalid_node());
  out.user = std::move(user);
  out.server = Server::Interop;
  out.device = device;
  out.integrator = integrator;
  return true;
}

bool Decoder::read_fb_jid(JidRef& out, std::size_t depth) {
  NodeStr user, server;
  std::uint16_t device = 0;
  if (!read_required_part(user, depth) || !u16(device)) return false;
  if (!read_required_part(server, depth)) return false;
  if (server.view() != "msgr") return fail(BinaryError::invalid_node());
  out.user = std::move(user);
  out.server = Server::Messenger;
  out.device = device;
  return true;
}

bool Decoder::read_value(ValueRef& out) {
  if (pos_ >= n_) return eof();
  std::uint8_t tag = p_[pos_];
  if (tag == 245 || tag == 246 || tag == 247 || tag == 250) {
    ++pos_;
    JidRef j;
    if (!read_jid(tag, j, 0)) return false;
    out.emplace<JidRef>(std::move(j));
    return true;
  }
  NodeStr s;
  bool present;
  if (!read_string(s, present, 0)) return false;
  out.emplace<NodeStr>(present ? std::move(s) : NodeStr());
  return true;
}

bool Decoder::read_attributes(AttrsRef& attrs, std::size_t count) {
  if (count == 0) return true;
  // Each pair takes at least two bytes.
  const std::size_t reserved = reserve_claimed(attrs, count, 2);
  for (std::size_t i = 0; i < count; ++i) {
    AttrRef& a = attrs.emplace_back();
    if (i < reserved) claimed_ -= sizeof(AttrRef);  // a reserved slot got its item
    bool present;
    if (!read_string(a.key, present, 0)) return false;
    if (!present) return fail(BinaryError::non_string_key());
    if (!read_value(a.value)) return false;
  }
  return true;
}

bool Decoder::read_content(NodeRef& node, std::size_t depth) {
  if (pos_ >= n_) return eof();
  std::uint8_t tag = p_[pos_];
  if (tag == 0) {
    ++pos_;
    return true;
  }
  if (tag == 248 || tag == 249) {
    ++pos_;
    std::size_t count = 0;
    if (!read_list_count(tag, count)) return false;
    auto& kids = node.content.emplace(std::in_place_index<2>, mr_);
    auto& v = std::get<2>(kids);
    // Each child takes at least three bytes.
    const std::size_t reserved = reserve_claimed(v, count, 3);
    for (std::size_t i = 0; i < count; ++i) {
      NodeRef& child = v.emplace_back(mr_);
      if (i < reserved) claimed_ -= sizeof(NodeRef);
      if (!read_node(child, depth + 1)) return false;
    }
    return true;
  }
  if (tag >= 252 && tag <= 254) {
    ++pos_;
    std::size_t len = 0;
    if (!length(tag, len)) return false;
    node.content.emplace(std::in_place_index<0>, p_ + pos_, len);
    pos_ += len;
    return true;
  }
  NodeStr s;
  bool present;
  if (!read_string(s, present, 0)) return false;
  node.content.emplace(std::in_place_index<1>, std::move(s));
  return true;
}

bool Decoder::read_node(NodeRef& out, std::size_t depth) {
  if (depth >= decoder::kMaxDepth) return fail(BinaryError::max_depth_exceeded());
  std::uint8_t tag = 0;
  if (!u8(tag)) return false;
  std::size_t count = 0;
  if (tag == 248 || tag == 249) {
    if (!read_list_count(tag, count)) return false;
  } else if (tag == 0) {
    return fail(BinaryError::invalid_node());
  } else {
    return fail(BinaryError::invalid_token(tag));
  }
  if (count == 0) return fail(BinaryError::invalid_node());
  bool present;
  if (!read_string(out.tag, present, 0)) return false;
  if (!present) return fail(BinaryError::invalid_node());
  if (!read_attributes(out.attrs, (count - 1) / 2)) return false;
  if (count % 2 == 0) return read_content(out, depth);
  return true;
}

}  // namespace

namespace marshal {

BinaryResult<NodeRef> unmarshal_ref(std::span<const std::uint8_t> bytes, std::pmr::memory_resource* mr) {
  Decoder d(bytes, mr);
  NodeRef root(mr);
  if (!d.read_node(root, 0)) return Unexpected(d.take_error());
  if (d.remaining() != 0) return Unexpected(BinaryError::leftover_data(d.remaining()));
  return root;
}

}  // namespace marshal

BinaryResult<OwnedNodeRef> OwnedNodeRef::decode(SharedBytes buffer) {
  auto r = marshal::unmarshal_ref(buffer.span());
  if (!r) return Unexpected(std::move(r).error());
  return OwnedNodeRef(std::move(buffer), std::move(*r));
}

}  // namespace oriel_binary
