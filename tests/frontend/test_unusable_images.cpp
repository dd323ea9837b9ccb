// An image that holds no disk at all is called what it is, not a disk of the wrong type, when
// no type was asked for.
#include <gtest/gtest.h>

#include <fstream>

#include "tests/frontend/program_fixture.h"

namespace qvtest {
namespace {

class UnusableImages : public Programs {};

TEST_F(UnusableImages, AnImageThatIsNoDiskIsNamedForWhatItIs) {
    make_tree();
    ASSERT_EQ(backup({source().string()}).exit_status, 0);
    const std::string good = read_file(disk(1));
    const struct {
        const char* damage;
        std::string image;
        const char* said;
    } cases[] = {
        {"zeroed boot sector", std::string(512, '\0') + good.substr(512),
         "is not a disk image (737280 bytes, neither blank nor with a FAT boot sector)"},
        {"empty", "", "is empty (0 bytes)"},
        {"zeroed whole", std::string(good.size(), '\0'), "has a blank boot sector"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.damage);
        write_file(disk(1), c.image);
        const auto tested = run_program(
            {program_path("restore"), "--yes", "-d", "A", "--disks", disks(), "--test"});
        EXPECT_EQ(tested.exit_status, 1) << tested.output;
        EXPECT_NE(tested.output.find("'" + disk(1).string() + "' " + c.said), std::string::npos)
            << tested.output;
        EXPECT_EQ(tested.output.find("media type"), std::string::npos) << tested.output;
    }
}

} // namespace
} // namespace qvtest
