#!/usr/bin/env python3
"""Independent reader of Quorvex backup sets, from raw floppy image files.

Written from the set format alone and sharing nothing with the engine, so that a set our
programs write is shown readable by any faithful reader. It reads each volume as a plain FAT12
disk (boot sector, FAT, root directory with the label, the data file and the directory file),
checks identity, sequence and password, walks the record index of every volume directory,
follows each file's data across volumes, deciphers it, expands it (stored, LZW or run-length),
checks the CRC trailer and writes the file into an output folder.

    qv_reader.py [--password-file F] --out DIR disk001.img disk002.img ...
    qv_reader.py --self-test

Exit status: 0 when every file was restored with a matching CRC and the set was sound, 1
otherwise, 2 for a usage error. One line per file is printed.

Beyond what a restore needs, the reader is strict about the layout (both FAT copies equal,
contiguous data file, directory file in the last 8 sectors, every byte of every data file used
exactly once by a record, file data or a trailer), because its purpose is to catch a writer
that strays from the format.
"""

import argparse
import os
import sys
import tempfile
import time

SECTOR_BYTES = 512
DEFAULT_DISK_MARK = b"TRELLWYN"
BOOT_SIGNATURE = 0xAA55
VOLUME_DIRECTORY_BYTES = 4096
INDEX_START = 16
INDEX_END = 4096
# Markers as the little-endian value of their bytes: FF FF FE and FF FF FF.
CONTINUATION_MARKER = 0xFEFFFF
END_OF_SET_MARKER = 0xFFFFFF
RECORD_FIXED_BYTES = 18
RECORD_MAX_BYTES = 150
TRAILER_BYTES = 2
LABEL_ATTRIBUTE = 0x08
PASSWORD_MAX_CHARS = 14
CHECK_MATERIAL_BYTES = 15
CIPHER_FOLD_START = 0x5A3C
ENCRYPTED_FLAG = 0x01
FAT_END_OF_CHAIN = 0xFF8
BOOT_JUMP = bytes([0xEB, 0x3C, 0x90])
BOOT_FILE_SYSTEM = b"FAT12   "
# Prints the message at 7C60h, waits for a key and asks the BIOS to boot again.
BOOT_CODE = bytes.fromhex("FA33C08ED0BC007CFB8CC88ED8BE607CB40EBB0700ACCD100AC075F432E4CD16CD19")
BOOT_MESSAGE_OFFSET = 0x60
BOOT_LAST_ZERO = 0x1FD
CRC_FLAG_VALUES = (0x00, 0xFF)

# Total sectors of each disk type the sets are written on.
DISK_TYPES = {720: "360K", 2400: "1.2M", 1440: "720K", 2880: "1.44M", 5760: "2.88M"}
# Layout of each type: media descriptor, sectors per track, heads, sectors per FAT, root
# entries, sectors per cluster, first data sector, first sector and first cluster of the
# directory file.
VOLUME_LAYOUTS = {
    "360K": (0xFD, 9, 2, 2, 112, 2, 12, 712, 352),
    "1.2M": (0xF9, 15, 2, 7, 224, 1, 29, 2392, 2365),
    "720K": (0xF9, 9, 2, 3, 112, 2, 14, 1432, 711),
    "1.44M": (0xF0, 18, 2, 9, 224, 1, 33, 2872, 2841),
    "2.88M": (0xF0, 36, 2, 9, 240, 2, 34, 5752, 2861),
}
# The last track keeps the directory file and 150 unused bytes free of stream data.
LAST_TRACK_RESERVE = 4096 + 150


class FormatError(Exception):
    """The set departs from the format; the message says where."""


def le16(data, offset):
    return data[offset] | (data[offset + 1] << 8)


def le24(data, offset):
    return data[offset] | (data[offset + 1] << 8) | (data[offset + 2] << 16)


def le32(data, offset):
    return le16(data, offset) | (le16(data, offset + 2) << 16)


# ---------------------------------------------------------------------------------------------
# CRC-16 (polynomial 1021h, initial 0, most significant bit first, no final xor) and cipher.

def _make_crc_table():
    table = []
    for i in range(256):
        crc = i << 8
        for _ in range(8):
            crc = ((crc << 1) ^ 0x1021) if crc & 0x8000 else (crc << 1)
            crc &= 0xFFFF
        table.append(crc)
    return table


CRC_TABLE = _make_crc_table()


def crc16_update(crc, data):
    for b in data:
        crc = CRC_TABLE[((crc >> 8) ^ b) & 0xFF] ^ ((crc << 8) & 0xFFFF)
    return crc


def key_fold(data):
    low = CIPHER_FOLD_START & 0xFF
    high = CIPHER_FOLD_START >> 8
    for x in data:
        low = (low + x) & 0xFF
        high = ((high ^ low) + 1) & 0xFF
    return (high << 8) | low


