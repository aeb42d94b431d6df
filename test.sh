#!/usr/bin/env bash
# The formatting check, three builds and their tests, then the fuzz smoke run: a normal build
# with warnings as errors, a build with AddressSanitizer and UndefinedBehaviorSanitizer,
# miret's programs and tests under ThreadSanitizer, and every fuzz target for a fixed number
# of runs. Installs the Debian packages the build needs first, when some are missing
# (.ci/deps.sh).
set -euo pipefail
cd "$(dirname "$0")"
bash .ci/deps.sh
jobs=$(nproc)

# One formatting style (.clang-format): every C and C++ source must be as clang-format writes it.
if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
    git ls-files -z '*.cpp' '*.h' '*.c' | xargs -0 clang-format --dry-run --Werror
fi

cmake -S . -B build -DWERROR=ON
cmake --build build -j"$jobs"
ctest --test-dir build --output-on-failure -j"$jobs"

cmake -S . -B build-san -DWERROR=ON -DSANITIZE=ON
cmake --build build-san -j"$jobs"
LSAN_OPTIONS="suppressions=$PWD/tests/lsan.supp" ctest --test-dir build-san --output-on-failure -j"$jobs"

# miret's receive interrupts come from a thread: its tests run once more under ThreadSanitizer.
cmake -S . -B build-tsan -DWERROR=ON -DCMAKE_CXX_FLAGS=-fsanitize=thread -DCMAKE_EXE_LINKER_FLAGS=-fsanitize=thread
cmake --build build-tsan -j"$jobs" --target miret miret-sim tests_miret
ctest --test-dir build-tsan --output-on-failure -j"$jobs" -L miret

# Every fuzz target for a short, fixed number of runs (clang, libFuzzer).
./fuzz/run.sh
