#pragma once
// Where the command line keeps its files.

#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

namespace dezuzuvu {

// MARLO_HOME when set and not empty; else empty when HOME is unset; else $HOME/.marlo
// when that is a directory, else $HOME/.claude. Computed afresh on every call; nothing
// is created.
std::filesystem::path fleet_home();

// fleet_home()/config.
std::filesystem::path config_dir();

// Refuses identity names that cannot safely become one path component or be stored:
// not UTF-8, empty, ".", "..", or holding '/', '\\' or NUL. Returns the error text.
std::expected<void, std::string> check_identity_name(std::string_view name);

// Creates `dir` with its missing ancestors, each new one with the given mode.
// Error: "creating {dir}: {error}".
std::expected<void, std::string> create_directories(const std::filesystem::path& dir,
                                                    unsigned mode);

// Writes `contents` to `path` through a temporary file beside it and a rename, so a
// reader never sees half a file. Error: "writing {path}: {error}".
std::expected<void, std::string> write_file_atomically(const std::filesystem::path& path,
                                                       std::string_view contents);

// Saves one configuration file: creates its directory with missing ancestors (0777
// before the umask; "creating {dir}: …"), then writes `serialise()` through a temporary
// file and a rename. A serialiser that throws (text that is not UTF-8) gives the
// writer's message alone.
std::expected<void, std::string> save_config_file(const std::filesystem::path& path,
                                                  const std::function<std::string()>& serialise);

// The whole file, when it can be read.
std::expected<std::string, std::string> read_file(const std::filesystem::path& path);

}  // namespace dezuzuvu
