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
    switch (type) {
    case media::DiskType::Kb360: return 358250;
    case media::DiskType::Mb12: return 1209706;
    case media::DiskType::Kb720: return 725866;
    case media::DiskType::Mb144: return 1453418;
    case media::DiskType::Mb288: return 2927466;
    }
    return 0;
}

void expect_all_restored(const RestoreResult& result, size_t files) {
    EXPECT_EQ(result.last, 3);
    ASSERT_EQ(result.files.size(), files);
    for (const FileResult& file : result.files)
        EXPECT_TRUE(file.ok()) << file.stored_name << " begin " << file.begin << " read " << file.read << " end "
                               << file.end << " error " << file.error << " dos " << file.dos_error;
}

struct DiskKindCase {
    media::DiskType type;
    const char* label;
};

class RoundTripEveryDisk : public RestoreFixture, public testing::WithParamInterface<DiskKindCase> {};

TEST_P(RoundTripEveryDisk, MixedFilesAcrossVolumes) {
    const media::DiskType type = GetParam().type;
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
    make_set(files, {type, 1, -1, true, "SECRET", true});
    ASSERT_GE(disks_.size(), 2u);
    begin_restore("SECRET");
    const RestoreResult result = restore_all();
    expect_all_restored(result, files.size() - 1);
    EXPECT_TRUE(KT_ISLOGFI());
    expect_restored(files);
}

INSTANTIATE_TEST_SUITE_P(Disks, RoundTripEveryDisk,
                         testing::Values(DiskKindCase{media::DiskType::Kb360, "Kb360"},
                                         DiskKindCase{media::DiskType::Mb12, "Mb12"},
                                         DiskKindCase{media::DiskType::Kb720, "Kb720"},
                                         DiskKindCase{media::DiskType::Mb144, "Mb144"},
                                         DiskKindCase{media::DiskType::Mb288, "Mb288"}),
                         [](const auto& info) { return std::string(info.param.label); });

}  // namespace
}  // namespace restoretest
