// Beginning and closing backup volumes: the checks on an offered disk, what a begin writes and
// refuses, and closed volumes as DOS tools see them.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "engine/backup/volume_begin_end.h"
#include "engine/core/engine_state.h"
#include "engine/core/kt_api.h"
#include "engine/core/lifecycle.h"
#include "platform/bytes.h"
#include "platform/machine.h"
#include "platform/media/medium_faulty.h"
#include "tests/support/backup_driver.h"
#include "tests/support/engine_fixture.h"

namespace {

using media::DiskType;
using media::Medium;

constexpr size_t Sector = media::SectorBytes;
constexpr int16_t CheckFirst = 0;

// Boot sector offsets the tests build disks with.
constexpr size_t OemName = 0x03;
constexpr size_t SectorsPerTrackField = 0x18;
constexpr size_t LabelField = 0x2B;

void write_lsn(Medium& medium, uint16_t lsn, const uint8_t* data) {
    const media::Geometry g = medium.geometry();
    const auto track = static_cast<uint16_t>(lsn / g.sectors);
    ASSERT_TRUE(medium
                    .write(static_cast<uint8_t>(track / g.heads),
                           static_cast<uint8_t>(track % g.heads),
                           static_cast<uint8_t>(lsn % g.sectors + 1), 1, data)
                    .ok());
}

// A disk whose named sectors of track 0 read back with a CRC error until they are written again
// (a damaged write, which the next write of the sector cures).
class DamagedSectors final : public Medium {
  public:
    DamagedSectors(std::unique_ptr<Medium> inner, std::vector<uint8_t> sectors)
        : Medium(inner->geometry()), inner_(std::move(inner)), damaged_(std::move(sectors)) {}
    std::string describe() const override { return "damaged " + inner_->describe(); }
    media::Outcome flush() override { return inner_->flush(); }

  protected:
    bios::Status read_sector(uint8_t cylinder, uint8_t head, uint8_t sector,
                             uint8_t* data) override {
        if (cylinder == 0 && head == 0 && std::count(damaged_.begin(), damaged_.end(), sector) > 0)
            return bios::Status::BadCrc;
        return inner_->read(cylinder, head, sector, 1, data).status;
    }
    bios::Status write_sector(uint8_t cylinder, uint8_t head, uint8_t sector,
                              const uint8_t* data) override {
        if (cylinder == 0 && head == 0) std::erase(damaged_, sector);
        return inner_->write(cylinder, head, sector, 1, data).status;
    }
    bios::Status format_track(uint8_t cylinder, uint8_t head, std::span<const media::SectorId> ids,
                              uint8_t fill, uint8_t gap) override {
        if (cylinder == 0 && head == 0) damaged_.clear();
        return inner_->format(cylinder, head, ids, fill, gap);
    }

  private:
    std::unique_ptr<Medium> inner_;
    std::vector<uint8_t> damaged_;
};

std::vector<uint8_t> read_lsns(Medium& medium, uint16_t lsn, uint16_t count) {
    std::vector<uint8_t> bytes(size_t{count} * Sector, 0);
    const media::Geometry g = medium.geometry();
    for (uint16_t i = 0; i < count; ++i) {
        const auto at = static_cast<uint16_t>(lsn + i);
        const auto track = static_cast<uint16_t>(at / g.sectors);
        medium.read(static_cast<uint8_t>(track / g.heads), static_cast<uint8_t>(track % g.heads),
                    static_cast<uint8_t>(at % g.sectors + 1), 1, bytes.data() + size_t{i} * Sector);
    }
    return bytes;
}

struct CommandOutput {
    int status = -1;
    std::string text;
};

CommandOutput run_command(const std::string& command) {
    CommandOutput out;
    FILE* pipe = popen((command + " 2>&1").c_str(), "r");
    if (pipe == nullptr) return out;
    char chunk[512];
    size_t got;
    while ((got = fread(chunk, 1, sizeof chunk, pipe)) > 0)
        out.text.append(chunk, got);
    out.status = pclose(pipe);
    return out;
}

std::vector<uint8_t> read_host_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_host_file(const std::filesystem::path& path, const std::vector<uint8_t>& bytes) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
}

