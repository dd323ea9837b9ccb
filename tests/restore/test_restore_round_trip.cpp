// Sets written by the backup side come back byte for byte, with their attributes, date and time,
// over every disk kind, method, cipher and CRC setting and at awkward volume boundaries.
#include <gtest/gtest.h>

#include <random>

#include "engine/core/engine_state.h"
#include "engine/core/kt_api.h"
#include "tests/restore/restore_harness.h"

namespace restoretest {
namespace {

// Bytes a volume's data file holds at most, by disk kind.
size_t volume_capacity(media::DiskType type) {
    // No default case: a type outside the five falls through to the 0 below, which would make the
    // spill size computed from it 0 as well.
    switch (type) {
    case media::DiskType::Kb360:
        return 358250;
    case media::DiskType::Mb12:
        return 1209706;
    case media::DiskType::Kb720:
        return 725866;
    case media::DiskType::Mb144:
        return 1453418;
    case media::DiskType::Mb288:
        return 2927466;
    }
    return 0;
}

// The fatal size check returns from this helper only, not from the test that called it, so a
// caller that then indexes result.files has to check the size again itself.
void expect_all_restored(const RestoreResult& result, size_t files) {
    EXPECT_EQ(result.last, 3);
    ASSERT_EQ(result.files.size(), files);
    for (const FileResult& file : result.files)
        EXPECT_TRUE(file.ok()) << file.stored_name << " begin " << file.begin << " read "
                               << file.read << " end " << file.end << " error " << file.error
                               << " dos " << file.dos_error;
}

struct DiskKindCase {
    media::DiskType type;
    const char* label;
};

class RoundTripEveryDisk : public RestoreFixture,
                           public testing::WithParamInterface<DiskKindCase> {};

TEST_P(RoundTripEveryDisk, MixedFilesAcrossVolumes) {
    const media::DiskType type = GetParam().type;
    // One file of 1.2 volumes cannot fit on one disk whatever lies before it: for Kb360, 358250 +
    // 71650 = 429900 bytes. Being noise, it gains nothing from compression that could pull it back
    // under the limit.
    const size_t spill = volume_capacity(type) + volume_capacity(type) / 5;
    const std::vector<SourceSpec> files = {
        {"EMPTY.DAT", {}, 0x20},
        {"TEXT.TXT", text_bytes(30000, 1), 0x21, 0x1A21, 0x5000},
        {"SUB\\DEEP\\RUNS.BIN", runs_bytes(20000, 2), 0x20},
        {"NOISE.BIN", random_bytes(5000, 3), 0x22},
        {"BIG.BIN", random_bytes(spill, 4), 0x20},
        {"AFTER.TXT", text_bytes(700, 5), 0x20},
        {"LOG.KTL", text_bytes(900, 6), 0x20, 0x1E6E, 0x645C, qvtest::FileRole::Log},
    };
    make_set(files, options_for(type, 1, -1, true, "SECRET", true));
    ASSERT_GE(disks_.size(), 2u);
    begin_restore("SECRET");
    const RestoreResult result = restore_all();
    // The log is not expected among the walked files: seven sources give six results, and
    // KT_ISLOGFI answers for the seventh.
    expect_all_restored(result, files.size() - 1);
    EXPECT_TRUE(KT_ISLOGFI());
    expect_restored(files);
}

// The label becomes the suffix of the test name, so it must stay unique and use only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Disks, RoundTripEveryDisk,
                         testing::Values(DiskKindCase{media::DiskType::Kb360, "Kb360"},
                                         DiskKindCase{media::DiskType::Mb12, "Mb12"},
                                         DiskKindCase{media::DiskType::Kb720, "Kb720"},
                                         DiskKindCase{media::DiskType::Mb144, "Mb144"},
                                         DiskKindCase{media::DiskType::Mb288, "Mb288"}),
                         [](const auto& info) { return std::string(info.param.label); });

} // namespace
} // namespace restoretest

