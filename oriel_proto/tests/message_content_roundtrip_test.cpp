// Round trips over generated records: random envelopes and stored messages are built with
// libprotobuf's reflection over the same schema (an independent encoder), decoded and
// re-encoded by our code, and parsed back by libprotobuf. Where the two agree on the rules
// (valid enum members, valid UTF-8, no unknown fields) the records must come back equal,
// and our own encoding must be stable.
#include <google/protobuf/compiler/importer.h>
#include <google/protobuf/dynamic_message.h>
#include <google/protobuf/util/message_differencer.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include <unistd.h>

#include "message_content_test_support.hpp"
#include "oriel/options.pb.h"
#include "oriel_proto/history.pb.hpp"
#include "oriel_proto/message.pb.hpp"

namespace {

namespace pb = google::protobuf;
namespace fs = std::filesystem;
using namespace content_test;

class SilentErrors : public pb::compiler::MultiFileErrorCollector {
 public:
  void AddError(const std::string& file, int line, int, const std::string& message) override {
    ADD_FAILURE() << file << ":" << line << ": " << message;
  }
};

// The schema as protoc sees it: the message fragments assembled in file-name order, next
// to history.proto and the options file.
class Schema {
 public:
  Schema() {
    fs::path proto = ORIEL_PROTO_SCHEMA_DIR;
    dir_ = fs::temp_directory_path() / ("content_roundtrip_" + std::to_string(::getpid()));
    fs::create_directories(dir_);
    std::vector<fs::path> parts;
    for (const auto& e : fs::directory_iterator(proto / "message")) {
      if (e.path().extension() == ".protopart") parts.push_back(e.path());
    }
    std::sort(parts.begin(), parts.end());
    std::ofstream out(dir_ / "message.proto");
    for (const auto& p : parts) out << std::ifstream(p).rdbuf() << "\n";
    out.close();
    tree_.MapPath("", dir_.string());
    tree_.MapPath("", proto.string());
    tree_.MapPath("", "/usr/include");
    importer_ = std::make_unique<pb::compiler::Importer>(&tree_, &errors_);
    history_ = importer_->Import("history.proto");
  }
  ~Schema() {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  const pb::Descriptor* find(const std::string& name) const {
    return history_ ? importer_->pool()->FindMessageTypeByName(name) : nullptr;
  }
  pb::DynamicMessageFactory& factory() { return factory_; }

 private:
  fs::path dir_;
  pb::compiler::DiskSourceTree tree_;
  SilentErrors errors_;
  std::unique_ptr<pb::compiler::Importer> importer_;
  const pb::FileDescriptor* history_ = nullptr;
  pb::DynamicMessageFactory factory_;
};

// True for a field without presence (our implicit option), read from the options as
// protoc parsed them: as the extension when it is known, else as an unknown field.
bool is_implicit(const pb::FieldDescriptor* f) {
  pb::FieldOptions opts;
  opts.ParseFromString(f->options().SerializeAsString());
  if (opts.GetExtension(oriel::options::implicit)) return true;
  const pb::UnknownFieldSet& u = opts.GetReflection()->GetUnknownFields(opts);
  for (int i = 0; i < u.field_count(); ++i) {
    if (u.field(i).number() == 51001 && u.field(i).varint() != 0) return true;
  }
  return false;
}

// Fills records at random: every kind of field, lists of 0 to 3, one oneof member,
// nested records to a bounded depth. Fields without presence get non-default values,
// since an absent and a default value read alike there.
class Filler {
 public:
  explicit Filler(std::uint64_t seed) : rng_(seed) {}

  void fill(pb::Message& m, int depth) {
    const pb::Descriptor* d = m.GetDescriptor();
    const pb::Reflection* r = m.GetReflection();
    for (int i = 0; i < d->field_count(); ++i) {
      const pb::FieldDescriptor* f = d->field(i);
      bool always = f->is_required() || is_implicit(f);
      bool is_record = f->cpp_type() == pb::FieldDescriptor::CPPTYPE_MESSAGE;
      if (!always && !chance(is_record ? (depth == 0 ? 6 : 3 + 4 * depth) : 3)) continue;
      if (is_record && depth >= 3) continue;
      if (f->is_repeated()) {
        int n = pick(0, 3);
        for (int k = 0; k < n; ++k) add(m, r, f, depth);
      } else {
        set(m, r, f, depth, always);
      }
    }
  }

 private:
  bool chance(int one_in) { return pick(0, one_in - 1) == 0; }
  int pick(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }
  std::uint64_t number() {
    switch (pick(0, 3)) {
      case 0: return 0;
      case 1: return static_cast<std::uint64_t>(pick(1, 127));
      case 2: return static_cast<std::uint64_t>(pick(128, 1 << 20));
      default: return rng_();
    }
  }
  std::string text(bool non_empty) {
    static const char* fragments[] = {"a", "Z", "0", " ", "\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80", ""};
    std::string s;
    int n = pick(non_empty ? 1 : 0, 6);
    for (int i = 0; i < n; ++i) s += fragments[pick(0, 6)];
    return s;
  }
  std::string bytes(bool non_empty) {
    std::string s(static_cast<std::size_t>(pick(non_empty ? 1 : 0, 40)), '\0');
    for (char& c : s) c = static_cast<char>(pick(0, 255));
    return s;
  }
  const pb::EnumValueDescriptor* member(const pb::FieldDescriptor* f, bool non_zero) {
    const pb::EnumDescriptor* e = f->enum_type();
    for (;;) {
      const pb::EnumValueDescriptor* v = e->value(pick(0, e->value_count() - 1));
      if (!non_zero || v->number() != 0 || e->value_count() == 1) return v;
    }
  }
  float real32() { return std::uniform_real_distribution<float>(-1e6f, 1e6f)(rng_); }
  double real64() { return std::uniform_real_distribution<double>(-1e9, 1e9)(rng_); }

