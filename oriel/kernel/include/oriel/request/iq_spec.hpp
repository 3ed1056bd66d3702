#pragma once

// The contract of one typed IQ exchange (IqSpec) and the request form it prepares
// (PreparedIq). The client runs an exchange with `Client::execute`: it takes a request id,
// prepares the request with `prepare_iq`, sends it and waits, then reads the answer with
// `parse_spec_response`. Both helpers here are pure.
//
// An exchange is a plain value type S holding its inputs, with:
//   using Response = ...;                                   // the typed result
//   InfoQuery build_iq() const;                             // the request
//   std::expected<Response, E> parse_response(const oriel_binary::NodeRef& root) const;
// where E derives from oriel_core::Error, and optionally
//   std::expected<bool, E2> encode_iq_direct(std::string_view id, std::vector<std::uint8_t>& buf) const;
// which writes the whole marshalled iq (flags byte 0, then the binary node) carrying `id`
// into the empty `buf` and returns true, or returns false when it does not encode directly.
// Without that member the exchange never encodes directly.

#include <concepts>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "oriel/request/info_query.hpp"
#include "oriel/request/iq_error.hpp"
#include "oriel_binary/node.hpp"
#include "oriel_core/error.hpp"

namespace oriel::request {

namespace detail {

template <class R>
struct is_expected : std::false_type {};
template <class T, class E>
struct is_expected<std::expected<T, E>> : std::true_type {};

template <class R, class T>
concept ExpectedOf = is_expected<std::remove_cvref_t<R>>::value &&
                     std::same_as<typename std::remove_cvref_t<R>::value_type, T> &&
                     std::derived_from<typename std::remove_cvref_t<R>::error_type, oriel_core::Error>;

template <class S>
concept EncodesDirect = requires(S& s, std::string_view id, std::vector<std::uint8_t>& buf) {
  { s.encode_iq_direct(id, buf) } -> ExpectedOf<bool>;
};

}  // namespace detail

template <class S>
concept IqSpec = requires(S& s, const oriel_binary::NodeRef& root) {
  typename S::Response;
  { s.build_iq() } -> std::same_as<InfoQuery>;
  { s.parse_response(root) } -> detail::ExpectedOf<typename S::Response>;
};

// A request ready to send: a query that becomes an iq node when sent, or the bytes that
// an exchange encoded itself (sent as they are, under the id they carry).
struct PreparedIq {
  std::variant<InfoQuery, std::vector<std::uint8_t>> request;

  static PreparedIq query(InfoQuery q) { return PreparedIq{std::move(q)}; }
  static PreparedIq direct(std::vector<std::uint8_t> bytes) { return PreparedIq{std::move(bytes)}; }

  bool is_direct() const noexcept { return request.index() == 1; }
  InfoQuery* as_query() noexcept { return std::get_if<InfoQuery>(&request); }
  std::vector<std::uint8_t>* as_direct() noexcept { return std::get_if<std::vector<std::uint8_t>>(&request); }
};

// Offers the exchange an empty buffer under `id`: the bytes when it encodes directly, else
// its query. A failure of the direct encoding is EncodeError with that failure as cause;
// nothing is to be sent then.
template <IqSpec S>
std::expected<PreparedIq, IqError> prepare_iq(S& spec, std::string_view id) {
  if constexpr (detail::EncodesDirect<S>) {
    std::vector<std::uint8_t> buf;
    auto r = spec.encode_iq_direct(id, buf);
    if (!r) return std::unexpected(IqError::encode_error(std::move(r).error()));
    if (*r) return PreparedIq::direct(std::move(buf));
  }
  return PreparedIq::query(spec.build_iq());
}

// The exchange's reading of a "result" answer; its failure becomes ParseError with that
// failure as cause. The result must not borrow from `root`.
template <IqSpec S>
std::expected<typename S::Response, IqError> parse_spec_response(S& spec, const oriel_binary::NodeRef& root) {
  auto r = spec.parse_response(root);
  if (!r) return std::unexpected(IqError::parse_error(std::move(r).error()));
  if constexpr (std::is_void_v<typename S::Response>) {
    return {};
  } else {
    return std::move(*r);
  }
}

}  // namespace oriel::request
