// Restoring one file: creating the target, write failures, CRC checks and damaged file data.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>

#include <fstream>

#include "engine/core/engine_state.h"
#include "engine/core/kt_api.h"
#include "platform/bytes.h"
#include "platform/dos/dos.h"
#include "platform/dos/dos_state.h"
#include "platform/machine.h"
#include "platform/media/medium_faulty.h"
#include "tests/restore/restore_harness.h"

namespace restoretest {
namespace {

constexpr media::DiskType Type = media::DiskType::Mb144;

class RestoreStream : public RestoreFixture {
  protected:
    uint32_t first_record_length(const std::string& name) const {
        return 18 + static_cast<uint32_t>(source_dos(name).size()) + 1;
    }
    // Opens volume 1 (a copy, patched first when asked) and reads its first record.
    void open_first(const std::function<void(media::Medium&)>& patch = {}) {
        auto disk = copy_disk(*disks_[0]);
        if (patch) patch(*disk);
        machine().insert(0, std::move(disk));
        ASSERT_EQ(KT_RVOLBEG(0), 0) << KTERROR();
        ASSERT_EQ(KT_RREADHE(0), 2) << KTERROR();
    }
    int16_t begin_target(const std::string& target) {
        const int16_t first = KT_RFILEBE(target.c_str(), 0);
        return first == 4 ? KT_RFILEBE(target.c_str(), 0) : first;
    }
    // KT_RFILERE until it gives anything but 7 (at most a bound of calls).
    int16_t read_all() {
        for (int i = 0; i < 100000; ++i)
            if (const int16_t r = KT_RFILERE(0); r != 7) return r;
        ADD_FAILURE() << "KT_RFILERE does not finish";
        return 0;
    }
    std::vector<uint8_t> host_bytes(const std::string& name) const {
        std::ifstream in(target_dir() / name, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }
    uint32_t stamp_of(const std::string& dos_name) const {
        const dos::Result opened = dos::open(dos_name.c_str(), dos::OpenRead);
        EXPECT_TRUE(opened.ok());
        const uint32_t stamp = dos::get_file_time(static_cast<uint16_t>(opened.value)).value;
        dos::close(static_cast<uint16_t>(opened.value));
        return stamp;
    }
};

TEST_F(RestoreStream, TargetNamesThatAreRefusedOrNot) {
    make_set({{"A.TXT", text_bytes(500, 1), 0x20}}, options_for(Type));
    begin_restore();
    open_first();
    // A null name fails before DOS is asked: a fault planned for the next DOS call stays pending.
    dos::fail_call(dos::Call::Any, 1, dos::Error::GeneralFailure);
    EXPECT_EQ(KT_RFILEBE(nullptr, 0), -1);
    EXPECT_EQ(KTERROR(), 202);
    EXPECT_EQ(KTDOSERROR(), 2);
    EXPECT_EQ(KT_RFILEBE(nullptr, 0), -1);
    EXPECT_EQ(pc::current().dos().fault_countdown, 1u);
    pc::current().dos().fault_countdown = 0;

    // Host folders hold no devices: a name DOS keeps for one is an ordinary file there.
    for (const char* device : {"CON", "nul.txt", "COM1", "lpt2.dat", "AUX"}) {
        SCOPED_TRACE(device);
        EXPECT_EQ(begin_target(target_dos(device)), 2);
        KT_RFILEBE(nullptr, -1);
        EXPECT_TRUE(std::filesystem::is_regular_file(target_dir() / device));
    }
    // An existing read-only file is refused and left as it was.
    const std::vector<uint8_t> old = {'o', 'l', 'd'};
    std::ofstream(target_dir() / "RO.TXT", std::ios::binary).write("old", 3);
    ASSERT_TRUE(dos::set_attributes(target_dos("RO.TXT").c_str(), dos::attr::ReadOnly).ok());
    EXPECT_EQ(begin_target(target_dos("RO.TXT")), -1);
    EXPECT_EQ(KTERROR(), 203);
    EXPECT_EQ(KTDOSERROR(), 5);
    EXPECT_EQ(host_bytes("RO.TXT"), old);
}

TEST_F(RestoreStream, CreatesMissingDirectoriesAndMasksAttributes) {
    const std::vector<SourceSpec> files = {{"A.TXT", text_bytes(500, 1), 0x20}};
    make_set(files, options_for(Type));
    begin_restore();
    // The record claims directory and volume label bits as well.
    open_first([](media::Medium& disk) { patch_data_file(disk, Type, 8, {0x39, 0x00}); });
    ASSERT_EQ(begin_target(target_dos("ONE\\TWO\\THREE\\A.TXT")), 2);
    EXPECT_EQ(read_all(), 5);
    EXPECT_EQ(KT_RFILEEN(0), 2);
    EXPECT_EQ(host_bytes("ONE/TWO/THREE/A.TXT"), files[0].bytes);
    const dos::Result attributes =
        dos::get_attributes(target_dos("ONE\\TWO\\THREE\\A.TXT").c_str());
    ASSERT_TRUE(attributes.ok());
    EXPECT_EQ(attributes.value & (dos::attr::Directory | dos::attr::VolumeLabel), 0u);
    EXPECT_NE(attributes.value & dos::attr::ReadOnly, 0u);
}

TEST_F(RestoreStream, FailedWriteRepeatsTheSameChunk) {
    const std::vector<SourceSpec> files = {{"BIG.BIN", random_bytes(100'000, 1), 0x20}};
    make_set(files, options_for(Type));
    begin_restore();
    open_first();
    ASSERT_EQ(begin_target(target_dos("BIG.BIN")), 2);
    ASSERT_EQ(KT_RFILERE(0), 7);
    ASSERT_EQ(KT_RFILERE(0), 7);
    const int32_t written = KTFILEWRIT();
    const int32_t read = KTFILEREAD();
    dos::fail_call(dos::Call::Write, 1, dos::Error::GeneralFailure);
    EXPECT_EQ(KT_RFILERE(0), -1);
    EXPECT_EQ(KTERROR(), 205);
    EXPECT_EQ(KTDOSERROR(), 31);
    EXPECT_EQ(KTFILEWRIT(), written);
    EXPECT_EQ(KT_RFILERE(0), 7);
    EXPECT_EQ(KTFILEWRIT(), written + (KTFILEREAD() - read));
    EXPECT_EQ(read_all(), 5);
    EXPECT_EQ(KT_RFILEEN(0), 2);
    EXPECT_EQ(host_bytes("BIG.BIN"), files[0].bytes);
}

// A full disk takes fewer bytes without a DOS error; the file must not be reported restored.
TEST_F(RestoreStream, FullTargetDiskIsAnError) {
    const std::vector<SourceSpec> files = {{"BIG.BIN", random_bytes(100'000, 1), 0x20}};
    make_set(files, options_for(Type));
    begin_restore();
    open_first();
    ASSERT_EQ(begin_target(target_dos("BIG.BIN")), 2);
    ASSERT_EQ(KT_RFILERE(0), 7);
    const int32_t written = KTFILEWRIT();
    // The host refuses to let files grow past 12,000 bytes, as a nearly full disk would.
    struct sigaction ignore {
    }, previous{};
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGXFSZ, &ignore, &previous);
    rlimit old_limit{};
    getrlimit(RLIMIT_FSIZE, &old_limit);
    rlimit small = old_limit;
    small.rlim_cur = 12000;
    setrlimit(RLIMIT_FSIZE, &small);
    const int16_t result = KT_RFILERE(0);
    const int16_t error = KTERROR(), dos_error = KTDOSERROR();
    const int32_t written_after = KTFILEWRIT();
    setrlimit(RLIMIT_FSIZE, &old_limit);
    sigaction(SIGXFSZ, &previous, nullptr);
    EXPECT_EQ(result, -1);
    EXPECT_EQ(error, 205);
    EXPECT_EQ(dos_error, 39);
    EXPECT_EQ(written_after, written);
    // With room again the same chunk goes in at the same place and the file is whole.
    EXPECT_EQ(read_all(), 5);
    EXPECT_EQ(KT_RFILEEN(0), 2);
    EXPECT_EQ(host_bytes("BIG.BIN"), files[0].bytes);
}

// A file abandoned after a failed write leaves nothing behind for the next one: no pending
// chunk, no half-used expander.
TEST_F(RestoreStream, NextFileAfterAnAbandonedOneStartsFresh) {
    const std::vector<SourceSpec> files = {{"FIRST.BIN", runs_bytes(200'000, 1), 0x20},
                                           {"SECOND.BIN", runs_bytes(50'000, 2), 0x20}};
    make_set(files, options_for(Type, 1, 3));
    begin_restore();
    open_first();
    ASSERT_EQ(KTCMPTYPE(), 3);
    ASSERT_EQ(begin_target(target_dos("FIRST.BIN")), 2);
    ASSERT_EQ(KT_RFILERE(0), 7);
    dos::fail_call(dos::Call::Write, 1, dos::Error::GeneralFailure);
    ASSERT_EQ(KT_RFILERE(0), -1);
    EXPECT_EQ(KT_RFILERE(-1), 0);
    EXPECT_EQ(g_engine.target_handle, HandleNone);
    ASSERT_EQ(KT_RREADHE(0), 2);
    ASSERT_EQ(KTCMPTYPE(), 3);
    EXPECT_TRUE(restore_current(target_dos("SECOND.BIN")).ok());
    expect_restored({files[1]});
}

TEST_F(RestoreStream, CrcMismatchLeavesTheFileClosedAndDated) {
    const std::vector<SourceSpec> files = {{"A.BIN", random_bytes(5000, 1), 0x20, 0x1A21, 0x5000}};
    for (bool crc : {true, false}) {
        SCOPED_TRACE(crc ? "CRC on" : "CRC off");
        make_set(files, options_for(Type, 0, -1, false, "", crc));
        begin_restore();
        const uint32_t data_at = first_record_length("A.BIN") + 100;
        open_first(
            [data_at](media::Medium& disk) { patch_data_file(disk, Type, data_at, {0x5A}); });
        ASSERT_EQ(begin_target(target_dos("A.BIN")), 2);
        EXPECT_EQ(read_all(), 5);
        const int16_t end = KT_RFILEEN(0);
        if (crc) {
            EXPECT_EQ(end, -1);
            EXPECT_EQ(KTERROR(), 207);
        } else {
            EXPECT_EQ(end, 2);
        }
        EXPECT_EQ(g_engine.target_handle, HandleNone);
        EXPECT_EQ(host_bytes("A.BIN").size(), files[0].bytes.size());
        EXPECT_EQ(stamp_of(target_dos("A.BIN")), (0x1A21u << 16) | 0x5000u);
        KT_DEINIT();
        std::filesystem::remove(target_dir() / "A.BIN");
    }
}

TEST_F(RestoreStream, AbandonedEndClosesWithoutDating) {
    make_set({{"A.BIN", random_bytes(5000, 1), 0x20, 0x1A21, 0x5000}}, options_for(Type));
    begin_restore();
    open_first();
    ASSERT_EQ(begin_target(target_dos("A.BIN")), 2);
    EXPECT_EQ(read_all(), 5);
    EXPECT_EQ(KT_RFILEEN(-1), 0);
    EXPECT_EQ(g_engine.target_handle, HandleNone);
    EXPECT_NE(stamp_of(target_dos("A.BIN")), (0x1A21u << 16) | 0x5000u);
}

TEST_F(RestoreStream, FailedCloseIsAnError) {
    make_set({{"A.BIN", random_bytes(5000, 1), 0x20}}, options_for(Type));
    begin_restore();
    open_first();
    ASSERT_EQ(begin_target(target_dos("A.BIN")), 2);
    EXPECT_EQ(read_all(), 5);
    dos::fail_call(dos::Call::Close, 1, dos::Error::DiskFull);
    EXPECT_EQ(KT_RFILEEN(0), -1);
    EXPECT_EQ(KTERROR(), 205);
    EXPECT_EQ(KTDOSERROR(), 39);
}

// Data that expand beyond the size the record gives are damage: the restore fails and never
// writes more than that size.
TEST_F(RestoreStream, DataBeyondTheRecordedSizeAreDamage) {
    const struct {
        const char* what;
        std::vector<uint8_t> bytes;
        uint32_t recorded;
    } cases[] = {
        {"stored, recorded empty", random_bytes(3000, 1), 0},
        {"stored, one byte short", random_bytes(3000, 1), 2999},
        {"method 1, a fraction", text_bytes(76'500, 2), 1000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::vector<SourceSpec> files = {{"A.BIN", c.bytes, 0x20}};
        make_set(files, options_for(Type, 1, 1));
        begin_restore();
        const uint32_t recorded = c.recorded;
        open_first([recorded](media::Medium& disk) {
            patch_data_file(disk, Type, 14,
                            {static_cast<uint8_t>(recorded), static_cast<uint8_t>(recorded >> 8),
                             static_cast<uint8_t>(recorded >> 16),
                             static_cast<uint8_t>(recorded >> 24)});
        });
        ASSERT_EQ(begin_target(target_dos("A.BIN")), 2);
        EXPECT_EQ(read_all(), -1);
        EXPECT_EQ(KTERROR(), 308);
        KT_RFILERE(-1);
        EXPECT_LE(host_bytes("A.BIN").size(), c.recorded);
    }
}

TEST_F(RestoreStream, DamagedFileDataGiveAClearError) {
    const std::vector<SourceSpec> files = {{"T.TXT", text_bytes(60'000, 1), 0x20}};
    make_set(files, options_for(Type, 1, 1));
    begin_restore();
    const uint32_t data_at = first_record_length("T.TXT");
    struct Case {
        const char* what;
        std::function<void(media::Medium&)> patch;
        std::vector<int16_t> errors;
    };
    const Case cases[] = {
        {"unknown method", [](media::Medium& d) { patch_data_file(d, Type, 6, {7}); }, {308}},
        {"garbage method-1 stream",
         [data_at](media::Medium& d) { patch_data_file(d, Type, data_at, random_bytes(3000, 9)); },
         {308, 207}},
        {"method-3 reading of method-1 data",
         [](media::Medium& d) { patch_data_file(d, Type, 6, {3}); },
         {207}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        open_first(c.patch);
        ASSERT_EQ(begin_target(target_dos("T.TXT")), 2);
        int16_t result = read_all();
        if (result == 5) result = KT_RFILEEN(0);
        EXPECT_EQ(result, -1);
        EXPECT_NE(std::find(c.errors.begin(), c.errors.end(), KTERROR()), c.errors.end())
            << KTERROR();
        KT_RFILERE(-1);
        KT_RVOLEND();
    }
}

// Disks cut short or with a data file shorter than the index says: clear errors, no hang.
TEST_F(RestoreStream, TruncatedVolumes) {
    const std::vector<SourceSpec> files = {{"A.BIN", random_bytes(300'000, 1), 0x20},
                                           {"B.BIN", random_bytes(300'000, 2), 0x20}};
    make_set(files, options_for(Type, 0));
    begin_restore();
    // Tracks missing from a cylinder on: past the directory file's too, the data file is
    // walked as far as it reads; behind a readable directory, its index is followed.
    const struct {
        const char* what;
        uint8_t first, end;
        bool walked;
    } missing[] = {{"tracks past cylinder 10 missing", 10, 80, true},
                   {"data tracks missing behind a readable directory", 5, 79, false}};
    for (const auto& m : missing) {
        SCOPED_TRACE(m.what);
        auto faulty = std::make_unique<media::FaultyMedium>(copy_disk(*disks_[0]));
        for (uint8_t c = m.first; c < m.end; ++c)
            for (uint8_t h = 0; h < 2; ++h)
                faulty->fail_track(c, h, bios::Status::AddressMarkNotFound);
        machine().insert(0, std::move(faulty));
        ASSERT_EQ(KT_RVOLBEG(0), 0);
        EXPECT_EQ(KTWALKED(), m.walked);
        EXPECT_EQ(KTUNREADAB() > 0, m.walked);
        ASSERT_EQ(KT_RREADHE(0), 2);
        ASSERT_EQ(begin_target(target_dos("A.BIN")), 2);
        EXPECT_EQ(read_all(), -1);
        EXPECT_EQ(KTERROR(), 205);
        KT_RFILERE(-1);
        KT_RVOLEND();
    }
    {
        // The directory entry claims more bytes than the data file's clusters hold.
        SCOPED_TRACE("data file longer than its clusters");
        auto disk = copy_disk(*disks_[0]);
        uint8_t root[512];
        read_lsn(*disk, Type, 19, root);
        store_le32(root + 32 + 28, load_le32(root + 32 + 28) + 300'000);
        write_lsn(*disk, Type, 19, root);
        machine().insert(0, std::move(disk));
        // DOS refuses to open a file whose size its cluster chain cannot hold.
        EXPECT_EQ(KT_RVOLBEG(0), -1);
        EXPECT_EQ(KTERROR(), 205);
        EXPECT_EQ(g_engine.source_handle, HandleNone);
    }
    for (const uint32_t size : {200'000u, 400'000u}) {
        SCOPED_TRACE(testing::Message() << "data file cut to " << size << " bytes");
        auto disk = copy_disk(*disks_[0]);
        uint8_t root[512];
        read_lsn(*disk, Type, 19, root);
        store_le32(root + 32 + 28, size);
        write_lsn(*disk, Type, 19, root);
        machine().insert(0, std::move(disk));
        KT_SETWANT(1);
        ASSERT_EQ(KT_RVOLBEG(0), 0);
        if (size < files[0].bytes.size()) {
            // The index names a record past the end: it is not followed, the walk finds the
            // first record only, and its data run to the end of what is left.
            EXPECT_TRUE(KTWALKED());
            ASSERT_EQ(KT_RREADHE(0), 2);
            EXPECT_TRUE(std::string(KTFILENAME()).ends_with("\\A.BIN")) << KTFILENAME();
            EXPECT_EQ(KT_RREADHE(0), 6);
            KT_RVOLEND();
            continue;
        }
        {
            ASSERT_EQ(KT_RREADHE(0), 2);
            EXPECT_TRUE(restore_current(target_dos("A.BIN")).ok());
            ASSERT_EQ(KT_RREADHE(0), 2);
            // The last file's trailer is taken from the new end: its bytes do not match.
            const FileResult cut = restore_current(target_dos("B.BIN"));
            EXPECT_EQ(cut.end, -1);
            EXPECT_EQ(cut.error, 207);
        }
        EXPECT_EQ(KT_RREADHE(0), 3);
        KT_RVOLEND();
    }
}

} // namespace
} // namespace restoretest
