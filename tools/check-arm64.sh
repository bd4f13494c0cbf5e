#!/usr/bin/env bash
# Cross-builds marivel for 64-bit Arm Linux and runs the C++ suites and the Python tests under qemu-user.
# The arm64 libraries (TBB, GoogleTest, Python and its test packages) are unpacked into a private sysroot
# under build/arm64; nothing is installed over the host's own libraries. Not part of CI.
#
# Every test runs under the emulator, where an instruction costs some five to twenty times what it costs on
# the machine. The Python suite runs on as many workers as there are cores, with MARIVEL_EMULATED=1 (read by
# tests/python/emulation.py): the cases whose work is only a size run smaller there, each at a size that still
# makes the same check (a run stopped by Ctrl-C still lasts seconds past its signal, under the same bound):
# the Ctrl-C runs of tests/python/test_long_runs_*.py and test_script_long_runs.py at a tenth or a fifth of
# their quotes, fixings, paths, coupons, events and script text. The dict forms' writers of
# test_long_runs_conversions.py run at half their size and its quotes' table at its own: their loops run only
# some five times slower there, and a tenth of them would end before the signal. The cases that lower the
# address-space limit are skipped at once, since the emulator accepts the limit and ignores it (a bare child
# finds that out first, in place of each case's own child after a minute of set-up). The CPU-time bounds of
# the Fourier engine's refusals are fifty times theirs on the machine there (emulation.cpu_bound): numeric code
# runs some tens of times slower, and a refusal that did the work it should skip would still exceed them.
# What a case bounds of the process's memory is the emulated program's own there (emulation.memory): the emulator's
# translated code and heap grow with each new stretch of code, and it keeps a heap shrunk by brk resident.
# A whole run from a fresh clone on six cores (CMAKE_BUILD_PARALLEL_LEVEL=6, six pytest workers, the compiler cache
# holding an earlier build) took 60 minutes: the sysroot, the cross build, the C++ suites and the fuzz run 6, the
# Python suite 54 (5,398 passed, 248 skipped).
set -euo pipefail
cd "$(dirname "$0")/.."
JOBS=${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}
ROOT=${MARIVEL_ARM64_DIR:-$PWD/build/arm64}
SYSROOT=$ROOT/sysroot
APT=$ROOT/apt
BUILD=$ROOT/build

# Host tools: the cross compiler and the user-mode emulator.
need=()
for p in g++-aarch64-linux-gnu qemu-user; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || need+=("$p")
done
if [ ${#need[@]} -gt 0 ]; then
  SUDO=""; [ "$(id -u)" -ne 0 ] && SUDO="sudo"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "${need[@]}" >/dev/null
fi
bash tools/bootstrap.sh   # host-side build tools (cmake, ninja, nanobind's CMake files)

# The sysroot: arm64 packages resolved by a private apt state against the host's Debian sources.
# (A sysroot made before the test packages included pytest-xdist is made again.)
if [ ! -f "$SYSROOT/.complete" ] || [ ! -d "$SYSROOT/usr/lib/python3/dist-packages/xdist" ]; then
  rm -rf "$SYSROOT" "$APT"
  mkdir -p "$APT/lists/partial" "$APT/cache/archives/partial" "$APT/sources.list.d" "$SYSROOT"
  : > "$APT/status"
  if [ -f /etc/apt/sources.list.d/debian.sources ]; then
    cp /etc/apt/sources.list.d/debian.sources "$APT/sources.list.d/"
  else
    cp /etc/apt/sources.list "$APT/sources.list.d/debian.list"
  fi
  opts=(-o "Dir::State=$APT" -o "Dir::State::status=$APT/status" -o "Dir::Cache=$APT/cache"
        -o "Dir::Etc::SourceList=/dev/null" -o "Dir::Etc::SourceParts=$APT/sources.list.d"
        -o "APT::Architecture=arm64" -o "APT::Architectures::=arm64" -o "Debug::NoLocking=1"
        -o "APT::Install-Recommends=false")
  apt-get "${opts[@]}" update -qq
  apt-get "${opts[@]}" install -y -qq --download-only \
    libc6-dev libstdc++-12-dev libtbb-dev libgtest-dev libgmock-dev libeigen3-dev nlohmann-json3-dev \
    libpython3.11-dev python3.11 python3-pytest python3-pytest-xdist python3-numpy python3-pandas libasan8 \
    libubsan1 >/dev/null
  for deb in "$APT"/cache/archives/*.deb; do dpkg-deb -x "$deb" "$SYSROOT"; done
  # Absolute links point into the host; point them into the sysroot instead.
  find "$SYSROOT" -type l -lname '/*' | while read -r link; do
    ln -sfn "$SYSROOT$(readlink "$link")" "$link"
  done
  # What dpkg's alternatives would link (BLAS and LAPACK for numpy), linked by hand.
  for lib in "$SYSROOT"/usr/lib/aarch64-linux-gnu/{blas,lapack}/lib*.so.3; do
    [ -e "$lib" ] && ln -sfn "$lib" "$SYSROOT/usr/lib/aarch64-linux-gnu/$(basename "$lib")"
  done
  touch "$SYSROOT/.complete"
fi

# The cross build: the emulator runs every test executable CTest starts.
cat > "$ROOT/toolchain.cmake" <<TOOLCHAIN
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
set(CMAKE_SYSROOT "$SYSROOT")
set(CMAKE_CXX_FLAGS_INIT -Wno-psabi)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-aarch64 -L "$SYSROOT")
TOOLCHAIN
PY=${PYTHON:-python3}
cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_TOOLCHAIN_FILE="$ROOT/toolchain.cmake" \
      -DMARIVEL_BUILD_TESTS=ON -DMARIVEL_BUILD_PYTHON=ON -DPython_EXECUTABLE="$(command -v "$PY")" \
      -DPython_INCLUDE_DIR="$SYSROOT/usr/include/python3.11" >/dev/null
cmake --build "$BUILD" -j "$JOBS"

export QEMU_LD_PREFIX=$SYSROOT
# Death tests cannot re-execute the binary under the emulator; forking alone works. The fuzz run's leak
# check needs ptrace, which the emulator lacks, so it runs here without it.
status=0
GTEST_DEATH_TEST_STYLE=fast ctest --test-dir "$BUILD" --output-on-failure -j "$JOBS" -E script_parser_fuzz || status=1
ASAN_OPTIONS=detect_leaks=0 qemu-aarch64 "$BUILD/script_parser_fuzz" --seconds 3 tests/fuzz/script_parser/corpus \
  || status=1

# The Python tests on the emulated interpreter. The interpreter sees the wrapper as its own executable, so
# tests that start a fresh interpreter start it through the emulator too.
mkdir -p "$ROOT/py" "$ROOT/bin"
cp "$BUILD"/marivel.cpython-311-*.so "$ROOT/py/marivel.cpython-311-aarch64-linux-gnu.so"
# The allocation-failure library the tests preload into their children is looked for beside the module.
cp "$BUILD"/libmarivel_allocfail.so "$ROOT/py/"
cat > "$ROOT/bin/python3" <<WRAPPER
#!/bin/sh
QEMU_LD_PREFIX="$SYSROOT" exec qemu-aarch64 -0 "\$0" "$SYSROOT/usr/bin/python3.11" "\$@"
WRAPPER
chmod +x "$ROOT/bin/python3"
MARIVEL_EMULATED=1 PYTHONPATH="$ROOT/py" "$ROOT/bin/python3" -m pytest -q -p no:cacheprovider -n "$JOBS" tests/python \
  || status=1
exit $status
