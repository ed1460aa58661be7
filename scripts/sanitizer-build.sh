# Shared by scripts/sanitize and scripts/tsan: configures a separate build
# directory with the given sanitizer flags (clang by default; CC and CXX pick
# other compilers), builds it and runs the CTest tests whose names match the
# given pattern (empty: all). JOBS caps the parallelism. The standard
# library's assertions are on, so that an empty optional read or an index
# past a container's end traps where it happens.
#   sanitizer_build <build dir> <flags> <test name pattern>
sanitizer_build() {
  local build_dir=$1 flags=$2 pattern=$3 exclude=${4:-}
  local jobs=${JOBS:-$(nproc 2>/dev/null || echo 2)}
  local compile_flags="$flags -D_GLIBCXX_ASSERTIONS"
  bash scripts/install-deps.sh
  cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_C_COMPILER="${CC:-clang}" -DCMAKE_CXX_COMPILER="${CXX:-clang++}" \
    -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O1 -g" -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g" \
    -DCMAKE_C_FLAGS="$flags" -DCMAKE_CXX_FLAGS="$compile_flags" \
    -DCMAKE_EXE_LINKER_FLAGS="$flags" -DCMAKE_SHARED_LINKER_FLAGS="$flags" \
    -DTALVO_BUILD_BENCH=OFF
  cmake --build "$build_dir" -j "$jobs"
  local select=()
  if [ -n "$pattern" ]; then select=(-R "$pattern"); fi
  if [ -n "$exclude" ]; then select+=(-E "$exclude"); fi
  ctest --test-dir "$build_dir" --output-on-failure --no-tests=error -j "$jobs" "${select[@]}"
}
