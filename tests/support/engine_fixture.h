#pragma once
// Test base for engine tests: a fresh emulated PC with a fixed clock, a fresh engine state and
// work-memory table, drive A: set to a disk type, and a host temporary directory that the
// engine sees through DOS drive C:.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "platform/clock.h"
#include "platform/machine.h"

class EngineFixture : public testing::Test {
protected:
    // 14 March 1995, 12:34:56: the set identity is 1E6E645C.
    static constexpr pc::LocalDateTime FixedTime{1995, 3, 14, 2, 12, 34, 56, 0};

    void SetUp() override;
    void TearDown() override;

    // Replaces the machine's clock (the default is a ManualClock at FixedTime).
    pc::ManualClock& use_clock(std::unique_ptr<pc::ManualClock> clock);
    pc::ManualClock& clock() { return *clock_; }
    pc::Machine& machine() { return *machine_; }

    // The DOS path ("C:\...\") of a host directory, ending in a backslash.
    static std::string dos_path(const std::filesystem::path& host_directory);
    // A fresh empty host directory for this test, removed at TearDown.
    const std::filesystem::path& host_temp() const { return host_temp_; }
    // Sets the disk type of drive A: to type, the temporary directory to host_temp() and
    // calls KT_INIT(drive). Returns KT_INIT's result.
    int16_t init_engine(uint8_t disk_type = 3, int16_t drive = 0);

private:
    std::unique_ptr<pc::Machine> machine_;
    pc::ManualClock* clock_ = nullptr;
    std::filesystem::path host_temp_;
};
