#!/usr/bin/env bash
# miret part of the main job; argument: the directory of the programs.
# Starts the simulated instrument on a pseudo-terminal, loads examples/sample.tok into it with
# miret on COM2 at 38400 baud, shows what the instrument's flash now holds, and exits with
# miret's exit code.
set -uo pipefail
bin=${1:?usage: demo-miret.sh BINDIR}
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
sim_pid=
cleanup() {
    [ -n "$sim_pid" ] && kill "$sim_pid" 2>/dev/null
    rm -rf "$work"
}
trap cleanup EXIT

"$bin/miret-sim" --tokens "$work/flash.tok" > "$work/sim.out" &
sim_pid=$!
for _ in $(seq 200); do
    [ -s "$work/sim.out" ] && break
    sleep 0.05
done
slave=$(head -n 1 "$work/sim.out")
if [ -z "$slave" ]; then
    echo "miret demo: the simulated instrument did not start" >&2
    exit 1
fi
echo "miret demo: simulated instrument on $slave"

MIRET_COM2=$slave "$bin/miret" "/f$here/sample.tok" /b38400
code=$?
wait "$sim_pid" 2>/dev/null
sim_pid=

echo
echo "miret demo: the instrument's flash now holds (miret-sim --tokens):"
cat "$work/flash.tok"
echo "miret demo: miret exited with code $code"
exit "$code"
