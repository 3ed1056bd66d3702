// protoc plugin: turns our .proto schemas into plain C++ records with a size pass, a write
// pass and a field-by-field decoder over the oriel_proto wire runtime.
//
// For a file "x.proto" it writes "x.pb.hpp" and "x.pb.cpp" (with "parts=N", the source split
// into N files so a large schema compiles in parallel). With the parameter "oracle"
// it writes instead "x.oracle.hpp", test-only glue between our records and the records
// that protoc's own C++ generator makes from a copy of the schema in package oriel_oracle.
#include <google/protobuf/compiler/code_generator.h>
#include <google/protobuf/compiler/plugin.h>
#include <google/protobuf/descriptor.h>
#include <google/protobuf/io/zero_copy_stream.h>
#include <google/protobuf/io/coded_stream.h>

#include <algorithm>
#include <cstdlib>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "oriel/options.pb.h"

namespace {

namespace pb = google::protobuf;
using pb::Descriptor;
using pb::EnumDescriptor;
using pb::FieldDescriptor;
using pb::FileDescriptor;
using pb::OneofDescriptor;

const std::set<std::string>& cpp_keywords() {
  static const std::set<std::string> k = {
      "alignas", "alignof", "and", "and_eq", "asm", "auto", "bitand", "bitor", "bool", "break",
      "case", "catch", "char", "char8_t", "char16_t", "char32_t", "class", "compl", "concept",
      "const", "consteval", "constexpr", "constinit", "const_cast", "continue", "co_await",
      "co_return", "co_yield", "decltype", "default", "delete", "do", "double", "dynamic_cast",
      "else", "enum", "explicit", "export", "extern", "false", "float", "for", "friend", "goto",
      "if", "inline", "int", "long", "mutable", "namespace", "new", "noexcept", "not", "not_eq",
      "nullptr", "operator", "or", "or_eq", "private", "protected", "public", "register",
      "reinterpret_cast", "requires", "return", "short", "signed", "sizeof", "static",
      "static_assert", "static_cast", "struct", "switch", "template", "this", "thread_local",
      "throw", "true", "try", "typedef", "typeid", "typename", "union", "unsigned", "using",
      "virtual", "void", "volatile", "wchar_t", "while", "xor", "xor_eq",
      // Macros of the C library and names our records define themselves.
      "NULL", "EOF", "errno", "assert", "unix", "linux", "DOMAIN", "OVERFLOW", "UNDERFLOW",
      "compute_size", "write_to", "size_pass", "write_pass", "merge_field", "merge_fields",
      "merge_length_delimited", "known_field", "finish_maps"};
  return k;
}

std::string escape(const std::string& name) {
  return cpp_keywords().count(name) ? name + "_" : name;
}

std::string camel(const std::string& snake) {
  std::string out;
  bool up = true;
  for (char c : snake) {
    if (c == '_') {
      up = true;
      continue;
    }
    out += up ? static_cast<char>(std::toupper(static_cast<unsigned char>(c))) : c;
    up = false;
  }
  return out;
}

std::string hex(unsigned v) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "0x%02X", v);
  return buf;
}

// ---------------------------------------------------------------------------------------
// Names

std::string leaf_name(const Descriptor* d) {
  const auto& o = d->options();
  return o.HasExtension(oriel::options::type_cpp_name) ? o.GetExtension(oriel::options::type_cpp_name)
                                                       : d->name();
}
std::string leaf_name(const EnumDescriptor* e) {
  const auto& o = e->options();
  return o.HasExtension(oriel::options::enum_cpp_name) ? o.GetExtension(oriel::options::enum_cpp_name)
                                                       : e->name();
}
// Records and enums all live at namespace scope; a nested one is named Parent_Child and
// its parent holds the alias Child.
std::string flat_name(const Descriptor* d) {
  return d->containing_type() ? flat_name(d->containing_type()) + "_" + leaf_name(d) : leaf_name(d);
}
std::string flat_name(const EnumDescriptor* e) {
  return e->containing_type() ? flat_name(e->containing_type()) + "_" + leaf_name(e) : leaf_name(e);
}
std::string namespace_of(const FileDescriptor* f) {
  std::string ns = "::" + f->package();
  for (std::size_t i = 0; (i = ns.find('.', i)) != std::string::npos;) ns.replace(i, 1, "::");
  return ns;
}
std::string qualified(const Descriptor* d) { return namespace_of(d->file()) + "::" + flat_name(d); }
std::string qualified(const EnumDescriptor* e) {
  return namespace_of(e->file()) + "::" + flat_name(e);
}
std::string member_name(const FieldDescriptor* f) {
  const auto& o = f->options();
  return o.HasExtension(oriel::options::cpp_name) ? o.GetExtension(oriel::options::cpp_name)
                                                  : escape(f->name());
}
std::string oneof_name(const OneofDescriptor* o) {
  const auto& opt = o->options();
  return opt.HasExtension(oriel::options::oneof_cpp_name)
             ? opt.GetExtension(oriel::options::oneof_cpp_name)
             : escape(o->name());
}
std::string value_name(const pb::EnumValueDescriptor* v) {
  const auto& o = v->options();
  return o.HasExtension(oriel::options::value_cpp_name) ? o.GetExtension(oriel::options::value_cpp_name)
                                                        : escape(v->name());
}
bool is_boxed(const FieldDescriptor* f) { return f->options().GetExtension(oriel::options::boxed); }
bool is_implicit(const FieldDescriptor* f) {
  return f->options().GetExtension(oriel::options::implicit);
}
// A required field is a plain value, always written; decoding never demands it.
bool is_required(const FieldDescriptor* f) { return f->is_required(); }
// Singular members held as plain values rather than optionals.
bool is_plain(const FieldDescriptor* f) { return !f->is_repeated() && (is_implicit(f) || is_required(f)); }
const OneofDescriptor* oneof_of(const FieldDescriptor* f) { return f->real_containing_oneof(); }

// While views are emitted, byte and text fields borrow the input and child records are
// views as well.
bool g_view = false;

std::string view_name(const Descriptor* d) { return d->options().GetExtension(oriel::options::view); }
bool has_view(const Descriptor* d) { return !view_name(d).empty(); }
// The C++ name of a record, or of its view while views are emitted.
std::string record_name(const Descriptor* d) { return g_view ? view_name(d) : flat_name(d); }
bool is_shared(const FieldDescriptor* f) { return f->options().GetExtension(oriel::options::shared); }

std::string file_stem(const FileDescriptor* f) {
  std::string n = f->name();
  if (n.size() > 6 && n.compare(n.size() - 6, 6, ".proto") == 0) n.resize(n.size() - 6);
  return n;
}

// ---------------------------------------------------------------------------------------
// Field kinds

bool is_message(const FieldDescriptor* f) { return f->type() == FieldDescriptor::TYPE_MESSAGE; }
bool is_enum(const FieldDescriptor* f) { return f->type() == FieldDescriptor::TYPE_ENUM; }
bool is_string(const FieldDescriptor* f) { return f->type() == FieldDescriptor::TYPE_STRING; }
bool is_bytes(const FieldDescriptor* f) { return f->type() == FieldDescriptor::TYPE_BYTES; }
bool is_numeric(const FieldDescriptor* f) {
  return !is_message(f) && !is_string(f) && !is_bytes(f);
}

// Wire type of one value of the field.
unsigned wire_type(const FieldDescriptor* f) {
  switch (f->type()) {
    case FieldDescriptor::TYPE_FIXED64:
    case FieldDescriptor::TYPE_SFIXED64:
    case FieldDescriptor::TYPE_DOUBLE:
      return 1;
    case FieldDescriptor::TYPE_FIXED32:
    case FieldDescriptor::TYPE_SFIXED32:
    case FieldDescriptor::TYPE_FLOAT:
      return 5;
    case FieldDescriptor::TYPE_STRING:
    case FieldDescriptor::TYPE_BYTES:
    case FieldDescriptor::TYPE_MESSAGE:
      return 2;
    default:
      return 0;
  }
}
// Bytes per value for fixed-width kinds, 0 otherwise.
unsigned fixed_width(const FieldDescriptor* f) {
  unsigned w = wire_type(f);
  return w == 1 ? 8 : w == 5 ? 4 : f->type() == FieldDescriptor::TYPE_BOOL ? 1 : 0;
}