namespace restoretest {
namespace {

// The expected method also picks the kind of data the test makes, so a row has to be consistent:
// forced 1 with expected 0 feeds noise to method 1 and expects it to end up stored.
struct MethodCase {
    int16_t style;
    int16_t forced;   // -1: the trial chooses
    int16_t expected; // the method the large file gets
    bool encrypt;
    bool crc;
};

class RoundTripMethods : public RestoreFixture, public testing::WithParamInterface<MethodCase> {};

// A file whose data span three volumes, with small files before and after it.
TEST_P(RoundTripMethods, FileSpanningThreeVolumes) {
    const MethodCase c = GetParam();
    // The smallest capacity keeps the input short: 820,000 stored bytes over 358,250 per volume is
    // about 2.29, hence three disks.
    const media::DiskType type = media::DiskType::Kb360;
    // Text for method 1, runs for method 3, noise for storing: each about 2.3 volumes as stored.
    std::vector<uint8_t> large;
    if (c.expected == 1)
        large = text_bytes(6'000'000, 11);
    else if (c.expected == 3)
        large = runs_bytes(5'000'000, 12);
    else
        large = random_bytes(820'000, 13);
    // The order matters, because the checks at the end address LARGE.DAT as result 1 and EMPTY as
    // result 2.
    const std::vector<SourceSpec> files = {
        {"FIRST.TXT", text_bytes(3000, 14), 0x20},
        {"LARGE.DAT", large, 0x20, 0x2021, 0x7BBD},
        {"EMPTY", {}, 0x21},
        {"LAST.BIN", runs_bytes(4000, 15), 0x20},
    };
    make_set(files, options_for(type, c.style, c.forced, c.encrypt, c.encrypt ? "PW" : "", c.crc));
    ASSERT_GE(disks_.size(), 3u);
    begin_restore(c.encrypt ? "PW" : "");
    const RestoreResult result = restore_all();
    expect_all_restored(result, files.size());
    // Repeated here because a failed size check inside the helper does not stop this test, and the
    // indexing below would then run past the end of the vector.
    ASSERT_EQ(result.files.size(), files.size());
    EXPECT_EQ(result.files[1].method, c.expected);
    // An empty file is recorded as stored even when the row forces method 1 or 3.
    EXPECT_EQ(result.files[2].method, 0);
    expect_restored(files);
}

INSTANTIATE_TEST_SUITE_P(
    Methods, RoundTripMethods,
    testing::Values(MethodCase{0, -1, 0, false, true}, MethodCase{0, -1, 0, true, false},
                    MethodCase{1, 0, 0, true, true}, MethodCase{1, 1, 1, false, true},
                    MethodCase{1, 1, 1, true, false}, MethodCase{1, 3, 3, true, true},
                    MethodCase{1, 3, 3, false, false}, MethodCase{2, -1, 1, true, true},
                    MethodCase{2, -1, 1, false, false}, MethodCase{1, 1, 0, true, true}));

TEST_F(RestoreFixture, ThousandsOfSmallFiles) {
    std::vector<SourceSpec> files;
    std::mt19937 generator(21);
    for (int i = 0; i < 2500; ++i) {
        // About a third are empty and the rest stay below 400 bytes, so the contents total at most
        // 2500 * 399 = 997,500 bytes, less than one Mb144 volume holds. It is the number of
        // records that calls for the second disk.
        const size_t size = generator() % 3 == 0 ? 0 : generator() % 400;
        files.push_back(
            {"F" + std::to_string(i) + ".DAT", text_bytes(size, static_cast<uint32_t>(i)), 0x20});
    }
    make_set(files, options_for(media::DiskType::Mb144, 1, -1, true, "MANY", true));
    // One index holds 1,359 records, so the set needs a second volume.
    ASSERT_GE(disks_.size(), 2u);
    begin_restore("MANY");
    const RestoreResult result = restore_all();
    expect_all_restored(result, files.size());
    expect_restored(files);
}

// Random sizes put records, data ends and trailers at every place near track and volume ends.
TEST_F(RestoreFixture, RandomSizesAtAwkwardBoundaries) {
    for (uint32_t seed : {31u, 32u, 33u}) {
        SCOPED_TRACE(testing::Message() << "seed " << seed);
        // The fixture is set up once for the whole test, and the names R0.BIN, R1.BIN and so on
        // recur with each seed. Clearing both directories keeps a file left from the previous seed
        // from passing as restored; remove_all deletes the directories too, so they are created
        // again.
        std::filesystem::remove_all(source_dir());
        std::filesystem::remove_all(target_dir());
        std::filesystem::create_directories(source_dir());
        std::filesystem::create_directories(target_dir());
        std::mt19937 generator(seed);
        std::vector<SourceSpec> files;
        size_t total = 0;
        for (int i = 0; total < 1'800'000; ++i) {
            // A quarter of the draws give 0 to 39 bytes, the others up to 59,999. The loop ends
            // with the file that carries the total to 1,800,000, about five Kb360 volumes before
            // compression.
            const size_t size = generator() % 4 == 0 ? generator() % 40 : generator() % 60000;
            total += size;
            auto bytes =
                i % 3 == 0 ? random_bytes(size, seed * 100 + i)
                           : (i % 3 == 1 ? text_bytes(size, seed + i) : runs_bytes(size, seed + i));
            files.push_back({"R" + std::to_string(i) + ".BIN", std::move(bytes), 0x20});
        }
        // Each seed varies one setting: 31 turns the CRC off, 32 forces method 3, and 33 leaves
        // the set unencrypted although a password is still passed.
        make_set(files,
                 options_for(media::DiskType::Kb360, 1, static_cast<int16_t>(seed == 32 ? 3 : -1),
                             seed != 33, "K", seed != 31));
        ASSERT_GE(disks_.size(), 2u);
        begin_restore("K");
        const RestoreResult result = restore_all();
        expect_all_restored(result, files.size());
        expect_restored(files);
        // Ends the engine session that begin_restore opened, before the next seed builds its own
        // set.
        KT_DEINIT();
    }
}

} // namespace
} // namespace restoretest
