#!/usr/bin/env bash
# Installs what a fresh machine lacks to build and test marivel; skips what is present.
set -euo pipefail

PY=${PYTHON:-python3}

installed() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q "install ok installed"; }

apt_packages=(g++ cmake ninja-build ccache libeigen3-dev libtbb-dev nlohmann-json3-dev
              libgtest-dev libgmock-dev libbenchmark-dev)
# Debian's own interpreter has its C headers only with python3-dev.
$PY -c 'import os, sys, sysconfig
sys.exit(not os.path.exists(os.path.join(sysconfig.get_paths()["include"], "Python.h")))' 2>/dev/null \
  || apt_packages+=(python3-dev)
missing=()
for p in "${apt_packages[@]}"; do
  installed "$p" && continue
  # cmake and ninja may come from pip instead of apt
  [ "$p" = cmake ] && command -v cmake >/dev/null 2>&1 && continue
  [ "$p" = ninja-build ] && command -v ninja >/dev/null 2>&1 && continue
  missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "installing: ${missing[*]}"
  SUDO=""; [ "$(id -u)" -ne 0 ] && SUDO="sudo"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "${missing[@]}" >/dev/null
fi

pip_missing=()
$PY -c 'import nanobind, sys; sys.exit(nanobind.__version__ != "3.1.0")' 2>/dev/null || pip_missing+=("nanobind==3.1.0")
$PY -c 'import scikit_build_core' 2>/dev/null || pip_missing+=("scikit-build-core>=0.10")
$PY -c 'import pandas' 2>/dev/null || pip_missing+=("pandas")
$PY -c 'import pytest' 2>/dev/null || pip_missing+=("pytest")
$PY -c 'import xdist' 2>/dev/null || pip_missing+=("pytest-xdist")
$PY -c 'import numpy' 2>/dev/null || pip_missing+=("numpy")
if [ ${#pip_missing[@]} -gt 0 ]; then
  echo "pip installing: ${pip_missing[*]}"
  # Debian marks its own interpreter as externally managed; this machine's builds use it all the same.
  PIP_BREAK_SYSTEM_PACKAGES=1 PIP_ROOT_USER_ACTION=ignore $PY -m pip install -q "${pip_missing[@]}"
fi
