// The stanza node model in two shapes: Node (owned; built by NodeBuilder, written by the
// encoder) and NodeRef (borrowed; read in place from a frame by the decoder), with the
// conversions between them and the read accessors of stanza handlers.
#pragma once

#include <cstdint>
#include <memory_resource>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "oriel_binary/compact_string.hpp"
#include "oriel_binary/error.hpp"
#include "oriel_binary/jid.hpp"
#include "oriel_binary/node_str.hpp"
#include "oriel_binary/shared_bytes.hpp"

namespace oriel_binary {

struct Node;
struct NodeRef;

// Value of an attribute of a Node: a compact string or a structured Jid.
using NodeValue = std::variant<CompactString, Jid>;
// Display of a NodeValue: the text, or the JID's text form.
std::string node_value_to_string(const NodeValue& v);

// Content of a Node; variants Bytes, String, Nodes in this order.
using NodeContent = std::variant<std::vector<std::uint8_t>, CompactString, std::vector<Node>>;

struct AttrPair {
  CompactString key;
  NodeValue value;
};

// Ordered attribute list with room for two pairs inside the node; the third pair moves
// the list to one heap block.
class Attrs {
 public:
  Attrs() noexcept = default;
  Attrs(const Attrs& o);
  Attrs(Attrs&& o) noexcept;
  Attrs& operator=(const Attrs& o);
  Attrs& operator=(Attrs&& o) noexcept;
  ~Attrs() { clear(); }

  // Replaces the value of the first pair with this key in place (the pair keeps its key
  // and position), or appends the pair. Keys thus stay unique.
  void insert(CompactString key, NodeValue value);
  // Appends without looking for the key (copies of received lists keep duplicates).
  void push_back(CompactString key, NodeValue value);
  void reserve(std::size_t n);
  // The value of the first pair with this key.
  const NodeValue* get(std::string_view key) const noexcept;

  std::size_t size() const noexcept { return spilled_ ? heap_.size() : inline_count_; }
  bool empty() const noexcept { return size() == 0; }
  bool is_inline() const noexcept { return !spilled_; }
  const AttrPair* begin() const noexcept { return data(); }
  const AttrPair* end() const noexcept { return data() + size(); }
  AttrPair* begin() noexcept { return data(); }
  AttrPair* end() noexcept { return data() + size(); }
  const AttrPair& operator[](std::size_t i) const noexcept { return data()[i]; }
  void clear() noexcept;

 private:
  AttrPair* inline_ptr() noexcept { return reinterpret_cast<AttrPair*>(inline_); }
  const AttrPair* inline_ptr() const noexcept {
    return reinterpret_cast<const AttrPair*>(inline_);
  }
  AttrPair* data() noexcept { return spilled_ ? heap_.data() : inline_ptr(); }
  const AttrPair* data() const noexcept { return spilled_ ? heap_.data() : inline_ptr(); }
  void spill(std::size_t capacity);

  alignas(AttrPair) unsigned char inline_[2 * sizeof(AttrPair)];
  std::uint8_t inline_count_ = 0;
  bool spilled_ = false;
  std::vector<AttrPair> heap_;
};

// The owned node.
struct Node {
  CompactString tag;
  Attrs attrs;
  std::optional<NodeContent> content;

  Node() = default;
  explicit Node(CompactString t) : tag(std::move(t)) {}

  // First child with this tag when the content is Nodes.
  const Node* get_optional_child(std::string_view tag) const noexcept;
  // Follows the tags one level each; an empty path gives this node.
  const Node* get_optional_child_by_tag(std::span<const std::string_view> path) const noexcept;
  const Node* get_optional_child_by_tag(std::initializer_list<std::string_view> path) const noexcept {
    return get_optional_child_by_tag(std::span<const std::string_view>(path.begin(), path.size()));
  }
  // A borrowed view of the whole tree; valid while this node lives unchanged.
  NodeRef as_node_ref() const;
  // Debug form listing tag, attrs and content with the variant names.
  std::string debug() const;

  const std::vector<Node>* children() const noexcept {
    return content ? std::get_if<std::vector<Node>>(&*content) : nullptr;
  }
};

// Value of an attribute of a NodeRef; variants String, Jid.
struct ValueRef : std::variant<NodeStr, JidRef> {
  using std::variant<NodeStr, JidRef>::variant;
  const NodeStr* str() const noexcept { return std::get_if<NodeStr>(this); }
  const JidRef* jid() const noexcept { return std::get_if<JidRef>(this); }
  // The text for String (borrowed); the JID's text form (owned) for Jid.
  std::string_view as_str(std::string& scratch) const;
  std::string to_string() const;
  NodeValue to_node_value() const;
  // A Jid value copied, or a text parsed; a parse failure gives none.
  std::optional<Jid> to_jid() const;
};

struct AttrRef {
  NodeStr key;
  ValueRef value;
};

// Attributes of a NodeRef in received order; no allocation when the node has none.
using AttrsRef = std::pmr::vector<AttrRef>;
// Content of a NodeRef; variants Bytes, String, Nodes in this order.
using NodeContentRef =
    std::variant<std::span<const std::uint8_t>, NodeStr, std::pmr::vector<NodeRef>>;

// The borrowed node. Must not outlive the buffer it was decoded from, the Node it views,
// or the memory resource its arrays were allocated from.
struct NodeRef {
  NodeStr tag;
  AttrsRef attrs;
  std::optional<NodeContentRef> content;

