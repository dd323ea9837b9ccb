// The FAT12 reader behind drives A: and B:, on images made by mkfs.fat and mcopy, and on
// damaged images: every fault is a DOS error, never a crash or a hang.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "platform/bytes.h"
#include "platform/dos/dos.h"
#include "platform/dos/dos_state.h"
#include "platform/fat12/fat12_reader.h"
#include "platform/media/medium.h"
#include "platform/media/medium_faulty.h"
#include "tests/support/machine_fixture.h"

namespace {

using dos::Error;
using media::DiskType;

// One floppy size in the three forms the tests need: the disk type for opening an image, the size
// in KiB for mkfs.fat, and the drive type for the bay. The KiB figure also names the image file
// and starts the seeds of its contents.
struct DiskSize {
    DiskType type;
    unsigned kib;
    pc::DriveType drive;
};
// The order matters, because tests pick sizes by index: 0 is 360K, 1 is 720K and 3 is 1.44M. The
// sector numbers worked out in the truncation and fault tests hold only for the 1.44M entry.
constexpr DiskSize AllSizes[] = {
    {DiskType::Kb360, 360, pc::DriveType::Kb360},  {DiskType::Kb720, 720, pc::DriveType::Kb720},
    {DiskType::Mb12, 1200, pc::DriveType::Mb12},   {DiskType::Mb144, 1440, pc::DriveType::Mb144},
    {DiskType::Mb288, 2880, pc::DriveType::Mb288},
};

// The generator's sequence is fixed by its seed, so the same size and seed give the same bytes
// again. EachDamageIsAnError relies on this to rebuild the file it expects instead of keeping a
// copy.
std::vector<uint8_t> pattern_bytes(size_t size, unsigned seed) {
    std::mt19937 random(seed);
    std::vector<uint8_t> bytes(size);
    for (uint8_t& b : bytes)
        b = static_cast<uint8_t>(random());
    return bytes;
}

// Stream buffer iterators take the bytes raw, without skipping white space. A file that cannot be
// opened gives an empty vector, so callers that depend on the contents must check the size.
std::vector<uint8_t> read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The stream is a temporary, closed at the end of the statement, so the bytes are in the file
// before mcopy is started on it. An existing file is replaced, which lets make_image use one
// source name for each copy.
void write_file(const std::filesystem::path& path, const std::vector<uint8_t>& bytes) {
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
}

// True only if the shell reports exit status 0. The command goes through a shell, which is why the
// built-in "command -v" works here, and paths are passed unquoted, so they must hold no spaces.
bool run(const std::string& command) {
    return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
}

// A file put on the image: its DOS path and contents.
struct ImageFile {
    // Written with the drive, as in A:\SUBDIR\INNER.DAT; make_image cuts the first two characters
    // off to get the path inside the image.
    std::string dos_path;
    std::vector<uint8_t> bytes;
};

// Tests that make images with the FAT tools, in a temporary directory of their own.
class ImageTest : public testing::Test {
  protected:
    void SetUp() override {
        // Skipping returns from this function only. A derived SetUp goes on running after it and
        // must check for itself if it needs the directory.
        if (!run("command -v mkfs.fat") || !run("command -v mcopy")) {
            GTEST_SKIP() << "mkfs.fat and mcopy are needed";
        }
        // mkdtemp writes the chosen name over the X's, so this has to be a writable array and not
        // a pointer to a literal.
        char pattern[] = "/tmp/qv-fat12-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        dir_ = pattern;
    }
    void TearDown() override {
        std::error_code ignored;
        // dir_ is still empty if SetUp skipped or failed, and then there is nothing to remove. The
        // error code overload keeps a failed removal from throwing out of the teardown.
        if (!dir_.empty()) std::filesystem::remove_all(dir_, ignored);
    }
    std::filesystem::path dir_;
};

class Fat12 : public ImageTest {
  protected:
    void SetUp() override {
        ImageTest::SetUp();
        fresh_ = std::make_unique<qvtest::FreshMachine>();
    }
    void TearDown() override {
        // The machine holds the media opened on the images, so it goes before the directory with
        // their files is removed.
        fresh_.reset();
        ImageTest::TearDown();
    }

    // Searches A: for its volume label through the record at the transfer address.
    static void expect_label_of_a(const std::array<uint8_t, 128>& record, const char* want) {
        // The search writes its answer to the transfer address, so the caller must first have set
        // that to this same record. A failed assertion leaves only this helper, hence the
        // ASSERT_NO_FATAL_FAILURE around its calls.
        ASSERT_TRUE(dos::find_first("A:\\*.*", dos::attr::VolumeLabel).ok());
        EXPECT_STREQ(reinterpret_cast<const char*>(record.data() + 30), want);
    }

