#!/bin/sh
# Prints the sha256 of every image of the corpus sets written under a frozen clock, so that
# a change that must leave sets byte-identical can be checked: run it before and after and
# compare the output. A frozen clock makes every time stamp the same from run to run; the
# sets are those of a running clock, as the machine-speed measurement does not depend on the
# host's clock. NO_FAKE_STAT keeps the files' own times: the set must not follow the moment
# a run starts.   set-digests.sh BUILD_DIR [CORPUS_DIR]
set -eu
build=$(cd "${1:?build directory}" && pwd)
corpus=${2:-/tmp/bench-corpus}
here=$(cd "$(dirname "$0")" && pwd)
[ -d "$corpus/tree" ] || sh "$here/../../shared/bench/make-corpus.sh" "$corpus" >/dev/null
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
printf 'corpus pass\n' > "$work/pass"
for type in 1.44M 720K; do
  for cipher in plain enciphered; do
    dir="$work/$type-$cipher"
    mkdir -p "$dir"
    set -- --yes -d A -t "$type" --disks "$dir/disk%03d.img"
    [ "$cipher" = enciphered ] && set -- "$@" --encrypt --password-file "$work/pass"
    (cd "$corpus" && NO_FAKE_STAT=1 TZ=UTC faketime -f '2026-01-01 12:00:00' "$build/bin/backup" "$@" tree >/dev/null)
    # The log is stored under the name of the run's private temporary folder, which is
    # random by design: that name is masked.
    for image in "$dir"/disk*.img; do
      sum=$(LC_ALL=C perl -0777 -pe 's/((?i)qv[a-z]*-)[A-Za-z0-9]{6}/${1}XXXXXX/g' "$image" | sha256sum | cut -d' ' -f1)
      printf '%s  %s\n' "$sum" "$type-$cipher/$(basename "$image")"
    done
  done
done