  NodeRef() = default;
  explicit NodeRef(std::pmr::memory_resource* mr) : attrs(mr) {}

  // First pair with this key.
  const ValueRef* get_attr(std::string_view key) const noexcept;
  const NodeRef* get_optional_child(std::string_view tag) const noexcept;
  const NodeRef* get_optional_child_by_tag(std::span<const std::string_view> path) const noexcept;
  const NodeRef* get_optional_child_by_tag(std::initializer_list<std::string_view> path) const noexcept {
    return get_optional_child_by_tag(std::span<const std::string_view>(path.begin(), path.size()));
  }
  const std::pmr::vector<NodeRef>* children() const noexcept {
    return content ? std::get_if<std::pmr::vector<NodeRef>>(&*content) : nullptr;
  }
  const std::span<const std::uint8_t>* content_bytes() const noexcept {
    return content ? std::get_if<std::span<const std::uint8_t>>(&*content) : nullptr;
  }

  // Lazy walk over the children with this tag.
  class ChildrenByTag {
   public:
    class iterator {
     public:
      using value_type = NodeRef;
      using difference_type = std::ptrdiff_t;
      iterator() = default;
      iterator(const NodeRef* p, const NodeRef* e, std::string_view t) : p_(p), e_(e), t_(t) {
        skip();
      }
      const NodeRef& operator*() const { return *p_; }
      const NodeRef* operator->() const { return p_; }
      iterator& operator++() {
        ++p_;
        skip();
        return *this;
      }
      iterator operator++(int) {
        auto c = *this;
        ++*this;
        return c;
      }
      bool operator==(const iterator& o) const { return p_ == o.p_; }

     private:
      void skip() {
        while (p_ != e_ && p_->tag.view() != t_) ++p_;
      }
      const NodeRef* p_ = nullptr;
      const NodeRef* e_ = nullptr;
      std::string_view t_;
    };
    ChildrenByTag(const NodeRef* b, const NodeRef* e, std::string_view t) : b_(b), e_(e), t_(t) {}
    iterator begin() const { return iterator(b_, e_, t_); }
    iterator end() const { return iterator(e_, e_, t_); }

   private:
    const NodeRef* b_;
    const NodeRef* e_;
    std::string_view t_;
  };
  ChildrenByTag get_children_by_tag(std::string_view tag) const noexcept;

  // The text of String content; none otherwise.
  std::optional<std::string_view> content_str() const noexcept;
  // String content copied; Bytes content decoded as UTF-8 with U+FFFD replacements.
  std::optional<CompactString> content_as_string() const;
  // Deep copy into the owned shape; token tags and keys stay references to the dictionary.
  Node to_owned() const;
};

// Bytes decoded as UTF-8, each invalid sequence (maximal subpart) replaced by U+FFFD.
std::string utf8_lossy(std::span<const std::uint8_t> bytes);

// A decoded tree together with the payload buffer it borrows from. Immutable after
// creation; share it by std::shared_ptr between tasks and threads.
class OwnedNodeRef {
 public:
  // Decodes `buffer` (the node bytes of an unpacked payload) in place.
  static BinaryResult<OwnedNodeRef> decode(SharedBytes buffer);
  // Ties an already decoded `root` to the buffer it borrows from.
  OwnedNodeRef(SharedBytes buffer, NodeRef root) : buffer_(std::move(buffer)), root_(std::move(root)) {}
  OwnedNodeRef(OwnedNodeRef&&) noexcept = default;
  OwnedNodeRef& operator=(OwnedNodeRef&& o) noexcept {
    root_ = std::move(o.root_);  // the tree goes before the buffer it borrows from
    buffer_ = std::move(o.buffer_);
    return *this;
  }
  OwnedNodeRef(const OwnedNodeRef&) = delete;
  OwnedNodeRef& operator=(const OwnedNodeRef&) = delete;
  ~OwnedNodeRef() { root_ = NodeRef(); }

  const NodeRef& root() const noexcept { return root_; }
  const NodeRef* operator->() const noexcept { return &root_; }
  const SharedBytes& buffer() const noexcept { return buffer_; }

  // A shared handle to `slice` (a range handed out by this tree) that keeps the buffer
  // alive without copying. An empty slice gives an empty handle. A range outside the
  // buffer is a programming error and aborts with "slice is not within the backing buffer".
  SharedBytes slice_bytes(std::span<const std::uint8_t> slice) const;

 private:
  SharedBytes buffer_;
  NodeRef root_;
};

// Converts every child with `tag`, in order, with T::try_from_node_ref(const NodeRef&),
// which returns an Expected<T, E>. Stops at the first failure and returns its error.
template <class T>
auto collect_children(const NodeRef& node, std::string_view tag)
    -> Expected<std::vector<T>, typename decltype(T::try_from_node_ref(node))::error_type> {
  using E = typename decltype(T::try_from_node_ref(node))::error_type;
  std::vector<T> out;
  for (const NodeRef& child : node.get_children_by_tag(tag)) {
    auto r = T::try_from_node_ref(child);
    if (!r) return Unexpected<E>(std::move(r).error());
    out.push_back(std::move(*r));
  }
  return out;
}

}  // namespace oriel_binary