    // Formats an image of the size, labelled QVTEST, with files of sizes around the cluster
    // boundaries, an empty file, and a file in a subdirectory.
    std::filesystem::path make_image(const DiskSize& size, std::vector<ImageFile>& files) {
        // The size is part of the name, so a test that loops over the sizes keeps one image for
        // each. Any earlier file of the name is removed so that mkfs.fat -C creates it anew.
        const std::filesystem::path image = dir_ / ("disk" + std::to_string(size.kib) + ".img");
        std::filesystem::remove(image);
        EXPECT_TRUE(
            run("mkfs.fat -C -n QVTEST " + image.string() + " " + std::to_string(size.kib)));
        EXPECT_TRUE(run("mmd -i " + image.string() + " ::/SUBDIR"));
        // With INNER.DAT these come to 189,170 bytes, which fits even the 360K disk. Tests use the
        // positions: files[5] is F1025.BIN and files[7] is F30000.BIN, so a size added in the
        // middle moves them.
        const size_t sizes[] = {0, 1, 511, 512, 1024, 1025, 4097, 30000, 150000};
        files.clear();
        // Each file gets a seed of its own: 1441 to 1450 on the 1440K disk, 361 to 370 on the 360K
        // one. Clusters taken from a wrong file or an earlier disk therefore show up as different
        // bytes.
        unsigned seed = size.kib;
        for (const size_t bytes : sizes) {
            const std::string name = "F" + std::to_string(bytes) + ".BIN";
            files.push_back({"A:\\" + name, pattern_bytes(bytes, ++seed)});
        }
        files.push_back({"A:\\SUBDIR\\INNER.DAT", pattern_bytes(2000, ++seed)});
        for (const ImageFile& file : files) {
            const std::filesystem::path source = dir_ / "source";
            write_file(source, file.bytes);
            // For example A:\SUBDIR\INNER.DAT becomes \SUBDIR\INNER.DAT and then
            // /SUBDIR/INNER.DAT, which mcopy takes after "::" as a path inside the image.
            std::string target = file.dos_path.substr(2);
            for (char& c : target)
                c = c == '\\' ? '/' : c;
            EXPECT_TRUE(run("mcopy -i " + image.string() + " " + source.string() + " ::" + target));
        }
        return image;
    }

    // Bay 0 is A: and bay 1 is B:. If the image does not open, the assertion ends only this helper
    // and the bay is left as it was.
    void insert_image(const std::filesystem::path& image, const DiskSize& size, int bay = 0) {
        media::Opened opened = media::open_image(image.string(), size.type);
        ASSERT_TRUE(opened.medium) << opened.failure;
        fresh_->mount_quietly(bay, std::move(opened.medium), size.drive);
    }

