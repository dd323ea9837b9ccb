// A set written with --no-crc cannot be checked: the checks say which files they could not
// vouch for and fail, and a restore says once that damage would have gone unseen.
#include <gtest/gtest.h>

#include "tests/frontend/program_fixture.h"

namespace qvtest {
namespace {

class SetsWithoutCrc : public Programs {};

TEST_F(SetsWithoutCrc, ChecksCallNoFileGoodThatTheyCouldNotCheck) {
    make_tree();
    const std::string unchecked = "0 files good, 5 have no CRC and were not checked.";
    const auto written = backup({"--no-crc", "--verify-set", source().string()});
    EXPECT_EQ(written.exit_status, 1) << written.output;
    EXPECT_NE(written.output.find(unchecked), std::string::npos) << written.output;

    const auto tested = restore({"--test"});
    EXPECT_EQ(tested.exit_status, 1) << tested.output;
    EXPECT_NE(tested.output.find(unchecked), std::string::npos) << tested.output;

    const std::string told = "carry no CRC";
    const auto restored = restore({"--to", target().string()});
    EXPECT_EQ(restored.exit_status, 0) << restored.output;
    const size_t at = restored.output.find(told);
    EXPECT_NE(at, std::string::npos) << restored.output;
    EXPECT_EQ(restored.output.find(told, at + 1), std::string::npos) << restored.output;
    expect_same_tree();

    // A set with its CRCs is checked and says nothing of them.
    fs::remove_all(root_ / "disks");
    fs::create_directories(root_ / "disks");
    ASSERT_EQ(backup({source().string()}).exit_status, 0);
    const auto good = restore({"--test"});
    EXPECT_EQ(good.exit_status, 0) << good.output;
    EXPECT_NE(good.output.find("5 files good."), std::string::npos) << good.output;
    fs::remove_all(target());
    const auto plain = restore({"--to", target().string()});
    EXPECT_EQ(plain.output.find(told), std::string::npos) << plain.output;
}

} // namespace
} // namespace qvtest
