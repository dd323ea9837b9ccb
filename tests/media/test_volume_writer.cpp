// The volume writer: whole disks of every kind, the cluster chain, flushes, formatting found
// to be needed, and failed formats and writes that are repeated.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <iterator>
#include <memory>
#include <vector>

#include "engine/core/engine_state.h"
#include "engine/core/kt_api.h"
#include "engine/core/work_memory.h"
#include "engine/media/volume_writer.h"
#include "platform/low_memory.h"
#include "platform/media/medium_faulty.h"
#include "tests/support/engine_fixture.h"

namespace {

constexpr int16_t Failed = -1;
constexpr uint16_t Sector = 512;

// A stream that repeats nowhere within a disk, so that a sector in the wrong place shows.
std::vector<uint8_t> stream_bytes(size_t count) {
    std::vector<uint8_t> bytes(count);
    uint32_t x = 0x2545F491u;
    for (auto& b : bytes) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        b = static_cast<uint8_t>(x >> 24);
    }
    return bytes;
}

uint16_t fat12_entry(const std::vector<uint8_t>& fat, uint16_t cluster) {
    const size_t at = size_t{cluster} * 3 / 2;
    const uint16_t word = static_cast<uint16_t>(fat[at] | (fat[at + 1] << 8));
    return cluster % 2 == 0 ? (word & 0x0FFF) : static_cast<uint16_t>(word >> 4);
}

struct Counts {
    size_t writes = 0, formats = 0, verifies = 0;
};

class VolumeWriter : public EngineFixture {
  protected:
    qvtest::MachineOptions machine_options() const override {
        return {.clock = qvtest::ClockKind::Advancing};
    }

    // A disk of the kind in drive A:, wrapped so that faults can be injected, an initialised
    // engine, and a volume begun on it as a backup begins one (what prepare does to the disk
    // comes first).
    void start(uint8_t type, media::Formatting formatting, uint8_t format_volume,
               const std::function<void()>& prepare = {}) {
        auto faulty = std::make_unique<media::FaultyMedium>(
            media::make_memory_medium(static_cast<media::DiskType>(type), formatting));
        faulty_ = faulty.get();
        fresh().mount_quietly(0, std::move(faulty),
                              qvtest::drive_type_of(static_cast<media::DiskType>(type)));
        ASSERT_EQ(init_engine(type), 0);
        if (prepare) prepare();
        g_engine.always_format = format_volume;
        ASSERT_EQ(KT_BVOLBEG(KtSkipChecks), 0) << g_engine.error;
        begun_fat_ = fat_copy();
        stream_ = stream_bytes(3'000'000);
        machine().bios_log.clear();
    }

    // Hands the stream over as the backup stream does: pieces of varying size, never more than
    // the track can take. A failed call is repeated unchanged after repair() (if given) until it
    // succeeds. Stops after the call that returns 4, or once `limit` bytes were handed over.
    std::vector<int16_t> feed(size_t limit, const std::function<void()>& repair = {}) {
        static constexpr uint16_t pieces[] = {150, 1, 8192, 700, 3, 512, 4000, 2};
        std::vector<int16_t> results;
        size_t piece = 0;
        while (offset_ < limit) {
            const uint16_t space = kt_TrackSpace();
            if (space == 0) {
                ADD_FAILURE() << "no space left before the volume is full";
                break;
            }
            const uint16_t length = static_cast<uint16_t>(
                std::min<size_t>({pieces[piece++ % std::size(pieces)], space, limit - offset_}));
            int16_t result = kt_WriteVolumeData(stream_.data() + offset_, length, 0);
            for (int tries = 0; result == Failed && repair && tries < 4; ++tries) {
                failures_++;
                repair();
                result = kt_WriteVolumeData(stream_.data() + offset_, length, 0);
            }
            results.push_back(result);
            if (result == Failed) {
                ADD_FAILURE() << "the writer failed with " << g_engine.error;
                break;
            }
            offset_ += length;
            if (result != WriterTaken) {
                written_at_.push_back(g_engine.volume_bytes);
                space_after_.push_back(kt_TrackSpace());
            }
            if (result == WriterVolumeFull) break;
        }
        return results;
    }

