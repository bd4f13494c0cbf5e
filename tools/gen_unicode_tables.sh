#!/usr/bin/env bash
# Regenerates src/scripting/parsing/unicodetables.cpp (White_Space, Alphabetic, Numeric and the printable
# test of the script lexer) from the system's ICU. Needs g++ and libicu-dev; only for regeneration: the
# build compiles the generated source and does not need ICU.
set -euo pipefail
cd "$(dirname "$0")/.."
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
g++ -std=c++20 -O1 -o "$tmp/unicode_tables" tools/unicode_tables.cpp $(pkg-config --cflags --libs icu-uc)
"$tmp/unicode_tables" > "$tmp/unicodetables.cpp"
mv "$tmp/unicodetables.cpp" src/scripting/parsing/unicodetables.cpp
echo "wrote src/scripting/parsing/unicodetables.cpp"
