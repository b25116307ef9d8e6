#!/bin/bash
# Builds the mail-reading fuzz target with clang, apart from the main build, and runs it for a
# bounded time over its corpus. Exit 77 (a skipped test) when clang or libFuzzer is missing.
#   run_corpus.sh <source dir> <build dir> <cmake generator> <seconds>
set -u
src=$1
build=$2
generator=${3:-Ninja}
seconds=${4:-30}

clang=$(command -v clang++) || { echo "skipped: clang++ is not installed, so the fuzz target cannot be built"; exit 77; }
probe=$(mktemp -d)
trap 'rm -rf "$probe"' EXIT
echo 'extern "C" int LLVMFuzzerTestOneInput(const unsigned char*, unsigned long) { return 0; }' >"$probe/probe.cpp"
if ! "$clang" -fsanitize=fuzzer,address,undefined "$probe/probe.cpp" -o "$probe/probe" 2>"$probe/err"; then
  echo "skipped: $clang cannot link libFuzzer with the sanitizers:"
  cat "$probe/err"
  exit 77
fi

if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake -S "$src/fuzz" -B "$build" -G "$generator" -DCMAKE_CXX_COMPILER="$clang" || exit 1
fi
cmake --build "$build" --target fuzz_mime_message || exit 1

# New inputs go to a scratch folder first in the list, so the committed corpus stays as it is;
# a crash leaves its input under the build folder to be kept as a named fixture in the corpus.
scratch="$build/mime_message_found"
mkdir -p "$scratch"
exec "$build/fuzz_mime_message" -max_total_time="$seconds" -rss_limit_mb=2048 -timeout=25 \
  -artifact_prefix="$build/" -print_final_stats=1 "$scratch" "$src/fuzz/mime_message/corpus"
