#!/usr/bin/env bash
# Installs the Debian packages that the build, the tests, the demo and the rebuild of the
# sample flash driver need, when any of them is missing (non-interactive apt-get; as root, or
# through sudo). Does nothing when all are there. Called by .ci/run, ./test.sh and ./demo.sh.
set -euo pipefail

packages=(
    cmake make g++ pkg-config                 # the build
    libgtest-dev libgmock-dev                 # the tests
    libunicorn-dev                            # the simulated board's CPU core
    srecord tmux                              # the tests' reference reader and terminal
    clang libclang-rt-14-dev                  # the fuzz targets
    clang-format                              # the formatting check of test.sh
    gcc-m68k-linux-gnu binutils-m68k-linux-gnu  # the sample flash driver's build
)

missing=()
for p in "${packages[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
        missing+=("$p")
    fi
done
[[ ${#missing[@]} -eq 0 ]] && exit 0

echo "Installing ${missing[*]} ..." >&2
sudo=()
if [[ $(id -u) -ne 0 ]]; then
    if ! command -v sudo >/dev/null; then
        echo "deps.sh: missing packages ${missing[*]}; install them as root (apt-get install ${missing[*]})" >&2
        exit 1
    fi
    sudo=(sudo)
fi
export DEBIAN_FRONTEND=noninteractive
"${sudo[@]}" apt-get update -q
"${sudo[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"
