#!/bin/sh
# A real backup of the bundled sample folder to 720 KB floppy images, with a password and
# encryption, then a listing of the set, a restore, and a comparison with the original.
set -eu
BUILD=${1:-build}
BIN="$BUILD/bin"
DEMO="$BUILD/demo"
rm -rf "$DEMO"
mkdir -p "$DEMO/sample"
cp -R examples/sample/. "$DEMO/sample/"
# Larger generated files so the set spans several disks and uses every method: random bytes
# are stored, text and program code compress with LZW, the bitmap with run-length coding.
mkdir -p "$DEMO/sample/bin"
head -c 700000 /dev/zero | openssl enc -aes-128-ctr -nosalt \
    -K 0123456789abcdef0123456789abcdef -iv 00000000000000000000000000000000 \
    > "$DEMO/sample/bin/random.bin"
head -c 400000 "$BIN/restore" > "$DEMO/sample/bin/restore-program.bin"
python3 -c "
import sys
rows = []
for y in range(200):
    rows.append(bytes([(x // 40 + y // 25) % 4 * 60 for x in range(320)]))
sys.stdout.buffer.write(b'BM' + bytes(52) + b''.join(rows))
" > "$DEMO/sample/bin/PICTURE.BMP"
echo "demo-secret" > "$DEMO/password.txt"
chmod 600 "$DEMO/password.txt"
touch -d '2024-05-17 10:20:30' "$DEMO/sample/README.TXT"
DISKS="$DEMO/disk%03d.img"

echo "== backup of $DEMO/sample to 720 KB images, enciphered =="
"$BIN/backup" --yes --drive A --type 720K --disks "$DISKS" --password-file "$DEMO/password.txt" \
    --encrypt --compression lzw --rle-for '*.BMP' --set-name DEMO "$DEMO/sample"
ls -l "$DEMO"/disk*.img
echo "== catalogue, read from the last disk =="
"$BIN/restore" --yes --drive A --type 720K --disks "$DISKS" --password-file "$DEMO/password.txt" --list
echo "== restore to $DEMO/restored =="
"$BIN/restore" --yes --drive A --type 720K --disks "$DISKS" --password-file "$DEMO/password.txt" \
    --to "$DEMO/restored"
ORIGINAL=$(cd "$DEMO/sample" && pwd)
if diff -r "$ORIGINAL" "$DEMO/restored$ORIGINAL" >/dev/null; then
    echo "== demo: every restored file is identical to the original =="
else
    diff -r "$ORIGINAL" "$DEMO/restored$ORIGINAL" || true
    echo "== demo: the restored files differ from the originals ==" >&2
    exit 1
fi