    static std::vector<uint8_t> read_lsn(media::Medium& disk, uint16_t lsn, uint16_t count) {
        const MediaRecord& m = g_engine.media;
        std::vector<uint8_t> bytes(size_t{count} * Sector);
        for (uint16_t i = 0; i < count; ++i) {
            const uint16_t at = static_cast<uint16_t>(lsn + i);
            const uint16_t spt = m.sectors_per_track();
            const auto t = disk.read(
                static_cast<uint8_t>(at / (spt * 2)), static_cast<uint8_t>((at / spt) % 2),
                static_cast<uint8_t>(at % spt + 1), 1, bytes.data() + size_t{i} * Sector);
            EXPECT_TRUE(t.ok()) << "lsn " << at;
        }
        return bytes;
    }

    // The data file as the disk holds it: volume_bytes from the first data sector on.
    std::vector<uint8_t> data_file_on_disk() {
        const uint32_t size = g_engine.volume_bytes;
        auto bytes = read_lsn(faulty_->inner(), g_engine.media.first_data_sector,
                              static_cast<uint16_t>((size + Sector - 1) / Sector));
        bytes.resize(size);
        return bytes;
    }

    std::vector<uint8_t> fat_copy() {
        BufferLock fat{g_engine.fat_buf, Contents::Modified};
        return {fat.data(), fat.data() + g_engine.media.fat_bytes};
    }

    // Checks that the chain runs from cluster 2 through every cluster of the data file, in
    // order, ends there, and that no other entry changed since the volume began.
    void expect_chain(uint32_t data_bytes) {
        const MediaRecord& m = g_engine.media;
        const auto fat = fat_copy();
        const uint32_t sectors = (data_bytes + Sector - 1) / Sector;
        const uint32_t clusters = (sectors + m.sectors_per_cluster() - 1) / m.sectors_per_cluster();
        const uint16_t last_cluster = static_cast<uint16_t>(
            (m.total_sectors() - m.first_data_sector) / m.sectors_per_cluster() + 1);
        for (uint16_t c = 2; c <= last_cluster; ++c) {
            const uint16_t want =
                c + 1u < 2 + clusters
                    ? c + 1
                    : (c + 1u == 2 + clusters ? 0xFFF : fat12_entry(begun_fat_, c));
            if (fat12_entry(fat, c) != want) {
                ADD_FAILURE() << "cluster " << c << " holds " << fat12_entry(fat, c) << ", want "
                              << want;
                return;
            }
        }
    }

    Counts counts() {
        Counts n;
        for (const auto& r : machine().bios_log) {
            n.writes += r.service == bios::Service::Write;
            n.formats += r.service == bios::Service::Format;
            n.verifies += r.service == bios::Service::Verify;
        }
        return n;
    }

    // A fresh machine and engine for the next case of a table.
    void restart() {
        TearDown();
        SetUp();
        offset_ = 0;
        failures_ = 0;
        written_at_.clear();
        space_after_.clear();
    }

    media::FaultyMedium* faulty_ = nullptr;
    std::vector<uint8_t> begun_fat_;
    std::vector<uint8_t> stream_;
    size_t offset_ = 0;
    int failures_ = 0;
    std::vector<uint32_t> written_at_;  // volume_bytes after each call that wrote a track
    std::vector<uint16_t> space_after_; // the space of the next track then
};