// A closed volume's DOS view: fsck.fat finds nothing wrong apart from its one notice that the
// label lives in the root directory only (the boot sector declares no extended fields), and
// mdir lists the label, the data file and the directory file.
void expect_dos_volume(const std::string& image, uint16_t volume, const std::string& identity,
                       const std::string& data_file) {
    SCOPED_TRACE(image);
    char digits[8];
    std::snprintf(digits, sizeof digits, "%03u", volume);
    const std::string label = identity + digits;

    const CommandOutput check = run_command("fsck.fat -n '" + image + "'");
    EXPECT_TRUE(check.status == 0 || check.status == 256) << check.text;
    const std::string expected_notice =
        "Volume label '" + label +
        "' stored in root directory and label '' stored in boot sector and different.";
    std::string findings;
    size_t from = 0;
    while (from < check.text.size()) {
        size_t end = check.text.find('\n', from);
        if (end == std::string::npos) end = check.text.size();
        const std::string line = check.text.substr(from, end - from);
        from = end + 1;
        const bool expected =
            line.empty() || line.rfind("fsck.fat ", 0) == 0 || line == expected_notice ||
            line == "  Auto-copying volume label from root directory to boot sector." ||
            line == "Leaving filesystem unchanged." || line.rfind(image + ": ", 0) == 0;
        if (!expected) findings += line + "\n";
    }
    EXPECT_EQ(findings, "") << check.text;

    const CommandOutput listing = run_command("MTOOLS_SKIP_CHECK=1 mdir -a -i '" + image + "' ::");
    EXPECT_EQ(listing.status, 0) << listing.text;
    EXPECT_NE(listing.text.find("is " + label), std::string::npos) << listing.text;
    EXPECT_NE(listing.text.find(data_file + " " + digits), std::string::npos) << listing.text;
    EXPECT_NE(listing.text.find(std::string("TRELLWYN ") + digits), std::string::npos)
        << listing.text;
}

class VolumeBeginEnd : public EngineFixture {
  protected:
    void begin(DiskType type = DiskType::Mb144) {
        type_ = type;
        ASSERT_EQ(init_engine(static_cast<int16_t>(type)), 0);
    }

    // Puts a disk in drive A: without raising its change line.
    Medium& put_disk(std::unique_ptr<Medium> medium) {
        fresh().mount_quietly(0, std::move(medium), qvtest::drive_type_of(type_));
        return fresh().medium();
    }
    std::unique_ptr<Medium> formatted_disk() const { return media::make_memory_medium(type_); }
    std::unique_ptr<Medium> blank_disk() const {
        return media::make_memory_medium(type_, media::Formatting::Blank);
    }

    // The boot sector this engine would write, with the label's volume digits.
    std::array<uint8_t, Sector> own_boot_sector(const char* digits = "001") const {
        std::array<uint8_t, Sector> boot = g_engine.boot_sector;
        std::memcpy(boot.data() + LabelField + 8, digits, 3);
        return boot;
    }

    // A source file under the test's directory and the DOS name the engine opens it by.
    qvtest::SourceFile source(const std::string& name, const std::vector<uint8_t>& bytes) {
        write_host_file(host_temp() / name, bytes);
        return {dos_path(host_temp()) + name, qvtest::FileRole::Ordinary};
    }

    qvtest::BackupScenario scenario(std::vector<qvtest::SourceFile> files) const {
        qvtest::BackupScenario s;
        s.files = std::move(files);
        s.disk_type = type_;
        return s;
    }

    // Writes a medium to an image file for the DOS tools.
    std::string image_of(Medium& medium, const std::string& name) const {
        const std::filesystem::path path = host_temp() / name;
        write_host_file(path, qvtest::medium_bytes(medium));
        return path.string();
    }

    void back_up_and_check_set(const std::vector<std::vector<uint8_t>>& contents);

    DiskType type_ = DiskType::Mb144;
};

// The disks offered to a volume begin, and what the check makes of them.
enum class Boot : uint8_t {
    FormatFill,      // formatted, never written: no signature
    Unreadable,      // the boot sector answers a CRC error
    ThisSetVolume7,  // a volume of this very set
    ThisSetNineSpt,  // a volume of this set, formatted for 720 KB: the set test comes first
    OtherSet,        // another set of ours (same disk mark)
    Foreign,         // another system's DOS disk
    ForeignNineSpt,  // a DOS disk formatted with 9 sectors per track
    ZeroNoSignature, // a zeroed boot sector
};
enum class Fat : uint8_t { Untouched, Free, HoldsData, Unreadable };

struct DiskCase {
    const char* name;
    Boot boot;
    Fat fat;
    int16_t overwrite;
    int16_t want_error; // 0: the disk is taken
    bool want_formatting;
};

