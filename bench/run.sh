#!/bin/sh
# Benchmarks, run by `make bench` with the release build directory as $1. Each section prints
# its own figures and ends with "ratio <name> <ours/peer>" lines that scripts read.
set -eu
ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${1:-build-release}
case $BUILD in /*) ;; *) BUILD="$ROOT/$BUILD" ;; esac
CORPUS=${BENCH_CORPUS:-/tmp/bench-corpus}
MAKE_CORPUS="$ROOT/../shared/bench/make-corpus.sh"

# The corpus: made once by the shared script; without it, a small deterministic stand-in of
# system headers, a binary, zeros and pseudo-random bytes.
if [ ! -f "$CORPUS/corpus.tar" ]; then
  if [ -f "$MAKE_CORPUS" ]; then
    sh "$MAKE_CORPUS" "$CORPUS"
  else
    echo "bench: $MAKE_CORPUS not found; making a stand-in corpus" >&2
    rm -rf "$CORPUS" && mkdir -p "$CORPUS/tree/gen"
    cp -r /usr/include/linux "$CORPUS/tree/include"
    cp /bin/ls "$CORPUS/tree/ls"
    head -c 4194304 /dev/zero > "$CORPUS/tree/gen/zeros.bin"
    head -c 4194304 /dev/zero | openssl enc -aes-128-ctr -nosalt \
      -K 00000000000000000000000000000000 -iv 00000000000000000000000000000000 \
      > "$CORPUS/tree/gen/random.bin"
    tar -C "$CORPUS/tree" --sort=name --owner=0 --group=0 --numeric-owner \
      --mtime='2000-01-01 00:00:00 UTC' -cf "$CORPUS/corpus.tar" .
  fi
fi

# ---- Compression methods 1 and 3, against compress -b12 / compress -d ----
echo "== compression methods (bench_codecs) =="
"$BUILD/bench/bench_codecs" "$CORPUS/corpus.tar" "${BENCH_ROUNDS:-3}"
# ---- end of compression methods ----

# ---- Whole backups and restores, against tar -M, dar, zip -s and tar | gzip | split ----
echo "== whole backups and restores (whole_runs.py) =="
QV_BENCH_CORPUS="$CORPUS" python3 "$ROOT/bench/whole_runs.py" "$BUILD"
QV_BENCH_CORPUS="$CORPUS" python3 "$ROOT/bench/test_speed.py" "$BUILD"