    std::unique_ptr<qvtest::FreshMachine> fresh_;
};

// Reads a whole file through DOS in chunks of varying size.
Error read_through_dos(const std::string& path, std::vector<uint8_t>& bytes) {
    // On an error the vector keeps what was read before it; ATruncatedImageGivesADosError looks at
    // that partial length.
    bytes.clear();
    const dos::Result opened = dos::open(path.c_str(), dos::OpenRead | dos::ShareDenyNone);
    if (!opened.ok()) return opened.error;
    const auto handle = static_cast<uint16_t>(opened.value);
    // The chunks run 1, 103, 409, 1327, 4081, 12343, 37129 and then wrap at 16 bits: 111487
    // becomes 45951. Reads so begin and end at odd places within sectors and clusters.
    uint16_t chunk = 1;
    for (;;) {
        std::vector<uint8_t> buffer(chunk);
        const dos::Result got = dos::read(handle, buffer.data(), chunk);
        if (!got.ok()) {
            // The handle is given back on this path too, and the read's error is kept over
            // whatever the close answers.
            dos::close(handle);
            return got.error;
        }
        // Only a read of zero bytes ends the file. A short read is added to the result and the
        // loop asks again.
        if (got.value == 0) break;
        bytes.insert(bytes.end(), buffer.begin(), buffer.begin() + got.value);
        chunk = static_cast<uint16_t>(chunk * 3 + 100);
    }
    return dos::close(handle).error;
}

TEST_F(Fat12, ReadsFilesOfEveryDiskSizeByteForByte) {
    for (const DiskSize& size : AllSizes) {
        SCOPED_TRACE(testing::Message() << size.kib << "K");
        std::vector<ImageFile> files;
        const std::filesystem::path image = make_image(size, files);
        insert_image(image, size);
        for (const ImageFile& file : files) {
            SCOPED_TRACE(file.dos_path);
            std::vector<uint8_t> bytes;
            ASSERT_EQ(read_through_dos(file.dos_path, bytes), Error::None);
            EXPECT_EQ(bytes, file.bytes);
        }
        // Size by seeking to the end, then a read from the middle.
        const dos::Result opened = dos::open("A:\\f30000.bin", dos::OpenRead);
        // The name was given in lower case, so this also checks that DOS finds F30000.BIN whatever
        // the case.
        ASSERT_TRUE(opened.ok());
        const auto handle = static_cast<uint16_t>(opened.value);
        EXPECT_EQ(dos::seek(handle, 0, dos::SeekOrigin::End).value, 30000u);
        // 12345 is 24 * 512 + 57, so the read below starts in the middle of a sector and not at
        // the start of a cluster.
        EXPECT_EQ(dos::seek(handle, 12345, dos::SeekOrigin::Start).value, 12345u);
        uint8_t middle[100];
        EXPECT_EQ(dos::read(handle, middle, 100).value, 100u);
        EXPECT_TRUE(std::equal(middle, middle + 100, files[7].bytes.begin() + 12345));
        dos::close(handle);
        // Drive 1 is A:. The call makes DOS drop what it remembers of the disk, so the next pass,
        // which mounts a disk of another size in the same bay, does not read it with the old
        // layout.
        dos::drive_parameter_block(1);
    }
}

TEST_F(Fat12, SearchesListTheDiskAndItsLabel) {
    std::vector<ImageFile> files;
    const DiskSize& size = AllSizes[3];
    insert_image(make_image(size, files), size);
    // Searches answer into this record: the attribute is at offset 21, the size at 26 and the
    // zero-terminated name at 30. The address stays set, so the record has to outlive each search
    // made below.
    std::array<uint8_t, 128> record{};
    dos::set_transfer_address(record.data());
    ASSERT_NO_FATAL_FAILURE(expect_label_of_a(record, "QVTEST"));
    EXPECT_EQ(record[21], dos::attr::VolumeLabel);
    EXPECT_EQ(dos::find_next().error, Error::NoMoreFiles);

    std::vector<std::string> names;
    // Asking for directories adds them to the ordinary files and does not leave the files out. The
    // volume label must not appear, or the count below would be one too high.
    for (dos::Result r = dos::find_first("A:\\*.*", dos::attr::Directory); r.ok();
         r = dos::find_next()) {
        names.push_back(reinterpret_cast<const char*>(record.data() + 30));
        if (names.back() == "F4097.BIN") {
            EXPECT_EQ(load_le32(record.data() + 26), 4097u);
        }
    }
    // files has 10 entries, but one is INNER.DAT, which is not at the top. SUBDIR takes its place
    // in the count, so the two numbers agree.
    EXPECT_EQ(names.size(), files.size()); // 9 files at the top and SUBDIR
    EXPECT_NE(std::find(names.begin(), names.end(), "SUBDIR"), names.end());
    ASSERT_TRUE(dos::find_first("A:\\SUBDIR\\*.DAT", 0).ok());
    EXPECT_STREQ(reinterpret_cast<const char*>(record.data() + 30), "INNER.DAT");
    EXPECT_EQ(dos::get_attributes("A:\\SUBDIR").value, dos::attr::Directory);
}

TEST_F(Fat12, FloppyDrivesAreReadOnlyAndAnEmptyBayIsNotReady) {
    std::vector<ImageFile> files;
    const DiskSize& size = AllSizes[1];
    insert_image(make_image(size, files), size);
    // DOS appends the name it makes up to this path, so the buffer is writable and has room to
    // spare.
    char unique[64] = "A:\\";
    // The calls are made in the order written while the table is being built, before the first
    // comparison. A new case must therefore not depend on the outcome of a check in the loop.
    const struct {
        const char* what;
        dos::Result result;
        Error want;
    } cases[] = {
        {"open for writing", dos::open("A:\\F1.BIN", dos::OpenReadWrite), Error::AccessDenied},
        {"create", dos::create("A:\\NEW.TXT", 0), Error::AccessDenied},
        {"create unique", dos::create_unique(unique, sizeof unique, 0), Error::AccessDenied},
        {"remove", dos::remove("A:\\F1.BIN"), Error::AccessDenied},
        {"make directory", dos::make_directory("A:\\NEWDIR"), Error::AccessDenied},
        {"set attributes", dos::set_attributes("A:\\F1.BIN", 0), Error::AccessDenied},
        {"open missing", dos::open("A:\\MISSING.BIN", dos::OpenRead), Error::FileNotFound},
        {"open in missing directory", dos::open("A:\\NODIR\\F1.BIN", dos::OpenRead),
         Error::PathNotFound},
        {"open a long name", dos::open("A:\\LONGERNAME.BIN", dos::OpenRead), Error::FileNotFound},
        {"blanks before the dot", dos::open("A:\\F1      .BIN", dos::OpenRead), Error::None},
        {"open the directory", dos::open("A:\\SUBDIR", dos::OpenRead), Error::AccessDenied},
        {"open on B: (empty)", dos::open("B:\\F1.BIN", dos::OpenRead), Error::NotReady},
        {"find on B: (empty)", dos::find_first("B:\\*.*", 0), Error::NotReady},
        {"create on B: (empty)", dos::create("B:\\X", 0), Error::NotReady},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.result.error, c.want);
    }
    // Opening for reading only is allowed, so the refusals below come from the calls on the handle
    // and not from the open.
    const dos::Result opened = dos::open("A:\\F1.BIN", dos::OpenRead);
    ASSERT_TRUE(opened.ok());
    EXPECT_EQ(dos::write(static_cast<uint16_t>(opened.value), "x", 1).error, Error::AccessDenied);
    EXPECT_EQ(dos::set_file_time(static_cast<uint16_t>(opened.value), 0, 0).error,
              Error::AccessDenied);
    // The disk is pulled while the file is open: reads say the drive is not ready.
    fresh_->machine().eject(0);
    uint8_t byte = 0;
    EXPECT_EQ(dos::read(static_cast<uint16_t>(opened.value), &byte, 1).error, Error::NotReady);
    // Closing must still work with the disk gone, since it only gives up the handle.
    EXPECT_TRUE(dos::close(static_cast<uint16_t>(opened.value)).ok());
    EXPECT_EQ(dos::drive_parameter_block(1).error, Error::NotReady);
}