TEST_F(VolumeWriter, FillsWholeDisksOfEveryKind) {
    const struct {
        uint8_t type;
        uint32_t file_bytes, first_track, last_track;
    } cases[] = {
        {0, 358'250, 3'072, 362},     {1, 1'209'706, 512, 3'434},    {2, 725'866, 2'048, 362},
        {3, 1'453'418, 1'536, 4'970}, {4, 2'927'466, 1'024, 14'186},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "type " << +c.type);
        restart();
        start(c.type, media::Formatting::Blank, FlagSet);
        const MediaRecord& m = g_engine.media;
        const uint16_t tracks =
            static_cast<uint16_t>((m.last_cylinder + 1) * 2 - (m.data_head == 0 ? 0 : 1));

        EXPECT_EQ(kt_TrackSpace(), c.first_track);
        const auto results = feed(stream_.size());
        ASSERT_EQ(written_at_.size(), tracks);
        EXPECT_EQ(written_at_.front(), c.first_track);
        EXPECT_EQ(space_after_[tracks - 2], c.last_track);
        EXPECT_EQ(written_at_.back() - written_at_[tracks - 2], c.last_track);
        EXPECT_EQ(g_engine.volume_bytes, c.file_bytes);
        EXPECT_EQ(g_engine.total_bytes_written, c.file_bytes);
        EXPECT_EQ(results.back(), WriterVolumeFull);
        // Volume begin formatted the boot track, which holds the first data sectors of the
        // 2.88 MB kind: the writer leaves that one alone.
        const uint16_t formatted_by_writer =
            static_cast<uint16_t>(c.type == 4 ? tracks - 1 : tracks);
        EXPECT_EQ(std::count(results.begin(), results.end(), WriterTrackFormatted),
                  formatted_by_writer - 1);
        EXPECT_EQ(g_engine.wanted_volume, 2);
        EXPECT_EQ(g_engine.cylinder, m.last_cylinder + 1);
        const Counts n = counts();
        EXPECT_EQ(n.writes, tracks);
        EXPECT_EQ(n.formats, formatted_by_writer);
        EXPECT_EQ(n.verifies, tracks);

        // The bytes of the call that filled the last track are on the disk, in order.
        EXPECT_TRUE(data_file_on_disk() ==
                    std::vector<uint8_t>(stream_.begin(), stream_.begin() + c.file_bytes));
        expect_chain(c.file_bytes);

        // A full volume takes nothing more and touches no drive.
        machine().bios_log.clear();
        EXPECT_EQ(kt_WriteVolumeData(stream_.data(), 1, 0), WriterVolumeFull);
        EXPECT_EQ(kt_WriteVolumeData(stream_.data(), 0, 0), WriterVolumeFull);
        EXPECT_EQ(g_engine.volume_bytes, c.file_bytes);
        EXPECT_TRUE(machine().bios_log.empty());
    }
}

TEST_F(VolumeWriter, FlushWritesTheBufferedSectorsAndEndsTheChain) {
    for (const uint8_t type : {0, 3}) {
        SCOPED_TRACE(testing::Message() << "type " << +type);
        restart();
        start(type, media::Formatting::Formatted, FlagClear);
        const uint16_t first_track = kt_TrackSpace();
        feed(first_track + 1000); // one track and a part of the next
        ASSERT_EQ(g_engine.cylinder, 1);
        ASSERT_EQ(g_engine.head, 0);
        machine().bios_log.clear();
        EXPECT_EQ(kt_WriteVolumeData(stream_.data(), 0, 0), WriterFlushed);
        EXPECT_EQ(counts().writes, 1u);
        ASSERT_FALSE(machine().bios_log.empty());
        EXPECT_EQ(machine().bios_log.front().count, 2); // 1,000 bytes: two sectors
        EXPECT_EQ(g_engine.cylinder, 1);
        EXPECT_EQ(g_engine.head, 1);
        EXPECT_EQ(g_engine.start_sector, 1);
        EXPECT_TRUE(data_file_on_disk() ==
                    std::vector<uint8_t>(stream_.begin(), stream_.begin() + first_track + 1000));
        expect_chain(first_track + 1000);
    }
}

// The front end repeats a flush that returned 6 after the volume change, so the first data
// track of a new volume may be flushed with nothing in it. That may touch neither the disk nor
// the FAT, whose entries before the data area are the system area's.
TEST_F(VolumeWriter, FlushOfAnEmptyFirstTrackWritesNothing) {
    for (const uint8_t type : {0, 1, 2, 3, 4}) {
        SCOPED_TRACE(testing::Message() << "type " << +type);
        restart();
        start(type, media::Formatting::Formatted, FlagClear);
        const auto empty_fat = fat_copy();
        const uint16_t data_head = g_engine.media.data_head;

        EXPECT_EQ(kt_WriteVolumeData(stream_.data(), 0, 0), WriterFlushed);
        EXPECT_TRUE(machine().bios_log.empty());
        EXPECT_TRUE(fat_copy() == empty_fat);
        EXPECT_EQ(g_engine.head, 1u - data_head);
        EXPECT_EQ(g_engine.start_sector, 1);
        EXPECT_EQ(g_engine.volume_bytes, 0u);

        EXPECT_EQ(kt_TrackSpace(), g_engine.media.sectors_per_track() * Sector);
    }
}

