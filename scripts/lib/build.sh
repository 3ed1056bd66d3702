# Shared by scripts/setup and scripts/test: installing the Debian packages, and configuring
# and building one build folder. Sourced from the repository's root.

# The settings of the two builds: the optimised program (scripts/setup) and the test build
# (scripts/test). scripts/build-profile measures the same two.
# -O2 rather than -O3: about a fifth less compile time.
# The optimised tree defines the benchmark programs too, so scripts/setup (which builds the
# program alone) and scripts/bench (which builds and runs them there, to measure or, with
# --smoke in CI, to run each case once) configure it alike and nothing is built twice.
ORIEL_RELEASE_SETTINGS=(-DCMAKE_BUILD_TYPE=Release "-DCMAKE_CXX_FLAGS_RELEASE=-O2 -DNDEBUG" -DORIEL_SANITIZE=OFF
  -DORIEL_BUILD_TESTS=OFF -DORIEL_BUILD_BENCH=ON -DORIEL_BUILD_FUZZ=OFF)
ORIEL_TEST_SETTINGS=(-DCMAKE_BUILD_TYPE=Debug -DORIEL_SANITIZE=ON -DORIEL_BUILD_TESTS=ON
  -DORIEL_BUILD_BENCH=OFF -DORIEL_BUILD_FUZZ=OFF)

say() { echo "$(basename "$0"): $*" >&2; }
fail() { say "$*"; exit 1; }

# Installs the packages of scripts/packages.txt that are missing, and only those.
install_missing_packages() {
  local pkgs missing=() p
  mapfile -t pkgs < <(grep -v '^\s*#' scripts/packages.txt | sed '/^\s*$/d')
  for p in "${pkgs[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  say "installing ${missing[*]}"
  local sudo=""
  if [ "$(id -u)" -ne 0 ]; then
    command -v sudo >/dev/null || fail "missing packages: ${missing[*]}; install them as root: apt-get install ${missing[*]}"
    sudo="sudo"
  fi
  { $sudo apt-get update -qq && DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "${missing[@]}"; } \
    >/tmp/marlo-apt.log 2>&1 \
    || fail "could not install ${missing[*]} (see /tmp/marlo-apt.log); install them with: sudo apt-get install ${missing[*]}"
}

# configure_tree DIR CMAKE-ARGS...: configures DIR with Ninja. A folder configured from
# another source tree or with another generator is configured afresh; what it built stays
# until Ninja finds it out of date.
configure_tree() {
  local dir=$1; shift
  local cache="$dir/CMakeCache.txt"
  if [ -f "$cache" ]; then
    local home gen
    home=$(sed -n 's/^CMAKE_HOME_DIRECTORY:INTERNAL=//p' "$cache")
    gen=$(sed -n 's/^CMAKE_GENERATOR:INTERNAL=//p' "$cache")
    if [ "$home" != "$PWD" ] || [ "$gen" != "Ninja" ]; then
      say "$dir was configured for ${home:-another tree} with ${gen:-another generator}; configuring it afresh"
      rm -rf "$cache" "$dir/CMakeFiles" "$dir/.configured-with"
    fi
  fi
  # Configured before with the same settings: Ninja runs CMake again itself when a
  # CMakeLists.txt changes.
  local stamp="$dir/.configured-with"
  if [ -f "$dir/build.ninja" ] && [ -f "$stamp" ] && [ "$(cat "$stamp")" = "$*" ]; then
    return 0
  fi
  local log="$dir/configure.log"
  mkdir -p "$dir"
  rm -f "$stamp"
  cmake -S . -B "$dir" -G Ninja "$@" >"$log" 2>&1 \
    || { tail -n 20 "$log" >&2; fail "configuring $dir failed (log: $log); if a package is missing run scripts/setup, else remove $dir and run again"; }
  printf '%s' "$*" >"$stamp"
}

# build_tree DIR [TARGET...]: builds DIR (the targets named, or all) on every core.
build_tree() {
  local dir=$1; shift
  local targets=()
  [ $# -gt 0 ] && targets=(--target "$@")
  cmake --build "$dir" -j "$(nproc)" "${targets[@]}" \
    || fail "building $dir failed (the compiler's message is above); fix it and run again: what was built is kept"
}

# check_warnings LOG WHAT: fails when the build output in LOG holds a compiler warning (each
# one is listed). The compiler cache replays the warnings of objects it holds, so a fresh
# folder lists them all; protoc's notices about unused imports are not compiler warnings.
check_warnings() {
  local warnings
  warnings=$(grep -E '^[^ ]+:[0-9]+:[0-9]+: warning:' "$1" | grep -v '\.proto:' | sort -u || true)
  [ -z "$warnings" ] || { printf '%s\n' "$warnings" >&2; fail "$2 has compiler warnings (listed above): fix them"; }
}
