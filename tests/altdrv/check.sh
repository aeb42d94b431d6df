#!/usr/bin/env bash
# Rebuilds the second test driver and fails when the result differs from the checked-in
# tests/altdrv.s19 (.ci/check-m68k-build.sh does the work).
exec "$(dirname "$0")/../../.ci/check-m68k-build.sh" altdrv tests/altdrv tests/altdrv.s19
