#pragma once
// The one engine state block. Everything the engine knows between calls lives in g_engine:
// settings, counters, buffer handles, the media record and every step state. Default member
// initialisers hold the initial values, so `g_engine = EngineState{}` is a fresh engine.
#include <array>
#include <cstddef>
#include <cstdint>

#include "engine/backup/stream_state.h"
#include "engine/codec/codec_state.h"
#include "engine/core/kt_contract.h"
#include "engine/layout/boot_sector.h"
#include "engine/layout/set_format.h"
#include "engine/media/media_state.h"
#include "engine/restore/restore_state.h"
#include "engine/util/util_state.h"
#include "platform/fat12/fat12_layout.h"
#include "platform/low_memory.h"

// Flags of the engine state are bytes; only the encryption flag uses 00h/01h instead.
constexpr uint8_t FlagSet = 0xFF;
constexpr uint8_t FlagClear = 0x00;
constexpr uint8_t EncryptOn = 0x01;

constexpr int16_t HandleNone = -1;

constexpr uint8_t DriveCount = 2; // BIOS drives 0 (A:) and 1 (B:)

constexpr uint16_t SectorBytes = static_cast<uint16_t>(fat12::SectorBytes);

namespace bpb = fat12::bpb;

// Offsets inside the 11-byte Disk Base Table the BIOS reads through the INT 1Eh vector.
namespace dbt {
constexpr size_t Size = 11;
constexpr size_t Specify1 = 0;
constexpr size_t Specify2 = 1;
constexpr size_t MotorOffTicks = 2;
constexpr size_t SectorSizeCode = 3;
constexpr size_t SectorsPerTrack = 4;
constexpr size_t ReadWriteGap = 5;
constexpr size_t DataLength = 6;
constexpr size_t FormatGap = 7;
constexpr size_t FillByte = 8;
constexpr size_t HeadSettleMs = 9;
constexpr size_t MotorStartEighths = 10;
} // namespace dbt

using ParameterBlock = std::array<uint8_t, bpb::Size>;
using DiskBaseTable = std::array<uint8_t, dbt::Size>;

// Everything the engine needs to know about one kind of disk.
struct MediaRecord {
    ParameterBlock parameter_block{};
    DiskBaseTable disk_base_table{};
    uint8_t last_cylinder = 0;
    uint16_t fat_sectors = 0;
    uint16_t fat_bytes = 0;
    uint16_t root_sectors = 0;
    uint16_t root_bytes = 0;
    uint16_t first_root_sector = 0;
    uint16_t first_data_sector = 0;
    uint16_t data_cylinder = 0, data_head = 0, data_sector = 0;
    uint16_t directory_cylinder = 0, directory_head = 0, directory_sector = 0;

    constexpr uint16_t word(size_t offset) const {
        return static_cast<uint16_t>(parameter_block[offset] | (parameter_block[offset + 1] << 8));
    }
    constexpr uint16_t bytes_per_sector() const { return word(bpb::BytesPerSector); }
    constexpr uint8_t sectors_per_cluster() const {
        return parameter_block[bpb::SectorsPerCluster];
    }
    constexpr uint16_t reserved_sectors() const { return word(bpb::ReservedSectors); }
    constexpr uint8_t fat_count() const { return parameter_block[bpb::FatCount]; }
    constexpr uint16_t root_entries() const { return word(bpb::RootEntries); }
    constexpr uint16_t total_sectors() const { return word(bpb::TotalSectors); }
    constexpr uint8_t media_descriptor() const { return parameter_block[bpb::MediaDescriptor]; }
    constexpr uint16_t sectors_per_fat() const { return word(bpb::SectorsPerFat); }
    constexpr uint16_t sectors_per_track() const { return word(bpb::SectorsPerTrack); }
    constexpr uint16_t heads() const { return word(bpb::Heads); }
};

namespace media_table_detail {

// Builds a parameter block from its fields, little-endian as in a boot sector.
constexpr ParameterBlock make_bpb(uint8_t sectors_per_cluster, uint16_t root_entries,
                                  uint16_t total_sectors, uint8_t media_descriptor,
                                  uint16_t sectors_per_fat, uint16_t sectors_per_track) {
    ParameterBlock p{};
    auto word = [&p](size_t at, uint16_t v) {
        p[at] = static_cast<uint8_t>(v);
        p[at + 1] = static_cast<uint8_t>(v >> 8);
    };
    constexpr uint16_t ReservedSectors = 1;
    constexpr uint8_t FatCopies = 2;
    constexpr uint16_t Heads = 2;
    word(bpb::BytesPerSector, SectorBytes);
    p[bpb::SectorsPerCluster] = sectors_per_cluster;
    word(bpb::ReservedSectors, ReservedSectors);
    p[bpb::FatCount] = FatCopies;
    word(bpb::RootEntries, root_entries);
    word(bpb::TotalSectors, total_sectors);
    p[bpb::MediaDescriptor] = media_descriptor;
    word(bpb::SectorsPerFat, sectors_per_fat);
    word(bpb::SectorsPerTrack, sectors_per_track);
    word(bpb::Heads, Heads);
    return p; // hidden sectors and 32-bit total stay 0
}

} // namespace media_table_detail

