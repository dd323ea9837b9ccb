#pragma once
// How a FAT12 floppy lays out its facts, for every reader and writer of one: the boot
// sector's parameter block, the 32-byte directory entry, the 12-bit FAT entry and DOS's
// packed date and time. Only offsets, widths and packing live here; what a disk may hold is
// for each reader to check.
#include <cstddef>
#include <cstdint>
#include <ctime>

#include "platform/bytes.h"
#include "platform/dos/dos.h"

namespace fat12 {

constexpr uint32_t SectorBytes = 512;

// Boot sector fields outside the parameter block.
namespace boot {
constexpr size_t Jump = 0x00;
constexpr size_t OemName = 0x03; // 8 bytes
constexpr size_t ParameterBlock = 0x0B;
constexpr size_t DriveNumber = 0x24;
constexpr size_t ExtendedSignature = 0x26;
constexpr size_t VolumeLabel = 0x2B; // 11 bytes
constexpr size_t FileSystem = 0x36;  // 8 bytes
constexpr size_t Signature = 0x1FE;
constexpr uint16_t SignatureValue = 0xAA55;
} // namespace boot

// The 25-byte BIOS parameter block, offsets from its start (field width in bits).
namespace bpb {
constexpr size_t Size = 25;
constexpr size_t BytesPerSector = 0;    // 16
constexpr size_t SectorsPerCluster = 2; // 8
constexpr size_t ReservedSectors = 3;   // 16
constexpr size_t FatCount = 5;          // 8
constexpr size_t RootEntries = 6;       // 16
constexpr size_t TotalSectors = 8;      // 16
constexpr size_t MediaDescriptor = 10;  // 8
constexpr size_t SectorsPerFat = 11;    // 16
constexpr size_t SectorsPerTrack = 13;  // 16
constexpr size_t Heads = 15;            // 16
constexpr size_t HiddenSectors = 17;    // 32
constexpr size_t TotalSectors32 = 21;   // 32
} // namespace bpb

// A 32-byte directory entry.
namespace entry {
constexpr size_t Bytes = 32;
constexpr size_t Name = 0;
constexpr size_t NameLength = 8;
constexpr size_t Extension = 8;
constexpr size_t ExtensionLength = 3;
constexpr size_t FullNameLength = NameLength + ExtensionLength; // space padded
constexpr size_t Attribute = 11;
constexpr size_t Reserved = 12;
constexpr size_t ReservedLength = 10;
constexpr size_t Time = 22;
constexpr size_t Date = 24;
constexpr size_t FirstCluster = 26;
constexpr size_t Size = 28;

// First name byte values with a meaning of their own.
constexpr uint8_t EndOfDirectory = 0x00;
constexpr uint8_t Deleted = 0xE5;
constexpr uint8_t EscapedE5 = 0x05; // a name beginning with E5h is stored with 05h
// The attribute byte of a long-name fragment.
constexpr uint8_t LongNameFragment = 0x0F;
} // namespace entry

// FAT entries: twelve bits each, two entries sharing three bytes.
constexpr uint16_t FirstDataCluster = 2;
constexpr uint16_t ClusterFree = 0x000;
constexpr uint16_t ClusterBad = 0xFF7;
constexpr uint16_t EndOfChainMinimum = 0xFF8;
constexpr uint16_t EndOfChain = 0xFFF;
constexpr uint16_t EntryMask = 0x0FFF;

// Byte offset of a cluster's entry; the entry spans this byte and the next.
constexpr size_t entry_offset(uint16_t cluster) {
    return size_t{cluster} * 3 / 2;
}
// Bytes of a FAT that maps the clusters below `clusters`.
constexpr size_t fat_bytes_for(uint32_t clusters) {
    return size_t{clusters} * 3 / 2 + 1;
}

// An odd cluster's entry is the high twelve bits of its word, an even one's the low twelve.
inline uint16_t get_entry(const uint8_t* fat, uint16_t cluster) {
    const uint16_t word = load_le16(fat + entry_offset(cluster));
    return (cluster & 1) != 0 ? static_cast<uint16_t>(word >> 4)
                              : static_cast<uint16_t>(word & EntryMask);
}
inline void set_entry(uint8_t* fat, uint16_t cluster, uint16_t value) {
    uint8_t* at = fat + entry_offset(cluster);
    const uint16_t word = load_le16(at);
    const uint16_t entry = value & EntryMask;
    store_le16(at, (cluster & 1) != 0 ? static_cast<uint16_t>((word & 0x000F) | (entry << 4))
                                      : static_cast<uint16_t>((word & 0xF000) | entry));
}

// DOS's packed date (year since 1980 in bits 9-15, month 5-8, day 0-4) and time (hour in bits
// 11-15, minute 5-10, seconds halved 0-4).
namespace stamp {
constexpr uint16_t EpochYear = 1980;
constexpr uint16_t LastYear = EpochYear + 127;

constexpr uint16_t pack_date(unsigned year, unsigned month, unsigned day) {
    return static_cast<uint16_t>((year - EpochYear) << 9 | month << 5 | day);
}
constexpr uint16_t pack_time(unsigned hour, unsigned minute, unsigned second) {
    return static_cast<uint16_t>(hour << 11 | minute << 5 | second / 2);
}
inline uint16_t pack_date(const dos::Date& date) {
    return pack_date(date.year, date.month, date.day);
}
inline uint16_t pack_time(const dos::Time& time) {
    return pack_time(time.hour, time.minute, time.second);
}
constexpr uint16_t year_of(uint16_t date) {
    return static_cast<uint16_t>(EpochYear + (date >> 9));
}
constexpr uint8_t month_of(uint16_t date) {
    return static_cast<uint8_t>((date >> 5) & 0x0F);
}
constexpr uint8_t day_of(uint16_t date) {
    return static_cast<uint8_t>(date & 0x1F);
}
constexpr uint8_t hour_of(uint16_t time) {
    return static_cast<uint8_t>(time >> 11);
}
constexpr uint8_t minute_of(uint16_t time) {
    return static_cast<uint8_t>((time >> 5) & 0x3F);
}
constexpr uint8_t second_of(uint16_t time) {
    return static_cast<uint8_t>((time & 0x1F) * 2);
}
// The calendar fields of a packed date and time, daylight saving left for mktime to find.
inline std::tm civil_of(uint16_t date, uint16_t time) {
    std::tm civil{};
    civil.tm_year = year_of(date) - 1900;
    civil.tm_mon = month_of(date) - 1;
    civil.tm_mday = day_of(date);
    civil.tm_hour = hour_of(time);
    civil.tm_min = minute_of(time);
    civil.tm_sec = second_of(time);
    civil.tm_isdst = -1;
    return civil;
}
} // namespace stamp

} // namespace fat12