TEST_F(Fat12, DeviceParametersFollowTheDriveType) {
    const struct {
        pc::DriveType drive;
        uint8_t want;
    } cases[] = {
        {pc::DriveType::Kb360, 0}, {pc::DriveType::Mb12, 1},  {pc::DriveType::Kb720, 2},
        {pc::DriveType::Mb144, 7}, {pc::DriveType::Mb288, 9},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "drive type " << static_cast<int>(c.drive));
        // The type is set straight on the empty bay, so the answer can come only from the drive
        // and not from a disk.
        fresh_->machine().bays[1].type = c.drive;
        uint8_t block[32];
        // 0xEE is none of the wanted device types, so a type byte left unwritten fails the
        // comparison instead of passing by chance.
        std::fill(std::begin(block), std::end(block), 0xEE);
        ASSERT_TRUE(dos::get_device_parameters(2, block).ok()); // B:, with no disk in it
        EXPECT_EQ(block[1], c.want);
        EXPECT_EQ(load_le16(block + 7), 512u); // bytes per sector of the parameter block
    }
    // Without a drive in the bay, B: is no longer a valid drive. That is a different error from
    // the NotReady of a drive with no disk.
    fresh_->machine().bays[1].type = pc::DriveType::None;
    uint8_t block[32];
    EXPECT_EQ(dos::get_device_parameters(2, block).error, Error::InvalidDrive);
    EXPECT_EQ(dos::get_device_parameters(17, block).error, Error::InvalidDrive);
    EXPECT_EQ(dos::drive_parameter_block(17).error, Error::InvalidDrive);
}