TEST_F(VolumeWriter, FlushRightAfterAFullTrackWritesNothing) {
    for (const uint8_t type : {0, 1, 2, 3, 4}) {
        SCOPED_TRACE(testing::Message() << "type " << +type);
        restart();
        start(type, media::Formatting::Formatted, FlagClear);
        const uint16_t first_track = kt_TrackSpace();
        ASSERT_EQ(feed(first_track).back(), WriterTrackWritten);
        const auto fat_before = fat_copy();
        machine().bios_log.clear();
        EXPECT_EQ(kt_WriteVolumeData(stream_.data(), 0, 0), WriterFlushed);
        EXPECT_TRUE(machine().bios_log.empty());
        EXPECT_TRUE(fat_copy() == fat_before);
        expect_chain(first_track);
    }
}

TEST_F(VolumeWriter, FlushOnTheLastTrackFillsTheVolume) {
    start(2, media::Formatting::Formatted, FlagClear);
    const uint32_t before_last = 725'866 - 362;
    feed(before_last + 100);
    EXPECT_EQ(g_engine.cylinder, 79);
    EXPECT_EQ(g_engine.head, 1);
    EXPECT_EQ(kt_TrackSpace(), 262);
    EXPECT_EQ(kt_WriteVolumeData(stream_.data(), 0, 0), WriterVolumeFull);
    EXPECT_EQ(g_engine.volume_full, FlagSet);
    EXPECT_EQ(g_engine.wanted_volume, 2);
    expect_chain(before_last + 100);
}

// A disk taken without the boot signature is written unformatted until a track turns out to
// have no sectors; from there on every track is formatted first.
TEST_F(VolumeWriter, FormatsFromTheFirstUnformattedTrackOn) {
    start(3, media::Formatting::Blank, FlagClear, [this] {
        std::vector<media::SectorId> ids;
        for (uint8_t s = 1; s <= 18; ++s)
            ids.push_back({0, 0, s});
        for (const auto& [cylinder, head] : {std::pair{0, 0}, {0, 1}, {1, 0}}) {
            for (auto& id : ids)
                id.cylinder = static_cast<uint8_t>(cylinder), id.head = static_cast<uint8_t>(head);
            ASSERT_EQ(faulty_->inner().format(static_cast<uint8_t>(cylinder),
                                              static_cast<uint8_t>(head), ids, 0xF6, 0x54),
                      bios::Status::Ok);
        }
    });
    const auto results = feed(1536 + 9216 * 3);
    std::vector<int16_t> writes;
    std::copy_if(results.begin(), results.end(), std::back_inserter(writes),
                 [](int16_t r) { return r != WriterTaken; });
    // (0,1) and (1,0) are written as they are, (1,1) answers 02h and is formatted, and so is (2,0).
    EXPECT_EQ(writes, (std::vector<int16_t>{WriterTrackWritten, WriterTrackWritten,
                                            WriterTrackFormatted, WriterTrackFormatted}));
    EXPECT_EQ(g_engine.format_volume, FlagSet);
    std::vector<std::pair<int, int>> formatted;
    for (const auto& r : machine().bios_log)
        if (r.service == bios::Service::Format) formatted.emplace_back(r.cylinder, r.head);
    EXPECT_EQ(formatted, (std::vector<std::pair<int, int>>{{1, 1}, {2, 0}}));
    EXPECT_TRUE(data_file_on_disk() ==
                std::vector<uint8_t>(stream_.begin(), stream_.begin() + offset_));
    expect_chain(static_cast<uint32_t>(offset_));
}

