#!/usr/bin/env bash
# Builds everything and runs every test: the C++ suites under CTest, then the Python suite.
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/bootstrap.sh
PY=${PYTHON:-python3}
JOBS=${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}

cmake -S . -B build/cpp -G Ninja -DCMAKE_BUILD_TYPE=Release -DMARIVEL_BUILD_TESTS=ON \
      -DMARIVEL_BUILD_PYTHON=OFF >/dev/null
cmake --build build/cpp -j "$JOBS"
ctest --test-dir build/cpp --output-on-failure -j "$JOBS"

bash tools/build_python.sh
$PY -m pytest -q tests/python