TEST_F(Fat12, TheDriveParameterBlockDropsWhatWasKnownOfTheDisk) {
    const DiskSize& size = AllSizes[3];
    std::vector<ImageFile> files;
    const std::filesystem::path image = make_image(size, files);
    insert_image(image, size);
    std::array<uint8_t, 128> record{};
    dos::set_transfer_address(record.data());
    ASSERT_NO_FATAL_FAILURE(expect_label_of_a(record, "QVTEST"));

    // Another program relabels the disk in the drive behind DOS's back.
    ASSERT_TRUE(run("mlabel -i " + image.string() + " ::RELABEL"));
    const std::vector<uint8_t> relabelled = read_file(image);
    // Writing through the medium in the bay changes its sectors without an eject or an insert, so
    // DOS gets no sign that the disk is different.
    media::Medium& medium = fresh_->medium(0);
    const media::Geometry geometry = medium.geometry();
    for (uint8_t cylinder = 0; cylinder < geometry.cylinders; ++cylinder) {
        for (uint8_t head = 0; head < geometry.heads; ++head) {
            // Tracks lie in the image by cylinder and then head. With 2 heads and 18 sectors a
            // track has 9216 bytes, so cylinder 1, head 0 starts at (1 * 2 + 0) * 9216 = 18432.
            const size_t at = (size_t{cylinder} * geometry.heads + head) * geometry.track_bytes();
            ASSERT_TRUE(
                medium.write(cylinder, head, 1, geometry.sectors, relabelled.data() + at).ok());
        }
    }
    ASSERT_NO_FATAL_FAILURE(expect_label_of_a(record, "QVTEST")); // still remembered
    // This call is what the test is about: the label was still QVTEST just before it and must be
    // RELABEL just after, with nothing else done in between.
    EXPECT_TRUE(dos::drive_parameter_block(1).ok());
    ASSERT_NO_FATAL_FAILURE(expect_label_of_a(record, "RELABEL"));
}

TEST_F(Fat12, AChangedDiskIsReadAfreshEvenWhenTheBiosTookTheChangeLine) {
    const DiskSize& size = AllSizes[0];
    std::vector<ImageFile> files;
    const std::filesystem::path image = make_image(size, files);
    insert_image(image, size);
    std::array<uint8_t, 128> record{};
    dos::set_transfer_address(record.data());
    ASSERT_NO_FATAL_FAILURE(expect_label_of_a(record, "QVTEST"));

    // The disk leaves the bay before mlabel changes the file, and the image is opened again
    // afterwards, so the new medium carries the new label.
    fresh_->machine().eject(0);
    ASSERT_TRUE(run("mlabel -i " + image.string() + " ::SECOND"));
    media::Opened second = media::open_image(image.string(), size.type);
    ASSERT_TRUE(second.medium) << second.failure;
    fresh_->machine().insert(0, std::move(second.medium));
    uint8_t sector[512];
    qvtest::int13(bios::Service::Read, 0, 0, 0, 1, 1, sector); // answers 06h, taking the line
    // The precondition of the test: the change line is already used up, so DOS cannot learn of the
    // new disk from it. If it relied on the line alone, the search below would still give QVTEST.
    ASSERT_FALSE(fresh_->machine().bays[0].change_pending);
    ASSERT_NO_FATAL_FAILURE(expect_label_of_a(record, "SECOND"));
}

TEST_F(Fat12, ATruncatedImageGivesADosError) {
    const DiskSize& size = AllSizes[3];
    std::vector<ImageFile> files;
    const std::filesystem::path image = make_image(size, files);
    // Keep the system area and the first few kilobytes of data only.
    std::filesystem::resize_file(image, 40 * 512);
    // What is left is sectors 0 to 39. The system area of a 1.44 MB disk takes 33 of them (boot
    // sector, two FATs of 9, root directory of 14), which leaves 7 sectors of data.
    insert_image(image, size);
    std::vector<uint8_t> bytes;
    // F1.BIN was among the first files copied, so its single cluster lies in the part that is
    // left. The mount and the FAT must work as before.
    EXPECT_EQ(read_through_dos("A:\\F1.BIN", bytes), Error::None);
    const Error error = read_through_dos("A:\\F150000.BIN", bytes);
    // Which error it is stays open here. What counts is that the file is not passed off as
    // complete.
    EXPECT_NE(error, Error::None);
    EXPECT_LT(bytes.size(), 150000u);
}