TEST_F(VolumeBeginEnd, ChecksOfAnOfferedDisk) {
    begin();
    const DiskCase cases[] = {
        {"fresh format, nothing on it", Boot::FormatFill, Fat::Untouched, 1, 0, false},
        {"fresh format under setting 2", Boot::FormatFill, Fat::Untouched, 2, 0, false},
        {"no signature but a FAT with data", Boot::ZeroNoSignature, Fat::HoldsData, 1, 306, false},
        {"no signature, data, setting 0", Boot::ZeroNoSignature, Fat::HoldsData, 0, 0, false},
        {"no signature, unreadable FAT", Boot::ZeroNoSignature, Fat::Unreadable, 2, 0, false},
        {"unreadable boot sector, blank FAT", Boot::Unreadable, Fat::Free, 1, 0, true},
        {"unreadable boot sector, FAT with data", Boot::Unreadable, Fat::HoldsData, 1, 306, true},
        {"unreadable boot sector and FAT", Boot::Unreadable, Fat::Unreadable, 2, 0, true},
        {"unreadable boot sector, setting 0", Boot::Unreadable, Fat::HoldsData, 0, 0, true},
        {"same set", Boot::ThisSetVolume7, Fat::HoldsData, 0, 302, false},
        {"same set wins over media type", Boot::ThisSetNineSpt, Fat::HoldsData, 1, 302, false},
        {"wrong sectors per track", Boot::ForeignNineSpt, Fat::Free, 0, 304, false},
        {"other set, setting 0", Boot::OtherSet, Fat::HoldsData, 0, 0, false},
        {"other set, setting 1", Boot::OtherSet, Fat::HoldsData, 1, 0, false},
        {"other set, setting 2", Boot::OtherSet, Fat::HoldsData, 2, 306, false},
        {"other set, setting 2, empty", Boot::OtherSet, Fat::Free, 2, 0, false},
        {"foreign, setting 0", Boot::Foreign, Fat::HoldsData, 0, 0, false},
        {"foreign, setting 1", Boot::Foreign, Fat::HoldsData, 1, 306, false},
        {"foreign, setting 1, empty", Boot::Foreign, Fat::Free, 1, 0, false},
        {"foreign, setting 7", Boot::Foreign, Fat::HoldsData, 7, 306, false},
        {"foreign, unreadable FAT", Boot::Foreign, Fat::Unreadable, 1, 206, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::unique_ptr<Medium> disk = formatted_disk();
        Medium& inner = *disk;

        std::array<uint8_t, Sector> boot{};
        switch (c.boot) {
        case Boot::FormatFill:
        case Boot::Unreadable:
            boot.fill(0xF6);
            break;
        case Boot::ZeroNoSignature:
            break;
        case Boot::ThisSetVolume7:
        case Boot::ThisSetNineSpt:
            boot = own_boot_sector("007");
            break;
        case Boot::OtherSet:
            boot = own_boot_sector();
            std::memcpy(boot.data() + LabelField, "1D2C3B4A001", 11);
            break;
        case Boot::Foreign:
        case Boot::ForeignNineSpt:
            boot = own_boot_sector();
            std::memcpy(boot.data() + OemName, "MSDOS5.0", 8);
            std::memcpy(boot.data() + LabelField, "NO NAME    ", 11);
            break;
        }
        if (c.boot == Boot::ThisSetNineSpt || c.boot == Boot::ForeignNineSpt)
            store_le16(boot.data() + SectorsPerTrackField, 9);
        if (c.boot != Boot::FormatFill && c.boot != Boot::Unreadable)
            write_lsn(inner, 0, boot.data());

        // The whole first FAT copy: its header, one allocated cluster or none, the rest free.
        if (c.fat == Fat::Free || c.fat == Fat::HoldsData) {
            const uint16_t fat_sectors = kMediaTable[static_cast<size_t>(type_)].fat_sectors;
            std::vector<uint8_t> fat(size_t{fat_sectors} * Sector, 0);
            fat[0] = 0xF0;
            fat[1] = fat[2] = 0xFF;
            if (c.fat == Fat::HoldsData) {
                fat[3] = 0xFF; // cluster 2: a one-cluster file
                fat[4] = 0x0F;
            }
            for (uint16_t i = 0; i < fat_sectors; ++i)
                write_lsn(inner, static_cast<uint16_t>(1 + i), &fat[i * Sector]);
        }
        std::vector<uint8_t> damaged;
        if (c.boot == Boot::Unreadable) damaged.push_back(1);
        if (c.fat == Fat::Unreadable) damaged.push_back(2);
        if (!damaged.empty()) disk = std::make_unique<DamagedSectors>(std::move(disk), damaged);

        put_disk(std::move(disk));
        KTSETOVERW(c.overwrite);
        const int16_t result = KT_BVOLBEG(CheckFirst);
        if (c.want_error == 0) {
            EXPECT_EQ(result, 0) << "error " << KTERROR();
            EXPECT_EQ(KTFORMATTI(), c.want_formatting);
            EXPECT_EQ(KTVOLNUM(), 1);
        } else {
            EXPECT_EQ(result, -1);
            EXPECT_EQ(KTERROR(), c.want_error);
        }
        if (c.want_error == 302) {
            EXPECT_EQ(KTVOLNUM(), 7);
        }
        if (c.want_error == 206) {
            EXPECT_EQ(KTDOSERROR(), 0x10);
        }
    }
}

TEST_F(VolumeBeginEnd, NothingHappensBeforeStartUp) {
    EXPECT_EQ(KT_BVOLBEG(CheckFirst), -1);
    EXPECT_EQ(KTERROR(), 100);
    kt_ResetEngineForTests(); // error 0 again, so the next call must set it itself
    EXPECT_EQ(KT_BVOLEND(), -1);
    EXPECT_EQ(KTERROR(), 100);
    EXPECT_TRUE(machine().bios_log.empty());
}

TEST_F(VolumeBeginEnd, EmptyDriveIsNotReady) {
    begin();
    machine().bays[0].medium.reset();
    EXPECT_EQ(KT_BVOLBEG(CheckFirst), -1);
    EXPECT_EQ(KTERROR(), 300);
}

TEST_F(VolumeBeginEnd, WriteProtectedDiskIsRefusedBeforeAnythingIsWritten) {
    begin();
    for (const bool always_format : {false, true}) {
        SCOPED_TRACE(always_format ? "formatting every track" : "formatting as needed");
        Medium& disk = put_disk(formatted_disk());
        disk.set_protection(media::Protection::WriteProtected);
        const std::vector<uint8_t> before = qvtest::medium_bytes(disk);
        KTSETALWAY(always_format);
        machine().bios_log.clear();

        EXPECT_EQ(KT_BVOLBEG(CheckFirst), -1);
        EXPECT_EQ(KTERROR(), 303);
        EXPECT_EQ(KTDOSERROR(), 0x03);
        for (const auto& request : machine().bios_log) {
            if (request.service == bios::Service::Write ||
                request.service == bios::Service::Format) {
                EXPECT_EQ(request.status, bios::Status::WriteProtected);
            }
        }
        // No volume is begun: the writer still finds the volume full and takes nothing.
        EXPECT_EQ(g_engine.volume_full, FlagSet);
        EXPECT_EQ(qvtest::medium_bytes(disk), before);
    }
}

TEST_F(VolumeBeginEnd, BufferThatCannotBeLockedRefusesTheCallBeforeTheDisk) {
    qvtest::MovingMemoryHost& host = use_moving_memory_host();
    begin();
    // Volume begin and end each lock four buffers; whichever fails, nothing reaches the drive.
    for (uint32_t nth = 1; nth <= 4; ++nth) {
        SCOPED_TRACE(nth);
        machine().bios_log.clear();
        host.fail_lock(nth);
        EXPECT_EQ(KT_BVOLBEG(CheckFirst), -1);
        EXPECT_EQ(KTERROR(), 1901);
        host.fail_lock(nth);
        EXPECT_EQ(KT_BVOLEND(), -1);
        EXPECT_EQ(KTERROR(), 1901);
        EXPECT_TRUE(machine().bios_log.empty());
    }
    ASSERT_EQ(KT_BVOLBEG(CheckFirst), 0) << KTERROR();
}

TEST_F(VolumeBeginEnd, WantedVolumeOutsideThreeDigitsIsRefusedWithoutTouchingTheDisk) {
    begin();
    for (const int16_t wanted : {int16_t{0}, int16_t{1000}, int16_t{-1}}) {
        SCOPED_TRACE(wanted);
        KT_SETWANT(wanted);
        machine().bios_log.clear();
        EXPECT_EQ(KT_BVOLBEG(CheckFirst), -1);
        EXPECT_EQ(KTERROR(), 310);
        EXPECT_TRUE(machine().bios_log.empty());
    }
    KT_SETWANT(999);
    ASSERT_EQ(KT_BVOLBEG(CheckFirst), 0) << KTERROR();
    const auto boot = read_lsns(fresh().medium(), 0, 1);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(boot.data()) + LabelField, 11),
              std::string(KTVOLLABEL(), 8) + "999");
}