TEST_F(VolumeWriter, FailuresLeaveTheResumePointAndTheErrorOfTheStatus) {
    const struct {
        const char* what;
        uint8_t format_volume;
        void (*inject)(media::FaultyMedium&);
        int16_t error;
        uint16_t status;
        int16_t resume;
    } cases[] = {
        {"write error", FlagClear, [](media::FaultyMedium& d) { d.fail_sector(0, 1, 17); }, 301,
         0x10, WriterRedoWrite},
        {"not ready on write", FlagClear, [](media::FaultyMedium& d) { d.remove_now(); }, 300, 0x80,
         WriterRedoWrite},
        {"not ready on format", FlagSet, [](media::FaultyMedium& d) { d.remove_now(); }, 300, 0x80,
         WriterRedoFormat},
        {"format refused", FlagSet,
         [](media::FaultyMedium& d) { d.fail_track(0, 1, bios::Status::BadCrc); }, 206, 0x10,
         WriterRedoFormat},
        {"unformatted after the format", FlagClear,
         [](media::FaultyMedium& d) { d.fail_sector(0, 1, 16, bios::Status::AddressMarkNotFound); },
         301, 0x02, WriterRedoWrite},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        restart();
        start(3, media::Formatting::Formatted, c.format_volume);
        c.inject(*faulty_);
        EXPECT_EQ(kt_WriteVolumeData(stream_.data(), 1536, 0), Failed);
        EXPECT_EQ(KTERROR(), c.error);
        EXPECT_EQ(KTDOSERROR(), c.status);
        EXPECT_EQ(g_engine.writer.writer_state, c.resume);
        EXPECT_EQ(g_engine.volume_bytes, 1536u);
        EXPECT_EQ(g_engine.head, 1); // still on the failed track

        faulty_->clear_faults();
        faulty_->put_back();
        const int16_t again = kt_WriteVolumeData(stream_.data(), 1536, 0);
        EXPECT_TRUE(again == WriterTrackWritten || again == WriterTrackFormatted) << again;
        EXPECT_EQ(g_engine.volume_bytes, 1536u);
        EXPECT_EQ(g_engine.writer.writer_state, WriterIdle);
        EXPECT_EQ(g_engine.cylinder, 1);
        offset_ = 1536;
        EXPECT_TRUE(data_file_on_disk() ==
                    std::vector<uint8_t>(stream_.begin(), stream_.begin() + 1536));
    }
}

TEST_F(VolumeWriter, VerifiesEachTrackWithRetries) {
    start(3, media::Formatting::Formatted, FlagClear);
    faulty_->fail_request(2, bios::Status::BadCrc); // the first verify of the track
    EXPECT_EQ(kt_WriteVolumeData(stream_.data(), 1536, 0), WriterTrackWritten);
    std::vector<std::pair<bios::Service, bios::Status>> log;
    for (const auto& r : machine().bios_log)
        log.emplace_back(r.service, r.status);
    using S = bios::Service;
    using St = bios::Status;
    EXPECT_EQ(
        log,
        (std::vector<std::pair<S, St>>{
            {S::Write, St::Ok}, {S::Verify, St::BadCrc}, {S::Reset, St::Ok}, {S::Verify, St::Ok}}));
    EXPECT_EQ(machine().bios_log[1].sector, 16);
    EXPECT_EQ(machine().bios_log[1].count, 3);
}

TEST_F(VolumeWriter, AVerifyThatKeepsFailingIsAWriteError) {
    start(3, media::Formatting::Formatted, FlagClear);
    // A flush of 1,000 bytes writes sectors 16 and 17; the verify covers the track to its end.
    faulty_->fail_sector(0, 1, 18, bios::Status::BadCrc);
    EXPECT_EQ(kt_WriteVolumeData(stream_.data(), 1000, 0), WriterTaken);
    EXPECT_EQ(kt_WriteVolumeData(stream_.data(), 0, 0), Failed);
    EXPECT_EQ(KTERROR(), 301);
    EXPECT_EQ(KTDOSERROR(), 0x10);
    EXPECT_EQ(g_engine.writer.writer_state, WriterRedoWrite);
    EXPECT_EQ(counts().verifies, 3u);
}