std::string value_type(const FieldDescriptor* f) {
  switch (f->type()) {
    case FieldDescriptor::TYPE_INT32:
    case FieldDescriptor::TYPE_SINT32:
    case FieldDescriptor::TYPE_SFIXED32:
      return "std::int32_t";
    case FieldDescriptor::TYPE_INT64:
    case FieldDescriptor::TYPE_SINT64:
    case FieldDescriptor::TYPE_SFIXED64:
      return "std::int64_t";
    case FieldDescriptor::TYPE_UINT32:
    case FieldDescriptor::TYPE_FIXED32:
      return "std::uint32_t";
    case FieldDescriptor::TYPE_UINT64:
    case FieldDescriptor::TYPE_FIXED64:
      return "std::uint64_t";
    case FieldDescriptor::TYPE_BOOL:
      return "bool";
    case FieldDescriptor::TYPE_FLOAT:
      return "float";
    case FieldDescriptor::TYPE_DOUBLE:
      return "double";
    case FieldDescriptor::TYPE_STRING:
      return g_view ? "std::string_view" : "std::string";
    case FieldDescriptor::TYPE_BYTES:
      return g_view ? "std::span<const std::uint8_t>"
             : is_shared(f) ? "SharedBytes"
                            : "std::vector<std::uint8_t>";
    case FieldDescriptor::TYPE_ENUM:
      return flat_name(f->enum_type());
    case FieldDescriptor::TYPE_MESSAGE:
      return record_name(f->message_type());
    default:
      return "void";
  }
}

std::string member_type(const FieldDescriptor* f) {
  std::string t = value_type(f);
  if (f->is_repeated()) return "std::vector<" + t + ">";
  if (is_message(f) && is_required(f)) return t;
  if (is_message(f)) return is_boxed(f) ? "Box<" + t + ">" : "std::optional<" + t + ">";
  if (is_plain(f)) return t;
  return "std::optional<" + t + ">";
}

std::string type_label(const FieldDescriptor* f) {
  std::string label = f->is_repeated() ? "repeated"
                      : is_required(f) ? "required"
                      : is_implicit(f) ? "implicit"
                                       : "optional";
  if (f->is_packed()) label += " packed";
  if (is_boxed(f)) label += " boxed";
  if (is_shared(f) && !g_view) label += " shared";
  std::string t = is_message(f) ? f->message_type()->name()
                  : is_enum(f)  ? f->enum_type()->name()
                                : f->type_name();
  return label + " " + t + " " + f->name();
}

// The varint the value is written as (for varint kinds).
std::string varint_expr(const FieldDescriptor* f, const std::string& v) {
  switch (f->type()) {
    case FieldDescriptor::TYPE_INT32:
    case FieldDescriptor::TYPE_INT64:
      return "static_cast<std::uint64_t>(static_cast<std::int64_t>(" + v + "))";
    case FieldDescriptor::TYPE_ENUM:
      return "static_cast<std::uint64_t>(static_cast<std::int64_t>(static_cast<std::int32_t>(" + v +
             ")))";
    case FieldDescriptor::TYPE_SINT32:
      return "wire::zigzag32(" + v + ")";
    case FieldDescriptor::TYPE_SINT64:
      return "wire::zigzag64(" + v + ")";
    default:
      return v;
  }
}

// Payload size of one value (no key), for kinds that are not records.
std::string value_size(const FieldDescriptor* f, const std::string& v) {
  if (unsigned w = fixed_width(f)) return std::to_string(w);
  if (is_string(f) || is_bytes(f)) return "wire::delimited_size(" + v + ".size())";
  return "wire::varint_size(" + varint_expr(f, v) + ")";
}

// Statement writing one value (no key).
std::string write_value(const FieldDescriptor* f, const std::string& v) {
  switch (f->type()) {
    case FieldDescriptor::TYPE_BOOL:
      return "*p_++ = " + v + " ? 1 : 0;";
    case FieldDescriptor::TYPE_FIXED32:
      return "p_ = wire::write_fixed32(p_, " + v + ");";
    case FieldDescriptor::TYPE_SFIXED32:
      return "p_ = wire::write_fixed32(p_, static_cast<std::uint32_t>(" + v + "));";
    case FieldDescriptor::TYPE_FLOAT:
      return "p_ = wire::write_fixed32(p_, wire::float_bits(" + v + "));";
    case FieldDescriptor::TYPE_FIXED64:
      return "p_ = wire::write_fixed64(p_, " + v + ");";
    case FieldDescriptor::TYPE_SFIXED64:
      return "p_ = wire::write_fixed64(p_, static_cast<std::uint64_t>(" + v + "));";
    case FieldDescriptor::TYPE_DOUBLE:
      return "p_ = wire::write_fixed64(p_, wire::double_bits(" + v + "));";
    case FieldDescriptor::TYPE_STRING:
    case FieldDescriptor::TYPE_BYTES:
      return "p_ = wire::write_bytes(p_, " + v + ".data(), " + v + ".size());";
    default:
      return "p_ = wire::write_varint(p_, " + varint_expr(f, v) + ");";
  }
}

// Statements reading one numeric value into `decl` named v (enums: the raw int32).
std::string read_numeric(const FieldDescriptor* f) {
  switch (f->type()) {
    case FieldDescriptor::TYPE_FIXED32:
    case FieldDescriptor::TYPE_SFIXED32:
    case FieldDescriptor::TYPE_FLOAT:
      return "std::uint32_t raw_; if (!r_.read_fixed32(raw_)) return false;";
    case FieldDescriptor::TYPE_FIXED64:
    case FieldDescriptor::TYPE_SFIXED64:
    case FieldDescriptor::TYPE_DOUBLE:
      return "std::uint64_t raw_; if (!r_.read_fixed64(raw_)) return false;";
    default:
      return "std::uint64_t raw_; if (!r_.read_varint(raw_)) return false;";
  }
}
// Expression turning `raw` into the C++ value.
std::string convert_numeric(const FieldDescriptor* f) {
  switch (f->type()) {
    case FieldDescriptor::TYPE_INT32:
    case FieldDescriptor::TYPE_SFIXED32:
      return "static_cast<std::int32_t>(raw_)";
    case FieldDescriptor::TYPE_UINT32:
      return "static_cast<std::uint32_t>(raw_)";
    case FieldDescriptor::TYPE_SINT32:
      return "wire::unzigzag32(static_cast<std::uint32_t>(raw_))";
    case FieldDescriptor::TYPE_INT64:
    case FieldDescriptor::TYPE_SFIXED64:
      return "static_cast<std::int64_t>(raw_)";
    case FieldDescriptor::TYPE_SINT64:
      return "wire::unzigzag64(raw_)";
    case FieldDescriptor::TYPE_BOOL:
      return "raw_ != 0";
    case FieldDescriptor::TYPE_FLOAT:
      return "wire::bits_float(raw_)";
    case FieldDescriptor::TYPE_DOUBLE:
      return "wire::bits_double(raw_)";
    case FieldDescriptor::TYPE_ENUM:
      return "static_cast<" + flat_name(f->enum_type()) + ">(static_cast<std::int32_t>(raw_))";
    default:
      return "raw_";
  }
}
bool is_open(const EnumDescriptor* e) { return e->options().GetExtension(oriel::options::open); }
std::string enum_check(const FieldDescriptor* f) {
  return qualified(f->enum_type()) + "_is_valid(static_cast<std::int32_t>(raw_))";
}

unsigned tag_of(const FieldDescriptor* f, unsigned wt) {
  return static_cast<unsigned>(f->number()) << 3 | wt;
}
std::size_t varint_len(std::uint64_t v) {
  std::size_t n = 1;
  while (v >= 0x80) v >>= 7, ++n;
  return n;
}
// "*p_++ = 0x82; *p_++ = 0x01;" for the key bytes.
std::string write_key(unsigned tag) {
  std::string s;
  std::uint64_t v = tag;
  while (true) {
    unsigned b = v & 0x7F;
    v >>= 7;
    s += "*p_++ = " + hex(v ? (b | 0x80) : b) + "; ";
    if (!v) break;
  }
  s.pop_back();
  return s;
}
std::string key_size(const FieldDescriptor* f) {
  return std::to_string(varint_len(tag_of(f, 0)));
}

// ---------------------------------------------------------------------------------------
// Output helper

class Out {
 public:
  void line(const std::string& s = "") {
    if (!s.empty()) text_ += std::string(indent_ * 2, ' ') + s;
    text_ += '\n';
  }
  void open(const std::string& s) {
    line(s);
    ++indent_;
  }
  void close(const std::string& s = "}") {
    --indent_;
    line(s);
  }
  const std::string& text() const { return text_; }

