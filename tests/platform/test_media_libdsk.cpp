// Disks kept by libdsk as image files: statuses on blank, truncated, protected and damaged
// images, growth and durability of raw images, ImageDisk tracks left unformatted.
#include <gtest/gtest.h>
#include <libdsk.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "platform/bios/bios_disk.h"
#include "platform/machine.h"
#include "platform/media/medium.h"
#include "tests/support/machine_fixture.h"

namespace {

using bios::Status;
using media::DiskType;
using media::ImageKind;

// Every buffer size and file offset in these tests is counted in this unit, so an expected file
// length reads as a number of sectors.
constexpr size_t Sector = media::SectorBytes;

// Gives a test its own temporary directory and looks at image files from two sides: through the
// medium under test, and through plain file streams that see just what has reached the file.
class ImageFiles : public testing::Test {
  protected:
    void SetUp() override {
        // mkdtemp replaces the six X characters in place, which is why the pattern has to be a
        // writable string and is copied to directory_ afterwards.
        std::string pattern = (std::filesystem::temp_directory_path() / "qv-media-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        directory_ = pattern;
    }
    // The error_code overloads keep a failed clean-up from throwing out of the test. Owner
    // permissions on the directory are put back first, because removing its entries needs them.
    void TearDown() override {
        std::error_code ignored;
        std::filesystem::permissions(directory_, std::filesystem::perms::owner_all, ignored);
        std::filesystem::remove_all(directory_, ignored);
    }
    std::string path(const std::string& name) const { return (directory_ / name).string(); }

    // Opens the file afresh on each call, so it shows the file as it stands while a medium may
    // still hold it open. A file that can't be opened gives an empty vector.
    static std::vector<uint8_t> file_bytes(const std::string& file) {
        std::ifstream in(file, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }
    // Truncation makes the file exactly as long as the given bytes, which matters because a raw
    // image's geometry is judged from its length.
    static void write_file(const std::string& file, const std::vector<uint8_t>& bytes) {
        std::ofstream out(file, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(bytes.data()),
                  static_cast<std::streamsize>(bytes.size()));
    }
    // A name without a file gives a new blank image. A refusal is recorded here with its reason
    // but does not stop the test, so callers must assert the returned pointer before using it.
    static std::unique_ptr<media::Medium> open(const std::string& file, DiskType type) {
        media::Opened opened = media::open_image(file, type);
        EXPECT_TRUE(opened.medium) << opened.failure;
        return std::move(opened.medium);
    }
    // Builds the address fields that a format call takes, with sectors numbered from 1 in rising
    // order. For example, ids(1, 0, 9) gives cylinder 1, head 0, sectors 1 to 9.
    static std::vector<media::SectorId> ids(uint8_t cylinder, uint8_t head, uint8_t sectors) {
        std::vector<media::SectorId> fields;
        for (uint8_t s = 1; s <= sectors; ++s)
            fields.push_back({cylinder, head, s, media::SectorSizeCode512});
        return fields;
    }

    std::filesystem::path directory_;
};

TEST_F(ImageFiles, BlankRawImageGrowsAsTracksAreFormatted) {
    const std::string file = path("blank.img");
    auto disk = open(file, DiskType::Mb144);
    ASSERT_TRUE(disk);
    std::vector<uint8_t> sector(Sector);
    // With nothing formatted on the track there is no address mark to find, so neither a read nor
    // a write may answer SectorNotFound, the status for a formatted track that lacks the sector.
    EXPECT_EQ(disk->read(0, 0, 1, 1, sector.data()).status, Status::AddressMarkNotFound);
    EXPECT_EQ(disk->write(0, 0, 1, 1, sector.data()).status, Status::AddressMarkNotFound);
    ASSERT_EQ(disk->format(0, 0, ids(0, 0, 18), 0xF6, 0x6C), Status::Ok);
    std::vector<uint8_t> data(2 * Sector, 0x5A);
    // Sectors 17 and 18 are the last two of the track, so the file must end exactly where this
    // write ends, at 18 * 512 = 9216 bytes.
    ASSERT_TRUE(disk->write(0, 0, 17, 2, data.data()).ok());
    // The formatted track reaches the file with the request after the format, here in one
    // piece with the sectors written, before anything is flushed or closed.
    auto bytes = file_bytes(file);
    ASSERT_EQ(bytes.size(), 18 * Sector);
    EXPECT_EQ(bytes[0], 0xF6);
    // Byte 8191 is the last of sector 16 and still holds the filler; byte 8192 is the first of
    // sector 17 and holds written data.
    EXPECT_EQ(bytes[16 * Sector - 1], 0xF6);
    EXPECT_EQ(bytes[16 * Sector], 0x5A);
    EXPECT_EQ(bytes.back(), 0x5A);
    // Beyond the end of the file the disk is still blank.
    EXPECT_EQ(disk->read(0, 1, 1, 1, sector.data()).status, Status::AddressMarkNotFound);
    // Any request brings a format in, a read of another track as well.
    ASSERT_EQ(disk->format(0, 1, ids(0, 1, 18), 0xE5, 0x6C), Status::Ok);
    // The read goes to head 0 while the waiting format is for head 1. It must return the older
    // track's filler and still leave both tracks in the file.
    ASSERT_TRUE(disk->read(0, 0, 1, 1, sector.data()).ok());
    EXPECT_EQ(sector, std::vector<uint8_t>(Sector, 0xF6));
    bytes = file_bytes(file);
    ASSERT_EQ(bytes.size(), 36 * Sector);
    EXPECT_EQ(bytes.back(), 0xE5);
    // And so does the flush.
    ASSERT_EQ(disk->format(1, 0, ids(1, 0, 18), 0xF6, 0x6C), Status::Ok);
    // Cylinder 1 head 0 is the third track in file order, so the flush must bring the length to 3
    // * 18 = 54 sectors.
    EXPECT_TRUE(disk->flush().ok());
    EXPECT_EQ(file_bytes(file).size(), 54 * Sector);
    // Or closing the image.
    ASSERT_EQ(disk->format(1, 1, ids(1, 1, 18), 0xF6, 0x6C), Status::Ok);
    // Destroying the medium has to write the format still waiting, since no request or flush
    // follows it. The fourth track makes 72 sectors.
    disk.reset();
    EXPECT_EQ(file_bytes(file).size(), 72 * Sector);
}

TEST_F(ImageFiles, RawImageTracksSkippedByAFormatHoldTheOldFiller) {
    const std::string file = path("skip.img");
    auto disk = open(file, DiskType::Kb720);
    ASSERT_TRUE(disk);
    ASSERT_EQ(disk->format(0, 0, ids(0, 0, 9), 0xF6, 0x50), Status::Ok);
    // File order is cylinder 0 head 0, cylinder 0 head 1, cylinder 1 head 0, cylinder 1 head 1.
    // This format therefore jumps over two tracks, and a raw file can't leave them out.
    ASSERT_EQ(disk->format(1, 1, ids(1, 1, 9), 0xF6, 0x50), Status::Ok);
    // The expected file is 9 sectors of 0xF6, then 18 of 0xE5 for the two skipped tracks, then 9
    // of 0xF6.
    std::vector<uint8_t> want(9 * Sector, 0xF6);
    want.insert(want.end(), 18 * Sector, 0xE5);
    want.insert(want.end(), 9 * Sector, 0xF6);
    std::vector<uint8_t> sector(Sector);
    // This read does two jobs: it shows that a skipped track reads as formatted, and it brings the
    // waiting format into the file before the comparison below.
    ASSERT_TRUE(disk->read(1, 0, 9, 1, sector.data()).ok());
    EXPECT_EQ(sector, std::vector<uint8_t>(Sector, 0xE5));
    EXPECT_EQ(file_bytes(file), want);
    EXPECT_TRUE(disk->flush().ok());
}

TEST_F(ImageFiles, RawImageChecksEveryAddressItself) {
    const std::string file = path("full.img");
    // A full image of 2880 sectors, where each byte holds its sector's number modulo 256, so a
    // sector fetched from the wrong place shows in its contents.
    std::vector<uint8_t> image(1474560);
    for (size_t i = 0; i < image.size(); ++i)
        image[i] = static_cast<uint8_t>(i / Sector);
    write_file(file, image);
    auto disk = open(file, DiskType::Mb144);
    ASSERT_TRUE(disk);
    std::vector<uint8_t> sector(Sector);
    // Sector 19 would otherwise come silently from the next track.
    EXPECT_EQ(disk->read(0, 0, 19, 1, sector.data()).status, Status::SectorNotFound);
    // Sectors 17 and 18 are transferred and 19 does not exist, so the run fails with two done. The
    // temporary buffer lives until the end of the full expression, long enough for the call.
    const auto run = disk->read(0, 0, 17, 3, std::vector<uint8_t>(3 * Sector).data());
    EXPECT_EQ(run.status, Status::SectorNotFound);
    EXPECT_EQ(run.sectors_done, 2);
    // Cylinder 80, head 2 and sector 0 lie just outside the valid ranges 0 to 79, 0 to 1 and 1 to
    // 18. They get SectorNotFound, not the status of a blank track.
    EXPECT_EQ(disk->read(80, 0, 1, 1, sector.data()).status, Status::SectorNotFound);
    EXPECT_EQ(disk->read(0, 2, 1, 1, sector.data()).status, Status::SectorNotFound);
    EXPECT_EQ(disk->read(0, 0, 0, 1, sector.data()).status, Status::SectorNotFound);
    // The last address of the disk is sector (79 * 2 + 1) * 18 + 17 = 2879, stored as 2879 modulo
    // 256 = 63.
    ASSERT_TRUE(disk->read(79, 1, 18, 1, sector.data()).ok());
    EXPECT_EQ(sector[0], static_cast<uint8_t>(2879));
}

// Reads are answered from kept copies of recently used tracks; whatever mix of reads, writes
// and formats comes, a read gives what the file holds, and the file what was written.
TEST_F(ImageFiles, RawImageReadsShowEveryWriteAndFormat) {
    const std::string file = path("mixed.img");
    constexpr size_t TrackBytes = 9 * Sector;
    // The model is the expected file in memory. Each write and format is applied to it as well, so
    // reads can be checked at once and the whole file at the end.
    std::vector<uint8_t> model(737280);
    // The value changes about every 73 bytes, so data shifted inside a sector is noticed too, not
    // just a wrong sector.
    for (size_t i = 0; i < model.size(); ++i)
        model[i] = static_cast<uint8_t>(i * 7 / Sector);
    write_file(file, model);
    auto disk = open(file, DiskType::Kb720);
    ASSERT_TRUE(disk);
    // A fixed seed repeats the same 400 steps on each run, so the step number in the trace is
    // enough to find a failure again.
    uint32_t seed = 99;
    auto next = [&seed](uint32_t range) {
        seed = seed * 1103515245 + 12345;
        return (seed >> 16) % range;
    };
    std::vector<uint8_t> sectors(9 * Sector);
    for (int step = 0; step < 400; ++step) {
        const auto track = static_cast<uint8_t>(next(7)); // more tracks than are kept
        const uint8_t cylinder = track / 2, head = track % 2;
        // The run stays inside one track: first is 1 to 9 and count at most 10 - first. Starting
        // at sector 9, next(1) gives 0 and the count is 1.
        const auto first = static_cast<uint8_t>(1 + next(9));
        const auto count = static_cast<uint8_t>(1 + next(10 - first));
        // Track 3 is cylinder 1 head 1; with first = 4 the run starts at 3 * 4608 + 3 * 512 =
        // 15360 in the model.
        const size_t at = track * TrackBytes + (first - 1u) * Sector;
        SCOPED_TRACE(testing::Message() << "step " << step << ", track " << +track);
        // Two of the four values fall to the default case, so about half the steps are reads that
        // check what earlier steps left.
        switch (next(4)) {
        case 0:
            for (size_t i = 0; i < count * Sector; ++i)
                sectors[i] = static_cast<uint8_t>(next(256));
            ASSERT_TRUE(disk->write(cylinder, head, first, count, sectors.data()).ok());
            std::copy_n(sectors.begin(), count * Sector,
                        model.begin() + static_cast<std::ptrdiff_t>(at));
            break;
        // A format replaces the whole track, so the model is filled from the start of the track
        // and the chosen run is ignored.
        case 1: {
            const auto fill = static_cast<uint8_t>(next(256));
            ASSERT_EQ(disk->format(cylinder, head, ids(cylinder, head, 9), fill, 0x50), Status::Ok);
            std::fill_n(model.begin() + static_cast<std::ptrdiff_t>(track * TrackBytes), TrackBytes,
                        fill);
            break;
        }
        default:
            ASSERT_TRUE(disk->read(cylinder, head, first, count, sectors.data()).ok());
            ASSERT_TRUE(std::equal(sectors.begin(), sectors.begin() + count * Sector,
                                   model.begin() + static_cast<std::ptrdiff_t>(at)));
            break;
        }
    }
    // The last steps may include a format that has not reached the file yet, so the flush must
    // come before the file is compared.
    ASSERT_TRUE(disk->flush().ok());
    EXPECT_EQ(file_bytes(file), model);
}

// The sizes are cylinders * heads * sectors * 512; for instance 80 * 2 * 15 * 512 = 1228800.
TEST_F(ImageFiles, RawImageSizeGivesTheGeometryOfEachType) {
    const struct {
        DiskType type;
        uint64_t bytes;
        media::Geometry geometry;
    } cases[] = {
        {DiskType::Kb360, 368640, {40, 2, 9}},   {DiskType::Mb12, 1228800, {80, 2, 15}},
        {DiskType::Kb720, 737280, {80, 2, 9}},   {DiskType::Mb144, 1474560, {80, 2, 18}},
        {DiskType::Mb288, 2949120, {80, 2, 36}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bytes);
        const std::string file = path("type" + std::to_string(c.bytes) + ".img");
        write_file(file, std::vector<uint8_t>(c.bytes, 0));
        // Whatever the drive, a whole image is the disk its size says.
        auto disk = open(file, DiskType::Mb144);
        ASSERT_TRUE(disk);
        EXPECT_EQ(disk->geometry(), c.geometry);
        std::vector<uint8_t> last(Sector, 0xC3);
        const uint8_t top = static_cast<uint8_t>(c.geometry.cylinders - 1);
        // Writing the very last sector proves the geometry by position: a wrong sector count would
        // put the bytes elsewhere or change the file's length, and both are checked below.
        ASSERT_TRUE(disk->write(top, 1, c.geometry.sectors, 1, last.data()).ok());
        const auto bytes = file_bytes(file);
        ASSERT_EQ(bytes.size(), c.bytes);
        EXPECT_EQ(bytes[c.bytes - 1], 0xC3);
        // The last byte of the sector before must still be zero, so the write covered one sector
        // and no more.
        EXPECT_EQ(bytes[c.bytes - Sector - 1], 0x00);
        // One sector past the track's end has to be refused for this geometry, not for that of the
        // drive type passed to open.
        EXPECT_EQ(
            disk->read(top, 1, static_cast<uint8_t>(c.geometry.sectors + 1), 1, last.data()).status,
            Status::SectorNotFound);
    }
}

TEST_F(ImageFiles, TruncatedRawImageAnswersUnformattedBeyondItsEnd) {
    const std::string file = path("cut.img");
    // 1.44 MB image cut inside the third sector of cylinder 1 head 0.
    write_file(file, std::vector<uint8_t>(36 * Sector + 2 * Sector + 100, 0x44));
    auto disk = open(file, DiskType::Mb144);
    ASSERT_TRUE(disk);
    // A length of 38 * 512 + 100 = 19556 bytes is no whole disk, so the geometry comes from the
    // drive type given.
    EXPECT_EQ(disk->geometry(), media::geometry_of(DiskType::Mb144));
    std::vector<uint8_t> sector(Sector);
    // Cylinder 1 head 0 starts at sector 36 of the file, so its sector 2 is the last one held
    // completely. Sector 3 has 100 of its 512 bytes and counts as unformatted.
    EXPECT_TRUE(disk->read(1, 0, 2, 1, sector.data()).ok());
    EXPECT_EQ(disk->read(1, 0, 3, 1, sector.data()).status, Status::AddressMarkNotFound);
    EXPECT_EQ(disk->read(40, 1, 1, 1, sector.data()).status, Status::AddressMarkNotFound);
    // A run across the cut reports how far it got: sectors 1 and 2 verify, sector 3 stops it.
    const auto run = disk->verify(1, 0, 1, 4);
    EXPECT_EQ(run.status, Status::AddressMarkNotFound);
    EXPECT_EQ(run.sectors_done, 2);
}

TEST_F(ImageFiles, ReadOnlyRawImageIsWriteProtected) {
    const std::string file = path("locked.img");
    write_file(file, std::vector<uint8_t>(737280, 0x11));
    ASSERT_EQ(chmod(file.c_str(), 0444), 0);
    auto disk = open(file, DiskType::Kb720);
    ASSERT_TRUE(disk);
    EXPECT_EQ(disk->protection(), media::Protection::WriteProtected);
    // The 0x99 differs from the image's 0x11, so a write that slipped through would show in the
    // file, and the later read proves it really filled the buffer.
    std::vector<uint8_t> sector(Sector, 0x99);
    EXPECT_EQ(disk->write(0, 0, 1, 1, sector.data()).status, Status::WriteProtected);
    EXPECT_EQ(disk->format(0, 0, ids(0, 0, 9), 0xF6, 0x50), Status::WriteProtected);
    EXPECT_TRUE(disk->read(0, 0, 1, 1, sector.data()).ok());
    EXPECT_EQ(sector[0], 0x11);
    EXPECT_EQ(file_bytes(file), std::vector<uint8_t>(737280, 0x11));
}

TEST_F(ImageFiles, ReadOnlyImageDiskIsWriteProtected) {
    const std::string file = path("locked.imd");
    {
        auto disk = open(file, DiskType::Kb360);
        ASSERT_TRUE(disk);
        // An image must hold a formatted track before it is locked; on a blank one the write below
        // could fail for a missing address mark. The scope closes this first medium before the
        // mode is changed.
        ASSERT_EQ(disk->format(0, 0, ids(0, 0, 9), 0xF6, 0x50), Status::Ok);
        ASSERT_TRUE(disk->flush().ok());
    }
    ASSERT_EQ(chmod(file.c_str(), 0444), 0);
    const auto before = file_bytes(file);
    auto disk = open(file, DiskType::Kb360);
    ASSERT_TRUE(disk);
    std::vector<uint8_t> sector(Sector, 0x99);
    EXPECT_EQ(disk->write(0, 0, 1, 1, sector.data()).status, Status::WriteProtected);
    // After a refused write there must be nothing left to save: both this flush and the closing
    // below have to leave the file's bytes as they were.
    EXPECT_TRUE(disk->flush().ok());
    disk.reset();
    EXPECT_EQ(file_bytes(file), before);
}

TEST_F(ImageFiles, BiosOnBlankRawImage) {
    const std::string file = path("bios.img");
    qvtest::FreshMachine pc({.disk_in_drive = false});
    pc.mount_quietly(0, open(file, DiskType::Mb144), pc::DriveType::Mb144);
    std::vector<uint8_t> buffer(18 * Sector);
    auto regs = qvtest::int13(bios::Service::Read, 0, 0, 0, 1, 1, buffer.data());
    EXPECT_EQ(static_cast<Status>(regs.ah), Status::AddressMarkNotFound);
    EXPECT_TRUE(regs.carry);
    std::vector<uint8_t> fields;
    // The BIOS format call takes four bytes per sector: cylinder, head, sector number and size
    // code, where code 2 stands for 128 << 2 = 512 bytes.
    for (uint8_t s = 1; s <= 18; ++s)
        fields.insert(fields.end(), {0, 0, s, 2});
    regs = qvtest::int13(bios::Service::Format, 0, 0, 0, 1, 18, fields.data());
    ASSERT_FALSE(regs.carry);
    std::fill(buffer.begin(), buffer.end(), 0x3C);
    // This write covers the whole track and brings the waiting format in with it, so the file must
    // show the data and no filler.
    regs = qvtest::int13(bios::Service::Write, 0, 0, 0, 1, 18, buffer.data());
    ASSERT_FALSE(regs.carry);
    EXPECT_EQ(file_bytes(file), std::vector<uint8_t>(18 * Sector, 0x3C));
    // Head 1 was not formatted, so it still reads as blank through the BIOS although head 0 now
    // works.
    regs = qvtest::int13(bios::Service::Read, 0, 0, 1, 1, 1, buffer.data());
    EXPECT_EQ(static_cast<Status>(regs.ah), Status::AddressMarkNotFound);
    EXPECT_TRUE(pc.machine().eject(0).ok());
}

TEST_F(ImageFiles, ImageDiskKeepsUnformattedTracksAndSectorIds) {
    const std::string file = path("disk.imd");
    {
        auto disk = open(file, DiskType::Mb144);
        ASSERT_TRUE(disk);
        std::vector<uint8_t> sector(Sector);
        EXPECT_EQ(disk->read(0, 0, 1, 1, sector.data()).status, Status::AddressMarkNotFound);
        ASSERT_EQ(disk->format(0, 0, ids(0, 0, 18), 0xF6, 0x6C), Status::Ok);
        // The format skips cylinder 1 and gives cylinder 2 just 9 sectors. ImageDisk can record
        // both facts, where a raw image would have to fill the gap.
        ASSERT_EQ(disk->format(2, 0, ids(2, 0, 9), 0xF6, 0x6C), Status::Ok);
        std::vector<uint8_t> data(Sector, 0x77);
        ASSERT_TRUE(disk->write(2, 0, 9, 1, data.data()).ok());
        ASSERT_TRUE(disk->flush().ok());
    }
    // The second open works from the file alone, because the first medium was destroyed at the end
    // of the scope.
    auto disk = open(file, DiskType::Mb144);
    ASSERT_TRUE(disk);
    std::vector<uint8_t> sector(Sector);
    ASSERT_TRUE(disk->read(0, 0, 18, 1, sector.data()).ok());
    EXPECT_EQ(sector, std::vector<uint8_t>(Sector, 0xF6));
    EXPECT_EQ(disk->read(1, 0, 1, 1, sector.data()).status, Status::AddressMarkNotFound);
    EXPECT_EQ(disk->read(1, 1, 1, 1, sector.data()).status, Status::AddressMarkNotFound);
    ASSERT_TRUE(disk->read(2, 0, 9, 1, sector.data()).ok());
    EXPECT_EQ(sector, std::vector<uint8_t>(Sector, 0x77));
    // A 9-sector track has no sector 10, though the disk has 18 per track elsewhere.
    EXPECT_EQ(disk->read(2, 0, 10, 1, sector.data()).status, Status::SectorNotFound);
    EXPECT_EQ(disk->read(3, 0, 1, 1, sector.data()).status, Status::AddressMarkNotFound);
}

TEST_F(ImageFiles, ImageDiskChangesReachTheFileOnEject) {
    const std::string file = path("eject.imd");
    qvtest::FreshMachine pc({.disk_in_drive = false});
    pc.machine().insert(0, open(file, DiskType::Kb720));
    ASSERT_TRUE(pc.machine().bays[0].medium);
    ASSERT_EQ(pc.medium().format(5, 1, ids(5, 1, 9), 0xE5, 0x50), Status::Ok);
    // No flush is called here: the eject itself has to save the formatted track and report whether
    // that worked.
    auto ejected = pc.machine().eject(0);
    ASSERT_TRUE(ejected.ok()) << ejected.failure;
    // The eject hands the medium back, so it is dropped here to close the image before the same
    // file is opened again.
    ejected.medium.reset();
    auto again = open(file, DiskType::Kb720);
    ASSERT_TRUE(again);
    std::vector<uint8_t> sector(Sector);
    ASSERT_TRUE(again->read(5, 1, 9, 1, sector.data()).ok());
    EXPECT_EQ(sector, std::vector<uint8_t>(Sector, 0xE5));
}

TEST_F(ImageFiles, DamagedOrUnsupportedImagesAreRefusedWithAReason) {
    const std::string good = path("good.imd");
    {
        auto disk = open(good, DiskType::Mb144);
        ASSERT_TRUE(disk);
        for (uint8_t cylinder = 0; cylinder < 3; ++cylinder)
            ASSERT_EQ(disk->format(cylinder, 0, ids(cylinder, 0, 18), 0xF6, 0x6C), Status::Ok);
        ASSERT_TRUE(disk->flush().ok());
    }
    const auto bytes = file_bytes(good);
    // Guarantees that the cut at byte 150 below really shortens the image.
    ASSERT_GT(bytes.size(), 200u);
    // The text header of an ImageDisk file ends with the byte 0x1A; adding one gives the first
    // byte of the first track.
    const auto header_end = std::find(bytes.begin(), bytes.end(), 0x1A) + 1;
    ASSERT_LT(header_end, bytes.end());
    // The first sector record follows the 5-byte track header and 18 sector numbers.
    std::vector<uint8_t> with_bad_record = bytes;
    // Offset 5 + 18 = 23 after the header is the type byte of the first sector record. ImageDisk
    // defines types 0 to 8, so 9 is unknown.
    with_bad_record[static_cast<size_t>(header_end - bytes.begin()) + 5 + 18] = 0x09;
    const struct {
        const char* name;
        std::vector<uint8_t> contents;
        bool opens; // as a disk whose tracks are all unformatted
    } cases[] = {
        {"header only", {bytes.begin(), header_end}, true},
        {"header and a stray byte", {bytes.begin(), header_end + 1}, false},
        {"sector record of unknown type", with_bad_record, false},
        {"cut in a track", {bytes.begin(), bytes.begin() + 150}, false},
        {"not an image", std::vector<uint8_t>(3000, 0x5A), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string file = path(std::string("bad-") + c.name + ".imd");
        write_file(file, c.contents);
        const media::Opened opened = media::open_image(file, DiskType::Mb144);
        EXPECT_EQ(bool(opened.medium), c.opens);
        if (!opened.medium) {
            // The reason has to name the file, so that the message makes sense on its own.
            EXPECT_NE(opened.failure.find(file), std::string::npos) << opened.failure;
            continue;
        }
        std::vector<uint8_t> sector(Sector);
        for (uint8_t cylinder = 0; cylinder < 3; ++cylinder)
            EXPECT_EQ(opened.medium->read(cylinder, 0, 1, 1, sector.data()).status,
                      Status::AddressMarkNotFound);
    }
    // ImageDisk is refused for this type even for a new file, although a raw image of the same
    // capacity opens.
    const media::Opened big = media::open_image(path("big.imd"), DiskType::Mb288);
    EXPECT_FALSE(big.medium);
    EXPECT_FALSE(big.failure.empty());
}

TEST_F(ImageFiles, FloppyDeviceMustBeADrive) {
    const std::string file = path("plain.img");
    write_file(file, std::vector<uint8_t>(1474560, 0));
    // The file has the exact size of a 1.44 MB disk, so it must be turned down for being a regular
    // file, not for its contents.
    const media::Opened plain = media::open_floppy_device(file, DiskType::Mb144);
    EXPECT_FALSE(plain.medium);
    EXPECT_NE(plain.failure.find("not a floppy drive"), std::string::npos) << plain.failure;
    // A missing path has to give the system's own reason rather than the message about not being a
    // floppy drive.
    const media::Opened missing = media::open_floppy_device(path("fd9"), DiskType::Mb144);
    EXPECT_FALSE(missing.medium);
    EXPECT_NE(missing.failure.find("No such file"), std::string::npos) << missing.failure;
}

TEST(MediaLibdsk, ImageKindFollowsTheExtension) {
    EXPECT_EQ(media::image_kind_of("a/disk001.IMD"), ImageKind::ImageDisk);
    EXPECT_EQ(media::image_kind_of("disk.imd"), ImageKind::ImageDisk);
    EXPECT_EQ(media::image_kind_of("disk.img"), ImageKind::Raw);
    EXPECT_EQ(media::image_kind_of("disk.flp"), ImageKind::Raw);
    // Without a dot, "imd" is the file's name and not an extension, so it falls to Raw like the
    // unknown extensions.
    EXPECT_EQ(media::image_kind_of("imd"), ImageKind::Raw);
}

TEST(MediaLibdsk, ErrorsMapOntoBiosStatuses) {
    // Several errors share one status: a timeout counts as not ready, and both a system error and
    // a corrupt image count as controller failure.
    const struct {
        int error;
        Status want;
    } cases[] = {
        {DSK_ERR_OK, Status::Ok},
        {DSK_ERR_NOTRDY, Status::NotReady},
        {DSK_ERR_TIMEOUT, Status::NotReady},
        {DSK_ERR_RDONLY, Status::WriteProtected},
        {DSK_ERR_NOADDR, Status::AddressMarkNotFound},
        {DSK_ERR_NODATA, Status::SectorNotFound},
        {DSK_ERR_DATAERR, Status::BadCrc},
        {DSK_ERR_CHANGED, Status::DiskChanged},
        {DSK_ERR_SEEKFAIL, Status::SeekFailed},
        {DSK_ERR_SYSERR, Status::ControllerFailure},
        {DSK_ERR_CORRUPT, Status::ControllerFailure},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error);
        EXPECT_EQ(media::status_of_libdsk_error(c.error), c.want);
    }
}

} // namespace