TEST_F(VolumeBeginEnd, VolumeTwelveIsLabelledAndNamedWithItsNumber) {
    begin();
    KT_SETWANT(12);
    ASSERT_EQ(KT_BVOLBEG(CheckFirst), 0) << KTERROR();
    ASSERT_EQ(KT_BVOLEND(), 0) << KTERROR();
    expect_dos_volume(image_of(fresh().medium(), "vol012.img"), 12, std::string(KTVOLLABEL(), 8),
                      "BACKUP  ");
}

TEST_F(VolumeBeginEnd, VolumeWithoutDataIsAValidDiskAndAnUnendedSetAdvancesTheNumber) {
    // A volume closed while its index still says "continued" (the index filled up before the
    // disk did) must hand the next disk the next number.
    begin();
    put_disk(blank_disk());
    ASSERT_EQ(KT_BVOLBEG(CheckFirst), 0) << KTERROR();
    ASSERT_EQ(KT_BVOLEND(), 0) << KTERROR();
    EXPECT_EQ(KTWANTVOLN(), 2);
    EXPECT_EQ(KTVOLNUM(), 1);

    expect_dos_volume(image_of(fresh().medium(), "empty.img"), 1, std::string(KTVOLLABEL(), 8),
                      "BACKUP  ");

    // A repeated end (after a failure, say) does not advance it twice.
    ASSERT_EQ(KT_BVOLEND(), 0) << KTERROR();
    EXPECT_EQ(KTWANTVOLN(), 2);
}