class Cipher:
    """The byte-wise stream cipher; the state runs on across calls (blocks and volumes)."""

    def __init__(self, state):
        self.low = state & 0xFF
        self.high = state >> 8

    @property
    def state(self):
        return (self.high << 8) | self.low

    def encipher(self, data):
        out = bytearray(len(data))
        low, high = self.low, self.high
        for i, p in enumerate(data):
            t = p ^ low
            low = (low + p + 1) & 0xFF
            out[i] = t ^ high
            high = (high + t + 1) & 0xFF
        self.low, self.high = low, high
        return bytes(out)

    def decipher(self, data):
        out = bytearray(len(data))
        low, high = self.low, self.high
        for i, e in enumerate(data):
            t = e ^ high
            high = (high + t + 1) & 0xFF
            p = t ^ low
            low = (low + p + 1) & 0xFF
            out[i] = p
        self.low, self.high = low, high
        return bytes(out)


def password_check_material(identity, password):
    """The 15 bytes every volume carries: the password enciphered under the identity's fold."""
    enciphered = Cipher(key_fold(identity)).encipher(password)
    return enciphered + bytes(CHECK_MATERIAL_BYTES - len(enciphered))


# ---------------------------------------------------------------------------------------------
# Expanders. Each reads a ByteSource: next() gives 0-255, or END_OF_DATA where the file's
# data end by the index rule. Volume changes happen inside the source, invisible here.

END_OF_DATA = 256


class ExpandError(Exception):
    pass


def expand_stored(source):
    out = bytearray()
    while True:
        b = source.next()
        if b == END_OF_DATA:
            return bytes(out), False
        out.append(b)


LZW_NO_OP = 256
LZW_BLOCK_END = 257
LZW_WIDEN = 258
LZW_END = 259
LZW_RESET = 260
LZW_FIRST_ENTRY = 265
LZW_TABLE_SIZE = 4096
LZW_MIN_WIDTH = 9
LZW_MAX_WIDTH = 12


def expand_lzw(source):
    """Method 1. Returns (bytes, True); the stream must end with its end code."""
    out = bytearray()
    prefix = [0] * LZW_TABLE_SIZE
    suffix = [0] * LZW_TABLE_SIZE
    bits = 0
    bit_count = 0
    width = LZW_MIN_WIDTH
    next_code = LZW_FIRST_ENTRY
    first_code = True
    old_code = -1
    first_byte = 0
    while True:
        while bit_count < width:
            b = source.next()
            if b == END_OF_DATA:
                raise ExpandError("method 1 data end in the middle of a code")
            bits |= b << bit_count
            bit_count += 8
        code = bits & ((1 << width) - 1)
        bits >>= width
        bit_count -= width
        if code == LZW_END:
            return bytes(out), True
        if code == LZW_NO_OP or LZW_RESET < code < LZW_FIRST_ENTRY:
            continue
        if code == LZW_BLOCK_END:
            bits = 0
            bit_count = 0
            continue
        if code == LZW_WIDEN:
            if width == LZW_MAX_WIDTH:
                raise ExpandError("method 1 widens beyond 12 bits")
            width += 1
            continue
        if code == LZW_RESET:
            width = LZW_MIN_WIDTH
            next_code = LZW_FIRST_ENTRY
            first_code = True
            continue
        in_code = code
        stack = bytearray()
        k = code
        if k >= next_code:
            # Stricter than needed: only the entry about to be made can be used early.
            if first_code or k > next_code:
                raise ExpandError("method 1 code %d is not yet defined (next entry %d)"
                                  % (k, next_code))
            stack.append(first_byte)
            k = old_code
        while k > 255:
            if k < LZW_FIRST_ENTRY:
                raise ExpandError("method 1 string runs into control code %d" % k)
            stack.append(suffix[k])
            if len(stack) > LZW_TABLE_SIZE:
                raise ExpandError("method 1 string longer than the stack")
            k = prefix[k]
        first_byte = k
        stack.append(k)
        stack.reverse()
        out += stack
        if first_code:
            first_code = False
        else:
            if next_code == LZW_TABLE_SIZE:
                raise ExpandError("method 1 makes an entry beyond code 4095")
            prefix[next_code] = old_code
            suffix[next_code] = k
            next_code += 1
        old_code = in_code


RLE_ESCAPE = 0xDF


def expand_rle(source):
    """Method 3. Returns (bytes, ended_by_end_code); end of data also ends the stream."""
    out = bytearray()
    while True:
        b = source.next()
        if b == END_OF_DATA:
            return bytes(out), False
        if b != RLE_ESCAPE:
            out.append(b)
            continue
        n = source.next()
        if n == END_OF_DATA:
            return bytes(out), False
        if n == 0:
            return bytes(out), True
        if n < 4:
            out += bytes([RLE_ESCAPE]) * n
            continue
        value = source.next()
        if value == END_OF_DATA:
            return bytes(out), False
        out += bytes([value]) * n


EXPANDERS = {0: expand_stored, 1: expand_lzw, 3: expand_rle}
METHOD_NAMES = {0: "stored", 1: "lzw", 3: "rle"}


# ---------------------------------------------------------------------------------------------
# Volumes.

