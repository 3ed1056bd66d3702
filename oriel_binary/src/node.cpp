#include "oriel_binary/node.hpp"

#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>

#include "oriel_binary/token.hpp"

namespace oriel_binary {

std::string node_value_to_string(const NodeValue& v) {
  if (auto s = std::get_if<CompactString>(&v)) return s->str();
  return std::get<Jid>(v).to_string();
}

// ---- Attrs ----

Attrs::Attrs(const Attrs& o) {
  if (o.spilled_) {
    spilled_ = true;
    heap_ = o.heap_;
  } else {
    for (std::size_t i = 0; i < o.inline_count_; ++i) new (inline_ptr() + i) AttrPair(o.inline_ptr()[i]);
    inline_count_ = o.inline_count_;
  }
}

Attrs::Attrs(Attrs&& o) noexcept {
  if (o.spilled_) {
    spilled_ = true;
    heap_ = std::move(o.heap_);
  } else {
    for (std::size_t i = 0; i < o.inline_count_; ++i) {
      new (inline_ptr() + i) AttrPair(std::move(o.inline_ptr()[i]));
    }
    inline_count_ = o.inline_count_;
  }
  o.clear();
}

Attrs& Attrs::operator=(const Attrs& o) {
  if (this != &o) {
    Attrs copy(o);
    *this = std::move(copy);
  }
  return *this;
}

Attrs& Attrs::operator=(Attrs&& o) noexcept {
  if (this != &o) {
    clear();
    new (this) Attrs(std::move(o));
  }
  return *this;
}

void Attrs::clear() noexcept {
  for (std::size_t i = 0; i < inline_count_; ++i) inline_ptr()[i].~AttrPair();
  inline_count_ = 0;
  heap_.clear();
  heap_.shrink_to_fit();
  spilled_ = false;
}

void Attrs::spill(std::size_t capacity) {
  std::vector<AttrPair> v;
  v.reserve(capacity);
  for (std::size_t i = 0; i < inline_count_; ++i) {
    v.push_back(std::move(inline_ptr()[i]));
    inline_ptr()[i].~AttrPair();
  }
  inline_count_ = 0;
  heap_ = std::move(v);
  spilled_ = true;
}

void Attrs::reserve(std::size_t n) {
  if (n <= 2 && !spilled_) return;
  if (!spilled_) {
    spill(n);
  } else {
    heap_.reserve(n);
  }
}

void Attrs::push_back(CompactString key, NodeValue value) {
  if (!spilled_ && inline_count_ < 2) {
    new (inline_ptr() + inline_count_) AttrPair{std::move(key), std::move(value)};
    ++inline_count_;
    return;
  }
  if (!spilled_) spill(4);
  heap_.push_back(AttrPair{std::move(key), std::move(value)});
}

void Attrs::insert(CompactString key, NodeValue value) {
  for (AttrPair& p : *this) {
    if (p.key.view() == key.view()) {
      p.value = std::move(value);
      return;
    }
  }
  push_back(std::move(key), std::move(value));
}

const NodeValue* Attrs::get(std::string_view key) const noexcept {
  for (const AttrPair& p : *this) {
    if (p.key.view() == key) return &p.value;
  }
  return nullptr;
}

// ---- child lookup, shared by both node shapes ----

namespace {

template <class N>
const N* first_child(const N& node, std::string_view t) noexcept {
  if (auto ch = node.children()) {
    for (const N& c : *ch) {
      if (c.tag.view() == t) return &c;
    }
  }
  return nullptr;
}

template <class N>
const N* child_by_path(const N& node, std::span<const std::string_view> path) noexcept {
  const N* cur = &node;
  for (std::string_view t : path) {
    cur = first_child(*cur, t);
    if (!cur) return nullptr;
  }
  return cur;
}

}  // namespace

// ---- Node ----

const Node* Node::get_optional_child(std::string_view t) const noexcept { return first_child(*this, t); }

const Node* Node::get_optional_child_by_tag(std::span<const std::string_view> path) const noexcept {
  return child_by_path(*this, path);
}

NodeRef Node::as_node_ref() const {
  NodeRef r;
  r.tag = NodeStr::borrowed(tag.view());
  if (!attrs.empty()) {
    r.attrs.reserve(attrs.size());
    for (const AttrPair& p : attrs) {
      if (auto s = std::get_if<CompactString>(&p.value)) {
        r.attrs.push_back(AttrRef{NodeStr::borrowed(p.key.view()), ValueRef(NodeStr::borrowed(s->view()))});
      } else {
        const Jid& j = std::get<Jid>(p.value);
        r.attrs.push_back(AttrRef{NodeStr::borrowed(p.key.view()),
                                  ValueRef(JidRef{NodeStr::borrowed(j.user.view()), j.server,
                                                  j.agent, j.device, j.integrator})});
      }
    }
  }
  if (content) {
    if (auto b = std::get_if<std::vector<std::uint8_t>>(&*content)) {
      r.content.emplace(std::span<const std::uint8_t>(b->data(), b->size()));
    } else if (auto s = std::get_if<CompactString>(&*content)) {
      r.content.emplace(NodeStr::borrowed(s->view()));
    } else {
      const auto& kids = std::get<std::vector<Node>>(*content);
      std::pmr::vector<NodeRef> v;
      v.reserve(kids.size());
      for (const Node& k : kids) v.push_back(k.as_node_ref());
      r.content.emplace(std::move(v));
    }
  }
  return r;
}

std::string Node::debug() const {
  std::string out = fmt::format("Node {{ tag: {}, attrs: [", debug_quote(tag.view()));
  bool first = true;
  for (const AttrPair& p : attrs) {
    if (!first) out += ", ";
    first = false;
    if (auto s = std::get_if<CompactString>(&p.value)) {
      out += fmt::format("({}, String({}))", debug_quote(p.key.view()), debug_quote(s->view()));
    } else {
      out += fmt::format("({}, Jid({}))", debug_quote(p.key.view()), std::get<Jid>(p.value).to_string());
    }
  }
  out += "], content: ";
  if (!content) {
    out += "None";
  } else if (auto b = std::get_if<std::vector<std::uint8_t>>(&*content)) {
    out += fmt::format("Some(Bytes({} bytes))", b->size());
  } else if (auto s = std::get_if<CompactString>(&*content)) {
    out += fmt::format("Some(String({}))", debug_quote(s->view()));
  } else {
    out += "Some(Nodes([";
    const auto& kids = std::get<std::vector<Node>>(*content);
    for (std::size_t i = 0; i < kids.size(); ++i) {
      if (i) out += ", ";
      out += kids[i].debug();
    }
    out += "]))";
  }
  out += " }";
  return out;
}

// ---- ValueRef ----

std::string_view ValueRef::as_str(std::string& scratch) const {
  if (auto s = str()) return s->view();
  scratch = jid()->to_string();
  return scratch;
}

std::string ValueRef::to_string() const {
  if (auto s = str()) return std::string(s->view());
  return jid()->to_string();
}

NodeValue ValueRef::to_node_value() const {
  if (auto s = str()) return NodeValue(s->to_compact_string());
  return NodeValue(jid()->to_owned());
}

std::optional<Jid> ValueRef::to_jid() const {
  if (auto j = jid()) return j->to_owned();
  auto r = Jid::from_str(str()->view());
  if (!r) return std::nullopt;
  return std::move(*r);
}

// ---- NodeRef ----

const ValueRef* NodeRef::get_attr(std::string_view key) const noexcept {
  for (const AttrRef& a : attrs) {
    if (a.key.view() == key) return &a.value;
  }
  return nullptr;
}

const NodeRef* NodeRef::get_optional_child(std::string_view t) const noexcept { return first_child(*this, t); }

const NodeRef* NodeRef::get_optional_child_by_tag(std::span<const std::string_view> path) const noexcept {
  return child_by_path(*this, path);
}

NodeRef::ChildrenByTag NodeRef::get_children_by_tag(std::string_view t) const noexcept {
  if (auto ch = children()) return ChildrenByTag(ch->data(), ch->data() + ch->size(), t);
  return ChildrenByTag(nullptr, nullptr, t);
}

std::optional<std::string_view> NodeRef::content_str() const noexcept {
  if (content) {
    if (auto s = std::get_if<NodeStr>(&*content)) return s->view();
  }
  return std::nullopt;
}

std::optional<CompactString> NodeRef::content_as_string() const {
  if (!content) return std::nullopt;
  if (auto s = std::get_if<NodeStr>(&*content)) return s->to_compact_string();
  if (auto b = std::get_if<std::span<const std::uint8_t>>(&*content)) {
    return CompactString(utf8_lossy(*b));
  }
  return std::nullopt;
}

namespace {
CompactString owned_name(std::string_view text) {
  if (auto code = token::lookup(text)) return CompactString::from_static(token::text_of(*code));
  return CompactString(text);
}
}  // namespace

Node NodeRef::to_owned() const {
  Node n(owned_name(tag.view()));
  if (!attrs.empty()) {
    n.attrs.reserve(attrs.size());
    for (const AttrRef& a : attrs) n.attrs.push_back(owned_name(a.key.view()), a.value.to_node_value());
  }
  if (content) {
    if (auto b = std::get_if<std::span<const std::uint8_t>>(&*content)) {
      n.content.emplace(std::vector<std::uint8_t>(b->begin(), b->end()));
    } else if (auto s = std::get_if<NodeStr>(&*content)) {
      n.content.emplace(s->to_compact_string());
    } else {
      const auto& kids = std::get<std::pmr::vector<NodeRef>>(*content);
      std::vector<Node> v;
      v.reserve(kids.size());
      for (const NodeRef& k : kids) v.push_back(k.to_owned());
      n.content.emplace(std::move(v));
    }
  }
  return n;
}

std::string utf8_lossy(std::span<const std::uint8_t> bytes) {
  std::string out;
  out.reserve(bytes.size());
  const std::uint8_t* p = bytes.data();
  std::size_t n = bytes.size();
  while (n > 0) {
    auto err = validate_utf8(p, n);
    if (!err) {
      out.append(reinterpret_cast<const char*>(p), n);
      break;
    }
    out.append(reinterpret_cast<const char*>(p), err->valid_up_to);
    out.append("\xEF\xBF\xBD");
    std::size_t skip = err->error_len ? err->error_len : n - err->valid_up_to;
    p += err->valid_up_to + skip;
    n -= err->valid_up_to + skip;
  }
  return out;
}

// ---- OwnedNodeRef ----

SharedBytes OwnedNodeRef::slice_bytes(std::span<const std::uint8_t> slice) const {
  const std::uint8_t* start = buffer_.data();
  std::size_t len = buffer_.size();
  auto s = reinterpret_cast<std::uintptr_t>(slice.data());
  auto b = reinterpret_cast<std::uintptr_t>(start);
  if (slice.empty()) {
    if (slice.data() != nullptr && (s < b || s > b + len)) {
      std::fputs("slice is not within the backing buffer\n", stderr);
      std::abort();
    }
    return {};
  }
  if (start == nullptr || s < b || s + slice.size() > b + len) {
    std::fputs("slice is not within the backing buffer\n", stderr);
    std::abort();
  }
  return buffer_.slice(s - b, slice.size());
}

}  // namespace oriel_binary
