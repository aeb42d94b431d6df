#!/usr/bin/env bash
# Rebuilds the target's CRC routine and fails when the result differs from the checked-in
# kavlo-read/crc32.s19 (.ci/check-m68k-build.sh does the work).
exec "$(dirname "$0")/../../.ci/check-m68k-build.sh" crc32 kavlo-read/crc32 kavlo-read/crc32.s19
