#!/usr/bin/env bash
# Builds and installs the module into the current Python, then runs the example.
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/bootstrap.sh
bash tools/build_python.sh
${PYTHON:-python3} examples/example.py
