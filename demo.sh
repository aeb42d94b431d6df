#!/usr/bin/env bash
# Installs what the build and the demo need when it is missing (.ci/deps.sh build), builds,
# then runs the main job against the simulated board and instrument: a kavlo programming run
# (examples/demo-kavlo.sh), then a miret load (examples/demo-miret.sh). ./test.sh installs the
# rest, for the tests.
set -euo pipefail
cd "$(dirname "$0")"
bash .ci/deps.sh build
cmake -S . -B build >/dev/null
cmake --build build -j"$(nproc)" >/dev/null
bash examples/demo-kavlo.sh build/bin
bash examples/demo-miret.sh build/bin