// The five disk kinds, indexed by disk type code.
inline constexpr std::array<MediaRecord, KtDiskTypeCount> kMediaTable = {{
    // 0: 360 KB
    {media_table_detail::make_bpb(2, 112, 720, 0xFD, 2, 9),
     {0xDF, 0x02, 0x25, 0x02, 0x09, 0x1B, 0xFF, 0x54, 0xF6, 0x0F, 0x08},
     39,
     2,
     1024,
     7,
     3584,
     5,
     12,
     0,
     1,
     4,
     39,
     1,
     2},
    // 1: 1.2 MB
    {media_table_detail::make_bpb(1, 224, 2400, 0xF9, 7, 15),
     {0xDF, 0x02, 0x25, 0x02, 0x0F, 0x1B, 0xFF, 0x54, 0xF6, 0x0F, 0x08},
     79,
     7,
     3584,
     14,
     7168,
     15,
     29,
     0,
     1,
     15,
     79,
     1,
     8},
    // 2: 720 KB
    {media_table_detail::make_bpb(2, 112, 1440, 0xF9, 3, 9),
     {0xDF, 0x02, 0x25, 0x02, 0x09, 0x1B, 0xFF, 0x54, 0xF6, 0x0F, 0x08},
     79,
     3,
     1536,
     7,
     3584,
     7,
     14,
     0,
     1,
     6,
     79,
     1,
     2},
    // 3: 1.44 MB
    {media_table_detail::make_bpb(1, 224, 2880, 0xF0, 9, 18),
     {0xDF, 0x02, 0x25, 0x02, 0x12, 0x1B, 0xFF, 0x54, 0xF6, 0x0F, 0x08},
     79,
     9,
     4608,
     14,
     7168,
     19,
     33,
     0,
     1,
     16,
     79,
     1,
     11},
    // 4: 2.88 MB
    {media_table_detail::make_bpb(2, 240, 5760, 0xF0, 9, 36),
     {0xA0, 0x02, 0x25, 0x02, 0x24, 0x38, 0xFF, 0x53, 0xF6, 0x0F, 0x04},
     79,
     9,
     4608,
     15,
     7680,
     19,
     34,
     0,
     0,
     35,
     79,
     1,
     29},
}};

// Sizes of the fixed fields.
constexpr size_t TempPathBytes = 132;
constexpr size_t LogPathBytes = 132; // 131 characters and a zero byte
constexpr size_t LabelEntryBytes = fat12::entry::Bytes;
constexpr size_t LabelNameLength = fat12::entry::FullNameLength;
constexpr size_t PasswordLength = 14;
constexpr size_t PasswordCheckBytes = 15;
constexpr size_t SetNameLength = 8;
constexpr size_t DiskMarkLength = 8;
constexpr size_t DateLength = 8; // YYYYMMDD
constexpr size_t EstimateCount = 4;
constexpr size_t InputBufferBytes = 8192;
constexpr size_t OutputBufferBytes = 8192;

// Where the setters and KT_INIT write inside the boot sector template.
namespace boot {
constexpr size_t OemName = fat12::boot::OemName; // the disk mark
constexpr size_t VolumeLabel = fat12::boot::VolumeLabel;
constexpr size_t Message = 0x60;     // boot message text
constexpr size_t MessageEnd = 0x1FD; // always zero, ends the message
} // namespace boot

// The file whose data are going through the engine.
struct CurrentFile {
    uint8_t record[record::AreaBytes] = {}; // its file record
    uint16_t crc = 0;                       // running CRC-16 of its data
    uint8_t end_of_input = 0;               // nonzero once its data are complete
};

struct EngineState {
    // Lifecycle, error state and open files (lifecycle, errors).
    uint8_t initialised = FlagClear;
    int16_t error = 0;
    uint16_t dos_error = 0;
    uint8_t drive = 0;
    uint8_t fast_machine = FlagSet;
    int16_t source_handle = HandleNone;
    int16_t target_handle = HandleNone;
    char temp_name[TempPathBytes] = {};
    int16_t temp_handle = HandleNone;

