# Shared by ./run, ./test, bench/run, bench/crash_soak and tests/fuzz/smoke: installs what a
# fresh machine lacks and builds with the presets of CMakePresets.json.
set -euo pipefail
root_dir=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
jobs=${DUVO_JOBS:-$(nproc 2>/dev/null || echo 2)}

# Debian packages that building and running the programs need.
run_packages=(cmake make g++ libncurses-dev nlohmann-json3-dev libmicrohttpd-dev pkg-config)
# Debian packages that the tests, the sanitizer and fuzzing builds and the benchmarks add.
test_packages=(clang lld libclang-rt-14-dev libgtest-dev libbenchmark-dev tmux man-db
               chromium chromium-driver python3-selenium wrk curl systemd
               groff-base ncurses-term lintian pkg-config gcc python3 clang-format ngircd python3-irc
               strace)

# install_missing PACKAGE... — installs those of the packages that are not installed, with
# one line naming them; without root, names them and the command to install them and fails.
install_missing() {
    local missing=() p
    for p in "$@"; do
        dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
    done
    [ ${#missing[@]} -eq 0 ] && return 0
    if [ "$(id -u)" -eq 0 ]; then
        echo "Installing: ${missing[*]}" >&2
        local log
        log=$(mktemp)
        if ! DEBIAN_FRONTEND=noninteractive apt-get update -qq >"$log" 2>&1 ||
           ! DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends \
               "${missing[@]}" >>"$log" 2>&1; then
            cat "$log" >&2
            rm -f "$log"
            echo "apt-get failed to install: ${missing[*]}" >&2
            exit 1
        fi
        rm -f "$log"
    else
        echo "Missing packages: ${missing[*]}" >&2
        echo "Install them with: sudo apt-get install ${missing[*]}" >&2
        exit 1
    fi
}

# build PRESET — configures (every cache setting of the preset applied again, whatever was
# built there before) and builds the preset's folder, build/PRESET.
build() {
    (cd "$root_dir" && cmake --preset "$1" >/dev/null && cmake --build --preset "$1" -j "$jobs")
}

# The folder a preset builds in.
build_dir() { echo "$root_dir/build/$1"; }