class Volume:
    """One disk of the set, read as FAT12 and checked against the volume layout."""

    def __init__(self, path, disk_mark):
        self.path = path
        with open(path, "rb") as f:
            image = f.read()
        self.image = image
        if len(image) < SECTOR_BYTES or len(image) % SECTOR_BYTES:
            raise FormatError("%s: not a whole number of sectors (%d bytes)" % (path, len(image)))
        boot = image[:SECTOR_BYTES]
        if le16(boot, 0x1FE) != BOOT_SIGNATURE:
            raise FormatError("%s: no boot signature 55 AA" % path)
        self.bytes_per_sector = le16(boot, 0x0B)
        self.sectors_per_cluster = boot[0x0D]
        self.reserved_sectors = le16(boot, 0x0E)
        self.fat_count = boot[0x10]
        self.root_entries = le16(boot, 0x11)
        self.total_sectors = le16(boot, 0x13)
        self.media_descriptor = boot[0x15]
        self.sectors_per_fat = le16(boot, 0x16)
        if self.bytes_per_sector != SECTOR_BYTES or self.sectors_per_cluster not in (1, 2) \
                or self.fat_count != 2 or self.reserved_sectors != 1 or self.sectors_per_fat == 0:
            raise FormatError("%s: boot sector parameters are not those of a backup volume" % path)
        if self.total_sectors not in DISK_TYPES:
            raise FormatError("%s: %d total sectors is no floppy type" % (path, self.total_sectors))
        if self.total_sectors * SECTOR_BYTES != len(image):
            raise FormatError("%s: boot sector declares %d sectors, the image holds %d"
                              % (path, self.total_sectors, len(image) // SECTOR_BYTES))
        self.disk_type = DISK_TYPES[self.total_sectors]
        oem = boot[3:11]
        if oem != disk_mark.ljust(8, b"\0"):
            raise FormatError("%s: OEM name %r is not the disk mark" % (path, oem))
        self.check_boot_template(boot)

        self.first_root_sector = self.reserved_sectors + self.fat_count * self.sectors_per_fat
        root_sectors = self.root_entries * 32 // SECTOR_BYTES
        self.first_data_sector = self.first_root_sector + root_sectors
        self.cluster_bytes = self.sectors_per_cluster * SECTOR_BYTES
        self.cluster_count = (self.total_sectors - self.first_data_sector) // self.sectors_per_cluster
        directory_sector = self.total_sectors - VOLUME_DIRECTORY_BYTES // SECTOR_BYTES
        self.directory_cluster = 2 + (directory_sector - self.first_data_sector) // self.sectors_per_cluster
        layout = (self.media_descriptor, le16(boot, 0x18), le16(boot, 0x1A),
                  self.sectors_per_fat, self.root_entries, self.sectors_per_cluster,
                  self.first_data_sector, directory_sector, self.directory_cluster)
        if layout != VOLUME_LAYOUTS[self.disk_type]:
            raise FormatError("%s: layout %r is not that of a %s volume %r"
                              % (path, layout, self.disk_type, VOLUME_LAYOUTS[self.disk_type]))
        self.capacity = (self.total_sectors - self.first_data_sector) * SECTOR_BYTES - LAST_TRACK_RESERVE

        fat1 = self.sectors(self.reserved_sectors, self.sectors_per_fat)
        fat2 = self.sectors(self.reserved_sectors + self.sectors_per_fat, self.sectors_per_fat)
        if fat1 != fat2:
            raise FormatError("%s: the two FAT copies differ" % path)
        if fat1[0] != self.media_descriptor or fat1[1] != 0xFF or fat1[2] != 0xFF:
            raise FormatError("%s: FAT does not begin with the media byte, FF, FF" % path)
        self.fat = fat1

        root = self.sectors(self.first_root_sector, root_sectors)
        label, data_entry, directory_entry = root[0:32], root[32:64], root[64:96]
        if label[11] != LABEL_ATTRIBUTE:
            raise FormatError("%s: root entry 0 is not the volume label" % path)
        self.set_label = label[0:11]
        self.identity = label[0:8]
        if not all(c in b"0123456789ABCDEF" for c in self.identity):
            raise FormatError("%s: set identity %r is not 8 hexadecimal digits" % (path, self.identity))
        if boot[0x2B:0x36] != self.set_label:
            raise FormatError("%s: boot sector label %r differs from the root label %r"
                              % (path, boot[0x2B:0x36], self.set_label))
        if directory_entry[0:8] != oem.replace(b"\0", b" ") and directory_entry[0:8] != oem:
            raise FormatError("%s: root entry 2 %r is not named after the disk mark"
                              % (path, directory_entry[0:8]))
        self.set_name = data_entry[0:8]
        extension = data_entry[8:11]
        self.number = (extension[0] - 48) * 100 + (extension[1] - 48) * 10 + (extension[2] - 48)
        if not extension.isdigit():
            raise FormatError("%s: data file extension %r is not a volume number" % (path, extension))
        for where, digits in (("label", label[8:11]), ("directory file", directory_entry[8:11])):
            if digits != extension:
                raise FormatError("%s: volume number of the %s (%r) differs from the data file's (%r)"
                                  % (path, where, digits, extension))

        self.check_root_entries(root)
        size = le32(data_entry, 28)
        first = le16(data_entry, 26)
        if size and first != 2:
            raise FormatError("%s: data file starts in cluster %d, not 2" % (path, first))
        self.data = self.read_chain(first, size, "data file", contiguous=True)

        if size > self.capacity:
            raise FormatError("%s: data file of %d bytes runs into the last track's reserve (%d)"
                              % (path, size, self.capacity))
        directory_first = le16(directory_entry, 26)
        if directory_first != self.directory_cluster:
            raise FormatError("%s: directory file starts in cluster %d, not %d"
                              % (path, directory_first, self.directory_cluster))
        if le32(directory_entry, 28) != VOLUME_DIRECTORY_BYTES:
            raise FormatError("%s: directory file is not 4096 bytes" % path)
        directory = self.read_chain(directory_first, VOLUME_DIRECTORY_BYTES, "directory file",
                                    contiguous=True)
        last_sectors = image[-VOLUME_DIRECTORY_BYTES:]
        if directory != last_sectors:
            raise FormatError("%s: the directory file is not in the last 8 sectors" % path)
        self.directory = directory
        self.encrypt = directory[0]
        if self.encrypt not in (0, ENCRYPTED_FLAG):
            raise FormatError("%s: encryption flag %02Xh" % (path, self.encrypt))
        check = directory[1:1 + CHECK_MATERIAL_BYTES]
        self.check_material = check.split(b"\0", 1)[0]
        if any(check[len(self.check_material):]):
            raise FormatError("%s: password check material is not zero-filled" % path)
        self.index = self.parse_index()
        self.check_free_clusters(first, directory_first)

    def check_boot_template(self, boot):
        for what, offset, expected in (("jump", 0, BOOT_JUMP),
                                       ("drive number and serial", 0x24, bytes(7)),
                                       ("file system name", 0x36, BOOT_FILE_SYSTEM),
                                       ("boot code", 0x3E, BOOT_CODE)):
            if boot[offset:offset + len(expected)] != expected:
                raise FormatError("%s: boot sector %s is %s" % (self.path, what,
                                  boot[offset:offset + len(expected)].hex()))
        if boot[BOOT_LAST_ZERO] != 0:
            raise FormatError("%s: boot message is not ended at 1FDh" % self.path)

    def check_root_entries(self, root):
        for number, attribute in ((0, LABEL_ATTRIBUTE), (1, 0), (2, 0)):
            entry = root[number * 32:(number + 1) * 32]
            if entry[11] != attribute or any(entry[12:22]):
                raise FormatError("%s: root entry %d has attribute %02Xh or reserved bytes set"
                                  % (self.path, number, entry[11]))
        if le16(root, 26) or le32(root, 28):
            raise FormatError("%s: the volume label has a cluster or a size" % self.path)
        if root[96] != 0:
            raise FormatError("%s: root directory has a fourth entry" % self.path)

    def check_free_clusters(self, data_first, directory_first):
        """Only the two files' chains are allocated; the writer marks no cluster bad."""
        owned = set()
        for first in (data_first, directory_first):
            cluster = first
            while 2 <= cluster < 2 + self.cluster_count and cluster not in owned:
                owned.add(cluster)
                cluster = self.fat_entry(cluster)
        for cluster in range(2, 2 + self.cluster_count):
            if cluster not in owned and self.fat_entry(cluster) != 0:
                raise FormatError("%s: cluster %d is allocated (%03Xh) but belongs to no file"
                                  % (self.path, cluster, self.fat_entry(cluster)))

    def sectors(self, first, count):
        start = first * SECTOR_BYTES
        end = start + count * SECTOR_BYTES
        if end > len(self.image):
            raise FormatError("%s: sectors %d-%d lie beyond the disk" % (self.path, first, first + count - 1))
        return self.image[start:end]

    def fat_entry(self, cluster):
        offset = cluster * 3 // 2
        if offset + 1 >= len(self.fat):
            raise FormatError("%s: cluster %d beyond the FAT" % (self.path, cluster))
        if cluster & 1:
            return (self.fat[offset] >> 4) | (self.fat[offset + 1] << 4)
        return self.fat[offset] | ((self.fat[offset + 1] & 0x0F) << 8)

    def read_chain(self, first, size, what, contiguous):
        """The bytes of a file as DOS finds them: by the FAT chain from its first cluster."""
        if size == 0:
            if first != 0:
                raise FormatError("%s: empty %s has first cluster %d" % (self.path, what, first))
            return b""
        needed = (size + self.cluster_bytes - 1) // self.cluster_bytes
        chain = []
        cluster = first
        while True:
            if not 2 <= cluster < 2 + self.cluster_count:
                raise FormatError("%s: %s chain reaches cluster %d" % (self.path, what, cluster))
            if len(chain) >= needed:
                raise FormatError("%s: %s chain is longer than its size" % (self.path, what))
            if contiguous and chain and cluster != chain[-1] + 1:
                raise FormatError("%s: %s is not contiguous (cluster %d after %d)"
                                  % (self.path, what, cluster, chain[-1]))
            chain.append(cluster)
            following = self.fat_entry(cluster)
            if following >= FAT_END_OF_CHAIN:
                break
            cluster = following
        if len(chain) != needed:
            raise FormatError("%s: %s chain holds %d clusters, its size needs %d"
                              % (self.path, what, len(chain), needed))
        data = bytearray()
        for c in chain:
            data += self.sectors(self.first_data_sector + (c - 2) * self.sectors_per_cluster,
                                 self.sectors_per_cluster)
        return bytes(data[:size])

    def parse_index(self):
        entries = []
        offset = INDEX_START
        while True:
            if offset + 3 > INDEX_END:
                raise FormatError("%s: record index has no end marker" % self.path)
            value = le24(self.directory, offset)
            entries.append(value)
            offset += 3
            if value in (CONTINUATION_MARKER, END_OF_SET_MARKER):
                break
            if value >= len(self.data):
                raise FormatError("%s: index entry %d points to offset %d beyond the data file (%d bytes)"
                                  % (self.path, len(entries) - 1, value, len(self.data)))
            if len(entries) > 1 and value <= entries[-2]:
                raise FormatError("%s: index entries out of order (%d after %d)"
                                  % (self.path, value, entries[-2]))
        if any(b != 0xFF for b in self.directory[offset:]):
            raise FormatError("%s: bytes after the index end marker are not FFh" % self.path)
        return entries


# ---------------------------------------------------------------------------------------------
# The stream walk.

class Cursor:
    """Position in the set's stream: volume, index entry and byte offset in its data file.

    It doubles as the ByteSource of the expanders: it serves the current file's data up to the
    end the index rule gives, moves to the next volume on a continuation marker and deciphers
    with the file's cipher when the volume says its data are enciphered."""

    def __init__(self, volumes):
        self.volumes = volumes
        self.volume = 0
        self.entry = 0
        self.pos = 0
        self.used = [bytearray(len(v.data)) for v in volumes]
        self.cipher = None
        self.limit = 0
        self.plain = b""
        self.plain_start = 0

    @property
    def current(self):
        return self.volumes[self.volume]

    def next_entry(self):
        return self.current.index[self.entry]

    def mark_used(self, start, end, what):
        used = self.used[self.volume]
        twice = used.find(1, start, end)
        if twice >= 0:
            raise FormatError("%s: byte %d of the data file is read twice (%s)"
                              % (self.current.path, twice, what))
        used[start:end] = b"\x01" * (end - start)

    def next_volume(self):
        if self.volume + 1 >= len(self.volumes):
            raise FormatError("the set continues beyond the last volume given (%s)"
                              % self.current.path)
        self.volume += 1
        self.entry = 0
        self.pos = 0

    # ByteSource for the current file's data.
    def begin_data(self, cipher):
        self.cipher = cipher
        self.set_limit()

    def set_limit(self):
        entry = self.next_entry()
        size = len(self.current.data)
        if entry == CONTINUATION_MARKER:
            self.limit = size
        elif entry == END_OF_SET_MARKER:
            self.limit = size - TRAILER_BYTES
        else:
            self.limit = entry - TRAILER_BYTES
        if self.limit < self.pos:
            raise FormatError("%s: no room for the trailer before offset %d"
                              % (self.current.path, self.limit + TRAILER_BYTES))
        self.take_plain()

    def take_plain(self):
        raw = self.current.data[self.pos:self.limit]
        self.mark_used(self.pos, self.limit, "file data")
        self.plain = self.cipher.decipher(raw) if self.current.encrypt == ENCRYPTED_FLAG else raw
        self.plain_start = self.pos

    def next(self):
        while self.pos >= self.limit:
            if self.next_entry() != CONTINUATION_MARKER:
                return END_OF_DATA
            self.next_volume()
            self.set_limit()
        b = self.plain[self.pos - self.plain_start]
        self.pos += 1
        return b

    def give_back_unread(self):
        """After an end code: the bytes after it that were marked as data were not data."""
        self.used[self.volume][self.pos:self.limit] = bytes(self.limit - self.pos)


class RestoreReport:
    def __init__(self):
        self.failures = 0
        self.files = 0

    def line(self, status, text):
        print("%-4s %s" % (status, text), flush=True)

    def fail(self, text):
        self.failures += 1
        self.line("FAIL", text)


def dos_stamp(date, time_word):
    year = 1980 + (date >> 9)
    month = (date >> 5) & 0x0F
    day = date & 0x1F
    hour = time_word >> 11
    minute = (time_word >> 5) & 0x3F
    second = (time_word & 0x1F) * 2
    return (year, month, day, hour, minute, second)


def attribute_text(attributes):
    letters = "".join(letter if attributes & bit else "-"
                      for bit, letter in ((0x20, "A"), (0x04, "S"), (0x02, "H"), (0x01, "R")))
    return "%02Xh(%s)" % (attributes & 0xFF, letters)


def safe_target(out_dir, dos_name):
    """The path under out_dir for a stored DOS name, or None when it would leave out_dir."""
    name = dos_name
    if len(name) >= 2 and name[1] == ":" and name[0].isalpha():
        name = name[2:]
    parts = name.replace("\\", "/").split("/")
    parts = [p for p in parts if p != ""]
    if not parts:
        return None
    for p in parts:
        if p in (".", "..") or "\0" in p or ":" in p:
            return None
    base = os.path.realpath(out_dir)
    target = os.path.join(base, *parts)
    parent = os.path.realpath(os.path.dirname(target))
    if os.path.commonpath([base, parent]) != base:
        return None
    return target


def write_file(out_dir, dos_name, content, date, time_word):
    target = safe_target(out_dir, dos_name)
    if target is None:
        return None, "refused: the name would leave the output folder"
    try:
        os.makedirs(os.path.dirname(target), exist_ok=True)
        # A symbolic link on the way could lead outside; check again once the folders exist.
        parent = os.path.realpath(os.path.dirname(target))
        base = os.path.realpath(out_dir)
        if os.path.commonpath([base, parent]) != base or os.path.islink(target):
            return None, "refused: the name would leave the output folder"
        with open(target, "wb") as f:
            f.write(content)
        year, month, day, hour, minute, second = dos_stamp(date, time_word)
        try:
            stamp = time.mktime((year, month, day, hour, minute, second, 0, 0, -1))
            os.utime(target, (stamp, stamp))
        except (OverflowError, ValueError):
            pass
    except OSError as e:
        return None, "cannot write: %s" % e
    return target, None


def restore_set(volumes, password, out_dir, report):
    cipher_key = key_fold(password)
    cursor = Cursor(volumes)
    while True:
        entry = cursor.next_entry()
        if entry == END_OF_SET_MARKER:
            break
        if entry == CONTINUATION_MARKER:
            cursor.next_volume()
            continue
        volume = cursor.current
        if cursor.pos != entry:
            raise FormatError("%s: record at %d, but the stream stands at %d"
                              % (volume.path, entry, cursor.pos))
        record = volume.data[entry:entry + RECORD_MAX_BYTES]
        if len(record) < RECORD_FIXED_BYTES:
            raise FormatError("%s: record at %d is cut off by the end of the data file"
                              % (volume.path, entry))
        length = le16(record, 0)
        if not RECORD_FIXED_BYTES < length <= RECORD_MAX_BYTES - 1 or length > len(record):
            raise FormatError("%s: record at %d has length %d" % (volume.path, entry, length))
        if record[2] != 0x01 or record[3] != RECORD_FIXED_BYTES or record[4] != 0:
            raise FormatError("%s: record at %d lacks its fixed bytes 01 12 00" % (volume.path, entry))
        if record[length - 1] != 0 or 0 in record[RECORD_FIXED_BYTES:length - 1]:
            raise FormatError("%s: record at %d: name is not zero-terminated at its length"
                              % (volume.path, entry))
        is_log = record[5]
        method = record[6]
        crc_flag = record[7]
        if is_log not in (0, 1) or crc_flag not in CRC_FLAG_VALUES:
            raise FormatError("%s: record at %d has log flag %02Xh, CRC flag %02Xh"
                              % (volume.path, entry, is_log, crc_flag))
        attributes = le16(record, 8)
        date = le16(record, 10)
        time_word = le16(record, 12)
        size = le32(record, 14)
        name = record[RECORD_FIXED_BYTES:length - 1].decode("latin-1")
        cursor.mark_used(entry, entry + length, "record")
        cursor.pos = entry + length
        cursor.entry += 1
        report.files += 1

        if method not in EXPANDERS:
            raise FormatError("%s: %s has unknown method %d" % (volume.path, name, method))
        cursor.begin_data(Cipher(cipher_key))
        first_volume = cursor.volume
        try:
            content, ended_by_code = EXPANDERS[method](cursor)
        except ExpandError as e:
            raise FormatError("%s: %s: %s" % (cursor.current.path, name, e))
        if method != 0 and cursor.pos != cursor.limit:
            # The data ended at their own end code: the trailer follows at once, and when the
            # data continue on a further volume it is the last 2 bytes of this one.
            cursor.give_back_unread()
            if cursor.next_entry() == CONTINUATION_MARKER:
                expected = len(cursor.current.data) - TRAILER_BYTES
                if cursor.pos != expected:
                    raise FormatError("%s: %s: end code at %d, %d bytes before the trailer at the end"
                                      % (cursor.current.path, name, cursor.pos, expected - cursor.pos))
                cursor.limit = expected
            else:
                raise FormatError("%s: %s: %d stray bytes between the end code and the trailer"
                                  % (cursor.current.path, name, cursor.limit - cursor.pos))
        elif method != 0 and cursor.next_entry() == CONTINUATION_MARKER:
            raise FormatError("%s: %s: compressed data fill the volume; no room for the trailer"
                              % (cursor.current.path, name))
        if method != 0 and not ended_by_code:
            # A run-length stream may also end where its data end, but our sets always carry
            # the end code, and a reader may rely on it.
            raise FormatError("%s: %s: method %d data without end code"
                              % (cursor.current.path, name, method))
        volume = cursor.current
        trailer_at = cursor.limit
        trailer = volume.data[trailer_at:trailer_at + TRAILER_BYTES]
        if len(trailer) != TRAILER_BYTES:
            raise FormatError("%s: %s: trailer cut off" % (volume.path, name))
        cursor.mark_used(trailer_at, trailer_at + TRAILER_BYTES, "trailer")
        cursor.pos = trailer_at + TRAILER_BYTES
        stored_crc = le16(trailer, 0)

        span = "vol %d" % volumes[first_volume].number
        if cursor.volume != first_volume:
            span += "-%d" % volume.number
        year, month, day, hour, minute, second = dos_stamp(date, time_word)
        details = "%s size=%d %s %s attr=%s %04d-%02d-%02d %02d:%02d:%02d" % (
            name, len(content), METHOD_NAMES[method], span, attribute_text(attributes),
            year, month, day, hour, minute, second)
        if is_log:
            details += " [log]"
        problems = []
        if len(content) != size:
            problems.append("size %d in the record, %d restored" % (size, len(content)))
        if crc_flag:
            crc = crc16_update(0, content)
            if crc != stored_crc:
                problems.append("CRC %04Xh, trailer %04Xh" % (crc, stored_crc))
            details += " crc=%04X" % crc
        else:
            details += " crc=off"
            if stored_crc != 0:
                problems.append("CRC off, but the trailer holds %04Xh" % stored_crc)
        _, problem = write_file(out_dir, name, content, date, time_word)
        if problem:
            problems.append(problem)
        if problems:
            report.fail(details + ": " + "; ".join(problems))
        else:
            report.line("OK", details)

    for number, volume in enumerate(volumes):
        unused = cursor.used[number].count(0)
        if unused:
            first = cursor.used[number].index(0)
            raise FormatError("%s: %d bytes of the data file belong to nothing (first at %d)"
                              % (volume.path, unused, first))
    if cursor.volume != len(volumes) - 1:
        raise FormatError("the set ends on %s; later volumes were given"
                          % volumes[cursor.volume].path)


def check_volumes(volumes, password):
    first = volumes[0]
    for position, volume in enumerate(volumes, start=1):
        if volume.number != position:
            raise FormatError("%s: volume %d where volume %d was expected (out of sequence)"
                              % (volume.path, volume.number, position))
        if volume.identity != first.identity:
            raise FormatError("%s: set identity %s differs from %s's %s"
                              % (volume.path, volume.identity.decode(), first.path,
                                 first.identity.decode()))
        if volume.disk_type != first.disk_type:
            raise FormatError("%s: disk type %s in a set of %s" % (volume.path, volume.disk_type,
                                                                  first.disk_type))
        if volume.set_name != first.set_name:
            raise FormatError("%s: data file %r differs from %r" % (volume.path, volume.set_name,
                                                                   first.set_name))
        if volume.encrypt != first.encrypt:
            raise FormatError("%s: encryption flag %02Xh differs from the first volume's %02Xh"
                              % (volume.path, volume.encrypt, first.encrypt))
        if volume.check_material:
            expected = password_check_material(volume.identity, password).split(b"\0", 1)[0]
            if expected != volume.check_material:
                raise FormatError("%s: the wrong password was given for the backup set" % volume.path)


# ---------------------------------------------------------------------------------------------
# Examples of the format, checked by --self-test.

class ListSource:
    def __init__(self, data):
        self.data = data
        self.pos = 0

    def next(self):
        if self.pos >= len(self.data):
            return END_OF_DATA
        self.pos += 1
        return self.data[self.pos - 1]


def pack_codes(groups):
    """Codes (value, width) least significant bit first; None closes a block (next byte)."""
    out = bytearray()
    bits = 0
    count = 0
    for item in groups:
        if item is None:
            if count:
                out.append(bits & 0xFF)
            bits = 0
            count = 0
            continue
        value, width = item
        bits |= value << count
        count += width
        while count >= 8:
            out.append(bits & 0xFF)
            bits >>= 8
            count -= 8
    if count:
        out.append(bits & 0xFF)
    return bytes(out)


def self_test():
    failures = []

    def check(what, got, expected):
        if got != expected:
            failures.append("%s: got %r, expected %r" % (what, got, expected))

    check("CRC of 123456789", crc16_update(0, b"123456789"), 0x31C3)
    check("CRC of nothing", crc16_update(0, b""), 0)
    check("CRC in two runs", crc16_update(crc16_update(0, b"1234"), b"56789"), 0x31C3)

    check("fold of nothing", key_fold(b""), 0x5A3C)
    check("fold of A", key_fold(b"A"), 0x287D)
    plain = bytes(range(256)) * 3
    whole = Cipher(0x1234)
    enciphered = whole.encipher(plain)
    split = Cipher(0x1234)
    check("cipher split anywhere", split.encipher(plain[:100]) + split.encipher(plain[100:]),
          enciphered)
    check("cipher state after a split run", split.state, whole.state)
    back = Cipher(0x1234)
    check("decipher inverts", back.decipher(enciphered), plain)
    check("decipher ends in the same state", back.state, whole.state)
    check("cipher output differs from input", enciphered != plain, True)
    check("check material of 14 characters", len(password_check_material(b"5D9631A3", b"A" * 14)
                                                  .rstrip(b"\0")) <= 14, True)

    empty = pack_codes([(260, 9), (256, 9), (259, 9)])
    check("method 1 empty input is 4 bytes", len(empty), 4)
    check("method 1 empty input", expand_lzw(ListSource(empty)), (b"", True))
    check("method 1 single byte",
          expand_lzw(ListSource(pack_codes([(260, 9), (0x78, 9), (259, 9)]))), (b"x", True))
    abab = [(260, 9), (97, 9), (98, 9), (265, 9), (267, 9), (98, 9), (259, 9)]
    check("method 1 code used as it is defined", expand_lzw(ListSource(pack_codes(abab))),
          (b"abababab", True))
    blocks = pack_codes([(260, 9), (97, 9), (257, 9), None, (98, 9), (258, 9), (99, 10),
                         (257, 10), None, (100, 10), (259, 10)])
    check("method 1 block ends and widening", expand_lzw(ListSource(blocks)), (b"abcd", True))
    reset = pack_codes([(260, 9), (97, 9), (98, 9), (260, 9), (99, 9), (265, 9), (259, 9)])
    # After the reset 265 is no longer "ab" but the entry being made: "c" then "cc".
    check("method 1 reset drops the dictionary", expand_lzw(ListSource(reset)),
          (b"abccc", True))
    for what, codes in (("undefined code", [(260, 9), (97, 9), (300, 9), (259, 9)]),
                        ("widening past 12 bits",
                         [(260, 9), (258, 9), (258, 10), (258, 11), (258, 12)])):
        try:
            expand_lzw(ListSource(pack_codes(codes)))
            failures.append("method 1 %s was accepted" % what)
        except ExpandError:
            pass
    try:
        expand_lzw(ListSource(pack_codes([(260, 9), (97, 9)])))
        failures.append("method 1 without end code was accepted")
    except ExpandError:
        pass

    rle_vectors = [
        (b"", bytes([0xDF, 0x00])),
        (b"\xdf", bytes([0xDF, 0x01, 0xDF, 0x00])),
        (b"aa", bytes([0x61, 0x61, 0xDF, 0x00])),
        (b"aaaa", bytes([0xDF, 0x04, 0x61, 0xDF, 0x00])),
        (b"a" * 256, bytes([0xDF, 0xFF, 0x61, 0x61, 0xDF, 0x00])),
        (b"\xdf" * 256, bytes([0xDF, 0xFF, 0xDF, 0xDF, 0x01, 0xDF, 0x00])),
        (b"\xdf\xdf\xdf", bytes([0xDF, 0x03, 0xDF, 0x00])),
    ]
    for expected, stream in rle_vectors:
        check("method 3 %s" % stream.hex(), expand_rle(ListSource(stream)), (expected, True))
    check("method 3 ended by the end of data", expand_rle(ListSource(b"ab")), (b"ab", False))

    with tempfile.TemporaryDirectory() as out:
        base = os.path.realpath(out)
        check("plain DOS name", safe_target(out, "C:\\TMP\\A.TXT"), os.path.join(base, "TMP", "A.TXT"))
        for name in ("C:\\..\\A.TXT", "C:\\TMP\\..\\..\\A", "C:\\", "C:", "..", "C:\\A\\.\\B",
                     "C:\\A\\B:C", "C:/../A"):
            check("name %r refused" % name, safe_target(out, name), None)
        os.symlink("/", os.path.join(out, "LINK"))
        check("name through a link refused", write_file(out, "C:\\LINK\\TMP\\X", b"", 0, 0)[0], None)

    for line in failures:
        print("FAIL " + line)
    print("self-test: %s" % ("failed" if failures else "passed"))
    return 1 if failures else 0


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--password-file", help="file whose first line is the password")
    parser.add_argument("--out", help="folder to restore into")
    parser.add_argument("--disk-mark", default=DEFAULT_DISK_MARK.decode(),
                        help="name that marks the disks (default %(default)s)")
    parser.add_argument("--self-test", action="store_true", help="check the format examples")
    parser.add_argument("images", nargs="*", help="volume images in set order")
    args = parser.parse_args(argv)
    if args.self_test:
        return self_test()
    if not args.out or not args.images:
        parser.error("--out and at least one image are needed")
    password = b""
    if args.password_file:
        try:
            with open(args.password_file, "rb") as f:
                password = f.readline().rstrip(b"\n").rstrip(b"\r")
        except OSError as e:
            print("FAIL cannot read the password file: %s" % e)
            return 1
    password = password[:PASSWORD_MAX_CHARS]
    report = RestoreReport()
    try:
        volumes = [Volume(path, args.disk_mark.upper().encode("latin-1")) for path in args.images]
        check_volumes(volumes, password)
        os.makedirs(args.out, exist_ok=True)
        restore_set(volumes, password, args.out, report)
    except FormatError as e:
        report.fail("set: %s" % e)
    except OSError as e:
        report.fail("set: %s" % e)
    print("%d files, %d failures" % (report.files, report.failures))
    return 1 if report.failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
