#include "frontend/set_identity.h"

#include <ctime>
#include <memory>

#include "engine/core/kt_api.h"
#include "platform/clock.h"
#include "platform/machine.h"

namespace frontend {
namespace {

constexpr size_t IdentityDigits = 8;
constexpr int64_t IdentityStepSeconds = 2;
constexpr uint16_t DosEpochYear = 1980;

// Seconds of a local date and time counted as if it were UTC: only differences are taken.
int64_t seconds_of(uint16_t year, unsigned month, unsigned day, unsigned hour, unsigned minute,
                   unsigned second) {
    std::tm civil{};
    civil.tm_year = year - 1900;
    civil.tm_mon = static_cast<int>(month) - 1;
    civil.tm_mday = static_cast<int>(day);
    civil.tm_hour = static_cast<int>(hour);
    civil.tm_min = static_cast<int>(minute);
    civil.tm_sec = static_cast<int>(second);
    return static_cast<int64_t>(::timegm(&civil));
}

// The local time an identity was made at: packed DOS date in its high half, time in its low.
int64_t seconds_of_identity(const std::string& identity) {
    const auto packed = static_cast<uint32_t>(std::stoul(identity, nullptr, 16));
    const uint16_t date = packed >> 16, time = packed & 0xFFFF;
    return seconds_of(static_cast<uint16_t>(DosEpochYear + (date >> 9)), (date >> 5) & 0x0F, date & 0x1F,
                      time >> 11, (time >> 5) & 0x3F, (time & 0x1F) * 2);
}

// The host's clock, its date and time of day running some seconds ahead. The tick count,
// which only times the speed measurement and the disk waits, is the host's.
class ClockAhead final : public pc::Clock {
public:
    pc::LocalDateTime now() override {
        pc::LocalDateTime time = host_.now();
        const std::time_t moved = static_cast<std::time_t>(
            seconds_of(time.year, time.month, time.day, time.hour, time.minute, time.second) + seconds_ahead_);
        std::tm civil{};
        ::gmtime_r(&moved, &civil);
        time.year = static_cast<uint16_t>(civil.tm_year + 1900);
        time.month = static_cast<uint8_t>(civil.tm_mon + 1);
        time.day = static_cast<uint8_t>(civil.tm_mday);
        time.weekday = static_cast<uint8_t>(civil.tm_wday);
        time.hour = static_cast<uint8_t>(civil.tm_hour);
        time.minute = static_cast<uint8_t>(civil.tm_min);
        time.second = static_cast<uint8_t>(civil.tm_sec);
        return time;
    }
    uint32_t ticks() override { return host_.ticks(); }
    bool take_midnight() override { return host_.take_midnight(); }
    bool midnight_pending() override { return host_.midnight_pending(); }

    // From now on the clock reads at least the two-second step after identity's.
    void move_past(const std::string& identity) {
        const pc::LocalDateTime time = host_.now();
        const int64_t host_now = seconds_of(time.year, time.month, time.day, time.hour, time.minute, time.second);
        const int64_t wanted = seconds_of_identity(identity) + IdentityStepSeconds - host_now;
        if (wanted > seconds_ahead_) seconds_ahead_ = wanted;
    }

private:
    pc::HostClock host_;
    int64_t seconds_ahead_ = 0;
};

std::string engine_identity() { return std::string(KTVOLLABEL()).substr(0, IdentityDigits); }

}  // namespace

int16_t init_with_unused_identity(int16_t drive, const std::set<std::string>& taken) {
    int16_t result = KT_INIT(drive);
    ClockAhead* clock = nullptr;
    // Every round gives a later identity than the one before, so this ends within taken's size.
    for (size_t round = 0; result == KtDone && taken.count(engine_identity()) != 0 && round <= taken.size();
         ++round) {
        if (clock == nullptr) {
            auto ahead = std::make_unique<ClockAhead>();
            clock = ahead.get();
            pc::current().set_clock(std::move(ahead));
        }
        clock->move_past(engine_identity());
        result = KT_INIT(drive);
    }
    return result;
}

}  // namespace frontend
