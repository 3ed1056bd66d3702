/*
 * Checks, without any channel or traffic, which messages a set of capabilities refuses and how
 * each kind of error is displayed. Both tests run through a table of inputs and exact expected
 * wording, so a change to a message text has to be made here too.
 */
#include "comms_adapter/channel.hpp"

#include <gtest/gtest.h>

namespace comms_adapter {
namespace {

// Only the body and the group flag vary, as the refusals tested below depend on nothing else in
// the message.
Outbound message(Body body, bool group = false) {
  return Outbound{std::move(body), Address{"447700900000", std::nullopt}, group, ""};
}

TEST(Capabilities, FirstRefusalWinsAndNamesWhatIsMissing) {
  const Capabilities api{.text = true, .media = true, .groups = false, .inbound = false,
                         .templates = true};
  const Capabilities web{.text = true, .media = true, .groups = true, .inbound = true,
                         .templates = false};
  // Relies on text and media being off by default; the last two cases fail otherwise.
  const Capabilities none{};
  struct Case {
    Capabilities caps;
    Outbound outbound;
    std::optional<std::string> refusal;
  };
  // A group media message is refused for api and permitted for web, which both support media, so
  // the groups flag alone decides it.
  const Case cases[] = {
      {api, message(Body{Body::Text{"hi"}}), std::nullopt},
      {api, message(Body{Body::Template{"HX1", "en", {}}}, true),
       "this channel cannot address groups"},
      {api, message(Body{Body::Media{std::nullopt, "https://x/y.png", "image/png"}}, true),
       "this channel cannot address groups"},
      {web, message(Body{Body::Template{"HX1", "en", {}}}), "this channel has no template support"},
      {web, message(Body{Body::Media{std::nullopt, "u", "m"}}, true), std::nullopt},
      {none, message(Body{Body::Text{"hi"}}), "this channel cannot send text"},
      {none, message(Body{Body::Media{"c", "u", "m"}}), "this channel cannot send media"},
  };
  for (const auto& c : cases) {
    auto refusal = c.caps.permits(c.outbound);
    // Must be an ASSERT: it ends the test before *c.refusal could be read from an empty optional.
    ASSERT_EQ(refusal.has_value(), c.refusal.has_value()) << c.refusal.value_or("(permitted)");
    if (refusal) {
      EXPECT_EQ(refusal->kind, ErrorKind::Unsupported);
      EXPECT_EQ(refusal->message, *c.refusal);
    }
  }
}

TEST(ChannelError, DisplayFormsByKind) {
  // Other shows its message bare, while the remaining kinds put their own prefix before it.
  const std::pair<Error, std::string> cases[] = {
      {{ErrorKind::Transport, "503: busy"}, "transport: 503: busy"},
      {{ErrorKind::Auth, ""}, "auth: "},
      {{ErrorKind::Unsupported, "this channel has no template support"},
       "this channel cannot do that: this channel has no template support"},
      {{ErrorKind::Rejected, "21610: stop"}, "rejected by the platform: 21610: stop"},
      {{ErrorKind::Other, "x"}, "x"},
  };
  for (const auto& [error, shown] : cases) EXPECT_EQ(error.display(), shown);
}

}  // namespace
}  // namespace comms_adapter
