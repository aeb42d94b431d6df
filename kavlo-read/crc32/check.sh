#!/usr/bin/env bash
# Rebuilds the target's CRC routine into a temporary directory and fails when the result
# differs from the checked-in kavlo-read/crc32.s19 (a source change without a rebuild, or a
# toolchain that builds other code). Needs gcc-m68k-linux-gnu and binutils-m68k-linux-gnu.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
checked_in="$here/../crc32.s19"
cross="${CROSS:-m68k-linux-gnu-}"

if ! command -v "${cross}gcc" >/dev/null || ! command -v "${cross}objcopy" >/dev/null; then
    echo "crc32 check: ${cross}gcc or ${cross}objcopy not found (install gcc-m68k-linux-gnu binutils-m68k-linux-gnu)" >&2
    exit 2
fi

tmp="$(mktemp -d)"
trap 'rm -rf "$tmp"' EXIT
make -s -C "$here" CROSS="$cross" OBJDIR="$tmp/obj" S19="$tmp/crc32.s19"

if ! cmp -s "$tmp/crc32.s19" "$checked_in"; then
    echo "crc32 check: kavlo-read/crc32.s19 differs from a rebuild of kavlo-read/crc32/ with $("${cross}gcc" --version | head -n 1)" >&2
    diff "$checked_in" "$tmp/crc32.s19" >&2 || true
    echo "crc32 check: run 'make -C kavlo-read/crc32' and commit kavlo-read/crc32.s19" >&2
    exit 1
fi
echo "crc32 check: kavlo-read/crc32.s19 is the build of kavlo-read/crc32/"
