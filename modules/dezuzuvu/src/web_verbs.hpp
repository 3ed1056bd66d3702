#pragma once
// The verbs of the web route, where the program is a linked companion device of a
// phone's account: listen, pair, and send over the web route.
//
// listen and pair take the verb's arguments as the dispatcher received them and resolve
// their identity with web_identity (registry.hpp); send_via_web is called by the send
// verb (api_verbs.hpp) once it has resolved the sending identity and the route "web".

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "comms_adapter/channel.hpp"
#include "comms_adapter/dezuzuvu/web.hpp"
#include "registry.hpp"
#include "verb_result.hpp"

namespace dezuzuvu {

// listen [--as <name>] [--quiet]
VerbResult listen_verb(const Args& args);

// pair [--as <name>] [--phone <digits>] [--timeout <seconds>]
VerbResult pair_verb(const Args& args);

// What the send verb hands over for a web-route send.
struct WebSend {
  std::optional<Identity> identity;  // the sending identity, when there is one
  std::string recipient;             // the first positional, as typed
  std::string text;                  // the text after the first-contact rule
  std::string disclosure_key;        // "dezuzuvu:{digits}"
  std::filesystem::path config_dir;  // where the first-contact record lives
};

// Sends one text over the web route; exit status 0 or an error text.
VerbResult send_via_web(const WebSend& send);

// Called, when set, on the send's threads as its graceful close begins and once it ended,
// before the runtime is dropped: where a benchmark marks those phases. Set it while no
// send runs.
struct SendCloseMarks {
  std::function<void()> closing;
  std::function<void()> closed;
};
void set_send_close_marks_for_testing(std::optional<SendCloseMarks> marks);

// The message database at `path` as the web channel's inbound store: each commit one
// BEGIN IMMEDIATE transaction with synchronous = FULL; the file is opened at the first
// commit. Thread-safe; blocking.
std::shared_ptr<comms_adapter::dezuzuvu::InboundStore> message_db_store(std::filesystem::path path);

// The line a web-route send prints for its result, line break included.
std::string send_result_line(const comms_adapter::Sent& sent);

}  // namespace dezuzuvu