  void set(pb::Message& m, const pb::Reflection* r, const pb::FieldDescriptor* f, int depth, bool nz) {
    using F = pb::FieldDescriptor;
    std::uint64_t v = number();
    if (nz && v == 0) v = 1;
    switch (f->cpp_type()) {
      case F::CPPTYPE_INT32: r->SetInt32(&m, f, static_cast<std::int32_t>(v)); break;
      case F::CPPTYPE_UINT32: r->SetUInt32(&m, f, static_cast<std::uint32_t>(v) | (nz ? 1u : 0u)); break;
      case F::CPPTYPE_INT64: r->SetInt64(&m, f, static_cast<std::int64_t>(v)); break;
      case F::CPPTYPE_UINT64: r->SetUInt64(&m, f, v); break;
      case F::CPPTYPE_BOOL: r->SetBool(&m, f, nz || (v & 1)); break;
      case F::CPPTYPE_FLOAT: r->SetFloat(&m, f, real32()); break;
      case F::CPPTYPE_DOUBLE: r->SetDouble(&m, f, real64()); break;
      case F::CPPTYPE_ENUM: r->SetEnum(&m, f, member(f, nz)); break;
      case F::CPPTYPE_STRING:
        r->SetString(&m, f, f->type() == F::TYPE_STRING ? text(nz) : bytes(nz));
        break;
      case F::CPPTYPE_MESSAGE: fill(*r->MutableMessage(&m, f), depth + 1); break;
    }
  }
  void add(pb::Message& m, const pb::Reflection* r, const pb::FieldDescriptor* f, int depth) {
    using F = pb::FieldDescriptor;
    std::uint64_t v = number();
    switch (f->cpp_type()) {
      case F::CPPTYPE_INT32: r->AddInt32(&m, f, static_cast<std::int32_t>(v)); break;
      case F::CPPTYPE_UINT32: r->AddUInt32(&m, f, static_cast<std::uint32_t>(v)); break;
      case F::CPPTYPE_INT64: r->AddInt64(&m, f, static_cast<std::int64_t>(v)); break;
      case F::CPPTYPE_UINT64: r->AddUInt64(&m, f, v); break;
      case F::CPPTYPE_BOOL: r->AddBool(&m, f, v & 1); break;
      case F::CPPTYPE_FLOAT: r->AddFloat(&m, f, real32()); break;
      case F::CPPTYPE_DOUBLE: r->AddDouble(&m, f, real64()); break;
      case F::CPPTYPE_ENUM: r->AddEnum(&m, f, member(f, false)); break;
      case F::CPPTYPE_STRING:
        r->AddString(&m, f, f->type() == F::TYPE_STRING ? text(false) : bytes(false));
        break;
      case F::CPPTYPE_MESSAGE: fill(*r->AddMessage(&m, f), depth + 1); break;
    }
  }

  std::mt19937_64 rng_;
};

template <class T>
void check_round_trips(Schema& schema, const char* name, int count) {
  const pb::Descriptor* d = schema.find(name);
  ASSERT_NE(d, nullptr) << name;
  const pb::Message* prototype = schema.factory().GetPrototype(d);
  for (int seed = 1; seed <= count; ++seed) {
    std::unique_ptr<pb::Message> original(prototype->New());
    Filler(static_cast<std::uint64_t>(seed) * 7919).fill(*original, 0);
    std::string theirs = original->SerializePartialAsString();
    Bytes in(theirs.begin(), theirs.end());
    auto ours = oriel_proto::decode<T>(std::span<const std::uint8_t>(in));
    ASSERT_TRUE(ours.has_value()) << name << " seed " << seed << ": " << ours.error().message();
    Bytes again = oriel_proto::encode(*ours);
    std::unique_ptr<pb::Message> back(prototype->New());
    ASSERT_TRUE(back->ParsePartialFromArray(again.data(), static_cast<int>(again.size())))
        << name << " seed " << seed;
    std::string diff;
    pb::util::MessageDifferencer differ;
    differ.ReportDifferencesToString(&diff);
    EXPECT_TRUE(differ.Compare(*original, *back)) << name << " seed " << seed << ":\n" << diff;
    auto twice = oriel_proto::decode<T>(std::span<const std::uint8_t>(again));
    ASSERT_TRUE(twice.has_value());
    EXPECT_TRUE(*twice == *ours) << name << " seed " << seed;
    EXPECT_EQ(oriel_proto::encode(*twice), again) << name << " seed " << seed;
  }
}

TEST(ContentRoundTrips, RandomEnvelopesAgreeWithAnIndependentEncoder) {
  Schema schema;
  check_round_trips<oriel_proto::Message>(schema, "oriel_proto.Message", 150);
}

TEST(ContentRoundTrips, RandomStoredMessagesAgreeWithAnIndependentEncoder) {
  Schema schema;
  check_round_trips<oriel_proto::WebMessageInfo>(schema, "oriel_proto.WebMessageInfo", 100);
  check_round_trips<oriel_proto::HistorySyncMsg>(schema, "oriel_proto.HistorySyncMsg", 30);
  check_round_trips<oriel_proto::PeerDataOperationRequestResponseMessage>(
      schema, "oriel_proto.PeerDataOperationRequestResponseMessage", 100);
}

}  // namespace
