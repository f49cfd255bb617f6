# Shared by ./run, ./test and bench/run: installs what a fresh machine lacks and builds.
set -euo pipefail
root_dir=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
jobs=$(nproc 2>/dev/null || echo 2)

# Debian packages the build and the tests need.
needed_packages=(cmake make g++ clang lld libclang-rt-14-dev libncurses-dev libgtest-dev
                 libbenchmark-dev tmux man-db groff-base ncurses-term nlohmann-json3-dev)

install_missing() {
    local missing=()
    for p in "${needed_packages[@]}"; do
        dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
    done
    [ ${#missing[@]} -eq 0 ] && return 0
    if [ "$(id -u)" -eq 0 ]; then
        echo "Installing: ${missing[*]}" >&2
        export DEBIAN_FRONTEND=noninteractive
        apt-get update -qq >&2
        apt-get install -y -qq --no-install-recommends "${missing[@]}" >&2
    else
        echo "Missing packages: ${missing[*]}" >&2
        echo "Install them with: sudo apt-get install ${missing[*]}" >&2
        exit 1
    fi
}

# build DIR [cmake options...]
build() {
    local dir=$1
    shift
    cmake -S "$root_dir" -B "$dir" -DDUVO_WERROR=ON "$@" >/dev/null
    cmake --build "$dir" -j "$jobs"
}
