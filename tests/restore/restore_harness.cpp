/*
 * Builds backup sets from generated files and restores them through the engine's KT calls,
 * comparing the outcome with the sources. make_set writes the source files, runs a backup and
 * keeps the closed disks in disks_ and the settings in options_; begin_restore and insert_volume
 * depend on both, so it has to run first. Restores work on copies of the kept disks, driven by
 * Walk, which supplies volumes and target names to the shared calling order and collects results.
 * The sector helpers let tests read or alter a disk by logical sector number.
 */
#include "tests/restore/restore_harness.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <random>

#include "engine/core/engine_state.h"
#include "engine/core/kt_api.h"
#include "platform/bytes.h"
#include "platform/dos/dos.h"
#include "platform/machine.h"
#include "tests/support/restore_walk.h"

namespace restoretest {

namespace {

// No set of these tests comes near this many calls; an engine that loops forever hits it.
constexpr int MaxCalls = 2'000'000;
// DOS takes the byte count of a write in 16 bits, so larger files have to go out in pieces.
constexpr uint16_t LargestDosWrite = 32768;
constexpr size_t RootEntryBytes = 32;
// This is the offset of the 32-bit file size inside a FAT directory entry, not the size of an
// entry.
constexpr size_t EntrySize = 28;

// The enum value is used directly as the index, so the table must keep the order of DiskType.
const MediaRecord& media_of(media::DiskType type) {
    return kMediaTable[static_cast<size_t>(type)];
}

struct Address {
    uint8_t cylinder, head, sector;
};

// Logical sectors count from 0 along head 0, then head 1, then the next cylinder. With 18 per
// track, sector 33 gives cylinder 33 / 36 = 0, head 1 and sector 33 % 18 + 1 = 16. Two heads are
// assumed.
Address address_of(media::DiskType type, uint16_t lsn) {
    const auto per_track = static_cast<uint16_t>(media::geometry_of(type).sectors);
    return {static_cast<uint8_t>(lsn / (per_track * 2)),
            static_cast<uint8_t>((lsn / per_track) % 2), static_cast<uint8_t>(lsn % per_track + 1)};
}

} // namespace

// The C++ standard fixes the output of mt19937, so a seed gives the same bytes on any platform.
std::vector<uint8_t> random_bytes(size_t count, uint32_t seed) {
    std::mt19937 generator(seed);
    std::vector<uint8_t> bytes(count);
    for (auto& b : bytes)
        b = static_cast<uint8_t>(generator());
    return bytes;
}

// Repeated words make data that compresses well. The last word is cut wherever count is reached,
// so the length is exact.
std::vector<uint8_t> text_bytes(size_t count, uint32_t seed) {
    static const char* const kWords[] = {"floppy ",   "backup ", "volume ",  "record ",
                                         "sector ",   "track ",  "restore ", "cipher ",
                                         "index\r\n", "the ",    "of ",      "a "};
    std::mt19937 generator(seed);
    std::vector<uint8_t> bytes;
    bytes.reserve(count);
    while (bytes.size() < count) {
        const char* word = kWords[generator() % std::size(kWords)];
        for (const char* p = word; *p != '\0' && bytes.size() < count; ++p)
            bytes.push_back(static_cast<uint8_t>(*p));
    }
    return bytes;
}

// Alternates runs of 4 to 63 equal bytes with 0 to 7 random ones. At least about a quarter of the
// runs use the value 0xDF.
std::vector<uint8_t> runs_bytes(size_t count, uint32_t seed) {
    std::mt19937 generator(seed);
    std::vector<uint8_t> bytes;
    bytes.reserve(count);
    while (bytes.size() < count) {
        const size_t run = 4 + generator() % 60;
        const auto value = static_cast<uint8_t>(generator() % 4 == 0 ? 0xDF : generator());
        for (size_t i = 0; i < run && bytes.size() < count; ++i)
            bytes.push_back(value);
        const size_t noise = generator() % 8;
        for (size_t i = 0; i < noise && bytes.size() < count; ++i)
            bytes.push_back(static_cast<uint8_t>(generator()));
    }
    return bytes;
}

std::unique_ptr<media::Medium> copy_disk(media::Medium& disk) {
    const media::Geometry geometry = disk.geometry();
    const auto type = media::disk_type_of_size(geometry.total_bytes());
    // A capacity that matches no known type falls back to 1.44 MB. Sectors that can't be read from
    // the source keep what the fresh formatting put there.
    auto copy = media::make_memory_medium(type.value_or(media::DiskType::Mb144),
                                          media::Formatting::Formatted);
    std::vector<uint8_t> sector(media::SectorBytes);
    for (uint16_t c = 0; c < geometry.cylinders; ++c)
        for (uint8_t h = 0; h < geometry.heads; ++h)
            for (uint8_t s = 1; s <= geometry.sectors; ++s)
                if (disk.read(static_cast<uint8_t>(c), h, s, 1, sector.data()).ok())
                    copy->write(static_cast<uint8_t>(c), h, s, 1, sector.data());
    return copy;
}

// ASSERT_TRUE needs a function returning void, so the data comes back through the pointer. A
// failure leaves this helper alone, and the caller carries on.
void read_lsn(media::Medium& disk, media::DiskType type, uint16_t lsn, uint8_t* sector) {
    const Address a = address_of(type, lsn);
    ASSERT_TRUE(disk.read(a.cylinder, a.head, a.sector, 1, sector).ok()) << "lsn " << lsn;
}

void write_lsn(media::Medium& disk, media::DiskType type, uint16_t lsn, const uint8_t* sector) {
    const Address a = address_of(type, lsn);
    ASSERT_TRUE(disk.write(a.cylinder, a.head, a.sector, 1, sector).ok()) << "lsn " << lsn;
}

uint16_t first_data_lsn(media::DiskType type) {
    return media_of(type).first_data_sector;
}

// The reverse of address_of: cylinder 0, head 1, sector 16 with 18 per track gives 1 * 18 + 16 - 1
// = 33. The 1 is taken off because sector numbers start at 1.
uint16_t directory_lsn(media::DiskType type) {
    const MediaRecord& m = media_of(type);
    return static_cast<uint16_t>((m.directory_cylinder * 2 + m.directory_head) *
                                     m.sectors_per_track() +
                                 m.directory_sector - 1);
}

// Takes the file from the second root entry and reads it straight on from the first data sector.
// The FAT is not consulted, so this holds only for a file stored there in one piece.
std::vector<uint8_t> data_file_of(media::Medium& disk, media::DiskType type) {
    uint8_t root[media::SectorBytes];
    read_lsn(disk, type, media_of(type).first_root_sector, root);
    const uint32_t size = load_le32(root + RootEntryBytes + EntrySize);
    // Rounded up so that whole sectors can be read: a size of 1000 gives a buffer of 1024 bytes,
    // cut back to 1000 at the end.
    std::vector<uint8_t> bytes((size + media::SectorBytes - 1) / media::SectorBytes *
                               media::SectorBytes);
    for (size_t i = 0; i < bytes.size() / media::SectorBytes; ++i)
        read_lsn(disk, type, static_cast<uint16_t>(first_data_lsn(type) + i),
                 bytes.data() + i * media::SectorBytes);
    bytes.resize(size);
    return bytes;
}

void patch_data_file(media::Medium& disk, media::DiskType type, uint32_t offset,
                     const std::vector<uint8_t>& bytes) {
    uint8_t sector[media::SectorBytes];
    // Each byte is a read, change and write of its sector, which lets a patch cross sectors: with
    // offset 510, the third byte lands at position 0 of the next one. Neighbouring bytes are kept.
    for (size_t i = 0; i < bytes.size(); ++i) {
        const uint32_t at = offset + static_cast<uint32_t>(i);
        const auto lsn = static_cast<uint16_t>(first_data_lsn(type) + at / media::SectorBytes);
        read_lsn(disk, type, lsn, sector);
        sector[at % media::SectorBytes] = bytes[i];
        write_lsn(disk, type, lsn, sector);
    }
}

void RestoreFixture::SetUp() {
    EngineFixture::SetUp();
    std::filesystem::create_directories(source_dir());
    std::filesystem::create_directories(target_dir());
}

// Strips the source directory from the stored name and puts the rest under the target directory,
// subdirectories included. Any other name leads to one fixed file there, so it stays inside the
// target.
std::string RestoreFixture::target_of(const std::string& stored_name) const {
    const std::string prefix = source_dos("");
    if (stored_name.compare(0, prefix.size(), prefix) == 0)
        return target_dos(stored_name.substr(prefix.size()));
    return target_dos("unexpected");
}

void RestoreFixture::make_set(const std::vector<SourceSpec>& files, const SetOptions& options) {
    options_ = options;
    qvtest::BackupScenario scenario;
    scenario.disk_type = options.type;
    for (const SourceSpec& file : files) {
        std::string host_name = file.name;
        std::replace(host_name.begin(), host_name.end(), '\\', '/');
        std::filesystem::create_directories((source_dir() / host_name).parent_path());
        const std::string path = source_dos(file.name);
        const dos::Result created = dos::create(path.c_str(), 0);
        ASSERT_TRUE(created.ok()) << path;
        const auto handle = static_cast<uint16_t>(created.value);
        // 70000 bytes go out as 32768, 32768 and 4464. An empty file skips the loop, since a DOS
        // write of zero bytes is a request to set the length.
        for (size_t at = 0; at < file.bytes.size(); at += LargestDosWrite) {
            const auto count =
                static_cast<uint16_t>(std::min<size_t>(LargestDosWrite, file.bytes.size() - at));
            ASSERT_EQ(dos::write(handle, file.bytes.data() + at, count).value, count);
        }
        // The time is set after the last write, which would stamp the file anew, and before the
        // close, because the call needs the handle. The attributes follow by path.
        dos::set_file_time(handle, file.time, file.date);
        dos::close(handle);
        dos::set_attributes(path.c_str(), file.attributes);
        scenario.files.push_back({path, file.role});
    }
    machine().bays[0].type = qvtest::drive_type_of(options.type);
    KTSETTEMPD(dos_path(host_temp()).c_str());
    KTSETCMPST(options.compression_style);
    KTSETCMPTY(options.forced_method);
    KTSETENCRY(options.encrypt ? 1 : 0);
    KTSETPASSW(options.password.c_str());
    KTSETCRC(options.crc);
    qvtest::BackupOutcome outcome = qvtest::run_backup(scenario);
    // Shut down before the result is asserted, so that a failed backup does not leave the engine
    // running for the next test.
    KT_DEINIT();
    ASSERT_EQ(outcome.result, 0);
    // Disks that were not closed are dropped and the rest keep their order, because insert_volume
    // finds volume n at index n - 1.
    disks_.clear();
    for (auto& disk : outcome.disks)
        if (disk.outcome == qvtest::DiskOutcome::Closed) disks_.push_back(std::move(disk.medium));
    ASSERT_FALSE(disks_.empty());
}

// The password is a parameter and not taken from options_, so a test can try a wrong one. These
// settings are made before KT_INIT.
void RestoreFixture::begin_restore(const std::string& password) {
    KTSETPASSW(password.c_str());
    KTSETENCRY(0);
    KTSETDISKT(0, static_cast<int16_t>(options_.type));
    KTSETTEMPD(dos_path(host_temp()).c_str());
    ASSERT_EQ(KT_INIT(0), 0);
}

void RestoreFixture::insert_volume(uint16_t volume) {
    ASSERT_GE(volume, 1);
    ASSERT_LE(volume, disks_.size());
    // A fresh copy goes in on each insertion, so whatever happens to the inserted disk leaves the
    // kept one unchanged. wrap_ may then replace the copy with a medium of the test's own.
    auto copy = copy_disk(*disks_[volume - 1]);
    if (wrap_) copy = wrap_(volume, std::move(copy));
    machine().bays[0].type = qvtest::drive_type_of(options_.type);
    machine().insert(0, std::move(copy));
}

// The fixture's disks, driven in the shared calling order. A failure stops the walk.
class RestoreFixture::Walk : public qvtest::RestoreWalk {
  public:
    Walk(RestoreFixture& fixture, RestoreResult* result) : fixture_(fixture), result_(result) {}

