#!/usr/bin/env bash
# The formatting check, three builds and their tests, then the fuzz smoke run: a build with
# warnings as errors (build-test/), a build with AddressSanitizer and UndefinedBehaviorSanitizer
# (build-san/), miret's programs and tests under ThreadSanitizer (build-tsan/), and every fuzz
# target for a fixed number of runs (build-fuzz/). Each has a folder of its own: the build/ of
# README's commands is left as it is. Installs the Debian packages the tests need first, when
# some are missing (.ci/deps.sh all).
set -euo pipefail
cd "$(dirname "$0")"
bash .ci/deps.sh all
jobs=$(nproc)

# One formatting style (.clang-format): every C and C++ source must be as clang-format writes it.
if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
    git ls-files -z '*.cpp' '*.h' '*.c' | xargs -0 clang-format --dry-run --Werror
fi

cmake -S . -B build-test -DWERROR=ON -DREQUIRE_ALL_TESTS=ON
cmake --build build-test -j"$jobs"
ctest --test-dir build-test --output-on-failure -j"$jobs"

cmake -S . -B build-san -DWERROR=ON -DSANITIZE=ON -DREQUIRE_ALL_TESTS=ON
cmake --build build-san -j"$jobs"
LSAN_OPTIONS="suppressions=$PWD/tests/lsan.supp" ctest --test-dir build-san --output-on-failure -j"$jobs"

# miret's receive interrupts come from a thread: its tests run once more under ThreadSanitizer.
cmake -S . -B build-tsan -DWERROR=ON -DREQUIRE_ALL_TESTS=ON -DCMAKE_CXX_FLAGS=-fsanitize=thread -DCMAKE_EXE_LINKER_FLAGS=-fsanitize=thread
cmake --build build-tsan -j"$jobs" --target miret miret-sim tests_miret
ctest --test-dir build-tsan --output-on-failure -j"$jobs" -L miret

# The lifecycle soak's smoke run: a fixed seed, about half a minute (tests/soak/soak.py).
python3 tests/soak/soak.py --build build-test --seed 1 --runs 150

# Every fuzz target for a short, fixed number of runs (clang, libFuzzer), where clang can
# link libFuzzer at all (its runtime package may be missing on this release, see .ci/deps.sh).
probe=$(mktemp -d)
echo 'extern "C" int LLVMFuzzerTestOneInput(const unsigned char *, unsigned long) { return 0; }' > "$probe/probe.cpp"
if clang++ -fsanitize=fuzzer,address "$probe/probe.cpp" -o "$probe/probe" 2>/dev/null; then
    rm -rf "$probe"
    ./fuzz/run.sh
else
    rm -rf "$probe"
    echo "test.sh: clang cannot link libFuzzer here (no fuzzing runtime for $(clang --version | head -n 1)): the fuzz targets are left out" >&2
fi
