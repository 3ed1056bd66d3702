#pragma once

// The pure parts of an IQ exchange: request and message ids, the `iq` node of a query,
// and the reading of an answer as success or an IqError. Nothing here sends or waits.
// Every function may be called from any thread.

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "oriel/request/info_query.hpp"
#include "oriel/request/iq_error.hpp"
#include "oriel_binary/jid.hpp"
#include "oriel_binary/node.hpp"

namespace oriel::request {

// The client's request counter, shared by every RequestUtils of one client.
using RequestCounter = std::shared_ptr<std::atomic<std::uint64_t>>;

class RequestUtils {
 public:
  // `prefix` is the client's request-id prefix; `counter` its shared counter (non-null).
  RequestUtils(std::string prefix, RequestCounter counter)
      : prefix_(std::move(prefix)), counter_(std::move(counter)) {}

  // A fresh prefix for a new client: two bytes of the system's secure random generator,
  // each in decimal, joined by "." (e.g. "37.201").
  static std::string random_prefix();
  // A new counter starting at 0.
  static RequestCounter new_counter() { return std::make_shared<std::atomic<std::uint64_t>>(0); }

  const std::string& prefix() const noexcept { return prefix_; }
  const RequestCounter& counter() const noexcept { return counter_; }

  // The prefix, "-", and the counter's value before one atomic increment, in decimal.
  std::string generate_request_id() const;

  // The `iq` node of `query`: attributes id (the given one, else a new request id), xmlns,
  // type, to, and target when the query has one whose user text is not empty; the query's
  // content. The query's own `id` field is not read.
  oriel_binary::Node build_iq_node(InfoQuery query, std::optional<std::string> id) const;

  // Reads an answer: "stream:error" or "xmlstreamend" gives Disconnected (with a copy of the
  // node); type "result" gives success; type "error" gives ServerError from the first
  // "error" child (code 0 / "Malformed error response" without one); any other type, or
  // none, gives UnexpectedResponseType. Reads nothing but the tag, the type and that child.
  static std::expected<void, IqError> parse_iq_response(const oriel_binary::NodeRef& response);

  // A 22-character message id: "3EB0" and the upper-case hex of the first 9 bytes of
  // SHA-256 over the timestamp (8 bytes big-endian), then, when `own` is given, its user
  // text, "@" and the legacy user server's domain, then 16 fresh random bytes.
  static std::string message_id_at(const std::optional<oriel_binary::Jid>& own, std::uint64_t timestamp_secs);
  // message_id_at the current time (a clock before the epoch counts as 0).
  static std::string message_id_now(const std::optional<oriel_binary::Jid>& own);

 private:
  std::string prefix_;
  RequestCounter counter_;
};

// What an error child carries beyond the four attributes the answer reading keeps. Names
// only: values may hold JIDs.
struct DroppedErrorDetail {
  std::vector<std::string> attributes;  // names other than code, text, type, backoff
  std::vector<std::string> children;    // tags of the child's own children
  std::optional<std::string> payload;   // "bytes" or "text" when the content is not empty

  bool empty() const noexcept { return attributes.empty() && children.empty() && !payload; }
};

DroppedErrorDetail dropped_error_detail(const oriel_binary::NodeRef& error_child);

// Warns once per process (target "oriel_core::request") when an error child carries detail
// that the answer reading drops. A child with nothing extra never uses up the warning.
void warn_on_dropped_error_detail(const oriel_binary::NodeRef& error_child);

// Test seam: whether the once-per-process warning has been given.
bool dropped_error_detail_warned() noexcept;

namespace node {

// The attribute's text (a JID value in its text form); absent when missing.
std::optional<std::string> optional_attr(const oriel_binary::NodeRef& node, std::string_view key);

// The attribute's text, or an error "missing required attribute {key}".
std::expected<std::string, oriel_core::Error> required_attr(const oriel_binary::NodeRef& node, std::string_view key);

}  // namespace node

}  // namespace oriel::request
