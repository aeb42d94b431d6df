#!/usr/bin/env bash
# Builds and runs every test twice: a normal build with warnings as errors, then a build with
# AddressSanitizer and UndefinedBehaviorSanitizer.
set -euo pipefail
cd "$(dirname "$0")"
jobs=$(nproc)

cmake -S . -B build -DWERROR=ON
cmake --build build -j"$jobs"
ctest --test-dir build --output-on-failure -j"$jobs"

cmake -S . -B build-san -DWERROR=ON -DSANITIZE=ON
cmake --build build-san -j"$jobs"
ctest --test-dir build-san --output-on-failure -j"$jobs"

# Every fuzz target for a short, fixed number of runs (clang, libFuzzer).
./fuzz/run.sh
