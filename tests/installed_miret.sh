#!/usr/bin/env bash
# An installed copy of miret: "cmake --install" of the build tree under a temporary prefix,
# then a whole load by the installed miret against the installed miret-sim. The access string
# comes from the user's own settings file under a temporary HOME only: the installed miret
# has no settings file beside it, and the instrument is told the same string directly.
# Arguments: the build directory, the cmake program, the system settings file the build names.
set -euo pipefail
build=${1:?usage: installed_miret.sh BUILD_DIR CMAKE SYSTEM_CONF}
cmake=${2:?usage: installed_miret.sh BUILD_DIR CMAKE SYSTEM_CONF}
# The system settings file the build names (its configured prefix's): a machine may hold one,
# of any version, which comes before the install's own file.
system_conf=${3:?usage: installed_miret.sh BUILD_DIR CMAKE SYSTEM_CONF}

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
for f in bin/miret bin/miret-sim share/man/man1/miret.1 share/man/man1/miret-sim.1 etc/miret.conf \
         bin/kavlo bin/kavlo-read share/man/man1/kavlo.1 share/man/man1/kavlo-read.1 \
         share/kavlo/flashdrv.s19 share/kavlo/flashdrv/flashdrv.c share/kavlo/flashdrv/crt0.S \
         share/kavlo/examples/app.s19 share/kavlo/examples/app2.s19 share/kavlo/examples/sample.tok; do
    [ -f "$prefix/$f" ] || fail "$f is not installed"
done
# The pages name the files of this install, not those of the configured prefix.
grep -q "$prefix/etc/miret.conf" "$prefix/share/man/man1/miret.1" || fail "miret.1 does not name $prefix/etc/miret.conf"
grep -q "$prefix/share/kavlo/flashdrv.s19" "$prefix/share/man/man1/kavlo.1" || fail "kavlo.1 does not name $prefix/share/kavlo/flashdrv.s19"
grep -q "@[A-Z_]*@" "$prefix"/share/man/man1/*.1 && fail "a man page keeps a placeholder: $(grep -l "@[A-Z_]*@" "$prefix"/share/man/man1/*.1)"
[ -e "$prefix/bin/miret.conf" ] && fail "miret.conf is installed beside the program"
grep -q "^access *=" "$prefix/etc/miret.conf" || fail "the installed miret.conf holds no access string"
if command -v groff > /dev/null; then
    for page in miret miret-sim; do
        warnings=$(groff -man -Tutf8 -ww -z "$prefix/share/man/man1/$page.1" 2>&1)
        [ -z "$warnings" ] || fail "$page.1: $warnings"
    done
    # No word is broken across lines, so a path copied from the page is whole.
    for page in kavlo kavlo-read kavlo-write miret miret-sim; do
        [ -f "$prefix/share/man/man1/$page.1" ] || continue
        broken=$(MANWIDTH=80 groff -man -Tutf8 -rLL=78n "$prefix/share/man/man1/$page.1" 2>/dev/null | grep -E "[[:alnum:]]‐$" || true)
        [ -z "$broken" ] || fail "$page.1 breaks words across lines: $broken"
    done
fi

# The installed driver source builds in a copy of its folder with plain make, inside that
# folder alone, into the installed driver's bytes.
if command -v m68k-linux-gnu-gcc > /dev/null && command -v m68k-linux-gnu-objcopy > /dev/null; then
    cp -r "$prefix/share/kavlo/flashdrv" "$work/mydrv"
    : > "$work/make.log"
    before=$(cd "$work" && find . | sort)
    make -s -C "$work/mydrv" > "$work/make.log" 2>&1 || fail "make in a copy of share/kavlo/flashdrv failed: $(cat "$work/make.log")"
    cmp -s "$work/mydrv/flashdrv.s19" "$prefix/share/kavlo/flashdrv.s19" || fail "the copy's flashdrv.s19 differs from the installed one"
    outside=$(cd "$work" && find . | grep -v '^./mydrv' | sort)
    [ "$outside" = "$(echo "$before" | grep -v '^./mydrv' | sort)" ] || fail "make wrote outside its folder"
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
    read -r slave 2>/dev/null < "$work/sim.out" || sleep 0.01
done

MIRET_COM2=$slave "$prefix/bin/miret" "/f$work/sample.tok" < /dev/null > "$work/out" 2> "$work/err" \
    || fail "miret exited with $?: $(cat "$work/out" "$work/err")"
wait "$sim_pid" || fail "miret-sim exited with $?"
sim_pid=
[ -s "$work/err" ] && fail "miret wrote to standard error: $(cat "$work/err")"
[ "$(cat "$work/flash.tok")" = "$(printf 'S00600004844521B\nS1130000\n285F')" ] || fail "the flash holds: $(cat "$work/flash.tok")"
grep -q -- "---------------------------------- done." "$work/out" || fail "no done line: $(cat "$work/out")"

# Without a file of the user's, the installed miret finds PREFIX/etc/miret.conf from its own
# folder, whatever prefix the build was configured for. A system file on this machine comes
# first, as documented: then these steps cannot be shown here.
rm "$HOME/.config/miret/miret.conf"
if [ -e "$system_conf" ]; then
    echo "installed miret: loaded with ~/.config/miret/miret.conf; $system_conf exists, so the steps without it are left out"
    exit 0
fi
access=$(sed -n 's/^access *= *//p' "$prefix/etc/miret.conf")
MIRET_ACCESS=$access "$prefix/bin/miret-sim" --idle-timeout 20 --erase-ms 0 --tokens "$work/flash.tok" > "$work/sim2.out" &
sim_pid=$!
slave=
while [ -z "$slave" ]; do
    kill -0 "$sim_pid" 2>/dev/null || fail "miret-sim did not start"
    read -r slave 2>/dev/null < "$work/sim2.out" || sleep 0.01
done
MIRET_COM2=$slave "$prefix/bin/miret" "/f$work/sample.tok" < /dev/null > "$work/out" 2> "$work/err" \
    || fail "miret with $prefix/etc/miret.conf exited with $?: $(cat "$work/out" "$work/err")"
wait "$sim_pid" || fail "miret-sim exited with $?"
sim_pid=
[ -s "$work/err" ] && fail "miret wrote to standard error: $(cat "$work/err")"

# Without any settings file: the message names every place tried, in order.
rm "$prefix/etc/miret.conf"
code=0
"$prefix/bin/miret" "/f$work/sample.tok" < /dev/null > "$work/out" 2> "$work/err" || code=$?
[ "$code" = 1 ] || fail "miret without settings exited with $code"
grep -qF "looked at the variable MIRET_ACCESS, then $HOME/.config/miret/miret.conf, then " "$work/err" \
    || fail "the places tried are not named: $(cat "$work/err")"
grep -qF "then $prefix/etc/miret.conf, then $prefix/bin/miret.conf)" "$work/err" \
    || fail "the places beside the program are not named: $(cat "$work/err")"
code=0
"$prefix/bin/miret-sim" > /dev/null 2> "$work/err" || code=$?
[ "$code" = 1 ] || fail "miret-sim without settings exited with $code"
grep -qF "then $prefix/etc/miret.conf, then $prefix/bin/miret.conf)" "$work/err" \
    || fail "miret-sim does not name the places tried: $(cat "$work/err")"
echo "installed miret: loaded with ~/.config/miret/miret.conf, then with $prefix/etc/miret.conf"
