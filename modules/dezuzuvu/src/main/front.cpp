// The program a user runs. It answers the local verbs itself and hands a network verb to
// the full program in its own directory by exec, so the process, its id, its signals and
// its open files stay the same for whoever started it.

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <string>
#include <unistd.h>

#include <fmt/format.h>
#include <sqlite3.h>

#include "dispatch.hpp"

namespace {

// Found from this program's own file rather than from argv[0] or PATH, which the caller
// chooses.
int exec_network_program(char** argv) {
  char self[PATH_MAX];
  const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self);
  std::string error;
  if (n <= 0 || static_cast<std::size_t>(n) >= sizeof self) {
    error = fmt::format("cannot find this program's own file: {}", std::strerror(errno));
  } else {
    std::string path(self, static_cast<std::size_t>(n));
    path.resize(path.rfind('/') + 1);
    path += dezuzuvu::kNetworkProgram;
    ::execv(path.c_str(), argv);
    error = fmt::format("cannot start {}: {}", path, std::strerror(errno));
  }
  const std::string line = fmt::format("marlo-dezuzuvu: {}\n", error);
  std::fwrite(line.data(), 1, line.size(), stderr);
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && dezuzuvu::is_network_verb(argv[1])) return exec_network_program(argv);
  // The local verbs use each SQLite connection from the one thread that opened it, so
  // SQLite need not lock a connection around every call, nor count its allocations. Set
  // before SQLite starts; the full program keeps the library's defaults.
  sqlite3_config(SQLITE_CONFIG_MULTITHREAD);
  sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
  sqlite3_config(SQLITE_CONFIG_PAGECACHE, static_cast<void*>(nullptr), 0, 0);
  return dezuzuvu::run_process(argc, argv, dezuzuvu::run_local);
}