 private:
  std::string text_;
  int indent_ = 0;
};

// ---------------------------------------------------------------------------------------
// One schema file

struct WriteItem {
  const FieldDescriptor* field = nullptr;  // a plain field, or
  const OneofDescriptor* oneof = nullptr;  // a oneof written as one unit
};

class FileGen {
 public:
  explicit FileGen(const FileDescriptor* file) : file_(file) {
    for (int i = 0; i < file->message_type_count(); ++i) collect(file->message_type(i));
    for (int i = 0; i < file->enum_type_count(); ++i) enums_.push_back(file->enum_type(i));
    find_map_holders();
  }

  bool order_records(std::string* error) {
    std::set<const Descriptor*> done, active;
    std::function<bool(const Descriptor*)> visit = [&](const Descriptor* d) {
      if (done.count(d)) return true;
      if (active.count(d)) {
        *error = "record " + d->full_name() + " contains itself by value; mark a field boxed";
        return false;
      }
      active.insert(d);
      for (int i = 0; i < d->field_count(); ++i) {
        const FieldDescriptor* f = d->field(i);
        bool by_value = is_message(f) && !f->is_repeated() && (!is_boxed(f) || is_required(f));
        if (by_value && f->message_type()->file() == file_) {
          if (!visit(f->message_type())) return false;
        }
      }
      active.erase(d);
      done.insert(d);
      ordered_.push_back(d);
      return true;
    };
    for (const Descriptor* d : records_) {
      if (!visit(d)) return false;
    }
    return true;
  }

  bool check(std::string* error) {
    for (const Descriptor* d : records_) {
      for (int i = 0; i < d->field_count(); ++i) {
        const FieldDescriptor* f = d->field(i);
        if (f->type() == FieldDescriptor::TYPE_GROUP) {
          *error = d->full_name() + "." + f->name() + ": group fields are not supported";
          return false;
        }
        if (is_implicit(f) && (f->is_repeated() || is_message(f) || oneof_of(f))) {
          *error = d->full_name() + "." + f->name() + ": implicit applies to singular scalars";
          return false;
        }
        if (is_boxed(f) && !is_message(f)) {
          *error = d->full_name() + "." + f->name() + ": boxed applies to record fields";
          return false;
        }
      }
      if (has_view(d)) {
        for (int i = 0; i < d->field_count(); ++i) {
          const FieldDescriptor* f = d->field(i);
          if (oneof_of(f)) {
            *error = d->full_name() + ": views of records with oneofs are not supported";
            return false;
          }
          if (is_message(f) && !has_view(f->message_type())) {
            *error = d->full_name() + "." + f->name() + ": its record needs a view too";
            return false;
          }
        }
      }
      std::string order;
      write_items(d, &order);
      if (!order.empty()) {
        *error = d->full_name() + ": " + order;
        return false;
      }
    }
    return true;
  }

  std::string header() {
    Out o;
    std::string stem = file_stem(file_);
    o.line("// Generated from " + file_->name() + " by the oriel_proto generator. Do not edit.");
    o.line("#pragma once");
    o.line();
    o.line("#include <cstdint>");
    o.line("#include <expected>");
    o.line("#include <optional>");
    o.line("#include <span>");
    o.line("#include <string>");
    o.line("#include <string_view>");
    o.line("#include <variant>");
    o.line("#include <vector>");
    o.line();
    o.line("#include \"oriel_proto/box.hpp\"");
    o.line("#include \"oriel_proto/shared_bytes.hpp\"");
    o.line("#include \"oriel_proto/wire.hpp\"");
    for (int i = 0; i < file_->dependency_count(); ++i) {
      const FileDescriptor* dep = file_->dependency(i);
      if (skip_dependency(dep)) continue;
      o.line("#include \"oriel_proto/" + file_stem(dep) + ".pb.hpp\"");
    }
    o.line();
    o.line("namespace " + namespace_of(file_).substr(2) + " {");
    o.line();
    for (const EnumDescriptor* e : enums_) emit_enum(o, e);
    for (const Descriptor* d : ordered_) o.line("struct " + flat_name(d) + ";");
    for (const Descriptor* d : ordered_) {
      if (has_view(d)) o.line("struct " + view_name(d) + ";");
    }
    o.line();
    for (const Descriptor* d : ordered_) emit_record(o, d);
    g_view = true;
    for (const Descriptor* d : ordered_) {
      if (has_view(d)) emit_record(o, d);
    }
    g_view = false;
    o.line("}  // namespace " + namespace_of(file_).substr(2));
    return o.text();
  }

  // Test glue: conversions to and from the reference records, and random instances.
  std::string oracle() {
    Out o;
    std::string stem = file_stem(file_);
    o.line("// Generated from " + file_->name() + " by the oriel_proto generator (test glue).");
    o.line("#pragma once");
    o.line("#include <random>");
    o.line("#include \"oriel_proto/" + stem + ".pb.hpp\"");
    o.line("#include \"" + stem + ".pb.h\"");
    for (int i = 0; i < file_->dependency_count(); ++i) {
      const FileDescriptor* dep = file_->dependency(i);
      if (skip_dependency(dep)) continue;
      o.line("#include \"" + file_stem(dep) + ".oracle.hpp\"");
    }
    o.line("#include \"oracle_support.hpp\"");
    o.line();
    o.open("namespace oriel_oracle {");
    for (const Descriptor* d : ordered_) {
      if (d->options().map_entry()) continue;
      o.line("void to_oracle(const " + qualified(d) + "& a, " + oracle_name(d) + "& b);");
      o.line("void from_oracle(const " + oracle_name(d) + "& b, " + qualified(d) + "& a);");
      o.line("void randomize(" + qualified(d) + "& a, Random& rnd, int depth);");
    }
    for (const Descriptor* d : ordered_) {
      if (!d->options().map_entry()) emit_oracle(o, d);
    }
    o.close("}  // namespace oriel_oracle");
    return o.text();
  }

 private:
  static bool skip_dependency(const FileDescriptor* dep) {
    return dep->package() == "oriel.options" || dep->name().rfind("google/", 0) == 0;
  }

  void collect(const Descriptor* d) {
    records_.push_back(d);
    for (int i = 0; i < d->enum_type_count(); ++i) enums_.push_back(d->enum_type(i));
    for (int i = 0; i < d->nested_type_count(); ++i) collect(d->nested_type(i));
  }

  // Fields and oneofs in the order they are written: the record's write_order first (a
  // oneof at its first listed member), then the rest by lowest field number.
  std::vector<WriteItem> write_items(const Descriptor* d, std::string* error = nullptr) {
    std::vector<int> listed;
    std::string spec = d->options().GetExtension(oriel::options::write_order);
    std::stringstream ss(spec);
    for (std::string part; std::getline(ss, part, ',');) {
      part.erase(std::remove_if(part.begin(), part.end(), ::isspace), part.end());
      if (part.empty()) continue;
      int n = std::atoi(part.c_str());
      if (!d->FindFieldByNumber(n) && error) *error = "write_order lists unknown field " + part;
      listed.push_back(n);
    }
    struct Keyed {
      std::pair<int, int> key;
      WriteItem item;
    };
    std::vector<Keyed> items;
    std::map<const OneofDescriptor*, std::size_t> oneof_at;
    for (int i = 0; i < d->field_count(); ++i) {
      const FieldDescriptor* f = d->field(i);
      auto pos = std::find(listed.begin(), listed.end(), f->number());
      std::pair<int, int> key = pos != listed.end() ? std::pair{0, int(pos - listed.begin())}
                                                    : std::pair{1, f->number()};
      if (const OneofDescriptor* oo = oneof_of(f)) {
        auto it = oneof_at.find(oo);
        if (it != oneof_at.end()) {
          items[it->second].key = std::min(items[it->second].key, key);
          continue;
        }
        oneof_at[oo] = items.size();
        items.push_back({key, WriteItem{nullptr, oo}});
      } else {
        items.push_back({key, WriteItem{f, nullptr}});
      }
    }
    std::stable_sort(items.begin(), items.end(),
                     [](const Keyed& a, const Keyed& b) { return a.key < b.key; });
    std::vector<WriteItem> out;
    for (auto& k : items) out.push_back(k.item);
    return out;
  }