TEST_F(VolumeBeginEnd, DataFileNameIsAValidDosNameApartFromTheDiskMark) {
    begin();
    const struct {
        const char* set_name;
        const char* want; // empty: the set identity
    } cases[] = {{"PAYROLL", "PAYROLL "}, {"trellwyn", ""}, {"", "BACKUP  "}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.set_name);
        KTSETSETNA(c.set_name);
        uint8_t name[8];
        kt_DataFileName(name);
        const std::string got(reinterpret_cast<const char*>(name), 8);
        EXPECT_EQ(got, *c.want ? std::string(c.want) : std::string(KTVOLLABEL(), 8));
        EXPECT_NE(got, "TRELLWYN");
    }
}

// --- Whole sets -------------------------------------------------------------------------

std::vector<uint8_t> random_bytes(size_t count, uint32_t seed) {
    std::mt19937 generator(seed);
    std::vector<uint8_t> bytes(count);
    for (auto& byte : bytes)
        byte = static_cast<uint8_t>(generator() >> 24);
    return bytes;
}

constexpr uint32_t FullVolumeBytes[] = {358'250, 1'209'706, 725'866, 1'453'418, 2'927'466};

// What a closed volume holds, as DOS tools extract it.
struct ExtractedVolume {
    uint16_t number = 0;
    std::vector<uint8_t> data_file;
    std::vector<uint8_t> directory_file;
};

std::string disk_type_name(const testing::TestParamInfo<DiskType>& info) {
    constexpr const char* Names[] = {"Kb360", "Mb12", "Kb720", "Mb144", "Mb288"};
    return Names[static_cast<size_t>(info.param)];
}

class VolumeSets : public VolumeBeginEnd, public testing::WithParamInterface<DiskType> {};

// Backs up one file per entry of contents (random bytes, so every file is stored and the stream
// can be predicted) and checks every volume as DOS sees it and the stream the slices make up.
void VolumeBeginEnd::back_up_and_check_set(const std::vector<std::vector<uint8_t>>& contents) {
    std::vector<qvtest::SourceFile> files;
    for (size_t i = 0; i < contents.size(); ++i)
        files.push_back(source("FILE" + std::to_string(i) + ".DAT", contents[i]));

    qvtest::BackupOutcome outcome = qvtest::run_backup(scenario(files));
    ASSERT_EQ(outcome.result, 0) << "error " << KTERROR();
    const auto disks = outcome.closed_disks();
    ASSERT_GE(disks.size(), 3u);
    ASSERT_EQ(disks.size(), outcome.disks.size());

    const std::string identity(KTVOLLABEL(), 8);
    std::vector<ExtractedVolume> volumes;
    for (size_t i = 0; i < outcome.disks.size(); ++i) {
        auto& disk = outcome.disks[i];
        SCOPED_TRACE(testing::Message() << "disk " << i);
        EXPECT_EQ(disk.volume_number, i + 1);
        const std::string image = image_of(*disk.medium, "vol" + std::to_string(i + 1) + ".img");
        expect_dos_volume(image, disk.volume_number, identity, "BACKUP  ");

        char extension[8];
        std::snprintf(extension, sizeof extension, "%03u", disk.volume_number);
        const std::filesystem::path data = host_temp() / ("data." + std::string(extension));
        const std::filesystem::path index = host_temp() / ("index." + std::string(extension));
        for (const auto& [name, target] :
             {std::pair{"BACKUP", data}, std::pair{"TRELLWYN", index}}) {
            const CommandOutput copy =
                run_command("MTOOLS_SKIP_CHECK=1 mcopy -n -i '" + image + "' ::" + name + "." +
                            extension + " '" + target.string() + "'");
            EXPECT_EQ(copy.status, 0) << copy.text;
        }
        volumes.push_back({disk.volume_number, read_host_file(data), read_host_file(index)});

        // The extracted file is the data area's first bytes, clusters in order from cluster 2.
        const uint16_t first_data = kMediaTable[static_cast<size_t>(type_)].first_data_sector;
        const size_t size = volumes.back().data_file.size();
        const auto raw = read_lsns(*disk.medium, first_data,
                                   static_cast<uint16_t>((size + Sector - 1) / Sector));
        EXPECT_TRUE(std::equal(volumes.back().data_file.begin(), volumes.back().data_file.end(),
                               raw.begin()));
        EXPECT_EQ(volumes.back().directory_file.size(), 4096u);
    }

    // The slices, one after the other, are the stream: record, stored data, CRC trailer per
    // file; each volume's index lists exactly the records that begin in it.
    std::vector<uint8_t> stream;
    std::vector<size_t> slice_start;
    for (const auto& volume : volumes) {
        slice_start.push_back(stream.size());
        stream.insert(stream.end(), volume.data_file.begin(), volume.data_file.end());
    }
    std::vector<size_t> record_starts;
    size_t at = 0;
    for (size_t i = 0; i < contents.size(); ++i) {
        SCOPED_TRACE(testing::Message() << "file " << i);
        ASSERT_LE(at + 18, stream.size());
        record_starts.push_back(at);
        const uint16_t length = load_le16(&stream[at]);
        EXPECT_EQ(stream[at + 2], 0x01);
        EXPECT_EQ(stream[at + 3], 0x12);
        EXPECT_EQ(stream[at + 6], 0) << "method";
        EXPECT_EQ(load_le32(&stream[at + 14]), contents[i].size());
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(&stream[at + 18])), files[i].dos_path);
        at += length;
        ASSERT_LE(at + contents[i].size() + 2, stream.size());
        EXPECT_TRUE(std::equal(contents[i].begin(), contents[i].end(),
                               stream.begin() + static_cast<long>(at)));
        at += contents[i].size() + 2;
    }
    EXPECT_EQ(at, stream.size());

    for (size_t v = 0; v < volumes.size(); ++v) {
        SCOPED_TRACE(testing::Message() << "volume " << v + 1);
        const size_t begin = slice_start[v];
        const size_t end = begin + volumes[v].data_file.size();
        std::vector<uint32_t> want;
        for (const size_t start : record_starts)
            if (start >= begin && start < end) want.push_back(static_cast<uint32_t>(start - begin));
        const std::vector<uint8_t>& index = volumes[v].directory_file;
        std::vector<uint32_t> got;
        size_t offset = 16;
        while (offset + 3 <= index.size() &&
               !(index[offset] == 0xFF && index[offset + 1] == 0xFF &&
                 (index[offset + 2] == 0xFE || index[offset + 2] == 0xFF))) {
            got.push_back(static_cast<uint32_t>(index[offset] | index[offset + 1] << 8 |
                                                index[offset + 2] << 16));
            offset += 3;
        }
        EXPECT_EQ(got, want);
        ASSERT_LE(offset + 3, index.size());
        EXPECT_EQ(index[offset + 2], v + 1 == volumes.size() ? 0xFF : 0xFE);
    }
}

