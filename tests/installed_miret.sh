#!/usr/bin/env bash
# An installed copy of miret: "cmake --install" of the build tree under a temporary prefix,
# then a whole load by the installed miret against the installed miret-sim. The access string
# comes from the user's own settings file under a temporary HOME only: the installed miret
# has no settings file beside it, and the instrument is told the same string directly.
# Arguments: the build directory, the cmake program.
set -euo pipefail
build=${1:?usage: installed_miret.sh BUILD_DIR CMAKE}
cmake=${2:?usage: installed_miret.sh BUILD_DIR CMAKE}

work=$(mktemp -d)
sim_pid=
cleanup() {
    [ -n "$sim_pid" ] && kill "$sim_pid" 2>/dev/null
    rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "installed miret: $*" >&2; exit 1; }

prefix=$work/prefix
"$cmake" --install "$build" --prefix "$prefix" > "$work/install.log" || fail "cmake --install failed: $(cat "$work/install.log")"
for f in bin/miret bin/miret-sim share/man/man1/miret.1 share/man/man1/miret-sim.1 etc/miret.conf; do
    [ -f "$prefix/$f" ] || fail "$f is not installed"
done
[ -e "$prefix/bin/miret.conf" ] && fail "miret.conf is installed beside the program"
grep -q "^access *=" "$prefix/etc/miret.conf" || fail "the installed miret.conf holds no access string"
if command -v groff > /dev/null; then
    for page in miret miret-sim; do
        warnings=$(groff -man -Tutf8 -ww -z "$prefix/share/man/man1/$page.1" 2>&1)
        [ -z "$warnings" ] || fail "$page.1: $warnings"
    done
fi

export HOME=$work/home
mkdir -p "$HOME/.config/miret"
echo "access = USR/CFG" > "$HOME/.config/miret/miret.conf"
unset MIRET_ACCESS MIRET_CONFIG
printf 'S00600004844521B\nS1130000 285F\n' > "$work/sample.tok"

MIRET_ACCESS=USR/CFG "$prefix/bin/miret-sim" --idle-timeout 20 --erase-ms 0 --tokens "$work/flash.tok" > "$work/sim.out" &
sim_pid=$!
slave=
while [ -z "$slave" ]; do
    kill -0 "$sim_pid" 2>/dev/null || fail "miret-sim did not start"
    read -r slave < "$work/sim.out" || sleep 0.01
done

MIRET_COM2=$slave "$prefix/bin/miret" "/f$work/sample.tok" < /dev/null > "$work/out" 2> "$work/err" \
    || fail "miret exited with $?: $(cat "$work/out" "$work/err")"
wait "$sim_pid" || fail "miret-sim exited with $?"
sim_pid=
[ -s "$work/err" ] && fail "miret wrote to standard error: $(cat "$work/err")"
[ "$(cat "$work/flash.tok")" = "$(printf 'S00600004844521B\nS1130000\n285F')" ] || fail "the flash holds: $(cat "$work/flash.tok")"
grep -q -- "---------------------------------- done." "$work/out" || fail "no done line: $(cat "$work/out")"
echo "installed miret: loaded with the access string of ~/.config/miret/miret.conf"
