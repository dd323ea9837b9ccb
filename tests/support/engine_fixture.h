#pragma once
// Test base for engine tests: a fresh emulated PC (qvtest::FreshMachine, clock at 14 March
// 1995 12:34:56), a fresh engine state and work-memory table, and a host temporary directory
// that the engine reaches through DOS drive C:.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "tests/support/machine_fixture.h"
#include "tests/support/moving_memory_host.h"

class EngineFixture : public testing::Test {
  protected:
    // The clock's start: the set identity made then is 1E6E645C.
    static constexpr uint16_t FixedYear = 1995;
    static constexpr uint8_t FixedMonth = 3, FixedDay = 14;
    static constexpr uint8_t FixedHour = 12, FixedMinute = 34, FixedSecond = 56;

    // Subclasses may choose another machine before SetUp runs.
    virtual qvtest::MachineOptions machine_options() const { return {}; }

    void SetUp() override;
    void TearDown() override;

    pc::Machine& machine() { return fresh_->machine(); }
    pc::ManualClock& clock() { return fresh_->clock(); }
    qvtest::FreshMachine& fresh() { return *fresh_; }
    // Replaces the machine's memory host by one that moves, poisons and fails blocks; call it
    // before the engine allocates anything.
    qvtest::MovingMemoryHost& use_moving_memory_host();

    // The DOS path ("C:\...\") of a host directory, ending in a backslash.
    static std::string dos_path(const std::filesystem::path& host_directory);
    // A fresh empty host directory for this test, removed at TearDown.
    const std::filesystem::path& host_temp() const { return host_temp_; }
    // Sets the disk type of the drive, the temporary directory to host_temp() and calls
    // KT_INIT(drive). Returns KT_INIT's result.
    int16_t init_engine(int16_t disk_type = 3, int16_t drive = 0);

  private:
    std::unique_ptr<qvtest::FreshMachine> fresh_;
    std::filesystem::path host_temp_;
};
