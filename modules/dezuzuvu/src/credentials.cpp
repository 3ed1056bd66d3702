#include "credentials.hpp"

#include <array>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <mutex>
#include <set>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "log.hpp"
#include "text.hpp"

extern char** environ;

namespace dezuzuvu {
namespace credential_names {
namespace {
using SV = std::string_view;
constexpr std::array<SV, 2> kCloudTokenEnv{"DEZUZUVU_TOKEN", "DEZUZUVU_ACCESS_TOKEN"};
constexpr std::array<SV, 2> kCloudTokenSecrets{"dezuzuvu-token", "DEZUZUVU_TOKEN"};
constexpr std::array<SV, 2> kPhoneEnv{"DEZUZUVU_PHONE_NUMBER_ID", "DEZUZUVU_PHONE_ID"};
constexpr std::array<SV, 2> kPhoneSecrets{"dezuzuvu-phone-number-id", "DEZUZUVU_PHONE_NUMBER_ID"};
constexpr std::array<SV, 2> kSidEnv{"TWILIO_ACCOUNT_SID", "TWILLO_ACCOUNT_SID"};
constexpr std::array<SV, 2> kSidSecrets{"TWILLO_ACCOUNT_SID", "TWILIO_ACCOUNT_SID"};
constexpr std::array<SV, 3> kKeySidEnv{"TWILIO_API_KEY_SID", "TWILLO_API_KEY_SID", "TWILIO_API_KEY"};
constexpr std::array<SV, 2> kKeySidSecrets{"TWILLO_API_KEY_SID", "TWILIO_API_KEY_SID"};
constexpr std::array<SV, 3> kKeySecretEnv{"TWILIO_API_KEY_SECRET", "TWILLO_API_KEY_SECRET",
                                          "TWILIO_API_SECRET"};
constexpr std::array<SV, 2> kKeySecretSecrets{"TWILLO_API_KEY_SECRET", "TWILIO_API_KEY_SECRET"};
constexpr std::array<SV, 3> kFromEnv{"TWILIO_DEZUZUVU_FROM", "TWILLO_DEZUZUVU_FROM", "DEZUZUVU_FROM"};
constexpr std::array<SV, 2> kFromSecrets{"TWILLO_DEZUZUVU_FROM", "TWILIO_DEZUZUVU_FROM"};
constexpr std::array<SV, 2> kAuthEnv{"TWILIO_AUTH_TOKEN", "TWILLO_AUTH_TOKEN"};
constexpr std::array<SV, 2> kAuthSecrets{"TWILIO_AUTH_TOKEN", "TWILLO_AUTH_TOKEN"};
}  // namespace
const CredentialNames cloud_token{kCloudTokenEnv, kCloudTokenSecrets};
const CredentialNames cloud_phone_number_id{kPhoneEnv, kPhoneSecrets};
const CredentialNames twilio_account_sid{kSidEnv, kSidSecrets};
const CredentialNames twilio_api_key_sid{kKeySidEnv, kKeySidSecrets};
const CredentialNames twilio_api_key_secret{kKeySecretEnv, kKeySecretSecrets};
const CredentialNames twilio_from{kFromEnv, kFromSecrets};
const CredentialNames twilio_auth_token{kAuthEnv, kAuthSecrets};
}  // namespace credential_names

std::vector<std::string> prefixed(const std::optional<std::string>& prefix,
                                  std::span<const std::string_view> names, bool for_environment) {
  std::vector<std::string> out;
  out.reserve(names.size());
  if (!prefix) {
    for (auto n : names) out.emplace_back(n);
    return out;
  }
  std::string q = *prefix;
  while (!q.empty() && q.back() == '-') q.pop_back();
  std::string head;
  if (for_environment) {
    head = to_upper(q);
    for (char& c : head)
      if (c == '-') c = '_';
    head += '_';
  } else {
    head = q + "-";
  }
  for (auto n : names) out.push_back(head + std::string(n));
  return out;
}

namespace {

// How a read of the command's output ended.
enum class ReadEnd { closed, timed_out, too_long, failed };

// Reads the child's output until it closes it, the deadline passes, or it passes
// kSecretsOutputLimit.
ReadEnd read_until(int fd, std::string& out, std::chrono::steady_clock::time_point deadline) {
  char buf[4096];
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return ReadEnd::timed_out;
    pollfd p{fd, POLLIN, 0};
    const int r = ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 60'000)));
    if (r < 0) {
      if (errno == EINTR) continue;
      return ReadEnd::failed;
    }
    if (r == 0) continue;
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return ReadEnd::failed;
    }
    if (n == 0) return ReadEnd::closed;
    if (out.size() + static_cast<std::size_t>(n) > kSecretsOutputLimit) return ReadEnd::too_long;
    out.append(buf, static_cast<std::size_t>(n));
  }
}