  void emit_enum(Out& o, const EnumDescriptor* e) {
    std::string name = flat_name(e);
    o.open("enum class " + name + " : std::int32_t {");
    for (int i = 0; i < e->value_count(); ++i) {
      o.line(value_name(e->value(i)) + " = " + std::to_string(e->value(i)->number()) + ",");
    }
    o.close("};");
    o.line(is_open(e) ? "// True for the values " + name + " lists; decoders keep the others too."
                      : "// True for the values " + name + " lists; decoders drop the others.");
    o.open("constexpr bool " + name + "_is_valid(std::int32_t v_) {");
    o.open("switch (v_) {");
    std::set<int> seen;
    for (int i = 0; i < e->value_count(); ++i) {
      if (seen.insert(e->value(i)->number()).second) {
        o.line("case " + std::to_string(e->value(i)->number()) + ":");
      }
    }
    o.line("  return true;");
    o.line("default:");
    o.line("  return false;");
    o.close();
    o.close();
    o.line();
  }

  std::string alternative_type(const FieldDescriptor* f) {
    return is_message(f) && is_boxed(f) ? "Box<" + value_type(f) + ">" : value_type(f);
  }

  void emit_record(Out& o, const Descriptor* d) {
    std::string name = record_name(d);
    if (g_view) {
      o.line("// Read-only view of " + flat_name(d) + ": byte and text fields point into the");
      o.line("// decoded buffer, which must outlive the view.");
    }
    o.open("struct " + name + " {");
    for (int i = 0; g_view == false && i < d->nested_type_count(); ++i) {
      o.line("using " + leaf_name(d->nested_type(i)) + " = " + flat_name(d->nested_type(i)) + ";");
    }
    for (int i = 0; g_view == false && i < d->enum_type_count(); ++i) {
      o.line("using " + leaf_name(d->enum_type(i)) + " = " + flat_name(d->enum_type(i)) + ";");
    }
    if (!g_view && d->nested_type_count() + d->enum_type_count()) o.line();
    for (int i = 0; i < d->field_count(); ++i) {
      const FieldDescriptor* f = d->field(i);
      if (const OneofDescriptor* oo = oneof_of(f)) {
        if (oo->field(0) != f) continue;
        o.line("// oneof " + oo->name() + ": index 0 when unset, else the member's index below.");
        std::string alts = "std::monostate";
        for (int k = 0; k < oo->field_count(); ++k) {
          const FieldDescriptor* m = oo->field(k);
          o.line("static constexpr std::size_t k" + camel(m->name()) + " = " + std::to_string(k + 1) +
                 ";  // " + std::to_string(m->number()) + ": " + type_label(m));
          alts += ", " + alternative_type(m);
        }
        o.line("std::variant<" + alts + "> " + oneof_name(oo) + ";");
        continue;
      }
      std::string init = is_plain(f) ? "{}" : "";
      // A plain enum with a declared default starts there (the value a decode keeps when
      // every occurrence is out of the set).
      if (is_plain(f) && f->type() == FieldDescriptor::TYPE_ENUM && f->has_default_value())
        init = "{" + flat_name(f->enum_type()) + "::" + value_name(f->default_value_enum()) + "}";
      o.line(member_type(f) + " " + member_name(f) + init + ";  // " + std::to_string(f->number()) +
             ": " + type_label(f));
    }
    o.line();
    o.line("// Codec, see GENERATED.md.");
    o.line("std::uint32_t compute_size(wire::SizeCache& cache_) const { return cache_.finish(size_pass(cache_)); }");
    o.open("void write_to(wire::SizeCache& cache_, std::vector<std::uint8_t>& out_) const {");
    o.line("cache_.end_write(out_, write_pass(cache_.begin_write(out_), cache_));");
    o.close();
    o.line("std::uint64_t size_pass(wire::SizeCache& cache_) const;");
    o.line("std::uint8_t* write_pass(std::uint8_t* p_, wire::SizeCache& cache_) const;");
    o.line("bool merge_fields(wire::Reader& r_);");
    o.line("bool merge_length_delimited(wire::Reader& r_);");
    o.line("bool merge_field(std::uint32_t tag_, wire::Reader& r_);");
    o.line("static bool known_field(std::uint32_t number);");
    if (g_view) {
      o.line("// Decodes a whole buffer: depth 100, no element budget; no byte is copied.");
      o.line("static std::expected<" + name + ", wire::DecodeError> decode_view(std::span<const std::uint8_t> in);");
      o.line("// An owned copy of every field.");
      o.line(flat_name(d) + " to_owned_message() const;");
    } else {
      o.line("// One process-wide empty value, for reading absent records.");
      o.line("static const " + name + "& default_instance();");
    }
    if (!g_view && holds_maps(d)) {
      o.line("// Keeps the last entry of each key in every map field, here and below (the decode");
      o.line("// entry points call it; a hand-written field loop calls it when done).");
      o.line("void finish_maps();");
    }
    if (!g_view) o.line("bool operator==(const " + name + "&) const = default;");
    o.close("};");
    o.line();
  }

  // --- grouping of absent members ------------------------------------------------------

  // The test that an item writes anything at all; empty for items that are always written.
  std::string presence(const WriteItem& it) {
    if (it.oneof) return oneof_name(it.oneof) + ".index() != 0";
    const FieldDescriptor* f = it.field;
    std::string m = member_name(f);
    if (f->is_repeated()) return "!" + m + ".empty()";
    if (is_required(f)) return "";
    if (is_implicit(f)) return implicit_set(f, m);
    return m + ".has_value()";
  }

  // Emits the items in order; runs of items that may be absent go in groups of up to
  // kGroup behind one branch-free test, so a large record with few members set costs a
  // test per group rather than a branch per member. Order and output are unchanged.
  static constexpr std::size_t kGroup = 8;
  static constexpr std::size_t kMinGroup = 3;
  void emit_grouped(Out& o, const std::vector<WriteItem>& items,
                    const std::function<void(const WriteItem&)>& one) {
    for (std::size_t i = 0; i < items.size();) {
      std::size_t j = i;
      while (j < items.size() && j - i < kGroup && !presence(items[j]).empty()) ++j;
      if (j - i < kMinGroup) {
        one(items[i]);
        ++i;
        continue;
      }
      std::string test;
      for (std::size_t k = i; k < j; ++k) test += (k > i ? ", " : "") + presence(items[k]);
      o.open("if (wire::any_present(" + test + ")) {");
      for (std::size_t k = i; k < j; ++k) one(items[k]);
      o.close();
      i = j;
    }
  }

  // --- size pass -----------------------------------------------------------------------

  void size_record(Out& o, const FieldDescriptor* f, const std::string& v) {
    o.line("std::uint32_t slot_ = cache_.reserve();");
    o.line("std::uint32_t len_ = cache_.fill(slot_, " + v + ".size_pass(cache_));");
    o.line("n_ += " + key_size(f) + " + wire::delimited_size(len_);");
  }

  void size_field(Out& o, const FieldDescriptor* f) {
    std::string m = member_name(f);
    o.line("// " + std::to_string(f->number()) + ": " + type_label(f));
    if (f->is_repeated()) {
      if (is_message(f)) {
        o.open("for (const auto& e_ : " + m + ") {");
        size_record(o, f, "e_");
        o.close();
      } else if (is_string(f) || is_bytes(f)) {
        o.line("for (const auto& e_ : " + m + ") n_ += " + key_size(f) +
               " + wire::delimited_size(e_.size());");
      } else if (f->is_packed()) {
        o.open("if (!" + m + ".empty()) {");
        o.line("n_ += " + key_size(f) + " + wire::delimited_size(" + packed_payload(f) + ");");
        o.close();
      } else if (unsigned w = fixed_width(f)) {
        o.line("n_ += " + m + ".size() * " + std::to_string(varint_len(tag_of(f, 0)) + w) + ";");
      } else {
        o.line("for (const auto& e_ : " + m + ") n_ += " + key_size(f) + " + " + value_size(f, "e_") +
               ";");
      }
      return;
    }
    if (is_message(f) && is_required(f)) {
      o.open("{");
      size_record(o, f, m);
      o.close();
    } else if (is_message(f)) {
      o.open("if (" + m + ") {");
      size_record(o, f, "(*" + m + ")");
      o.close();
    } else if (is_required(f)) {
      o.line("n_ += " + key_size(f) + " + " + value_size(f, m) + ";");
    } else if (is_implicit(f)) {
      o.line("if (" + implicit_set(f, m) + ") n_ += " + key_size(f) + " + " + value_size(f, m) + ";");
    } else {
      o.line("if (" + m + ") n_ += " + key_size(f) + " + " + value_size(f, "(*" + m + ")") + ";");
    }
  }

