#!/bin/sh
# Builds the fuzz targets with clang in build-fuzz and runs each for $1 seconds (default 60).
# Crashes are left in build-fuzz/crashes/; keep each minimised one in tests/fuzz/corpus/TARGET/,
# where the kept corpus seeds every run and CTest replays it (`-merge=1` into that folder keeps
# it small).
set -eu
SECONDS_EACH=${1:-60}
ROOT=$(cd "$(dirname "$0")/../.." && pwd)
BUILD="$ROOT/build-fuzz"
cmake -S "$ROOT" -B "$BUILD" -G Ninja -DQV_FUZZ=ON -DQV_TESTS=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DCMAKE_CXX_FLAGS="-fsanitize=fuzzer-no-link,address,undefined" >/dev/null
cmake --build "$BUILD" --target fuzz_expand1 fuzz_expand3 fuzz_fat12_reader fuzz_restore
mkdir -p "$BUILD/crashes"
# The FAT12 reader starts from a real file system: a fresh 360K disk with a file and a folder.
seed="$BUILD/corpus-fuzz_fat12_reader"
if [ ! -e "$seed/mkfs-360k" ] && command -v mkfs.fat >/dev/null && command -v mcopy >/dev/null; then
  mkdir -p "$seed"
  rm -f "$BUILD/seed.img"
  echo "a file on a seed disk" >"$BUILD/seed.txt"
  mkfs.fat -C "$BUILD/seed.img" 360 >/dev/null && mmd -i "$BUILD/seed.img" ::SUB &&
    mcopy -i "$BUILD/seed.img" "$BUILD/seed.txt" ::SUB/INNER.TXT && mcopy -i "$BUILD/seed.img" "$BUILD/seed.txt" ::OUTER.TXT &&
    head -c 16384 "$BUILD/seed.img" >"$seed/mkfs-360k"
fi
for target in fuzz_expand1 fuzz_expand3 fuzz_fat12_reader fuzz_restore; do
  corpus="$BUILD/corpus-$target"
  mkdir -p "$corpus"
  echo "fuzz: $target for ${SECONDS_EACH}s"
  "$BUILD/tests/fuzz/$target" -max_total_time="$SECONDS_EACH" -max_len=16384 -timeout=10 \
    -artifact_prefix="$BUILD/crashes/$target-" -print_final_stats=1 "$corpus" "$ROOT/tests/fuzz/corpus/$target" 2>&1 \
    | grep -E "^(#[0-9]+ +DONE|stat::number_of_executed_units|==|SUMMARY)" || true
  if ls "$BUILD/crashes/$target-"* >/dev/null 2>&1; then
    echo "fuzz: $target found a failure, see $BUILD/crashes" >&2
    exit 1
  fi
done
echo "fuzz: no failures"
