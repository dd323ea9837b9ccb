#pragma once
// The layout of a backup set on its disks, written once for the side that writes it and the
// side that reads it back: the volume's label and files, the volume directory with its record
// index, the index markers, the file records and what follows a file's data. Offsets and sizes
// only; the code that writes and reads them lives with the backup and restore streams.
#include <cstddef>
#include <cstdint>

// The volume label: the set identity's hexadecimal digits, then the volume number's decimal ones.
namespace set_label {
constexpr size_t IdentityDigits = 8;
constexpr size_t VolumeDigits = 3;
constexpr size_t Bytes = IdentityDigits + VolumeDigits;
constexpr uint16_t FirstVolume = 1;
constexpr uint16_t LastVolume = 999; // three digits name a volume
} // namespace set_label
static_assert(set_label::Bytes == 11);

// The three entries of a volume's root directory, in this order: the label, the data file
// (the stream) and the directory file (the volume directory), both named with the volume
// number as their extension.
namespace volume_files {
constexpr size_t LabelEntry = 0;
constexpr size_t DataFileEntry = 1;
constexpr size_t DirectoryFileEntry = 2;
constexpr uint16_t DirectoryFileSectors = 8; // the last eight sectors of the disk
} // namespace volume_files

// The volume directory (the directory file's contents): the encryption flag and the password
// check material, then the index of the records that begin on this volume, 3 bytes each.
namespace voldir {
constexpr uint16_t Bytes = 4096;
constexpr size_t EncryptFlag = 0;
constexpr size_t PasswordCheck = 1; // 15 bytes
constexpr uint8_t Fill = 0xFF;      // what the index holds past its last entry
constexpr uint16_t FirstEntry = 16;
constexpr uint16_t EntryBytes = 3; // a 24-bit little-endian offset into the data file
constexpr uint16_t Full = 4093;    // dir_offset once 1,359 entries are in
constexpr uint16_t MostEntries = (Bytes - FirstEntry) / EntryBytes;
constexpr uint8_t Continues[EntryBytes] = {0xFF, 0xFF, 0xFE};
constexpr uint8_t EndOfSet[EntryBytes] = {0xFF, 0xFF, 0xFF};
} // namespace voldir
static_assert((voldir::Full - voldir::FirstEntry) / voldir::EntryBytes == 1359);
static_assert(voldir::Bytes == volume_files::DirectoryFileSectors * 512);

// Index entries that are markers, read as 24-bit little-endian values (FF FF FE, FF FF FF):
// the set goes on on the next volume, or ends here.
constexpr uint32_t IndexContinues = 0xFEFFFF;
constexpr uint32_t IndexEndOfSet = 0xFFFFFF;

// True for either marker; an entry whose low 16 bits are FFFFh is an offset otherwise.
constexpr bool kt_IsIndexMarker(uint32_t entry) {
    return entry == IndexContinues || entry == IndexEndOfSet;
}

// A file record: 18 fixed bytes, then the stored name with its zero.
namespace record {
constexpr uint16_t Length = 0;      // 16 bits: 18 + name bytes with the zero
constexpr uint16_t Kind = 2;        // always 01h
constexpr uint16_t FixedLength = 3; // always 12h
constexpr uint16_t Reserved = 4;    // always 00h
constexpr uint16_t LogFlag = 5;
constexpr uint16_t Method = 6;
constexpr uint16_t CrcFlag = 7;
constexpr uint16_t Attributes = 8; // 16 bits
constexpr uint16_t Date = 10;      // 16 bits
constexpr uint16_t Time = 12;      // 16 bits
constexpr uint16_t Size = 14;      // 32 bits
constexpr uint16_t Name = 18;
constexpr uint8_t KindValue = 0x01;
constexpr uint16_t FixedBytes = 18;
constexpr uint16_t NameBytes = 131; // the longest name, its zero included
constexpr uint16_t LongestRecord = FixedBytes + NameBytes;
constexpr uint16_t AreaBytes =
    150; // the engine's record area: 18 fixed bytes and a 132-byte name field
} // namespace record
static_assert(record::LongestRecord == 149);

// A file's data end in a 16-bit CRC trailer. Data go in blocks of at most BlockBytes.
constexpr uint16_t TrailerBytes = 2;
constexpr uint16_t BlockBytes = 8192; // capacity of a data block and of the read-ahead
constexpr uint16_t TrialBytes = 2048; // bytes the compression trial looks at