  private:
    bool insert(uint16_t volume) override {
        fixture_.insert_volume(volume);
        return true;
    }
    uint16_t disk_count() const override { return static_cast<uint16_t>(fixture_.disks_.size()); }
    std::string target_of(const std::string& stored_name) override {
        return fixture_.target_of(stored_name);
    }
    void file_done(const FileResult& file) override { result_->files.push_back(file); }
    // Records the number the engine reports rather than the argument, so tests see which volume
    // the engine believes it opened.
    void volume_opened(uint16_t) override {
        result_->volumes_opened.push_back(static_cast<uint16_t>(KTVOLNUM()));
    }
    // Turns an endless restore into an ordinary test failure: call 2,000,001 reports it and
    // returns false to stop the walk.
    bool count_call() override {
        if (++calls_ <= MaxCalls) return true;
        ADD_FAILURE() << "the restore did not finish after " << MaxCalls << " calls";
        return false;
    }

    RestoreFixture& fixture_;
    RestoreResult* result_;
    long calls_ = 0;
};

// Uses a walk of its own, so the call count starts at zero and the collected results are thrown
// away.
int16_t RestoreFixture::change_to_wanted() {
    RestoreResult unused;
    return Walk(*this, &unused).change_to_wanted() ? 0 : -1;
}

FileResult RestoreFixture::restore_current(const std::string& target) {
    RestoreResult unused;
    return Walk(*this, &unused).restore_current(target);
}

RestoreResult RestoreFixture::restore_all() {
    RestoreResult out;
    out.last = Walk(*this, &out).walk();
    // The engine's error is fetched just for a failed walk; otherwise the field keeps its initial
    // value.
    if (out.last == KtFailed) out.error = KTERROR();
    return out;
}

void RestoreFixture::expect_restored(const std::vector<SourceSpec>& files) const {
    for (const SourceSpec& file : files) {
        if (file.role != qvtest::FileRole::Ordinary) continue;
        SCOPED_TRACE(file.name);
        std::string host_name = file.name;
        std::replace(host_name.begin(), host_name.end(), '\\', '/');
        std::ifstream in(target_dir() / host_name, std::ios::binary);
        ASSERT_TRUE(in.good()) << "not restored";
        const std::vector<uint8_t> got((std::istreambuf_iterator<char>(in)),
                                       std::istreambuf_iterator<char>());
        EXPECT_EQ(got.size(), file.bytes.size());
        // Comparing inside EXPECT_TRUE keeps a mismatch from printing the contents of both
        // vectors.
        EXPECT_TRUE(got == file.bytes) << "bytes differ";
        const std::string target = target_dos(file.name);
        const std::string source = source_dos(file.name);
        // Attributes are compared with those the source file has now, not with the ones in the
        // spec.
        const dos::Result restored_attributes = dos::get_attributes(target.c_str());
        const dos::Result source_attributes = dos::get_attributes(source.c_str());
        EXPECT_EQ(restored_attributes.value, source_attributes.value);
        const dos::Result opened = dos::open(target.c_str(), dos::OpenRead);
        ASSERT_TRUE(opened.ok());
        const dos::Result stamp = dos::get_file_time(static_cast<uint16_t>(opened.value));
        dos::close(static_cast<uint16_t>(opened.value));
        // The date is in the high word and the time in the low one: date 0x5A21 and time 0x6000
        // make 0x5A216000.
        EXPECT_EQ(stamp.value, (uint32_t{file.date} << 16) | file.time);
    }
}

} // namespace restoretest
