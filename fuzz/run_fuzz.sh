#!/bin/bash
# Builds the libFuzzer targets with clang, apart from the main build, or runs one of them for a
# bounded time over its corpus. Exit 77 (a skipped test) when clang or libFuzzer is missing.
#   run_fuzz.sh <source dir> <build dir> <cmake generator> build
#   run_fuzz.sh <source dir> <build dir> <cmake generator> run <name> <seconds>
# <name> is the corpus folder under fuzz/ (mime_message runs build/fuzz_mime_message).
set -u
src=$1
build=$2
generator=${3:-Ninja}
what=${4:-build}

clang=$(command -v clang++) || { echo "skipped: clang++ is not installed, so the fuzz targets cannot be built"; exit 77; }
probe=$(mktemp -d)
trap 'rm -rf "$probe"' EXIT
echo 'extern "C" int LLVMFuzzerTestOneInput(const unsigned char*, unsigned long) { return 0; }' >"$probe/probe.cpp"
if ! "$clang" -fsanitize=fuzzer,address,undefined "$probe/probe.cpp" -o "$probe/probe" 2>"$probe/err"; then
  echo "skipped: $clang cannot link libFuzzer with the sanitizers:"
  cat "$probe/err"
  exit 77
fi

if [ "$what" = build ]; then
  if [ ! -f "$build/CMakeCache.txt" ]; then
    # Through ccache where it is installed, so a clean checkout's fuzz build is served from an
    # earlier one of the same sources.
    launcher=()
    if ccache=$(command -v ccache); then launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER="$ccache"); fi
    cmake -S "$src/fuzz" -B "$build" -G "$generator" -DCMAKE_CXX_COMPILER="$clang" "${launcher[@]}" || exit 1
  fi
  exec cmake --build "$build" --parallel "${FUZZ_BUILD_JOBS:-2}"
fi

name=$5
seconds=${6:-60}
target="$build/fuzz_$name"
[ -x "$target" ] || { echo "$target was not built"; exit 1; }
# New inputs go to a scratch folder first in the list, so the committed corpus stays as it is.
# A crash stops the run with a failure and leaves its input as $build/<name>-crash-<hash>: fix
# the fault, then keep that input in the corpus under a name saying what it holds.
scratch="$build/${name}_found"
mkdir -p "$scratch"
exec "$target" -max_total_time="$seconds" -rss_limit_mb=2048 -malloc_limit_mb=512 -timeout=25 \
  -artifact_prefix="$build/$name-" -print_final_stats=1 "$scratch" "$src/fuzz/$name/corpus"