// However often the disk goes out of the drive in the middle of a volume, repeating each
// failed call puts every byte on the disk once, in order, with the chain intact.
TEST_F(VolumeWriter, RepeatedCallsAfterADiskWasPulledGiveTheSameVolume) {
    for (const uint32_t writes : {1u, 2u, 3u, 7u, 40u, 159u}) {
        SCOPED_TRACE(testing::Message() << "pulled after " << writes << " writes");
        restart();
        start(2, media::Formatting::Blank, FlagSet);
        faulty_->remove_after_writes(writes);
        const auto results = feed(stream_.size(), [this] {
            EXPECT_EQ(KTERROR(), 300);
            faulty_->put_back();
        });
        EXPECT_EQ(failures_, 1);
        EXPECT_EQ(results.back(), WriterVolumeFull);
        EXPECT_EQ(g_engine.volume_bytes, 725'866u);
        EXPECT_TRUE(data_file_on_disk() ==
                    std::vector<uint8_t>(stream_.begin(), stream_.begin() + 725'866));
        expect_chain(725'866);
    }
}

TEST_F(VolumeWriter, ModeResetDropsTheResumePoint) {
    start(3, media::Formatting::Formatted, FlagClear);
    faulty_->remove_now();
    ASSERT_EQ(kt_WriteVolumeData(stream_.data(), 1536, 0), Failed);
    ASSERT_EQ(g_engine.writer.writer_state, WriterRedoWrite);
    kt_WriteVolumeData(stream_.data(), 1536, WriterModeReset);
    EXPECT_EQ(g_engine.writer.writer_state, WriterIdle);
}

TEST_F(VolumeWriter, RefusesMoreThanTheTrackCanTake) {
    start(3, media::Formatting::Formatted, FlagClear);
    EXPECT_EQ(kt_WriteVolumeData(stream_.data(), 1537, 0), Failed);
    EXPECT_EQ(g_engine.volume_bytes, 0u);
    EXPECT_EQ(kt_TrackSpace(), 1536);
    EXPECT_TRUE(machine().bios_log.empty());
}

TEST_F(VolumeWriter, KeepsTheMotorTurningAfterEveryTrack) {
    start(3, media::Formatting::Formatted, FlagClear);
    lowmem::poke8(lowmem::MotorOffCounter, 0);
    EXPECT_EQ(kt_WriteVolumeData(stream_.data(), 100, 0), WriterTaken);
    EXPECT_EQ(lowmem::peek8(lowmem::MotorOffCounter), 0);
    EXPECT_EQ(kt_WriteVolumeData(stream_.data(), 1436, 0), WriterTrackWritten);
    EXPECT_EQ(lowmem::peek8(lowmem::MotorOffCounter), 0xFF);
}

// On the 2.88 MB kind the first data sectors lie on the boot track, which volume begin formats
// (with formatting on) and gives its boot sector.
class BootTrack : public VolumeWriter {
  protected:
    void prepare_boot_track(uint8_t last_sector) {
        std::vector<media::SectorId> ids;
        for (uint8_t s = 1; s <= last_sector; ++s)
            ids.push_back({0, 0, s});
        ASSERT_EQ(faulty_->inner().format(0, 0, ids, 0xF6, 0x53), bios::Status::Ok);
        g_engine.boot_sector[boot::VolumeLabel] = 'Q';
        ASSERT_TRUE(faulty_->inner().write(0, 0, 1, 1, g_engine.boot_sector.data()).ok());
    }
    std::vector<uint8_t> boot_sector_on_disk() { return read_lsn(faulty_->inner(), 0, 1); }
};

TEST_F(BootTrack, IsNotFormattedASecondTime) {
    start(4, media::Formatting::Blank, FlagSet);
    EXPECT_EQ(kt_WriteVolumeData(stream_.data(), 1024, 0), WriterTrackWritten);
    for (const auto& r : machine().bios_log)
        EXPECT_NE(r.service, bios::Service::Format);
    EXPECT_TRUE(boot_sector_on_disk() ==
                std::vector<uint8_t>(g_engine.boot_sector.begin(), g_engine.boot_sector.end()));
    EXPECT_EQ(kt_WriteVolumeData(stream_.data() + 1024, 1000, 0), WriterTaken);
    EXPECT_EQ(kt_WriteVolumeData(stream_.data() + 2024, 0, 0), WriterFlushed);
    offset_ = 2024;
    EXPECT_TRUE(data_file_on_disk() ==
                std::vector<uint8_t>(stream_.begin(), stream_.begin() + 2024));
}

TEST_F(BootTrack, KeepsItsBootSectorWhenTheWriterMustFormatIt) {
    // The data sectors 35 and 36 are missing.
    start(4, media::Formatting::Blank, FlagClear, [this] { prepare_boot_track(34); });
    EXPECT_EQ(kt_WriteVolumeData(stream_.data(), 1024, 0), WriterTrackFormatted);
    EXPECT_EQ(g_engine.format_volume, FlagSet);
    EXPECT_TRUE(boot_sector_on_disk() ==
                std::vector<uint8_t>(g_engine.boot_sector.begin(), g_engine.boot_sector.end()));
    offset_ = 1024;
    EXPECT_TRUE(data_file_on_disk() ==
                std::vector<uint8_t>(stream_.begin(), stream_.begin() + 1024));
}

} // namespace
