#pragma once

// Where a TLS client configuration without a bundle of its own finds the system's roots.

#include <string>

#include <boost/asio/ssl/context.hpp>
#include <boost/system/error_code.hpp>

namespace oriel_ws_transport::detail {

// Whether `dir` files certificates under their subject hashes ("1a2b3c4d.0"), as the
// system's certificate directory does where its tools keep one.
bool holds_hashed_certificates(const std::string& dir);

// Loads the roots into `context`: the directory `dir` alone when it holds hashed
// certificates, which are then read lazily (a handshake reads the few it needs); otherwise
// the bundle `file`, read whole, and the directory. Reading a full system bundle costs tens
// of milliseconds, and it would be paid on every connection.
boost::system::error_code load_roots(boost::asio::ssl::context& context, const std::string& file,
                                     const std::string& dir);

}  // namespace oriel_ws_transport::detail
