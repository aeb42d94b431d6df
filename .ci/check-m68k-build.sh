#!/usr/bin/env bash
# Rebuilds a target program of the tree (its Makefile's S19= and OBJDIR= into a temporary
# directory) and fails when the result differs from the checked-in S-records (a source change
# without a rebuild, or a toolchain that builds other code). Needs gcc-m68k-linux-gnu and
# binutils-m68k-linux-gnu.
#
#   check-m68k-build.sh NAME SOURCE-DIR CHECKED-IN.s19    (paths from the repository's root)
set -euo pipefail
name="$1"
root="$(cd "$(dirname "$0")/.." && pwd)"
source_dir="$root/$2"
checked_in="$root/$3"
cross="${CROSS:-m68k-linux-gnu-}"

if ! command -v "${cross}gcc" >/dev/null || ! command -v "${cross}objcopy" >/dev/null; then
    echo "$name check: ${cross}gcc or ${cross}objcopy not found (install gcc-m68k-linux-gnu binutils-m68k-linux-gnu)" >&2
    exit 2
fi

tmp="$(mktemp -d)"
trap 'rm -rf "$tmp"' EXIT
make -s -C "$source_dir" CROSS="$cross" OBJDIR="$tmp/obj" S19="$tmp/out.s19"

if ! cmp -s "$tmp/out.s19" "$checked_in"; then
    echo "$name check: $3 differs from a rebuild of $2/ with $("${cross}gcc" --version | head -n 1)" >&2
    diff "$checked_in" "$tmp/out.s19" >&2 || true
    echo "$name check: rebuild it from the repository's root (make -C $2 S19=\"\$PWD/$3\" OBJDIR=/tmp/$name-obj) and commit $3" >&2
    exit 1
fi
echo "$name check: $3 is the build of $2/"
