#pragma once
// Credential lookup for the API routes: each credential is found by name in the
// environment, then through the operator's secrets command ($HOME/.local/bin/secrets get
// NAME). An identity's prefix switches every name to its own prefixed set. Values are
// never printed or logged; callers show only `source_label`.

#include <chrono>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace dezuzuvu {

// A credential as found: the trimmed, non-empty value and where it came from.
struct Credential {
  std::string value;
  std::optional<std::string> env_name;  // the variable that held it; none = secrets command
};

// The names one credential is looked up under, in lookup order.
struct CredentialNames {
  std::span<const std::string_view> env;
  std::span<const std::string_view> secrets;
};

namespace credential_names {
extern const CredentialNames cloud_token;
extern const CredentialNames cloud_phone_number_id;
extern const CredentialNames twilio_account_sid;
extern const CredentialNames twilio_api_key_sid;
extern const CredentialNames twilio_api_key_secret;
extern const CredentialNames twilio_from;
extern const CredentialNames twilio_auth_token;
}  // namespace credential_names

// How long one run of the secrets command may take before it is killed and counted as
// missing (it may wait for the operator to confirm).
inline constexpr std::chrono::milliseconds kSecretsTimeLimit{120'000};

// The most a secret's answer may take; a longer one counts as missing.
inline constexpr std::size_t kSecretsOutputLimit = 1024 * 1024;

// The names of one row: unchanged without a prefix; with prefix P (trailing '-' removed,
// giving Q) environment names become upper(Q) with '-' as '_', "_", name, and secret
// names Q, "-", name.
std::vector<std::string> prefixed(const std::optional<std::string>& prefix,
                                  std::span<const std::string_view> names, bool for_environment);

// The first non-blank environment variable, else the first non-blank answer of the
// secrets command, tried name by name.
std::optional<Credential> resolve(const std::vector<std::string>& env_names,
                                  const std::vector<std::string>& secret_names,
                                  std::chrono::milliseconds limit = kSecretsTimeLimit);

// One credential row looked up under a prefix.
std::optional<Credential> lookup(const CredentialNames& names,
                                 const std::optional<std::string>& prefix);

// One run of the secrets command with the arguments "get" and `name`, through an
// argument vector (no shell), stdin empty, stderr discarded. Answers the trimmed output
// when it exits 0 with non-blank output of at most kSecretsOutputLimit bytes; nothing
// when HOME is unset or not UTF-8, the command cannot start, fails, is killed, prints
// more, or exceeds `limit`. Once a run has exceeded its limit, the command at that path
// is not started again by this process (every later call answers nothing).
std::optional<std::string> secrets_cli(std::string_view name,
                                       std::chrono::milliseconds limit = kSecretsTimeLimit);

struct CloudCredentials {
  std::optional<Credential> access_token;
  std::optional<Credential> phone_number_id;
};

// The Cloud API's access token and phone number id, looked up independently.
CloudCredentials credentials(const std::optional<std::string>& prefix);

struct TwilioApiKey {
  std::string sid;
  std::string secret;
};
struct TwilioAuthToken {
  std::string token;
};
using TwilioAuth = std::variant<TwilioApiKey, TwilioAuthToken>;

struct TwilioCredentials {
  std::string account_sid;
  TwilioAuth auth;
  std::string from;  // the sender number
};

// Complete Twilio credentials, or none. All five parts are always looked up; an API key
// (SID and secret) wins over an auth token.
std::optional<TwilioCredentials> twilio_credentials(const std::optional<std::string>& prefix);

// Which Twilio parts were found (values dropped).
struct TwilioParts {
  bool account_sid = false;
  bool api_key_sid = false;
  bool api_key_secret = false;
  bool sender = false;
};
TwilioParts twilio_parts(const std::optional<std::string>& prefix);

// "env {name}", "secrets CLI" or "MISSING".
std::string source_label(const std::optional<Credential>& credential);

}  // namespace dezuzuvu
