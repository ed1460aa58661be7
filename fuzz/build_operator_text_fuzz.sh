#!/bin/sh
# Builds the operator-text fuzzer with clang (libFuzzer + AddressSanitizer +
# UndefinedBehaviorSanitizer). Not part of the default build or tests.
#   sh fuzz/build_operator_text_fuzz.sh && ./build-fuzz/operator_text_fuzz -max_total_time=600 fuzz/operator_text_corpus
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
  -I "$root/src" \
  "$root/fuzz/operator_text_fuzz.cpp" "$root/src/operator/operator_terms.cpp" "$root"/src/basis/*.cpp \
  "$root"/src/error/*.cpp "$root"/src/core/*.cpp -lgmp \
  -o "$out/operator_text_fuzz"
echo "built $out/operator_text_fuzz"
