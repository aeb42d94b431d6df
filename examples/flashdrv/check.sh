#!/usr/bin/env bash
# Rebuilds the sample flash driver into a temporary directory and fails when the result
# differs from the checked-in examples/flashdrv.s19 (a source change without a rebuild, or a
# toolchain that builds other code). Needs gcc-m68k-linux-gnu and binutils-m68k-linux-gnu.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
checked_in="$here/../flashdrv.s19"
cross="${CROSS:-m68k-linux-gnu-}"

if ! command -v "${cross}gcc" >/dev/null || ! command -v "${cross}objcopy" >/dev/null; then
    echo "flashdrv check: ${cross}gcc or ${cross}objcopy not found (install gcc-m68k-linux-gnu binutils-m68k-linux-gnu)" >&2
    exit 2
fi

tmp="$(mktemp -d)"
trap 'rm -rf "$tmp"' EXIT
make -s -C "$here" CROSS="$cross" OBJDIR="$tmp/obj" S19="$tmp/flashdrv.s19"

if ! cmp -s "$tmp/flashdrv.s19" "$checked_in"; then
    echo "flashdrv check: examples/flashdrv.s19 differs from a rebuild of examples/flashdrv/ with $("${cross}gcc" --version | head -n 1)" >&2
    diff "$checked_in" "$tmp/flashdrv.s19" >&2 || true
    echo "flashdrv check: run 'make -C examples/flashdrv' and commit examples/flashdrv.s19" >&2
    exit 1
fi
echo "flashdrv check: examples/flashdrv.s19 is the build of examples/flashdrv/"