  std::string packed_payload(const FieldDescriptor* f) {
    std::string m = member_name(f);
    if (unsigned w = fixed_width(f)) return m + ".size() * " + std::to_string(w);
    return flat_name(f->containing_type()) + "_packed_size_" + std::to_string(f->number()) +
           "(*this)";
  }

  std::string implicit_set(const FieldDescriptor* f, const std::string& m) {
    if (is_string(f) || is_bytes(f)) return "!" + m + ".empty()";
    if (f->type() == FieldDescriptor::TYPE_FLOAT) return "wire::float_bits(" + m + ") != 0";
    if (f->type() == FieldDescriptor::TYPE_DOUBLE) return "wire::double_bits(" + m + ") != 0";
    if (is_enum(f)) return "static_cast<std::int32_t>(" + m + ") != 0";
    return m + " != 0";
  }

  // A switch over the set member of a oneof; `member` emits the body for one member, whose
  // value is v_ (a record member's value is "(*v_)" when boxed).
  void each_oneof_member(Out& o, const OneofDescriptor* oo,
                         const std::function<void(const FieldDescriptor*, const std::string&)>& member) {
    std::string m = oneof_name(oo);
    o.line("// oneof " + oo->name());
    o.open("switch (" + m + ".index()) {");
    for (int k = 0; k < oo->field_count(); ++k) {
      const FieldDescriptor* f = oo->field(k);
      o.open("case " + std::to_string(k + 1) + ": {  // " + std::to_string(f->number()) + ": " +
             type_label(f));
      // A fixed-size member (a bool) sizes without its value.
      o.line("[[maybe_unused]] const auto& v_ = std::get<" + std::to_string(k + 1) + ">(" + m + ");");
      member(f, is_message(f) && is_boxed(f) ? "(*v_)" : "v_");
      o.line("break;");
      o.close();
    }
    o.close();
  }

  void size_oneof(Out& o, const OneofDescriptor* oo) {
    each_oneof_member(o, oo, [&](const FieldDescriptor* f, const std::string& v) {
      if (is_message(f)) size_record(o, f, v);
      else o.line("n_ += " + key_size(f) + " + " + value_size(f, v) + ";");
    });
  }

  // --- write pass ----------------------------------------------------------------------

  void write_record(Out& o, const FieldDescriptor* f, const std::string& v) {
    o.line(write_key(tag_of(f, 2)));
    o.line("p_ = wire::write_varint(p_, cache_.next());");
    o.line("p_ = " + v + ".write_pass(p_, cache_);");
  }

  void write_field(Out& o, const FieldDescriptor* f) {
    std::string m = member_name(f);
    o.line("// " + std::to_string(f->number()) + ": " + type_label(f));
    if (f->is_repeated()) {
      if (is_message(f)) {
        o.open("for (const auto& e_ : " + m + ") {");
        write_record(o, f, "e_");
        o.close();
      } else if (f->is_packed()) {
        o.open("if (!" + m + ".empty()) {");
        o.line(write_key(tag_of(f, 2)));
        o.line("p_ = wire::write_varint(p_, " + packed_payload(f) + ");");
        o.line("for (const auto& e_ : " + m + ") " + write_value(f, "e_"));
        o.close();
      } else {
        o.open("for (const auto& e_ : " + m + ") {");
        o.line(write_key(tag_of(f, wire_type(f))));
        o.line(write_value(f, "e_"));
        o.close();
      }
      return;
    }
    if (is_message(f)) {
      o.open(is_required(f) ? std::string("{") : "if (" + m + ") {");
      write_record(o, f, is_required(f) ? m : "(*" + m + ")");
      o.close();
      return;
    }
    std::string cond = is_implicit(f) ? implicit_set(f, m) : m;
    std::string v = is_plain(f) ? m : "(*" + m + ")";
    o.open(is_required(f) ? std::string("{") : "if (" + cond + ") {");
    o.line(write_key(tag_of(f, wire_type(f))));
    o.line(write_value(f, v));
    o.close();
  }

  void write_oneof(Out& o, const OneofDescriptor* oo) {
    each_oneof_member(o, oo, [&](const FieldDescriptor* f, const std::string& v) {
      if (is_message(f)) {
        write_record(o, f, v);
      } else {
        o.line(write_key(tag_of(f, wire_type(f))));
        o.line(write_value(f, v));
      }
    });
  }

  // --- decoder -------------------------------------------------------------------------

  void read_field(Out& o, const FieldDescriptor* f) {
    std::string m = member_name(f);
    std::string label = std::to_string(f->number()) + ": " + type_label(f);
    const OneofDescriptor* oo = oneof_of(f);
    std::string alt;
    if (oo) {
      for (int k = 0; k < oo->field_count(); ++k) {
        if (oo->field(k) == f) alt = std::to_string(k + 1);
      }
    }
    std::string var = oo ? oneof_name(oo) : m;
    if (is_message(f)) {
      std::string t = value_type(f);
      o.open("case " + hex(tag_of(f, 2)) + ": {  // " + label);
      if (f->is_repeated()) {
        o.line("if (" + m + ".empty()) " + m + ".reserve(r_.affordable(r_.count_ahead(tag_), sizeof(" + t + ")));");
        o.line("if (!r_.charge(sizeof(" + t + "))) return false;");
        o.line("return " + m + ".emplace_back().merge_length_delimited(r_);");
      } else if (oo) {
        o.open("if (" + var + ".index() != " + alt + ") {");
        o.line("if (!r_.charge(sizeof(" + t + "))) return false;");
        o.line(var + ".emplace<" + alt + ">();");
        if (is_boxed(f)) o.line("std::get<" + alt + ">(" + var + ").emplace();");
        o.close();
        o.line("return std::get<" + alt + ">(" + var + ")" + (is_boxed(f) ? "->" : ".") +
               "merge_length_delimited(r_);");
      } else if (is_required(f)) {
        o.line("return " + m + ".merge_length_delimited(r_);");
      } else {
        o.open("if (!" + m + ") {");
        o.line("if (!r_.charge(sizeof(" + t + "))) return false;");
        o.line(m + ".emplace();");
        o.close();
        o.line("return " + m + "->merge_length_delimited(r_);");
      }
      o.close();
      return;
    }
    if (is_string(f)) {
      o.open("case " + hex(tag_of(f, 2)) + ": {  // " + label);
      o.line("std::string_view v_;");
      o.line("if (!r_.read_utf8(v_)) return false;");
      if (f->is_repeated()) {
        o.line("if (!r_.charge(sizeof(std::string))) return false;");
        o.line(m + ".emplace_back(v_);");
      } else if (oo) {
        o.line(var + ".emplace<" + alt + ">(v_);");
      } else {
        o.line(m + " = v_;");
      }
      o.line("return true;");
      o.close();
      return;
    }
    if (is_bytes(f)) {
      o.open("case " + hex(tag_of(f, 2)) + ": {  // " + label);
      o.line("const std::uint8_t* data_;");
      o.line("std::size_t n_;");
      o.line("if (!r_.read_view(data_, n_)) return false;");
      bool vec = !g_view && !is_shared(f);
      std::string args = vec ? "data_, data_ + n_" : "data_, n_";
      if (f->is_repeated()) {
        o.line(m + ".emplace_back(" + args + ");");
      } else if (oo) {
        o.line(var + ".emplace<" + alt + ">(" + args + ");");
      } else if (!vec) {
        o.line(m + " = " + value_type(f) + "(data_, n_);");
      } else if (is_plain(f)) {
        o.line(m + ".assign(data_, data_ + n_);");
      } else {
        o.line("if (!" + m + ") " + m + ".emplace();");
        o.line(m + "->assign(data_, data_ + n_);");
      }
      o.line("return true;");
      o.close();
      return;
    }
    // Numeric kinds.
    std::string store;
    if (f->is_repeated()) store = m + ".push_back(" + convert_numeric(f) + ");";
    else if (oo) store = var + ".emplace<" + alt + ">(" + convert_numeric(f) + ");";
    else store = m + " = " + convert_numeric(f) + ";";
    if (is_enum(f) && !is_open(f->enum_type())) store = "if (" + enum_check(f) + ") " + store;
    o.open("case " + hex(tag_of(f, wire_type(f))) + ": {  // " + label);
    o.line(read_numeric(f));
    o.line(store);
    o.line("return true;");
    o.close();
    if (f->is_repeated()) {
      o.open("case " + hex(tag_of(f, 2)) + ": {  // " + label + " (packed form)");
      o.open("return wire::read_packed(r_, " + m + ", " + std::to_string(fixed_width(f) ? fixed_width(f) : 1) + ", [&] {");
      o.line(read_numeric(f));
      o.line(store);
      o.line("return true;");
      o.close("});");
      o.close();
    }
  }

