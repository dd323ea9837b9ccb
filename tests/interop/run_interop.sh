#!/bin/sh
# Backs up one mixed tree in several ways with the real backup program and reads every set back
# with the independent reader (qv_reader.py), which knows nothing of the engine but the set
# format. Every restored file must equal its source byte for byte.
#
#   run_interop.sh <bin dir>      (the folder holding the built backup program)
#
# QV_INTEROP_KEEP=1 keeps the work folder for a look afterwards.
set -eu

bin_dir=${1:?usage: run_interop.sh <bin dir>}
here=$(cd "$(dirname "$0")" && pwd)
reader="$here/qv_reader.py"
python=${PYTHON:-python3}

work=$(mktemp -d "${TMPDIR:-/tmp}/qvi.XXXXXX")
# QV_INTEROP_KEEP=1 keeps the disks, the restored trees and the reader's reports.
if [ "${QV_INTEROP_KEEP:-0}" = 1 ]; then
    echo "work folder: $work"
else
    trap 'chmod -R u+w "$work" 2>/dev/null; rm -rf "$work"' EXIT
fi
src="$work/src"
failures=0

fail() {
    echo "FAILED: $*" >&2
    failures=$((failures + 1))
}

"$python" "$reader" --self-test || fail "reader self-test"

# A deterministic tree of about 2 MB: text, random bytes, zeros, runs of DFh (the run-length
# escape byte), empty files, sizes around the 8,192-byte block and the 2,048-byte trial, and file
# names of every length up to the longest stored name (130 characters with the C:\ prefix).
"$python" - "$src" <<'EOF'
import os, random, sys
src = sys.argv[1]
rng = random.Random(1987)
def put(rel, data, mtime=None):
    path = os.path.join(src, rel)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)
    stamp = mtime if mtime is not None else 1000000000 + 2 * rng.randrange(10 ** 7)
    os.utime(path, (stamp, stamp))
words = [b"floppy", b"track", b"sector", b"cluster", b"backup", b"restore", b"volume",
         b"index", b"the", b"a", b"of", b"and", b"record", b"trailer", b"stream"]
def text(n):
    out = bytearray()
    while len(out) < n:
        out += rng.choice(words) + (b"\r\n" if rng.random() < 0.1 else b" ")
    return bytes(out[:n])
# The first two files fill most of a 720 KB volume and cross into the next one: random bytes
# (stored by every method), then runs and literals that both methods compress, so that a
# compressed stream, and its cipher state, run on across the volume change.
put("A/NOISE.BIN", rng.randbytes(600000))
runs = bytearray()
while len(runs) < 400000:
    runs += rng.randbytes(rng.randrange(1, 17))
    runs += bytes([rng.choice([0xDF, rng.randrange(256)])]) * rng.randrange(4, 21)
put("B/RUNS.DAT", bytes(runs))
put("TEXT/README.TXT", text(120000))
put("TEXT/NOTES.TXT", text(9000))
put("TEXT/SMALL.TXT", b"hello\r\n")
put("RANDOM/R8192.BIN", rng.randbytes(8192))
put("RANDOM/R8193.BIN", rng.randbytes(8193))
put("RANDOM/R2048.BIN", rng.randbytes(2048))
put("RANDOM/ONE.BIN", b"\xdf")
put("ZEROS/ZERO.DAT", bytes(200000))
put("ZEROS/Z16K.DAT", bytes(16384))
put("RUNS/DF.DAT", b"\xdf" * 100000)
mixed = bytearray()
while len(mixed) < 120000:
    mixed += bytes([rng.choice([0xDF, 0xDF, 0x00, 0x61, rng.randrange(256)])]) * rng.choice(
        [1, 2, 3, 4, 5, 255, 256, 257, 600])
put("RUNS/MIXED.DAT", bytes(mixed))
put("RUNS/TEXTRUNS.DAT", b"".join(text(rng.randrange(1, 300)) + b"\xdf" * rng.randrange(1, 400)
                                   for _ in range(600)))
# Half-compressible data: the trial picks a method, the rest of the file disagrees.
put("MIXED/HALF.BIN", text(3000) + rng.randbytes(150000) + bytes(60000))
for i in range(4):
    put("EMPTY/E%d" % i, b"")
put("EMPTY/NOT.EMP", b"x")
# Names of every length; the stored name is "C:" + the host path with backslashes.
names_dir = os.path.join(src, "N")
room = 130 - len("C:" + names_dir + "/")
alphabet = "abcdefghijklmnopqrstuvwxyz0123456789_-"
for length in range(1, room + 1):
    name = "".join(alphabet[(length + i) % len(alphabet)] for i in range(length))
    if length >= 5:
        name = name[:length - 4] + ".ext"
    put("N/" + name, rng.randbytes(rng.randrange(0, 3000)) if length % 3 else text(length * 37))
print("tree: %d names, longest %d characters" % (room, len("C:" + names_dir + "/") + room))
EOF
chmod 444 "$src/TEXT/SMALL.TXT"

echo "Secret-Pw-14ch" >"$work/password"
echo "Wrong-Pw-14chr" >"$work/wrong"