TEST_F(Fat12, SectorFaultsBecomeDosErrors) {
    const DiskSize& size = AllSizes[3];
    std::vector<ImageFile> files;
    const std::filesystem::path image = make_image(size, files);
    const struct {
        bios::Status status;
        Error want;
    } cases[] = {
        {bios::Status::BadCrc, Error::DataError},
        {bios::Status::SectorNotFound, Error::SectorNotFound},
        {bios::Status::AddressMarkNotFound, Error::GeneralFailure}, // DOS's word for unformatted
        {bios::Status::NotReady, Error::NotReady},
        {bios::Status::SeekFailed, Error::SeekError},
        {bios::Status::ControllerFailure, Error::GeneralFailure},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "status " << static_cast<int>(c.status));
        // Each case opens the image again and wraps it anew, so no fault carries over from the
        // case before.
        media::Opened opened = media::open_image(image.string(), size.type);
        ASSERT_TRUE(opened.medium) << opened.failure;
        auto faulty = std::make_unique<media::FaultyMedium>(std::move(opened.medium));
        // The range comes from (5 * 2 + 1) * 18 = 198 for the first sector of the track, and 18
        // sectors from there.
        faulty->fail_track(5, 1, c.status); // LSN 198-215, inside the 150,000-byte file
        fresh_->mount_quietly(0, std::move(faulty), size.drive);
        std::vector<uint8_t> bytes;
        // This file lies before the bad track, so it shows that mounting and reading work and that
        // the error below comes from the fault alone.
        EXPECT_EQ(read_through_dos("A:\\F4097.BIN", bytes), Error::None);
        EXPECT_EQ(read_through_dos("A:\\F150000.BIN", bytes), c.want);
    }
    // A change line raised by the disk itself is taken and the read goes on.
    media::Opened opened = media::open_image(image.string(), size.type);
    auto faulty = std::make_unique<media::FaultyMedium>(std::move(opened.medium));
    // Raised before the mount, so it is among the first things DOS meets on this disk. It must be
    // taken as news of a change and not as a read error.
    faulty->raise_change();
    fresh_->mount_quietly(0, std::move(faulty), size.drive);
    std::vector<uint8_t> bytes;
    EXPECT_EQ(read_through_dos("A:\\F1025.BIN", bytes), Error::None);
    EXPECT_EQ(bytes, files[5].bytes);
}

// The reader on an image held in memory, so that tests can damage any byte.
class DamagedImage : public ImageTest {
  protected:
    void SetUp() override {
        ImageTest::SetUp();
        // The base class's skip or failed assertion returned from its own SetUp only. Going on
        // would leave dir_ empty and put disk.img in the current directory.
        if (IsSkipped() || HasFatalFailure()) return;
        const std::filesystem::path image = dir_ / "disk.img";
        // No label is given, since it would take a root entry. The tests count on SUB being entry
        // 0 and DATA.BIN entry 1, which also fixes the order of the next commands.
        ASSERT_TRUE(run("mkfs.fat -C " + image.string() + " 1440"));
        ASSERT_TRUE(run("mmd -i " + image.string() + " ::/SUB"));
        // 5000 bytes need 10 clusters of one sector, enough for a chain that can be damaged two or
        // three links in.
        write_file(dir_ / "data", pattern_bytes(5000, 7));
        ASSERT_TRUE(
            run("mcopy -i " + image.string() + " " + (dir_ / "data").string() + " ::/DATA.BIN"));
        ASSERT_TRUE(run("mcopy -i " + image.string() + " " + (dir_ / "data").string() +
                        " ::/SUB/DATA.BIN"));
        bytes_ = read_file(image);
        ASSERT_EQ(bytes_.size(), 1474560u);
    }

    fat12::SectorReader reader() {
        // The function refers to bytes_ and does not copy it, so it sees damage done after it was
        // made. A volume using it must not outlive the fixture.
        return [this](uint32_t lsn, const fat12::Geometry&, uint8_t* buffer) {
            // The sector must lie wholly inside the image. In one cut to 812 bytes, sector 0 ends
            // at 512 and is read, while sector 1 would end at 1024 and is refused.
            if ((size_t{lsn} + 1) * fat12::SectorBytes > bytes_.size())
                return Error::SectorNotFound;
            std::copy_n(bytes_.begin() + static_cast<long>(lsn * fat12::SectorBytes),
                        fat12::SectorBytes, buffer);
            return Error::None;
        };
    }
    // Mounts, then finds and reads a file; the first error on the way.
    Error read_all(const std::vector<std::string>& path, std::vector<uint8_t>* out = nullptr) {
        std::shared_ptr<fat12::Volume> volume;
        // Each call mounts a new volume, so nothing remembered from an earlier image can hide the
        // damage.
        if (const Error e = fat12::Volume::mount(reader(), volume); e != Error::None) return e;
        fat12::DirectoryEntry entry;
        if (const Error e = volume->find(path, entry); e != Error::None) return e;
        std::vector<uint16_t> clusters;
        if (const Error e = volume->file_clusters(entry, clusters); e != Error::None) return e;
        std::vector<uint8_t> data(entry.size);
        uint32_t got = 0;
        if (const Error e = volume->read(clusters, entry.size, 0, data.data(), entry.size, got);
            e != Error::None) {
            return e;
        }
        if (out) *out = data;
        // A read that ends early without an error counts as a failure, so Error::None means the
        // whole size given in the directory was read.
        return got == entry.size ? Error::None : Error::GeneralFailure;
    }
    // FAT entry n of the first FAT.
    void set_fat(uint16_t cluster, uint16_t value) {
        // Entries are 12 bits, so entry n starts at byte n * 3 / 2: entry 3 at byte 4, entry 4 at
        // byte 6. Only the first FAT is changed; the second keeps the good chain.
        uint8_t* at = bytes_.data() + 512 + cluster * 3 / 2;
        uint16_t pair = load_le16(at);
        // An odd entry takes the upper 12 bits of the pair and an even one the lower 12; the other
        // four bits belong to a neighbour and are kept. The value must fit in 12 bits, or an even
        // entry would spill into the next.
        pair = (cluster & 1) ? static_cast<uint16_t>((pair & 0x000F) | (value << 4))
                             : static_cast<uint16_t>((pair & 0xF000) | value);
        store_le16(at, pair);
    }
    // Root directory entry i (19 sectors in on a 1.44 MB disk).
    uint8_t* root_entry(size_t i) { return bytes_.data() + 19 * 512 + i * 32; }
    uint16_t first_cluster_of_root_entry(size_t i) { return load_le16(root_entry(i) + 26); }