TEST_P(VolumeSets, EveryVolumeOfAMultiDiskSetIsADosDiskHoldingItsSliceOfTheStream) {
    begin(GetParam());
    const uint32_t capacity = FullVolumeBytes[static_cast<size_t>(GetParam())];
    back_up_and_check_set({random_bytes(capacity * 9 / 10, 1),
                           random_bytes(1000, 2),
                           {},
                           random_bytes(capacity * 13 / 10, 3),
                           random_bytes(5000, 4)});
}

TEST_F(VolumeBeginEnd, SetWrittenThroughMovingAndPoisonedBuffersIsTheSame) {
    // Every buffer moves at each call and comes back poisoned unless its unlock kept it.
    use_moving_memory_host();
    begin(DiskType::Kb720);
    back_up_and_check_set({random_bytes(900'000, 11), {}, random_bytes(700'000, 12)});
}

INSTANTIATE_TEST_SUITE_P(EveryDiskType, VolumeSets,
                         testing::Values(DiskType::Kb360, DiskType::Mb12, DiskType::Kb720,
                                         DiskType::Mb144, DiskType::Mb288),
                         disk_type_name);

TEST_F(VolumeBeginEnd, SetOnImageFilesLeavesDosDisksOnTheHost) {
    // Missing image files start as blank disks and grow as their tracks are formatted; what
    // the DOS tools read is the files themselves, as the programs leave them.
    begin(DiskType::Kb360);
    qvtest::BackupScenario s = scenario({source("A.DAT", random_bytes(500'000, 21))});
    const std::filesystem::path folder = host_temp();
    s.next_disk = [folder](size_t ordinal, uint16_t) -> std::unique_ptr<Medium> {
        const std::string path =
            (folder / ("disk" + std::to_string(ordinal + 1) + ".img")).string();
        media::Opened opened = media::open_image(path, DiskType::Kb360);
        EXPECT_TRUE(opened.medium) << opened.failure;
        return std::move(opened.medium);
    };
    qvtest::BackupOutcome outcome = qvtest::run_backup(s);
    ASSERT_EQ(outcome.result, 0) << "error " << KTERROR();
    ASSERT_EQ(outcome.disks.size(), 2u);
    const std::string identity(KTVOLLABEL(), 8);
    outcome.disks.clear(); // closes the images
    for (uint16_t volume = 1; volume <= 2; ++volume) {
        const std::string image = (folder / ("disk" + std::to_string(volume) + ".img")).string();
        EXPECT_EQ(std::filesystem::file_size(image), 368'640u);
        expect_dos_volume(image, volume, identity, "BACKUP  ");
    }
}

TEST_F(VolumeBeginEnd, DiskWithDataIsTakenOnlyWhenTheUserAgrees) {
    // A disk without a boot sector whose FAT still shows a file: refused with 306, then begun
    // without the checks (the user agreed to overwrite it) and written as a complete volume.
    begin(DiskType::Kb720);
    KTSETOVERW(2);
    qvtest::BackupScenario s = scenario({source("A.DAT", random_bytes(4000, 31))});
    s.next_disk = [](size_t, uint16_t) -> std::unique_ptr<Medium> {
        auto disk = media::make_memory_medium(DiskType::Kb720);
        std::array<uint8_t, Sector> fat{};
        fat[0] = 0xF9;
        fat[1] = fat[2] = fat[3] = 0xFF;
        fat[4] = 0x0F;
        write_lsn(*disk, 1, fat.data());
        return disk;
    };
    std::vector<int16_t> refusals;
    s.on_failure = [&refusals](const qvtest::Failure& failure) {
        refusals.push_back(failure.error);
        return failure.call == qvtest::BackupCall::VolumeBegin ? qvtest::Recovery::Overwrite
                                                               : qvtest::Recovery::Stop;
    };
    qvtest::BackupOutcome outcome = qvtest::run_backup(s);
    ASSERT_EQ(outcome.result, 0) << "error " << KTERROR();
    EXPECT_EQ(refusals, std::vector<int16_t>{306});
    ASSERT_EQ(outcome.disks.size(), 1u);
    expect_dos_volume(image_of(*outcome.disks[0].medium, "agreed.img"), 1,
                      std::string(KTVOLLABEL(), 8), "BACKUP  ");
}

TEST_F(VolumeBeginEnd, BootSectorSurvivesOnTheBootTrackThatHoldsData) {
    // On 2.88 MB disks the first data sectors share the boot track, which the writer formats
    // again before it writes them.
    begin(DiskType::Mb288);
    for (const bool always_format : {false, true}) {
        SCOPED_TRACE(always_format ? "formatting every track" : "blank disk");
        KTSETALWAY(always_format);
        qvtest::BackupScenario s = scenario({source("SMALL.DAT", random_bytes(3000, 9))});
        qvtest::BackupOutcome outcome = qvtest::run_backup(s);
        ASSERT_EQ(outcome.result, 0) << "error " << KTERROR();
        ASSERT_EQ(outcome.disks.size(), 1u);
        Medium& disk = *outcome.disks[0].medium;
        const auto boot = read_lsns(disk, 0, 1);
        const std::array<uint8_t, Sector> want = own_boot_sector();
        EXPECT_TRUE(std::equal(want.begin(), want.end(), boot.begin()));
        expect_dos_volume(image_of(disk, "boot288.img"), 1, std::string(KTVOLLABEL(), 8),
                          "BACKUP  ");
        KT_DEINIT();
    }
}

TEST_F(VolumeBeginEnd, UnformattedLastTrackIsFormattedOnlyWhenItHoldsNoStreamData) {
    begin(DiskType::Kb360);
    const MediaRecord& kind = kMediaTable[static_cast<size_t>(DiskType::Kb360)];
    const auto last = static_cast<uint8_t>(kind.last_cylinder);

    // A small set on a blank disk: the writer never reaches the last track, so volume end
    // formats it for the directory file.
    {
        machine().bios_log.clear();
        qvtest::BackupOutcome outcome =
            qvtest::run_backup(scenario({source("A.DAT", random_bytes(2000, 5))}));
        ASSERT_EQ(outcome.result, 0) << "error " << KTERROR();
        bool formatted_last = false;
        for (const auto& request : machine().bios_log)
            formatted_last |= request.service == bios::Service::Format &&
                              request.cylinder == last && request.head == 1;
        EXPECT_TRUE(formatted_last);
        expect_dos_volume(image_of(*outcome.disks[0].medium, "small.img"), 1,
                          std::string(KTVOLLABEL(), 8), "BACKUP  ");
        KT_DEINIT();
    }

    // A full volume whose directory sectors answer "not formatted": the stream's bytes on the
    // last track must stay, so the volume fails with 206 and is written again.
    {
        // The writer's verify would meet the damaged directory sector first.
        KTSETVERIF(false);
        const std::vector<uint8_t> big = random_bytes(FullVolumeBytes[0] + 20'000, 6);
        qvtest::BackupScenario s = scenario({source("BIG.DAT", big)});
        s.next_disk = [](size_t ordinal, uint16_t) -> std::unique_ptr<Medium> {
            auto disk = std::make_unique<media::FaultyMedium>(
                media::make_memory_medium(DiskType::Kb360, media::Formatting::Blank));
            if (ordinal == 0) disk->fail_sector(39, 1, 2, bios::Status::AddressMarkNotFound);
            return disk;
        };
        s.on_failure = [](const qvtest::Failure& failure) {
            return failure.call == qvtest::BackupCall::VolumeEnd ? qvtest::Recovery::RewriteVolume
                                                                 : qvtest::Recovery::Stop;
        };
        machine().bios_log.clear();
        qvtest::BackupOutcome outcome = qvtest::run_backup(s);
        ASSERT_EQ(outcome.result, 0) << "error " << KTERROR();
        ASSERT_EQ(outcome.failures.size(), 1u);
        EXPECT_EQ(outcome.failures[0].error, 206);
        EXPECT_EQ(outcome.failures[0].dos_error, 0x02);
        ASSERT_GE(outcome.disks.size(), 3u);
        EXPECT_EQ(outcome.disks[0].outcome, qvtest::DiskOutcome::Abandoned);
        int formats_of_last_track = 0;
        for (const auto& request : machine().bios_log)
            if (request.service == bios::Service::Format && request.cylinder == last &&
                request.head == 1)
                ++formats_of_last_track;
        // The writer formats the last track of both full volumes (the failed one and its
        // rewrite); only the short third volume has it formatted at its end.
        EXPECT_EQ(formats_of_last_track, 3);
        // The abandoned disk still has its last track's stream bytes, not a fresh format's fill.
        const uint16_t last_track_lsn = static_cast<uint16_t>((last * 2 + 1) * 9);
        const auto kept = read_lsns(*outcome.disks[0].medium, last_track_lsn, 1);
        EXPECT_FALSE(std::all_of(kept.begin(), kept.end(), [](uint8_t b) { return b == 0xF6; }));
        EXPECT_EQ(outcome.disks[1].volume_number, 1);
        EXPECT_EQ(outcome.disks[1].outcome, qvtest::DiskOutcome::Closed);
    }
}

TEST_F(VolumeBeginEnd, VolumeRewrittenAfterAFailureIsByteIdenticalToAnUndisturbedOne) {
    begin(DiskType::Kb720);
    KT_DEINIT();
    // Compressible and incompressible files, so that volume boundaries fall inside method-1
    // data as well as inside stored data.
    std::vector<uint8_t> text;
    for (int i = 0; text.size() < 900'000; ++i) {
        const std::string line =
            "line " + std::to_string(i * 7919 % 100'003) + " of the ledger\r\n";
        text.insert(text.end(), line.begin(), line.end());
    }
    const std::vector<qvtest::SourceFile> files = {
        source("LEDGER.TXT", text), source("NOISE.BIN", random_bytes(800'000, 8)),
        source("TAIL.TXT", std::vector<uint8_t>(text.begin(), text.begin() + 50'000))};

    const auto run = [&](bool disturbed) {
        kt_ResetEngineForTests();
        KTSETTEMPD(dos_path(host_temp()).c_str());
        qvtest::BackupScenario s = scenario(files);
        if (disturbed) {
            s.next_disk = [](size_t ordinal, uint16_t) -> std::unique_ptr<Medium> {
                auto disk = std::make_unique<media::FaultyMedium>(
                    media::make_memory_medium(DiskType::Kb720, media::Formatting::Blank));
                // The second disk is pulled out half-way through its volume.
                if (ordinal == 1) disk->remove_after_writes(60);
                return disk;
            };
            s.on_failure = [](const qvtest::Failure&) { return qvtest::Recovery::RewriteVolume; };
        }
        return qvtest::run_backup(s);
    };

    qvtest::BackupOutcome undisturbed = run(false);
    ASSERT_EQ(undisturbed.result, 0) << "error " << KTERROR();
    KT_DEINIT();
    qvtest::BackupOutcome disturbed = run(true);
    ASSERT_EQ(disturbed.result, 0) << "error " << KTERROR();
    ASSERT_FALSE(disturbed.failures.empty());
    EXPECT_EQ(disturbed.failures[0].volume, 2);

    const auto closed_undisturbed = undisturbed.closed_disks();
    const auto closed_disturbed = disturbed.closed_disks();
    ASSERT_GE(closed_undisturbed.size(), 3u);
    ASSERT_EQ(closed_disturbed.size(), closed_undisturbed.size());
    for (size_t i = 0; i < closed_undisturbed.size(); ++i) {
        SCOPED_TRACE(testing::Message() << "volume " << i + 1);
        EXPECT_TRUE(qvtest::medium_bytes(*closed_disturbed[i]) ==
                    qvtest::medium_bytes(*closed_undisturbed[i]));
    }
    KT_DEINIT();
}

} // namespace
