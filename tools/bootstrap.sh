#!/usr/bin/env bash
# Installs what a fresh machine lacks to build and test marivel; skips what is present.
set -euo pipefail

apt_packages=(g++ cmake ninja-build ccache libeigen3-dev libtbb-dev nlohmann-json3-dev
              libgtest-dev libgmock-dev libbenchmark-dev)
missing=()
for p in "${apt_packages[@]}"; do
  dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p")
done
# cmake and ninja may come from pip instead of apt
command -v cmake >/dev/null 2>&1 && missing=("${missing[@]/cmake}")
command -v ninja >/dev/null 2>&1 && missing=("${missing[@]/ninja-build}")
missing=($(printf '%s\n' "${missing[@]}" | grep -v '^$' || true))
if [ ${#missing[@]} -gt 0 ]; then
  echo "installing: ${missing[*]}"
  SUDO=""; [ "$(id -u)" -ne 0 ] && SUDO="sudo"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "${missing[@]}" >/dev/null
fi

PY=${PYTHON:-python3}
pip_missing=()
$PY -c 'import nanobind, sys; sys.exit(nanobind.__version__ != "3.1.0")' 2>/dev/null || pip_missing+=("nanobind==3.1.0")
$PY -c 'import scikit_build_core' 2>/dev/null || pip_missing+=("scikit-build-core>=0.10")
$PY -c 'import pandas' 2>/dev/null || pip_missing+=("pandas")
$PY -c 'import pytest' 2>/dev/null || pip_missing+=("pytest")
$PY -c 'import numpy' 2>/dev/null || pip_missing+=("numpy")
if [ ${#pip_missing[@]} -gt 0 ]; then
  echo "pip installing: ${pip_missing[*]}"
  $PY -m pip install -q "${pip_missing[@]}"
fi
