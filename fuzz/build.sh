#!/bin/sh
# Builds the JSON reader fuzzer with clang (libFuzzer + AddressSanitizer +
# UndefinedBehaviorSanitizer). Not part of the default build or tests.
#   sh fuzz/build.sh && ./build-fuzz/json_reader_fuzz -max_total_time=600 fuzz/corpus
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
out="$root/build-fuzz"
CXX=${CXX:-clang++}
if ! command -v "$CXX" >/dev/null 2>&1; then
  echo "clang++ not found; the fuzzer needs clang with libFuzzer" >&2
  exit 1
fi
mkdir -p "$out"
"$CXX" -std=c++20 -O1 -g -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
  -I "$root/src" -I "$root/tests" \
  "$root/fuzz/json_reader_fuzz.cpp" "$root"/src/json/*.cpp "$root"/src/error/*.cpp "$root"/src/core/*.cpp \
  -o "$out/json_reader_fuzz"
echo "built $out/json_reader_fuzz"