  void emit_codec(Out& o, const Descriptor* d) {
    std::string name = record_name(d);
    auto items = write_items(d);
    o.line();
    o.line("// ---- " + name + " ----");
    // Packed varint lists measure their payload twice (size and write pass).
    for (int i = 0; i < d->field_count(); ++i) {
      const FieldDescriptor* f = d->field(i);
      if (f->is_repeated() && f->is_packed() && !fixed_width(f)) {
        o.open("static std::uint64_t " + name + "_packed_size_" + std::to_string(f->number()) +
               "(const " + name + "& m) {");
        o.line("std::uint64_t n_ = 0;");
        o.line("for (const auto& e_ : m." + member_name(f) + ") n_ += " + value_size(f, "e_") + ";");
        o.line("return n_;");
        o.close();
      }
    }
    o.line();
    o.open("std::uint64_t " + name + "::size_pass([[maybe_unused]] wire::SizeCache& cache_) const {");
    o.line("std::uint64_t n_ = 0;");
    emit_grouped(o, items, [&](const WriteItem& it) {
      if (it.field) size_field(o, it.field);
      else size_oneof(o, it.oneof);
    });
    o.line("return n_;");
    o.close();
    o.line();
    o.open("std::uint8_t* " + name + "::write_pass(std::uint8_t* p_, [[maybe_unused]] wire::SizeCache& cache_) const {");
    emit_grouped(o, items, [&](const WriteItem& it) {
      if (it.field) write_field(o, it.field);
      else write_oneof(o, it.oneof);
    });
    o.line("return p_;");
    o.close();
    o.line();
    o.open("bool " + name + "::merge_field(std::uint32_t tag_, wire::Reader& r_) {");
    o.open("switch (tag_) {");
    for (int i = 0; i < d->field_count(); ++i) read_field(o, d->field(i));
    o.line("default:");
    o.line("  if (known_field(tag_ >> 3)) return r_.mismatch(tag_, expected_wire_type_" + flat_name(d) + "(tag_ >> 3));");
    o.line("  return r_.skip(tag_);");
    o.close();
    o.close();
    o.line();
    o.open("bool " + name + "::known_field(std::uint32_t number) {");
    if (d->field_count() == 0) {
      o.line("(void)number;");
      o.line("return false;");
    } else {
      o.open("switch (number) {");
      for (int i = 0; i < d->field_count(); ++i) o.line("case " + std::to_string(d->field(i)->number()) + ":");
      o.line("  return true;");
      o.line("default:");
      o.line("  return false;");
      o.close();
    }
    o.close();
    o.line();
    o.open("bool " + name + "::merge_fields(wire::Reader& r_) {");
    o.open("while (r_.p < r_.end) {");
    o.line("std::uint32_t tag_;");
    o.line("if (!r_.read_tag(tag_) || !merge_field(tag_, r_)) return false;");
    o.close();
    o.line("return true;");
    o.close();
    o.line();
    o.open("bool " + name + "::merge_length_delimited(wire::Reader& r_) {");
    o.line("const std::uint8_t* outer_end;");
    o.line("return r_.enter(outer_end) && merge_fields(r_) && r_.leave(outer_end);");
    o.close();
    o.line();
    if (g_view) {
      o.open("std::expected<" + name + ", wire::DecodeError> " + name + "::decode_view(std::span<const std::uint8_t> in) {");
      o.line(name + " view;");
      o.line("wire::Reader r(in.data(), in.size(), {wire::kMaxDepth, wire::kNoElementBudget});");
      o.line("if (!view.merge_fields(r)) return std::unexpected(r.error);");
      o.line("return view;");
      o.close();
      o.line();
      emit_to_owned(o, d);
    } else {
      o.open("const " + name + "& " + name + "::default_instance() {");
      o.line("static const " + name + " instance;");
      o.line("return instance;");
      o.close();
      if (holds_maps(d)) {
        o.line();
        emit_finish_maps(o, d);
      }
    }
  }

  void emit_to_owned(Out& o, const Descriptor* d) {
    std::string owned = flat_name(d);
    o.open(owned + " " + view_name(d) + "::to_owned_message() const {");
    o.line(owned + " out;");
    for (int i = 0; i < d->field_count(); ++i) {
      const FieldDescriptor* f = d->field(i);
      std::string m = member_name(f);
      std::string one;  // converts `x` (one value of the view) to the owned value
      if (is_message(f)) one = "x.to_owned_message()";
      else if (is_string(f)) one = "std::string(x)";
      else if (is_bytes(f)) one = is_shared(f) ? "SharedBytes(x)" : "std::vector<std::uint8_t>(x.begin(), x.end())";
      else one = "x";
      auto with = [&](const std::string& v) {
        std::string r = one;
        for (std::size_t k = 0; (k = r.find('x', k)) != std::string::npos; ) {
          bool ident = (k > 0 && (std::isalnum((unsigned char)r[k - 1]) || r[k - 1] == '_')) ||
                       (k + 1 < r.size() && (std::isalnum((unsigned char)r[k + 1]) || r[k + 1] == '_'));
          if (ident) { ++k; continue; }
          r.replace(k, 1, v);
          k += v.size();
        }
        return r;
      };
      if (f->is_repeated()) {
        o.line("out." + m + ".reserve(" + m + ".size());");
        o.line("for (const auto& e_ : " + m + ") out." + m + ".push_back(" + with("e_") + ");");
      } else if (is_plain(f)) {
        o.line("out." + m + " = " + with(m) + ";");
      } else {
        o.line("if (" + m + ") out." + m + " = " + with("(*" + m + ")") + ";");
      }
    }
    o.line("return out;");
    o.close();
  }

  // The default branch needs the schema's wire type of a known number; emitted before use.
  void emit_expected_wire_types(Out& o, const Descriptor* d) {
    std::string name = flat_name(d);
    o.open("[[maybe_unused]] static std::uint32_t expected_wire_type_" + name + "(std::uint32_t number) {");
    o.open("switch (number) {");
    for (int i = 0; i < d->field_count(); ++i) {
      const FieldDescriptor* f = d->field(i);
      // A repeated number also takes the packed form: a refused one names wire type 2.
      const bool packable = f->is_repeated() && !is_message(f) && !is_string(f) && !is_bytes(f);
      o.line("case " + std::to_string(f->number()) + ": return " + (packable ? "2" : std::to_string(wire_type(f))) +
             ";");
    }
    o.line("default: return 0;");
    o.close();
    o.close();
  }

 public:
  // The record codecs split into `parts` sources of about equal size, whole records each,
  // so a large schema compiles in parallel. Every part carries the small wire-type helpers.
  std::vector<std::string> sources(int parts) {
    Out helpers;
    for (const Descriptor* d : ordered_) emit_expected_wire_types(helpers, d);
    std::vector<std::string> blocks;
    for (const Descriptor* d : ordered_) {
      Out c;
      emit_codec(c, d);
      blocks.push_back(c.text());
    }
    g_view = true;
    for (const Descriptor* d : ordered_) {
      if (!has_view(d)) continue;
      Out c;
      emit_codec(c, d);
      blocks.push_back(c.text());
    }
    g_view = false;
    std::size_t total = 0;
    for (const std::string& b : blocks) total += b.size();
    if (parts < 1) parts = 1;
    const std::string ns = namespace_of(file_).substr(2);
    std::vector<std::string> out;
    std::size_t done = 0, next = 0;
    for (int part = 0; part < parts; ++part) {
      std::string text = "// Generated from " + file_->name() + " by the oriel_proto generator. Do not edit.\n";
      text += "#include \"oriel_proto/" + file_stem(file_) + ".pb.hpp\"\n";
      if (std::any_of(records_.begin(), records_.end(), [&](const Descriptor* d) { return holds_maps(d); }))
        text += "#include \"oriel_proto/map_entries.hpp\"\n";
      text += "\nnamespace " + ns + " {\n\n";
      text += helpers.text();
      // This part takes records until its share of the total size is reached.
      const std::size_t goal = total * static_cast<std::size_t>(part + 1) / static_cast<std::size_t>(parts);
      while (next < blocks.size() && (done < goal || part == parts - 1)) {
        text += blocks[next];
        done += blocks[next].size();
        ++next;
      }
      text += "}  // namespace " + ns + "\n";
      out.push_back(std::move(text));
    }
    return out;
  }

