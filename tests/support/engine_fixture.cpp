/*
 * Gives each test a fresh machine with a fixed clock, a reset engine and a host directory of its
 * own, and clears them away afterwards. init_engine() then starts the engine with that directory,
 * written as a DOS path, as its temporary one.
 */
#include "tests/support/engine_fixture.h"

#include <cstdlib>
#include <string>

#include "engine/core/kt_api.h"
#include "engine/core/lifecycle.h"

void EngineFixture::SetUp() {
    fresh_ = std::make_unique<qvtest::FreshMachine>(machine_options());
    clock().set_date(FixedYear, FixedMonth, FixedDay);
    // Half a second past the full second, so that reading the clock back cannot round down.
    constexpr uint8_t HalfSecond = 50;
    clock().set_ticks(pc::ticks_of_time(FixedHour, FixedMinute, FixedSecond, HalfSecond));
    kt_ResetEngineForTests();

    // mkdtemp replaces the X's in place, so the string afterwards holds the real path. If it
    // fails, host_temp_ stays empty and TearDown() removes nothing.
    std::string pattern = (std::filesystem::temp_directory_path() / "qvcore-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    host_temp_ = pattern;
}

void EngineFixture::TearDown() {
    kt_ResetEngineForTests();
    fresh_.reset();
    // The error_code overload keeps a failed cleanup from throwing.
    std::error_code ignored;
    if (!host_temp_.empty()) std::filesystem::remove_all(host_temp_, ignored);
}

qvtest::MovingMemoryHost& EngineFixture::use_moving_memory_host() {
    auto host = std::make_unique<qvtest::MovingMemoryHost>();
    // Taken before ownership moves to the machine; valid as long as the machine keeps this host.
    qvtest::MovingMemoryHost& installed = *host;
    machine().set_memory_host(std::move(host));
    return installed;
}

std::string EngineFixture::dos_path(const std::filesystem::path& host_directory) {
    // Drive C: is the host root.
    std::string result = "C:";
    for (const auto& part : std::filesystem::absolute(host_directory).relative_path()) {
        if (part.empty()) continue;
        result += '\\';
        result += part.string();
    }
    result += '\\';
    return result;
}

int16_t EngineFixture::init_engine(int16_t disk_type, int16_t drive) {
    KTSETDISKT(drive, disk_type);
    KTSETTEMPD(dos_path(host_temp_).c_str());
    return KT_INIT(drive);
}