    // Backup set identity and password (lifecycle, cipher).
    uint8_t label_entry[LabelEntryBytes] = {' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' '};
    char set_label[LabelNameLength + 1] = {};
    uint8_t password_check[PasswordCheckBytes] = {};
    uint16_t cipher_key = 0;
    uint16_t cipher_state = 0;

    // Progress counters (lifecycle resets them; the stream, writer and restore advance them).
    uint16_t volume_number = 0;
    uint16_t wanted_volume = 1;
    uint8_t volume_full = FlagClear;
    uint16_t cylinder = 0;
    uint16_t head = 0;
    uint16_t start_sector = 0;
    uint32_t file_bytes_read = 0;
    uint32_t file_bytes_written = 0;
    uint32_t total_bytes_read = 0;
    uint32_t total_bytes_written = 0;
    uint32_t volume_bytes = 0;

    // Work-memory buffers: handles (0 = none) and allocated flags (lifecycle).
    uint16_t fat_buf = 0;
    uint16_t sector_buf = 0;
    uint16_t track_buf = 0;
    uint16_t input_buf = 0;
    uint16_t output_buf = 0;
    uint16_t voldir_buf = 0;
    uint8_t fat_buf_allocated = FlagClear;
    uint8_t sector_buf_allocated = FlagClear;
    uint8_t track_buf_allocated = FlagClear;
    uint8_t input_buf_allocated = FlagClear;
    uint8_t output_buf_allocated = FlagClear;
    uint8_t voldir_buf_allocated = FlagClear;

    // Settings (settings.cpp). The boot message lives inside boot_sector.
    char set_name[SetNameLength + 1] = "        ";
    char log_path[LogPathBytes] = {};
    char temp_dir[TempPathBytes] = ".\\";
    char begin_date[DateLength + 1] = "19800101";
    char end_date[DateLength + 1] = "29991231";
    uint8_t compression_style = 1;
    uint8_t min_saving = 5;
    int8_t forced_type = 0;
    uint8_t compression_type_set = FlagClear;
    uint8_t always_format = FlagClear;
    uint8_t format_enabled = FlagClear;
    uint8_t detect = FlagSet;
    int16_t change_timeout = 30;
    uint8_t verify = FlagSet;
    uint8_t crc = FlagSet;
    uint8_t log_history = FlagSet;
    uint8_t log_errors = FlagSet;
    uint8_t overwrite = 1;
    uint8_t incremental = FlagClear;
    uint8_t reset_archive = FlagClear;
    uint8_t include_empty = FlagSet;
    uint8_t use_true_name = FlagSet;
    uint8_t encrypt = FlagClear;
    char password[PasswordLength + 1] = {}; // the byte after the 14 is always zero
    uint8_t disk_type[DriveCount] = {KtDiskUnknown, KtDiskUnknown};
    char disk_mark[DiskMarkLength + 1] = "TRELLWYN";
    int32_t estimates[EstimateCount] = {};
    static constexpr char version_text[] = QV_VERSION;

    // Media: the selected disk kind and the boot sector written to every volume (media layer).
    MediaRecord media{};
    std::array<uint8_t, SectorBytes> boot_sector = kBootSectorTemplate;

    // The file being saved or restored: written by both directions (the backup stream and
    // its source, or the restore readers and the expanders) and saved by the snapshot.
    CurrentFile file;

    // Media layer shared fields: sector I/O tries, the saved Disk Base Table, the volume index.
    uint16_t io_attempts = 3;
    uint8_t reset_on_error = FlagSet;
    FarPtr saved_int1e{};
    uint8_t saved_dbt[dbt::Size] = {};
    uint8_t dbt_depth = 0;
    uint16_t dir_offset = 0;
    uint8_t format_volume = FlagClear;
    uint8_t volume_begun = FlagClear; // FFh from a successful KT_BVOLBEG to its KT_BVOLEND

    // State private to one algorithm, written only in its owner's files.
    StreamState stream;   // backup stream
    LzwState lzw;         // method 1
    RleState rle;         // method 3
    ExpandState expand;   // method 0 expander
    WriterState writer;   // volume writer
    FormatState format;   // whole-disk formatter
    WaitState wait;       // disk waits
    RestoreState restore; // restore readers
    UtilState util;       // wildcard matcher, true names
};

extern EngineState g_engine;