 private:
  // --- test glue -----------------------------------------------------------------------

  std::string oracle_name(const Descriptor* d) {
    std::string full = d->full_name();
    std::string pkg = d->file()->package();
    std::string rest = full.substr(pkg.size() + 1);
    for (std::size_t i = 0; (i = rest.find('.', i)) != std::string::npos;) rest.replace(i, 1, "_");
    return "::oriel_oracle::" + rest;
  }
  std::string oracle_enum(const EnumDescriptor* e) {
    std::string full = e->full_name();
    std::string rest = full.substr(e->file()->package().size() + 1);
    for (std::size_t i = 0; (i = rest.find('.', i)) != std::string::npos;) rest.replace(i, 1, "_");
    return "::oriel_oracle::" + rest;
  }
  // The reference library's accessor name: lower case, keywords with a trailing '_'.
  static std::string oracle_accessor(const FieldDescriptor* f) {
    std::string t = lower(f->name());
    static const std::set<std::string> extra = {"NULL", "EOF", "errno", "assert", "unix", "linux",
                                                "DOMAIN", "OVERFLOW", "UNDERFLOW"};
    bool keyword = cpp_keywords().count(t) && !extra.count(t) && t.find('_') == std::string::npos;
    return keyword ? t + "_" : t;
  }
  static std::string lower(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
  }

  void emit_oracle(Out& o, const Descriptor* d) {
    std::string ours = qualified(d);
    std::string theirs = oracle_name(d);
    // to_oracle
    o.open("inline void to_oracle(const " + ours + "& a, " + theirs + "& b) {");
    o.line("(void)a; (void)b;");
    for (int i = 0; i < d->field_count(); ++i) {
      const FieldDescriptor* f = d->field(i);
      if (f->is_map()) {
        map_to_oracle(o, f);
        continue;
      }
      std::string m = member_name(f), t = oracle_accessor(f);
      std::string conv_to = is_enum(f) ? "static_cast<" + oracle_enum(f->enum_type()) + ">" : "";
      if (const OneofDescriptor* oo = oneof_of(f)) {
        std::string alt;
        for (int k = 0; k < oo->field_count(); ++k) if (oo->field(k) == f) alt = std::to_string(k + 1);
        std::string v = "std::get<" + alt + ">(a." + oneof_name(oo) + ")";
        o.open("if (a." + oneof_name(oo) + ".index() == " + alt + ") {");
        if (is_message(f)) o.line("to_oracle(" + std::string(is_boxed(f) ? "*" : "") + v + ", *b.mutable_" + t + "());");
        else if (is_bytes(f)) o.line("b.set_" + t + "(std::string(" + v + ".begin(), " + v + ".end()));");
        else o.line("b.set_" + t + "(" + conv_to + "(" + v + "));");
        o.close();
        continue;
      }
      if (f->is_repeated()) {
        o.open("for (const auto& e_ : a." + m + ") {");
        if (is_message(f)) o.line("to_oracle(e_, *b.add_" + t + "());");
        else if (is_bytes(f)) o.line("b.add_" + t + "(std::string(e_.begin(), e_.end()));");
        else o.line("b.add_" + t + "(" + conv_to + "(e_));");
        o.close();
      } else if (is_message(f) && is_required(f)) {
        o.line("to_oracle(a." + m + ", *b.mutable_" + t + "());");
      } else if (is_message(f)) {
        o.line("if (a." + m + ") to_oracle(*a." + m + ", *b.mutable_" + t + "());");
      } else if (is_plain(f)) {
        std::string cond = is_required(f) ? "true" : implicit_set(f, "a." + m);
        if (is_bytes(f)) o.line("if (" + cond + ") b.set_" + t + "(std::string(a." + m + ".begin(), a." + m + ".end()));");
        else o.line("if (" + cond + ") b.set_" + t + "(" + conv_to + "(a." + m + "));");
      } else if (is_bytes(f)) {
        o.line("if (a." + m + ") b.set_" + t + "(std::string(a." + m + "->begin(), a." + m + "->end()));");
      } else {
        o.line("if (a." + m + ") b.set_" + t + "(" + conv_to + "(*a." + m + "));");
      }
    }
    o.close();
    // from_oracle
    o.open("inline void from_oracle(const " + theirs + "& b, " + ours + "& a) {");
    o.line("(void)a; (void)b;");
    for (int i = 0; i < d->field_count(); ++i) {
      const FieldDescriptor* f = d->field(i);
      if (f->is_map()) {
        map_from_oracle(o, f);
        continue;
      }
      std::string m = member_name(f), t = oracle_accessor(f);
      std::string vt = value_type(f);
      std::string conv = is_enum(f) ? "static_cast<" + qualified(f->enum_type()) + ">" : "";
      auto value_of = [&](const std::string& src) {
        if (is_bytes(f)) return "std::vector<std::uint8_t>(" + src + ".begin(), " + src + ".end())";
        return conv + "(" + src + ")";
      };
      if (const OneofDescriptor* oo = oneof_of(f)) {
        std::string alt;
        for (int k = 0; k < oo->field_count(); ++k) if (oo->field(k) == f) alt = std::to_string(k + 1);
        o.open("if (b.has_" + t + "()) {");
        if (is_message(f)) {
          o.line("a." + oneof_name(oo) + ".emplace<" + alt + ">();");
          if (is_boxed(f)) o.line("from_oracle(b." + t + "(), std::get<" + alt + ">(a." + oneof_name(oo) + ").emplace());");
          else o.line("from_oracle(b." + t + "(), std::get<" + alt + ">(a." + oneof_name(oo) + "));");
        } else {
          o.line("a." + oneof_name(oo) + ".emplace<" + alt + ">(" + value_of("b." + t + "()") + ");");
        }
        o.close();
        continue;
      }
      if (f->is_repeated()) {
        o.open("for (const auto& e_ : b." + t + "()) {");
        if (is_message(f)) o.line("from_oracle(e_, a." + m + ".emplace_back());");
        else o.line("a." + m + ".push_back(" + value_of("e_") + ");");
        o.close();
      } else if (is_message(f) && is_required(f)) {
        o.line("if (b.has_" + t + "()) from_oracle(b." + t + "(), a." + m + ");");
      } else if (is_message(f)) {
        o.line("if (b.has_" + t + "()) from_oracle(b." + t + "(), a." + m + ".emplace());");
      } else if (is_plain(f)) {
        o.line("if (b.has_" + t + "()) a." + m + " = " + value_of("b." + t + "()") + ";");
      } else {
        o.line("if (b.has_" + t + "()) a." + m + " = " + value_of("b." + t + "()") + ";");
      }
    }
    o.close();
    // randomize
    o.open("inline void randomize(" + ours + "& a, Random& rnd, int depth) {");
    o.line("(void)a; (void)rnd; (void)depth;");
    for (int i = 0; i < d->field_count(); ++i) {
      const FieldDescriptor* f = d->field(i);
      std::string m = member_name(f);
      if (f->is_map()) {
        map_randomize(o, f);
        continue;
      }
      std::string gen = random_value(f);
      if (const OneofDescriptor* oo = oneof_of(f)) {
        std::string alt;
        for (int k = 0; k < oo->field_count(); ++k) if (oo->field(k) == f) alt = std::to_string(k + 1);
        std::string var = "a." + oneof_name(oo);
        if (is_message(f)) {
          o.open("if (depth > 0 && rnd.chance(3)) {");
          o.line(var + ".emplace<" + alt + ">();");
          if (is_boxed(f)) o.line("randomize(std::get<" + alt + ">(" + var + ").emplace(), rnd, depth - 1);");
          else o.line("randomize(std::get<" + alt + ">(" + var + "), rnd, depth - 1);");
          o.close();
        } else {
          o.line("if (rnd.chance(3)) " + var + ".emplace<" + alt + ">(" + gen + ");");
        }
        continue;
      }
      if (f->is_repeated()) {
        if (is_message(f)) {
          o.line("if (depth > 0) for (int n_ = rnd.count(); n_ > 0; --n_) randomize(a." + m + ".emplace_back(), rnd, depth - 1);");
        } else {
          o.line("for (int n_ = rnd.count(); n_ > 0; --n_) a." + m + ".push_back(" + gen + ");");
        }
      } else if (is_message(f) && is_required(f)) {
        o.line("if (depth > 0) randomize(a." + m + ", rnd, depth - 1);");
      } else if (is_message(f)) {
        o.line("if (depth > 0 && rnd.chance(2)) randomize(a." + m + ".emplace(), rnd, depth - 1);");
      } else if (is_plain(f)) {
        o.line("if (rnd.chance(2)) a." + m + " = " + gen + ";");
      } else {
        o.line("if (rnd.chance(2)) a." + m + " = " + gen + ";");
      }
    }
    o.close();
  }