// Programs that once ran past their time limit: the rest of this process counts them as
// unavailable, so a hung command costs one time limit, not one per name.
std::mutex hung_mutex;
std::set<std::string> hung_programs;

bool has_hung(const std::string& program) {
  std::lock_guard lock(hung_mutex);
  return hung_programs.contains(program);
}

}  // namespace

std::optional<std::string> secrets_cli(std::string_view name, std::chrono::milliseconds limit) {
  const char* home = std::getenv("HOME");
  if (!home || !is_utf8(home)) return std::nullopt;
  const std::string program = std::string(home) + "/.local/bin/secrets";
  if (has_hung(program)) return std::nullopt;
  const std::string secret_name(name);
  const auto logger = log::logger("dezuzuvu::credentials");
  logger->debug("asking the secrets command for {}", secret_name);

  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return std::nullopt;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  char* argv[] = {const_cast<char*>(program.c_str()), const_cast<char*>("get"),
                  const_cast<char*>(secret_name.c_str()), nullptr};
  pid_t pid = -1;
  const int spawned = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipe_fds[1]);
  if (spawned != 0) {
    ::close(pipe_fds[0]);
    return std::nullopt;
  }

  std::string output;
  const ReadEnd end = read_until(pipe_fds[0], output, std::chrono::steady_clock::now() + limit);
  ::close(pipe_fds[0]);
  if (end != ReadEnd::closed) ::kill(pid, SIGKILL);
  if (end == ReadEnd::timed_out) {
    {
      std::lock_guard lock(hung_mutex);
      hung_programs.insert(program);
    }
    logger->warn(
        "the secrets command did not answer for {} within {}s; counted as missing, and not "
        "asked again by this process",
        secret_name, limit.count() / 1000.0);
  } else if (end == ReadEnd::too_long) {
    logger->debug("the secrets command answered more than {} bytes for {}; counted as missing",
                  kSecretsOutputLimit, secret_name);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (end != ReadEnd::closed || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  std::string value = trim_white_space(lossy_utf8(output));
  if (value.empty()) return std::nullopt;
  return value;
}

std::optional<Credential> resolve(const std::vector<std::string>& env_names,
                                  const std::vector<std::string>& secret_names,
                                  std::chrono::milliseconds limit) {
  for (const auto& n : env_names) {
    const char* v = std::getenv(n.c_str());
    if (!v || !is_utf8(v)) continue;
    std::string value = trim_white_space(v);
    if (!value.empty()) return Credential{std::move(value), n};
  }
  for (const auto& n : secret_names)
    if (auto v = secrets_cli(n, limit)) return Credential{std::move(*v), std::nullopt};
  return std::nullopt;
}

std::optional<Credential> lookup(const CredentialNames& names,
                                 const std::optional<std::string>& prefix) {
  return resolve(prefixed(prefix, names.env, true), prefixed(prefix, names.secrets, false));
}

CloudCredentials credentials(const std::optional<std::string>& prefix) {
  CloudCredentials c;
  c.access_token = lookup(credential_names::cloud_token, prefix);
  c.phone_number_id = lookup(credential_names::cloud_phone_number_id, prefix);
  return c;
}

std::optional<TwilioCredentials> twilio_credentials(const std::optional<std::string>& prefix) {
  auto sid = lookup(credential_names::twilio_account_sid, prefix);
  auto from = lookup(credential_names::twilio_from, prefix);
  auto key_sid = lookup(credential_names::twilio_api_key_sid, prefix);
  auto key_secret = lookup(credential_names::twilio_api_key_secret, prefix);
  auto token = lookup(credential_names::twilio_auth_token, prefix);
  std::optional<TwilioAuth> auth;
  if (key_sid && key_secret)
    auth = TwilioApiKey{std::move(key_sid->value), std::move(key_secret->value)};
  else if (token)
    auth = TwilioAuthToken{std::move(token->value)};
  if (!sid || !auth || !from) return std::nullopt;
  return TwilioCredentials{std::move(sid->value), std::move(*auth), std::move(from->value)};
}

TwilioParts twilio_parts(const std::optional<std::string>& prefix) {
  TwilioParts p;
  p.account_sid = lookup(credential_names::twilio_account_sid, prefix).has_value();
  p.api_key_sid = lookup(credential_names::twilio_api_key_sid, prefix).has_value();
  p.api_key_secret = lookup(credential_names::twilio_api_key_secret, prefix).has_value();
  p.sender = lookup(credential_names::twilio_from, prefix).has_value();
  return p;
}

std::string source_label(const std::optional<Credential>& credential) {
  if (!credential) return "MISSING";
  if (credential->env_name) return "env " + *credential->env_name;
  return "secrets CLI";
}

}  // namespace dezuzuvu
