#!/usr/bin/env bash
# Builds, then runs the main job against the simulated board and instrument.
set -euo pipefail
cd "$(dirname "$0")"
cmake -S . -B build >/dev/null
cmake --build build -j"$(nproc)" >/dev/null
echo "demo: filled in as the programs land"
