#!/usr/bin/env bash
# kavlo part of the main job; argument: the directory of the programs.
# Programs the simulated board: a full run (erase, program, verify) of app.s19, then an
# appending run of app2.s19, and shows the flash image they leave.
set -euo pipefail
bin=$(cd "$1" && pwd)
examples=$(cd "$(dirname "$0")" && pwd)
flash="$bin/../kavlo-flash.bin"
rm -f "$flash"
export KAVLO_LPT1=sim KAVLO_SIM_FLASH="$flash"
unset KAVLO_SIM_FAULT
cd "$examples"

echo "== kavlo /Dflashdrv.s19 /Fapp.s19 /V   (erase, program, verify)"
"$bin/kavlo" /Dflashdrv.s19 /Fapp.s19 /V
echo
echo "== kavlo /A /Dflashdrv.s19 /Fapp2.s19 /V   (append, no erase)"
"$bin/kavlo" /A /Dflashdrv.s19 /Fapp2.s19 /V
echo

flash=$(cd "$(dirname "$flash")" && pwd)/$(basename "$flash")
echo "== the board's flash: $flash ($(stat -c %s "$flash") bytes, a raw image from address 0)"
od -A x -t x1 -N 16 "$flash"
od -A x -t x1 -j 0x40000 -N 16 "$flash"
if command -v srec_cat >/dev/null; then
    if srec_cat '(' app.s19 app2.s19 ')' -fill 0xFF 0 0x80000 -o - -binary | cmp -s - "$flash"; then
        echo "   same as srec_cat's reading of app.s19 and app2.s19 over erased flash"
    else
        echo "   DIFFERS from srec_cat's reading of app.s19 and app2.s19" >&2
        exit 1
    fi
fi

echo
echo "== KAVLO_LPT1=ftdi:sim kavlo /Dflashdrv.s19 /Fapp.s19 /V   (the same run on the USB cable's model)"
KAVLO_LPT1=ftdi:sim KAVLO_SIM_FLASH="$bin/../kavlo-flash-usb.bin" "$bin/kavlo" /Dflashdrv.s19 /Fapp.s19 /V
