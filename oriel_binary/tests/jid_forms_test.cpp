#include <gtest/gtest.h>

#include <cctype>


#include "oriel_binary/jid_forms.hpp"

using namespace oriel_binary;

namespace {

// The shape of the Signal layer's address: "name.device" with 47 bytes inline.
struct Buf {
  std::string text;
  bool heap = false;
  void clear() { text.clear(); }
  void push_str(std::string_view s) {
    text.append(s);
    heap = heap || text.size() > 47;
  }
  std::size_t len() const { return text.size(); }
};
struct Address {
  Buf buf;
  std::size_t name_len = 0;
  std::uint32_t device_id = 0;
  struct Id {
    std::uint32_t value = 0;
  };
  static Address empty(Id id) {
    Address a;
    a.device_id = id.value;
    a.push_device_suffix();
    return a;
  }
  Buf& buf_mut() { return buf; }
  void set_name_len(std::size_t n) { name_len = n; }
  void push_device_suffix() { buf.push_str("." + std::to_string(device_id)); }
  std::string_view text() const { return buf.text; }
  std::string_view name() const { return std::string_view(buf.text).substr(0, name_len); }
};

// "pn#" and 16 lowercase hexadecimal digits at `at`.
bool token_at(const std::string& s, std::size_t at) {
  if (s.compare(at, 3, "pn#") != 0 || s.size() < at + 19) return false;
  for (std::size_t i = at + 3; i < at + 19; ++i) {
    if (!std::isdigit(static_cast<unsigned char>(s[i])) && (s[i] < 'a' || s[i] > 'f')) return false;
  }
  return true;
}

std::string fmt_token(std::uint64_t t) {
  char buf[20];
  std::snprintf(buf, sizeof buf, "pn#%016llx", static_cast<unsigned long long>(t));
  return buf;
}
}  // namespace

TEST(JidJson, WriteAndRead) {
  Jid j = Jid::lid("123").with_device(5);
  const std::string text = R"({"user":"123","server":"lid","agent":0,"device":5,"integrator":0})";
  EXPECT_EQ(jid_to_json(j), text);
  EXPECT_EQ(*parse_jid_json(text), j);
  EXPECT_EQ(jid_to_json(Jid::pn("a\"b")), R"({"user":"a\"b","server":"s.dezuzuvu.net","agent":0,"device":0,"integrator":0})");
  struct Case {
    const char* text;
    bool ok;
    const char* error_part;
  };
  const Case cases[] = {
      {R"({"device":5,"server":"lid","integrator":0,"agent":0,"user":"123"})", true, ""},
      {R"({"user":"123","server":"lid","agent":0,"device":5,"integrator":0,"extra":[1]})", true, ""},
      {R"(["123","lid",0,5,0])", true, ""},
      {R"({"user":"123","server":"lid","agent":0,"device":5})", false, "missing field `integrator`"},
      {R"({"user":"123","server":"lid","agent":256,"device":5,"integrator":0})", false, "agent"},
      {R"({"user":"123","server":"lid","agent":-1,"device":5,"integrator":0})", false, "agent"},
      {R"({"user":"123","server":"lid","agent":0,"device":65536,"integrator":0})", false, "device"},
      {R"({"user":"123","server":"lid","agent":0.5,"device":5,"integrator":0})", false, "agent"},
      {R"({"user":"123","server":"LID","agent":0,"device":5,"integrator":0})", false,
       "Invalid JID format: unknown server: LID"},
      {R"({"user":"123","server":7,"agent":0,"device":5,"integrator":0})", false,
       "expected a known DezuzUvu server identifier"},
      {R"({"user":"123","user":"9","server":"lid","agent":0,"device":5,"integrator":0})", false, "duplicate field `user`"},
      {R"(["123","lid",0,5])", false, "struct Jid"},
      {R"("123@lid")", false, "struct Jid"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = parse_jid_json(c.text);
    ASSERT_EQ(r.has_value(), c.ok) << (r ? "" : r.error());
    if (c.ok) {
      EXPECT_EQ(*r, j);
    } else {
      EXPECT_NE(r.error().find(c.error_part), std::string::npos) << r.error();
    }
  }
  // Through nlohmann's conversions.
  nlohmann::json v = j;
  EXPECT_EQ(v.get<Jid>(), j);
  EXPECT_THROW(nlohmann::json::parse("[1]").get<Jid>(), nlohmann::json::exception);
}