# run <case> <disk type> <backup options...>: backs up $tree (the mixed tree unless set).
tree=$src
run() {
    name=$1
    type=$2
    shift 2
    disks="$work/$name"
    mkdir -p "$disks"
    if ! "$bin_dir/backup" --yes -d A -t "$type" --disks "$disks/disk%03d.img" \
            --temp-dir "$work" "$@" "$tree" >"$disks/backup.txt" 2>&1; then
        cat "$disks/backup.txt" >&2
        fail "$name: backup"
        return
    fi
    set -- "$disks"/disk*.img
    out="$work/out-$name"
    password_option=""
    case "$name" in *password*|*encrypt*) password_option="--password-file $work/password" ;; esac
    # shellcheck disable=SC2086
    if ! "$python" "$reader" $password_option --out "$out" "$@" >"$disks/reader.txt" 2>&1; then
        cat "$disks/reader.txt" >&2
        fail "$name: the reader did not restore every file"
    fi
    if ! diff -r "$tree" "$out$tree" >&2; then
        fail "$name: restored tree differs from the source"
    fi
    # DOS keeps write times in two-second steps; the sources have even seconds.
    if ! (cd "$tree" && find . -type f | while read -r f; do
              [ "$(stat -c %Y "$f")" = "$(stat -c %Y "$out$tree/$f")" ] || echo "$f"
          done) | { ! grep .; } >&2; then
        fail "$name: restored write times differ"
    fi
    if [ "$tree" = "$src" ]; then
        grep -q "SMALL.TXT .* attr=21h" "$disks/reader.txt" ||
            fail "$name: the read-only file was not reported as read-only"
    fi
    echo "$name: $# disks, $(tail -n 1 "$disks/reader.txt")"
}

run plain 720K
run encrypt 720K --encrypt --password-file "$work/password"
# A password without encryption: the volumes still carry the check material.
run rle-password 720K --method rle --password-file "$work/password"
run stored 720K --compression none
run big-stored-encrypt 1.44M --compression none --encrypt --password-file "$work/password"
run small 360K

# Volume ends: a first file sized so that exactly k bytes of the first 360 KB volume remain after
# its trailer, then small files (empty, 1 byte, ...). Around these k the next record, an empty
# file's trailer, a stored file's data end or a run-length end code meet the end of the volume.
# Stored data and run-length data without runs or DFh have a size known in advance.
for method in stored rle; do
    for k in 0 1 2 3 60 150 151 152 153; do
        tree="$work/tree-$method-$k"
        "$python" - "$tree" "$method" "$k" <<'EOF'
import os, random, sys
tree, method, room = sys.argv[1], sys.argv[2], int(sys.argv[3])
full_data_file = 358250
rng = random.Random(room)
def plain(n):
    out = bytearray()
    while len(out) < n:
        b = rng.randrange(256)
        if b != 0xDF and (not out or out[-1] != b):
            out.append(b)
    return bytes(out)
os.makedirs(tree)
first = os.path.join(tree, "F1")
record = 18 + len("C:" + first) + 1
end_code = 2 if method == "rle" else 0
with open(first, "wb") as f:
    f.write(plain(full_data_file - room - record - end_code - 2))
for i, n in enumerate([0, 1, 5, 300, 2000]):
    with open(os.path.join(tree, "G%d" % i), "wb") as f:
        f.write(plain(n))
for name in os.listdir(tree):
    os.utime(os.path.join(tree, name), (1200000000, 1200000000))
EOF
        if [ "$method" = rle ]; then
            run "edge-$method-$k" 360K --method rle --min-saving 0
        else
            run "edge-$method-$k" 360K --compression none
        fi >/dev/null
    done
done
echo "volume ends: done"

# More files than one volume's index can list (1,359): the index, not the disk, ends volume 1.
tree="$work/tree-index"
"$python" - "$tree" <<'EOF'
import os, sys
tree = sys.argv[1]
os.makedirs(tree)
for i in range(1400):
    path = os.path.join(tree, "F%04d" % i)
    with open(path, "wb") as f:
        f.write(b"" if i % 2 else bytes([i % 256]) * (i % 7))
    os.utime(path, (1200000000, 1200000000))
EOF
run full-index 720K
if [ "$(grep -c " vol 1[ -]" "$work/full-index/reader.txt")" -ne 1359 ]; then
    fail "full-index: volume 1 does not hold 1359 records"
fi
tree=$src

# A set with a password opens only with that password, enciphered or not.
for name in encrypt rle-password; do
    if "$python" "$reader" --password-file "$work/wrong" --out "$work/out-wrong" \
            "$work/$name"/disk*.img >"$work/wrong.txt" 2>&1 ||
            ! grep -q "wrong password" "$work/wrong.txt"; then
        cat "$work/wrong.txt" >&2
        fail "$name: the reader did not refuse the wrong password"
    fi
done

if [ "$failures" -ne 0 ]; then
    echo "$failures failures" >&2
    exit 1
fi
echo "all sets read back by the independent reader"
