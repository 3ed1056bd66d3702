#include "fleet_home.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "text.hpp"

namespace dezuzuvu {
namespace fs = std::filesystem;

fs::path fleet_home() {
  const char* marlo = std::getenv("MARLO_HOME");
  if (marlo && *marlo) return fs::path(marlo);
  const char* home = std::getenv("HOME");
  if (!home) return fs::path();
  const fs::path h(home);
  struct stat st;
  const fs::path dot_marlo = h / ".marlo";
  if (::stat(dot_marlo.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return dot_marlo;
  return h / ".claude";
}

fs::path config_dir() { return fleet_home() / "config"; }

std::expected<void, std::string> check_identity_name(std::string_view name) {
  if (!is_utf8(name))
    return std::unexpected(
        fmt::format("identity name {} is not UTF-8 text", quote_text(lossy_utf8(name))));
  const bool bad = name.empty() || name == "." || name == ".." ||
                   name.find_first_of(std::string_view("/\\\0", 3)) != std::string_view::npos;
  if (!bad) return {};
  return std::unexpected(fmt::format(
      "identity name {} cannot be used as a directory name (it must not be empty, \".\" "
      "or \"..\", nor hold '/', '\\' or NUL)",
      quote_text(name)));
}

std::expected<void, std::string> create_directories(const fs::path& dir, unsigned mode) {
  if (dir.empty()) return {};
  // Walk down from the first missing ancestor so every new directory gets `mode`.
  fs::path partial;
  for (const auto& part : dir) {
    partial /= part;
    if (::mkdir(partial.c_str(), mode) != 0) {
      const int err = errno;
      if (err == EEXIST) {
        struct stat st;
        if (::stat(partial.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
      }
      return std::unexpected(
          fmt::format("creating {}: {}", dir.string(), std::strerror(err == EEXIST ? ENOTDIR : err)));
    }
  }
  return {};
}

std::expected<void, std::string> write_file_atomically(const fs::path& path,
                                                       std::string_view contents) {
  const auto fail = [&](int err) {
    return std::unexpected(fmt::format("writing {}: {}", path.string(), std::strerror(err)));
  };
  fs::path tmp = path;
  tmp += fmt::format(".tmp{}", ::getpid());
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return fail(errno);
  std::size_t done = 0;
  while (done < contents.size()) {
    const ssize_t n = ::write(fd, contents.data() + done, contents.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      ::unlink(tmp.c_str());
      return fail(err);
    }
    done += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0 || ::close(fd) != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    return fail(err);
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    return fail(err);
  }
  return {};
}

std::expected<void, std::string> save_config_file(const fs::path& path,
                                                  const std::function<std::string()>& serialise) {
  std::string text;
  try {
    text = serialise();
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
  if (auto made = create_directories(path.parent_path(), 0777); !made) return made;
  return write_file_atomically(path, text);
}

std::expected<std::string, std::string> read_file(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(std::string(std::strerror(errno)));
  std::string out;
  char buf[8192];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      return std::unexpected(std::string(std::strerror(err)));
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

}  // namespace dezuzuvu
