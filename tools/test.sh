#!/usr/bin/env bash
# Builds everything and runs every test: the C++ suites under CTest, then the Python suite against the
# freshly built module (not an installed copy).
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/bootstrap.sh
PY=${PYTHON:-python3}
JOBS=${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}
BUILD=${MARIVEL_BUILD_DIR:-build/all}

cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DMARIVEL_BUILD_TESTS=ON \
      -DMARIVEL_BUILD_PYTHON=ON -DPython_EXECUTABLE="$(command -v "$PY")" >/dev/null
cmake --build "$BUILD" -j "$JOBS"
ctest --test-dir "$BUILD" --output-on-failure -j "$JOBS"

# Much of the suite waits on child processes and signals, so workers beyond the cores still pay.
WORKERS=${PYTEST_WORKERS:-$(( JOBS > 8 ? JOBS : 8 ))}
PYTHONPATH="$PWD/$BUILD${PYTHONPATH:+:$PYTHONPATH}" $PY -m pytest -q -p no:cacheprovider -n "$WORKERS" tests/python