    std::vector<uint8_t> bytes_;
};

TEST_F(DamagedImage, EachDamageIsAnError) {
    std::vector<uint8_t> intact;
    // The undamaged image has to read correctly first, or the errors below would prove nothing
    // about the damage.
    ASSERT_EQ(read_all({"DATA.BIN"}, &intact), Error::None);
    EXPECT_EQ(intact, pattern_bytes(5000, 7));
    ASSERT_EQ(read_all({"SUB", "DATA.BIN"}), Error::None);
    // Root entries: SUB, then DATA.BIN.
    const uint16_t sub = first_cluster_of_root_entry(0);
    const uint16_t data = first_cluster_of_root_entry(1);
    const std::vector<uint8_t> good = bytes_;
    enum class Damage {
        Truncated,
        FatTruncated,
        SelfLoop,
        LongLoop,
        FreeInChain,
        OutOfRange,
        BadCluster,
        ShortChain,
        EntryBeyondDisk,
        DirectoryLoop,
        ZeroBoot,
        SectorSize,
        HugeCount,
        TooManyClusters
    };
    const struct {
        const char* what;
        Damage damage;
        std::vector<std::string> path;
        Error want;
    } cases[] = {
        {"image cut inside the file", Damage::Truncated, {"DATA.BIN"}, Error::SectorNotFound},
        {"image cut inside the FAT", Damage::FatTruncated, {"DATA.BIN"}, Error::SectorNotFound},
        {"cluster chain points at itself", Damage::SelfLoop, {"DATA.BIN"}, Error::GeneralFailure},
        {"cluster chain loops back", Damage::LongLoop, {"DATA.BIN"}, Error::GeneralFailure},
        {"free cluster inside a chain", Damage::FreeInChain, {"DATA.BIN"}, Error::GeneralFailure},
        {"cluster past the disk", Damage::OutOfRange, {"DATA.BIN"}, Error::GeneralFailure},
        {"bad cluster inside a chain", Damage::BadCluster, {"DATA.BIN"}, Error::GeneralFailure},
        {"chain shorter than the size", Damage::ShortChain, {"DATA.BIN"}, Error::GeneralFailure},
        {"first cluster past the disk",
         Damage::EntryBeyondDisk,
         {"DATA.BIN"},
         Error::GeneralFailure},
        {"directory chain loops",
         Damage::DirectoryLoop,
         {"SUB", "DATA.BIN"},
         Error::GeneralFailure},
        {"boot sector of zeros", Damage::ZeroBoot, {"DATA.BIN"}, Error::UnknownMedia},
        {"sector size not 512", Damage::SectorSize, {"DATA.BIN"}, Error::UnknownMedia},
        {"sector count no floppy has", Damage::HugeCount, {"DATA.BIN"}, Error::UnknownMedia},
        {"more clusters than FAT12 holds",
         Damage::TooManyClusters,
         {"DATA.BIN"},
         Error::UnknownMedia},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case starts from the good image, so it shows the effect of one kind of damage only.
        bytes_ = good;
        switch (c.damage) {
        case Damage::Truncated:
            // Data begins at sector 33 with cluster 2. This keeps three whole clusters of the file
            // and 100 bytes of the fourth; with data at 3 the cut is at 37 * 512 + 100 = 19044.
            bytes_.resize((33 + (data - 2) + 3) * 512 + 100);
            break;
        case Damage::FatTruncated:
            // The boot sector stays whole, but the first FAT sector is cut after 300 bytes, so the
            // fault shows before any file is looked at.
            bytes_.resize(512 + 300);
            break;
        case Damage::SelfLoop:
            set_fat(data, data);
            break;
        case Damage::LongLoop:
            // The fourth cluster leads back to the first. The loop could supply as many clusters
            // as the size asks for, so reading up to the size alone would give wrong bytes and no
            // error.
            set_fat(static_cast<uint16_t>(data + 3), data);
            break;
        case Damage::FreeInChain:
            set_fat(static_cast<uint16_t>(data + 1), 0);
            break;
        case Damage::OutOfRange:
            // 0xFF0 is 4080, past the disk's last cluster, 2848, yet below the bad-cluster mark
            // 0xFF7 and the end marks from 0xFF8 on. It can be caught only by comparing it with
            // the disk's size.
            set_fat(static_cast<uint16_t>(data + 1), 0xFF0);
            break;
        case Damage::BadCluster:
            set_fat(static_cast<uint16_t>(data + 1), 0xFF7);
            break;
        case Damage::ShortChain:
            // The chain now ends after three clusters, which hold 1536 of the 5000 bytes.
            set_fat(static_cast<uint16_t>(data + 2), 0xFFF);
            break;
        case Damage::EntryBeyondDisk:
            // Here the FAT is intact and the directory entry is wrong, so the first cluster needs
            // the same range check as the links.
            store_le16(root_entry(1) + 26, 3000);
            break;
        case Damage::DirectoryLoop:
            // SUB's only cluster now follows itself. DATA.BIN is listed in it, but the wanted
            // answer is still an error and not the file.
            set_fat(sub, sub);
            break;
        case Damage::ZeroBoot:
            std::fill_n(bytes_.begin(), 512, 0);
            break;
        case Damage::SectorSize:
            store_le16(bytes_.data() + 11, 1024);
            break;
        case Damage::HugeCount:
            // A 16-bit sector count of zero means that the 32-bit count at offset 32 applies, so
            // both fields have to be set for the large number to be used.
            store_le16(bytes_.data() + 19, 0);
            store_le32(bytes_.data() + 32, 0x7FFFFFFF);
            break;
        case Damage::TooManyClusters:
            // With one sector per cluster, 16000 sectors make over 15,900 clusters, while FAT12
            // ends at 4084.
            bytes_[13] = 1;
            store_le16(bytes_.data() + 19, 16000);
            break;
        }
        EXPECT_EQ(read_all(c.path), c.want);
    }
}

