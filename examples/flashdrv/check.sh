#!/usr/bin/env bash
# Rebuilds the sample flash driver and fails when the result differs from the checked-in
# examples/flashdrv.s19 (a source change without a rebuild, or a toolchain that builds other
# code; .ci/check-m68k-build.sh does the work). Needs gcc-m68k-linux-gnu and
# binutils-m68k-linux-gnu.
exec "$(dirname "$0")/../../.ci/check-m68k-build.sh" flashdrv examples/flashdrv examples/flashdrv.s19
