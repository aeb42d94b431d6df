#!/usr/bin/env bash
# Builds the fuzz targets with clang (build-fuzz/) and runs them.
#
#   fuzz/run.sh              smoke run: every target from its seeds in fuzz/corpus/, with a
#                            fixed seed and a fixed number of runs (about a minute in all)
#   fuzz/run.sh SECONDS      long run: every target for SECONDS, all at once, each on its own
#                            core; what they find grows build-fuzz/corpus/<target>/ and is
#                            kept from one long run to the next
#
# A crash, an overrun, a hang or a failed property stops the target; its input is written to
# build-fuzz/artifacts/ and the script ends with code 1. Each target's output is in
# build-fuzz/logs/<target>.log.
set -euo pipefail
cd "$(dirname "$0")/.."

long=${1:-}
if [[ -n $long && ! $long =~ ^[0-9]+$ ]]; then
    echo "usage: fuzz/run.sh [SECONDS]" >&2
    exit 2
fi

CC=clang CXX=clang++ cmake -S fuzz -B build-fuzz >/dev/null
cmake --build build-fuzz -j"$(( $(nproc) < 8 ? $(nproc) : 8 ))" >/dev/null

# target, runs of the smoke run, longest input
targets=(
    "srec 8000 2048"
    "board_code 20000 1024"
    "kavlo_cmdline 300000 512"
    "kavlo_read_srec 100000 4096"
    "kavlo_read_cmdline 200000 1024"
    "miret_cmdline 200000 2048"
    "miret_tokens 10000 4096"
    "line_receive 6000 8192"
)

mkdir -p build-fuzz/artifacts build-fuzz/logs
export LSAN_OPTIONS="suppressions=$PWD/tests/lsan.supp${LSAN_OPTIONS:+:$LSAN_OPTIONS}"
passed=0
failed=0

# Runs one target; the options behind the name go to libFuzzer.
fuzz() {
    local name=$1 corpus=$2
    shift 2
    local dict=()
    [[ -f fuzz/$name.dict ]] && dict=(-dict=fuzz/"$name".dict)
    build-fuzz/bin/fuzz_"$name" -close_fd_mask=1 -timeout=30 "${dict[@]}" \
        -artifact_prefix=build-fuzz/artifacts/"$name"- "$@" \
        "$corpus" fuzz/corpus/"$name" >build-fuzz/logs/"$name".log 2>&1
}

report() {
    local name=$1 status=$2
    if [[ $status -eq 0 ]]; then
        passed=$((passed + 1))
        echo "fuzz_$name: $(grep -E '^#[0-9]+' build-fuzz/logs/"$name".log | tail -1)"
    else
        failed=$((failed + 1))
        echo "fuzz_$name: FAILED (build-fuzz/logs/$name.log)"
        tail -n 30 build-fuzz/logs/"$name".log
    fi
}

if [[ -z $long ]]; then
    for t in "${targets[@]}"; do
        read -r name runs maxlen <<<"$t"
        scratch=$(mktemp -d)
        status=0
        fuzz "$name" "$scratch" -seed=1 -runs="$runs" -max_len="$maxlen" || status=$?
        rm -rf "$scratch"
        report "$name" "$status"
    done
else
    pids=()
    for t in "${targets[@]}"; do
        read -r name runs maxlen <<<"$t"
        mkdir -p build-fuzz/corpus/"$name"
        fuzz "$name" build-fuzz/corpus/"$name" -max_total_time="$long" -max_len="$maxlen" \
            -print_final_stats=1 &
        pids+=("$!")
    done
    i=0
    for t in "${targets[@]}"; do
        read -r name _ <<<"$t"
        status=0
        wait "${pids[$i]}" || status=$?
        report "$name" "$status"
        i=$((i + 1))
    done
fi

echo "fuzz: $passed passed, $failed failed"
[[ $failed -eq 0 ]]
