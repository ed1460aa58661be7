#!/bin/sh
# Builds the C-interface fuzzer (talvo_command_json and talvo_run_json) with
# clang (libFuzzer + AddressSanitizer + UndefinedBehaviorSanitizer, whose
# leak check is on). Not part of the default build or tests.
#   sh fuzz/build_capi_fuzz.sh && ./build-fuzz/capi_fuzz -max_total_time=600 -rss_limit_mb=4096 fuzz/corpus
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
out="$root/build-fuzz/capi"
CXX=${CXX:-clang++}
if ! command -v "$CXX" >/dev/null 2>&1; then
  echo "clang++ not found; the fuzzer needs clang with libFuzzer" >&2
  exit 1
fi
mkdir -p "$out"
flags="-std=c++20 -O1 -g -fsanitize=address,undefined -fno-sanitize-recover=undefined"
object_flags="$flags -fsanitize=fuzzer-no-link"
find "$root/src" -name '*.cpp' | CXX="$CXX" FLAGS="$object_flags" ROOT="$root" OUT="$out" xargs -P "${JOBS:-4}" -I{} sh -c \
  'o="$OUT/$(echo "{}" | sed "s|$ROOT/||; s|/|_|g").o"; [ "$o" -nt "{}" ] || $CXX $FLAGS -I "$ROOT/src" -I "$ROOT/include" -I /usr/include/suitesparse -c "{}" -o "$o"'
# shellcheck disable=SC2086
"$CXX" $flags -fsanitize=fuzzer -I "$root/src" -I "$root/include" "$root/fuzz/capi_fuzz.cpp" "$out"/*.o \
  -lzip -lumfpack -llapacke -lopenblas -lgmp -lpthread -o "$root/build-fuzz/capi_fuzz"
echo "built $root/build-fuzz/capi_fuzz"