TEST_F(DamagedImage, RandomDamageNeverCrashesOrHangs) {
    const std::vector<uint8_t> good = bytes_;
    // The fixed seed gives the same damage on each run, so a failing round can be repeated.
    std::mt19937 random(1995);
    int errors = 0;
    for (int round = 0; round < 300; ++round) {
        bytes_ = good;
        // Damage the system area and the first data clusters, where the structures are.
        const int flips = 1 + static_cast<int>(random() % 40);
        for (int i = 0; i < flips; ++i)
            bytes_[random() % (48 * 512)] = static_cast<uint8_t>(random());
        std::shared_ptr<fat12::Volume> volume;
        if (fat12::Volume::mount(reader(), volume) != Error::None) {
            ++errors;
            continue;
        }
        // Walk every directory reachable in two levels and read every file.
        std::vector<fat12::DirectoryEntry> top;
        // Cluster 0 stands for the root directory, which has no cluster chain of its own.
        if (volume->list_directory(0, top) != Error::None) {
            ++errors;
            continue;
        }
        for (const fat12::DirectoryEntry& entry : top) {
            // The result of listing a subdirectory is not looked at. The call only has to return,
            // whatever the damage made of the directory.
            std::vector<fat12::DirectoryEntry> inner;
            if (entry.attributes & dos::attr::Directory)
                volume->list_directory(entry.first_cluster, inner);
            std::vector<uint16_t> clusters;
            if (volume->file_clusters(entry, clusters) != Error::None) {
                ++errors;
                continue;
            }
            // A damaged entry can claim a size of almost 4 GiB, so the buffer is held to 1 MiB.
            // The read is given the claimed size but asks for no more than the buffer holds.
            std::vector<uint8_t> data(std::min<uint32_t>(entry.size, 1u << 20));
            uint32_t got = 0;
            if (volume->read(clusters, entry.size, 0, data.data(),
                             static_cast<uint32_t>(data.size()), got) != Error::None) {
                ++errors;
            }
        }
    }
    EXPECT_GT(errors, 0); // the damage was seen, not just survived
}

} // namespace
