#!/usr/bin/env bash
# Installs the Debian packages that the project needs, when any of them is missing
# (non-interactive apt-get; as root, or through sudo). Does nothing when all are there.
#
#   .ci/deps.sh build   what the build and the demo need (./demo.sh)
#   .ci/deps.sh all     also what the tests, the formatting check, the fuzz targets and the
#                       rebuild of the sample flash driver need (./test.sh, .ci/run); the default
#
# The fuzz targets need clang's libFuzzer runtime, whose package carries clang's version in
# its name (libclang-rt-14-dev on Debian 12): it is found from the clang that is installed.
# Where the release has no such package (before Debian 12 the runtime comes with clang's
# libclang-common-NN-dev) nothing more is installed, and ./test.sh says whether it can fuzz.
set -euo pipefail

group=${1:-all}
build=(
    cmake make g++ pkg-config                 # the build
    libgtest-dev libgmock-dev                 # the tests, which the build compiles
    libunicorn-dev                            # the simulated board's CPU core
    libftdi1-dev                              # the USB debug cable (libftdi1, libusb)
)
tests=(
    srecord tmux                              # the tests' reference reader and terminal
    strace                                    # the signal tests inject signals at system calls
    python3                                   # the lifecycle soak (tests/soak/soak.py)
    clang                                     # the fuzz targets
    clang-format                              # the formatting check of test.sh
    gcc-m68k-linux-gnu binutils-m68k-linux-gnu  # the sample flash driver's build
    umockdev libumockdev-dev                  # the tests of libftdi1 against the cable's model
)
case $group in
    build) packages=("${build[@]}") ;;
    all) packages=("${build[@]}" "${tests[@]}") ;;
    *)
        echo "usage: .ci/deps.sh [build|all]" >&2
        exit 2
        ;;
esac

installed() {
    dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q "install ok installed"
}

sudo=()
updated=
apt() {
    if [[ $(id -u) -ne 0 && ${#sudo[@]} -eq 0 ]]; then
        if ! command -v sudo >/dev/null; then
            echo "deps.sh: missing packages $*; install them as root (apt-get install $*)" >&2
            exit 1
        fi
        sudo=(sudo)
    fi
    export DEBIAN_FRONTEND=noninteractive
    if [[ -z $updated ]]; then
        "${sudo[@]}" apt-get update -q
        updated=1
    fi
    "${sudo[@]}" apt-get install -y -q --no-install-recommends "$@"
}

install_missing() {
    local missing=()
    for p in "$@"; do installed "$p" || missing+=("$p"); done
    [[ ${#missing[@]} -eq 0 ]] && return 0
    echo "Installing ${missing[*]} ..." >&2
    apt "${missing[@]}"
}

install_missing "${packages[@]}"

if [[ $group == all ]]; then
    major=$(clang --version 2>/dev/null | sed -n 's/.*clang version \([0-9][0-9]*\).*/\1/p' | head -n 1)
    runtime=libclang-rt-$major-dev
    if [[ -z $major ]]; then
        echo "deps.sh: clang does not tell its version; the fuzz targets may not build" >&2
    elif ! installed "$runtime"; then
        # The package lists may be older than this release's packages: read them anew once.
        if ! apt-cache show "$runtime" >/dev/null 2>&1 && [[ -z $updated ]]; then
            [[ $(id -u) -eq 0 ]] && apt-get update -q && updated=1 || true
        fi
        if apt-cache show "$runtime" >/dev/null 2>&1; then
            install_missing "$runtime"
        else
            echo "deps.sh: this release has no $runtime for clang $major; the fuzzing" \
                 "runtime must come with clang itself (./test.sh leaves fuzzing out if not)" >&2
        fi
    fi
fi
