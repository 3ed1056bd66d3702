# Shared by scripts/setup, scripts/test and the other build scripts: installing the Debian
# packages, and configuring and building one build folder. Sourced from the repository's root.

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
# The fuzz build (scripts/fuzz, and its --check in scripts/test): clang 14, libFuzzer's
# coverage and AddressSanitizer in every library; only the fuzz targets and what they link
# are built.
ORIEL_FUZZ_SETTINGS=(-DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=Debug
  -DORIEL_SANITIZE=OFF -DORIEL_BUILD_TESTS=OFF -DORIEL_BUILD_BENCH=OFF -DORIEL_BUILD_FUZZ=ON)

say() { echo "$(basename "$0"): $*" >&2; }
fail() { say "$*"; exit 1; }

# How long setup waits for another install (such as an unattended upgrade at a machine's
# first boot) to let go of the package manager's locks before it gives up.
APT_LOCK_WAIT_SECONDS=600
APT_LOG=/tmp/marlo-apt.log
# dpkg's locks (install) and apt's (update's lists, the downloads).
APT_LOCK_FILES=(/var/lib/dpkg/lock-frontend /var/lib/dpkg/lock /var/lib/apt/lists/lock /var/cache/apt/archives/lock)

# Whether a process holds one of those locks now (they are fcntl locks: /proc/locks lists
# them by inode).
apt_lock_held() {
  local f inode
  for f in "${APT_LOCK_FILES[@]}"; do
    inode=$(stat -c %i "$f" 2>/dev/null) || continue
    grep -Eq "^[0-9]+: .* [0-9a-f]+:[0-9a-f]+:$inode " /proc/locks 2>/dev/null && return 0
  done
  return 1
}

# The wait's bound as text: "10 minutes", or seconds when it is not whole minutes.
lock_wait_text() {
  if [ $((APT_LOCK_WAIT_SECONDS % 60)) -eq 0 ]; then echo "$((APT_LOCK_WAIT_SECONDS / 60)) minutes"; else echo "$APT_LOCK_WAIT_SECONDS s"; fi
}

# Says once per run that setup waits for the locks.
say_waiting_for_lock() {
  [ -n "${apt_wait_said:-}" ] && return 0
  say "waiting for the package manager's lock (held by another install) for up to $(lock_wait_text) ..."
  apt_wait_said=1
}

# apt_get_waiting DEADLINE ARGS...: runs apt-get ARGS (as $sudo, output added to APT_LOG)
# once the locks are free, waiting for them until SECONDS reaches DEADLINE. apt-get's own
# DPkg::Lock::Timeout waits for dpkg's lock, but apt-get update does not wait for the lists
# lock, so a lock taken between the look and the run is waited out here too. Fails setup
# when the wait runs past the deadline; any other failure of apt-get is returned.
apt_get_waiting() {
  local deadline=$1; shift
  local attempt left rc
  attempt=$(mktemp)
  while :; do
    while apt_lock_held && [ "$SECONDS" -lt "$deadline" ]; do
      say_waiting_for_lock
      sleep 2
    done
    left=$((deadline - SECONDS))
    [ "$left" -gt 0 ] || left=1
    rc=0
    $sudo env DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout="$left" "$@" >"$attempt" 2>&1 || rc=$?
    cat "$attempt" >>"$APT_LOG"
    if [ "$rc" -eq 0 ] || ! grep -Eq 'Could not get lock|Unable to acquire the dpkg frontend lock|Unable to lock' "$attempt"; then
      rm -f "$attempt"
      return "$rc"
    fi
    if [ "$SECONDS" -ge "$deadline" ]; then
      rm -f "$attempt"
      fail "the package manager's lock was still held after $(lock_wait_text) (another install is running); run scripts/setup again once it has finished"
    fi
    say_waiting_for_lock
    sleep 2
  done
}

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
  : >"$APT_LOG"
  local deadline=$((SECONDS + APT_LOCK_WAIT_SECONDS))
  { apt_get_waiting "$deadline" update -qq && apt_get_waiting "$deadline" install -y -qq "${missing[@]}"; } \
    || fail "could not install ${missing[*]} (see $APT_LOG); install them with: sudo apt-get install ${missing[*]}"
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
