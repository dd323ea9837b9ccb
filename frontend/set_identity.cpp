#include "frontend/set_identity.h"

#include <algorithm>
#include <ctime>

#include "engine/core/kt_api.h"
#include "engine/layout/set_format.h"
#include "platform/clock.h"
#include "platform/fat12/fat12_layout.h"
#include "platform/machine.h"

namespace frontend {
namespace {

constexpr size_t IdentityDigits = set_label::IdentityDigits;
constexpr int64_t IdentityStepSeconds = 2;

// Local dates and times as seconds counted as if they were UTC: only differences are taken.
int64_t seconds_of(std::tm& civil) {
    return static_cast<int64_t>(::timegm(&civil));
}

int64_t local_seconds_now() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    ::localtime_r(&now, &local);
    return seconds_of(local);
}

// When an identity was made: its packed DOS date is the high half, the time the low one.
int64_t seconds_of_identity(const std::string& identity) {
    const auto packed = static_cast<uint32_t>(std::stoul(identity, nullptr, 16));
    const auto date = static_cast<uint16_t>(packed >> 16);
    const auto time = static_cast<uint16_t>(packed & 0xFFFF);
    std::tm civil = fat12::stamp::civil_of(date, time);
    return seconds_of(civil);
}

std::string engine_identity() {
    return std::string(KTVOLLABEL()).substr(0, IdentityDigits);
}

} // namespace

int16_t init_with_unused_identity(int16_t drive, const std::set<std::string>& taken) {
    int16_t result = KT_INIT(drive);
    // A machine on a clock of its own (a test's) keeps it.
    auto* clock = dynamic_cast<pc::HostClock*>(&pc::current().clock());
    int64_t seconds_ahead = 0;
    // Every round gives a later identity than the one before, so this ends within taken's size.
    for (size_t round = 0; clock != nullptr && result == KtDone &&
                           taken.count(engine_identity()) != 0 && round <= taken.size();
         ++round) {
        seconds_ahead = std::max(seconds_ahead, seconds_of_identity(engine_identity()) +
                                                    IdentityStepSeconds - local_seconds_now());
        clock->set_seconds_ahead(seconds_ahead);
        result = KT_INIT(drive);
    }
    return result;
}

} // namespace frontend
