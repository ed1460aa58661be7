#!/bin/sh
# Builds the archive reader fuzzer with clang (libFuzzer + AddressSanitizer +
# UndefinedBehaviorSanitizer). Not part of the default build or tests.
#   sh fuzz/build_archive_fuzz.sh && ./build-fuzz/archive_fuzz -max_total_time=600 -rss_limit_mb=4096
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
out="$root/build-fuzz/archive"
CXX=${CXX:-clang++}
if ! command -v "$CXX" >/dev/null 2>&1; then
  echo "clang++ not found; the fuzzer needs clang with libFuzzer" >&2
  exit 1
fi
mkdir -p "$out"
flags="-std=c++20 -O1 -g -fsanitize=address,undefined -fno-sanitize-recover=undefined"
# Engine objects carry the coverage instrumentation without the fuzzer main.
object_flags="$flags -fsanitize=fuzzer-no-link"
# The engine below the C interface, one object per source, four at a time.
find "$root/src" -name '*.cpp' ! -path '*/capi/*' | while read -r source; do
  echo "$source"
done | CXX="$CXX" FLAGS="$object_flags" ROOT="$root" OUT="$out" xargs -P "${JOBS:-4}" -I{} sh -c \
  'o="$OUT/$(echo "{}" | sed "s|$ROOT/||; s|/|_|g").o"; [ "$o" -nt "{}" ] || $CXX $FLAGS -I "$ROOT/src" -I /usr/include/suitesparse -c "{}" -o "$o"'
# shellcheck disable=SC2086
"$CXX" $flags -fsanitize=fuzzer -I "$root/src" "$root/fuzz/archive_fuzz.cpp" "$out"/*.o \
  -lzip -lumfpack -llapacke -lopenblas -lgmp -lpthread -o "$root/build-fuzz/archive_fuzz"
echo "built $root/build-fuzz/archive_fuzz"