  // Maps: the reference keeps one value per key, in no order; ours are compared sorted by
  // key (randomize sorts them, from_oracle hands them over sorted).
  std::string map_value_to_oracle(const FieldDescriptor* v, const std::string& src) {
    if (is_bytes(v)) return "std::string(" + src + ".begin(), " + src + ".end())";
    if (is_enum(v)) return "static_cast<" + oracle_enum(v->enum_type()) + ">(" + src + ")";
    return src;
  }
  void map_to_oracle(Out& o, const FieldDescriptor* f) {
    const FieldDescriptor* k = f->message_type()->map_key();
    const FieldDescriptor* v = f->message_type()->map_value();
    std::string key = is_string(k) ? "std::string(oriel_proto::wire::map_key_of(e_.key))"
                                   : "oriel_proto::wire::map_key_of(e_.key)";
    o.open("for (const auto& e_ : a." + member_name(f) + ") {");
    o.line("auto& slot_ = (*b.mutable_" + oracle_accessor(f) + "())[" + key + "];");
    if (is_message(v)) o.line("if (e_.value) to_oracle(*e_.value, slot_);");
    else o.line("if (e_.value) slot_ = " + map_value_to_oracle(v, "(*e_.value)") + ";");
    o.close();
  }
  void map_from_oracle(Out& o, const FieldDescriptor* f) {
    const FieldDescriptor* v = f->message_type()->map_value();
    o.open("for (const auto* kv_ : sorted_pairs(b." + oracle_accessor(f) + "())) {");
    o.line("auto& e_ = a." + member_name(f) + ".emplace_back();");
    o.line("e_.key = kv_->first;");
    if (is_message(v)) o.line("from_oracle(kv_->second, e_.value.emplace());");
    else if (is_bytes(v)) o.line("e_.value.emplace(kv_->second.begin(), kv_->second.end());");
    else if (is_enum(v)) o.line("e_.value = static_cast<" + qualified(v->enum_type()) + ">(kv_->second);");
    else o.line("e_.value = kv_->second;");
    o.close();
  }
  void map_randomize(Out& o, const FieldDescriptor* f) {
    const FieldDescriptor* k = f->message_type()->map_key();
    const FieldDescriptor* v = f->message_type()->map_value();
    std::string m = "a." + member_name(f);
    o.open("for (int n_ = rnd.count(); n_ > 0; --n_) {");
    o.line("auto& e_ = " + m + ".emplace_back();");
    o.line("e_.key = " + random_value(k) + ";");
    if (is_message(v)) o.line("if (depth > 0) randomize(e_.value.emplace(), rnd, depth - 1); else e_.value.emplace();");
    else o.line("e_.value = " + random_value(v) + ";");
    o.close();
    o.line("sort_map_entries(" + m + ");");
  }

  std::string random_value(const FieldDescriptor* f) {
    switch (f->type()) {
      case FieldDescriptor::TYPE_STRING: return "rnd.text()";
      case FieldDescriptor::TYPE_BYTES: return "rnd.bytes()";
      case FieldDescriptor::TYPE_BOOL: return "rnd.chance(2)";
      case FieldDescriptor::TYPE_FLOAT: return "static_cast<float>(rnd.real())";
      case FieldDescriptor::TYPE_DOUBLE: return "rnd.real()";
      case FieldDescriptor::TYPE_ENUM: {
        std::string vals;
        const EnumDescriptor* e = f->enum_type();
        for (int i = 0; i < e->value_count(); ++i) {
          vals += (i ? ", " : "") + std::to_string(e->value(i)->number());
        }
        return "static_cast<" + qualified(e) + ">(rnd.pick({" + vals + "}))";
      }
      default:
        return "static_cast<" + value_type(f) + ">(rnd.integer())";
    }
  }

  // The records that hold a map field themselves or through a record field, in this file
  // or an imported one: they get finish_maps().
  void find_map_holders() {
    std::vector<const Descriptor*> all;
    std::set<const Descriptor*> seen;
    std::function<void(const Descriptor*)> visit = [&](const Descriptor* d) {
      if (!seen.insert(d).second) return;
      all.push_back(d);
      for (int i = 0; i < d->field_count(); ++i) {
        if (is_message(d->field(i))) visit(d->field(i)->message_type());
      }
    };
    for (const Descriptor* d : records_) visit(d);
    for (bool changed = true; changed;) {
      changed = false;
      for (const Descriptor* d : all) {
        if (map_holders_.count(d)) continue;
        for (int i = 0; i < d->field_count(); ++i) {
          const FieldDescriptor* f = d->field(i);
          if (f->is_map() || (is_message(f) && map_holders_.count(f->message_type()))) {
            map_holders_.insert(d);
            changed = true;
            break;
          }
        }
      }
    }
  }
  bool holds_maps(const Descriptor* d) const { return map_holders_.count(d) != 0; }

  // finish_maps(): every map field keeps the last entry of each key, in every record below.
  void emit_finish_maps(Out& o, const Descriptor* d) {
    o.open("void " + record_name(d) + "::finish_maps() {");
    for (int i = 0; i < d->field_count(); ++i) {
      const FieldDescriptor* f = d->field(i);
      if (!is_message(f)) continue;
      std::string m = member_name(f);
      if (holds_maps(f->message_type())) {
        if (const OneofDescriptor* oo = oneof_of(f)) {
          std::string alt;
          for (int k = 0; k < oo->field_count(); ++k) if (oo->field(k) == f) alt = std::to_string(k + 1);
          std::string get = "auto* p_ = std::get_if<" + alt + ">(&" + oneof_name(oo) + ")";
          if (is_boxed(f)) o.line("if (" + get + "; p_ && *p_) (*p_)->finish_maps();");
          else o.line("if (" + get + ") p_->finish_maps();");
        } else if (f->is_repeated()) {
          o.line("for (auto& e_ : " + m + ") e_.finish_maps();");
        } else if (is_required(f)) {
          o.line(m + ".finish_maps();");
        } else {
          o.line("if (" + m + ") " + m + "->finish_maps();");
        }
      }
      if (f->is_map()) o.line("wire::keep_last_by_key(" + m + ");");
    }
    o.close();
  }

  const FileDescriptor* file_;
  std::set<const Descriptor*> map_holders_;
  std::vector<const Descriptor*> records_;
  std::vector<const Descriptor*> ordered_;
  std::vector<const EnumDescriptor*> enums_;
};

class Generator : public pb::compiler::CodeGenerator {
 public:
  bool Generate(const FileDescriptor* file, const std::string& parameter,
                pb::compiler::GeneratorContext* ctx, std::string* error) const override {
    FileGen gen(file);
    if (!gen.check(error) || !gen.order_records(error)) return false;
    std::string stem = file_stem(file);
    if (parameter == "oracle") {
      write(ctx, stem + ".oracle.hpp", gen.oracle());
      return true;
    }
    // "parts=N" splits the source into x.pb.cpp, x.pb.part1.cpp, ... x.pb.part{N-1}.cpp.
    int parts = 1;
    if (parameter.rfind("parts=", 0) == 0) parts = std::max(1, std::atoi(parameter.c_str() + 6));
    write(ctx, stem + ".pb.hpp", gen.header());
    std::vector<std::string> sources = gen.sources(parts);
    for (std::size_t i = 0; i < sources.size(); ++i) {
      write(ctx, stem + (i == 0 ? std::string(".pb.cpp") : ".pb.part" + std::to_string(i) + ".cpp"), sources[i]);
    }
    return true;
  }

 private:
  static void write(pb::compiler::GeneratorContext* ctx, const std::string& name,
                    const std::string& text) {
    std::unique_ptr<pb::io::ZeroCopyOutputStream> stream(ctx->Open(name));
    pb::io::CodedOutputStream out(stream.get());
    out.WriteRaw(text.data(), static_cast<int>(text.size()));
  }
};

}  // namespace

int main(int argc, char* argv[]) {
  Generator generator;
  return pb::compiler::PluginMain(argc, argv, &generator);
}
