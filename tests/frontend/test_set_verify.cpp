// backup --verify-set reads the set back once it is written, as restore --test does, and its
// exit status says whether every file came back good.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include "frontend/set_verify.h"
#include "tests/frontend/program_fixture.h"

namespace qvtest {
namespace {

using SetVerify = Programs;

// The name a set stores for a host file.
std::string stored_name(const fs::path& host) {
    // A host path such as /data/a.txt becomes C:\data\a.txt.
    std::string name = "C:" + host.string();
    std::replace(name.begin(), name.end(), '/', '\\');
    return name;
}

TEST_F(SetVerify, AGoodSetIsReadBackAfterTheLastDisk) {
    make_tree();
    const auto run = backup({"--verbose", "--verify-set", source().string()});
    EXPECT_EQ(run.exit_status, 0) << run.output;
    ASSERT_TRUE(fs::exists(disk(2))) << run.output;
    // Needs no check of its own: npos is the largest size_t, so a missing completion line makes
    // the order comparison below fail.
    const size_t complete = run.output.find("Backup is complete.");
    const size_t reading = run.output.find("Reading the set back to check it.");
    ASSERT_NE(reading, std::string::npos) << run.output;
    EXPECT_LT(complete, reading);
    EXPECT_NE(run.output.find("Testing " + stored_name(source() / "bin" / "noise.bin")),
              std::string::npos);
    // Searched from the heading on, so the count has to come from reading the set back.
    EXPECT_NE(run.output.find("5 files good.\n", reading), std::string::npos) << run.output;
    EXPECT_FALSE(fs::exists(target()));
}

TEST_F(SetVerify, ThePasswordTypedAtThePromptReadsTheSetBack) {
    write_file(source() / "secret.txt", "enciphered\n");
    // Both answers go to the prompts before the backup; the read-back has to use the password
    // already typed, as no third answer is supplied.
    const auto run = run_interactive({program_path("backup"), "-d", "A", "-t", "720K", "--disks",
                                      disks(), "--encrypt", "--verify-set", source().string()},
                                     {{"Password: ", "sesame"}, {"Password again: ", "sesame"}});
    EXPECT_EQ(run.exit_status, 0) << run.output;
    EXPECT_NE(run.output.find("1 file good."), std::string::npos) << run.output;
    // Nobody was asked for it a third time.
    EXPECT_EQ(run.output.find("Password: ", run.output.find("Reading the set back")),
              std::string::npos)
        << run.output;
}

TEST_F(SetVerify, ADamagedSetNamesTheBadFileAndFails) {
    make_tree();
    ASSERT_EQ(backup({source().string()}).exit_status, 0);
    {
        // A stretch in the middle of disk 1, well inside the file data.
        std::fstream image(disk(1), std::ios::binary | std::ios::in | std::ios::out);
        // Opened for reading and writing, the image keeps its length and its other bytes. The
        // 20000 zeros from byte 100000 spoil just one file, as the counts below show.
        image.seekp(100000);
        const std::string zeros(20000, '\0');
        image.write(zeros.data(), static_cast<std::streamsize>(zeros.size()));
    }
    // Calling verify_set() directly leaves room to damage the disk between writing and reading,
    // which a single run with --verify-set would not.
    frontend::CommonOptions options;
    options.disk_pattern = disks();
    options.yes = true;
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    const auto status = frontend::verify_set(options, 0, media::DiskType::Kb720);
    const std::string out = testing::internal::GetCapturedStdout();
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(status, frontend::ExitStatus::SomeFailed) << out << err;
    // Bad files are named on standard error while the totals go to standard output; 4 good and 1
    // bad add up to the five files of make_tree().
    EXPECT_NE(err.find("backup: bad: " + stored_name(source() / "bin" / "more noise.dat") + ": "),
              std::string::npos)
        << out << err;
    EXPECT_NE(out.find("4 files good, 1 bad."), std::string::npos) << out << err;
}

} // namespace
} // namespace qvtest
