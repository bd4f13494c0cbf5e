#!/usr/bin/env bash
# Builds and installs the extension into the current Python, reusing the build tree between runs.
set -euo pipefail
cd "$(dirname "$0")/.."
PY=${PYTHON:-python3}
export CMAKE_BUILD_PARALLEL_LEVEL=${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}
# A failed build must stop here, not leave an older installed copy to be imported.
PIP_ROOT_USER_ACTION=ignore PIP_BREAK_SYSTEM_PACKAGES=1 $PY -m pip install -q --no-build-isolation --no-deps .
$PY -c 'import marivel'