TEST(JidRedaction, ObservedForms) {
  auto shown = [](const Jid& j) { return ObservedJid{j}.to_string(); };
  std::string pn = shown(Jid::pn("123").with_device(5));
  EXPECT_TRUE(token_at(pn, 0)) << pn;
  EXPECT_EQ(pn.substr(19), ":5@s.dezuzuvu.net");
  EXPECT_EQ(pn, shown(Jid::pn("123").with_device(5)));  // same token within the process
  EXPECT_EQ(pn.substr(0, 19), fmt_token(observe_token("123")));
  std::string grp = shown(Jid::group("123-456"));
  EXPECT_EQ(grp, pn.substr(0, 19) + "-456@g.dz");
  for (const Jid& plain : {Jid::lid("123"), Jid::group("120363"), Jid::group("a1-2"), Jid::group("-5"),
                           Jid("123", Server::Call), Jid::pn(""), Jid("7", Server::Newsletter)}) {
    EXPECT_EQ(shown(plain), plain.to_string());
  }
  for (Server s : {Server::Hosted, Server::Messenger, Server::Interop, Server::Legacy}) {
    std::string t = shown(Jid("99", s));
    EXPECT_TRUE(token_at(t, 0)) << t;
    EXPECT_EQ(t.substr(19), "@" + std::string(server_text(s)));
  }
  EXPECT_NE(observe_token("123"), observe_token("124"));
}

TEST(JidAddress, SignalAddressForms) {
  Address a = to_protocol_address<Address>(Jid::pn("123").with_device(5));
  EXPECT_EQ(a.text(), "123:5@c.dezuzuvu.net.0");
  EXPECT_EQ(a.name(), "123:5@c.dezuzuvu.net");
  EXPECT_EQ(a.device_id, 0u);
  EXPECT_EQ(to_protocol_address<Address>(Jid::lid("123")).text(), "123@lid.0");
  EXPECT_EQ(to_protocol_address<Address>(Jid(CompactString("9"), Server::Group, 4, 0, 0)).name(), "9@g.dz");
  EXPECT_EQ(to_protocol_address<Address>(Jid::lid("")).name(), "@lid");
  Address reused = Address::empty({7});
  EXPECT_EQ(reused.text(), ".7");
  reset_protocol_address(Jid::lid("1"), reused);
  EXPECT_EQ(reused.text(), "1@lid.7");
  EXPECT_FALSE(reused.buf.heap);
  reset_protocol_address(Jid::lid(std::string(60, '8')), reused);
  EXPECT_EQ(reused.text(), std::string(60, '8') + "@lid.7");
  EXPECT_EQ(reused.name_len, 64u);
  EXPECT_TRUE(reused.buf.heap);
}

TEST(JidAddress, ParticipantHashAndDestination) {
  std::string out;
  push_phash_form_to(Jid::lid("123"), out);
  EXPECT_EQ(out, "123.0:0@lid");
  out.clear();
  push_phash_form_to(Jid::lid("123").with_device(7), out);
  EXPECT_EQ(out, "123.0:7@lid");
  out.clear();
  push_phash_form_to(Jid::pn(""), out);
  EXPECT_EQ(out, "s.dezuzuvu.net");

  std::vector<Jid> jids = {Jid::pn(""), Jid::pn("1").with_device(1), Jid::pn("1").with_device(65535)};
  for (int agent : {9, 10, 99, 100, 255}) jids.push_back(Jid(CompactString("77"), Server::Group, static_cast<std::uint8_t>(agent), 0, 0));
  jids.push_back(Jid(CompactString("77"), Server::Pn, 200, 0, 0));
  for (const Jid& j : jids) {
    JidDsmDestination d(j);
    std::vector<std::uint8_t> buf;
    Utf8Sink sink{buf};
    EXPECT_TRUE(d.write_into(sink));
    EXPECT_EQ(std::string(buf.begin(), buf.end()), j.to_string());
    EXPECT_EQ(d.encoded_len(), j.to_string().size()) << j.to_string();
  }
}
