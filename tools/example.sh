#!/usr/bin/env bash
# Builds the module and runs the example valuation.
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/bootstrap.sh
bash tools/build_python.sh
${PYTHON:-python3} examples/example.py
