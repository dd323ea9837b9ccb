#include "platform/clock.h"

#include <ctime>
#include <utility>

namespace pc {
namespace {

// Days since 1 January 1970 of a proleptic Gregorian date.
int64_t days_from_civil(int year, unsigned month, unsigned day) {
    year -= month <= 2 ? 1 : 0;
    const int64_t era = (year >= 0 ? year : year - 399) / 400;
    const unsigned year_of_era = static_cast<unsigned>(year - era * 400);
    const unsigned day_of_year = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
    const unsigned day_of_era =
        year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
    return era * 146097 + static_cast<int64_t>(day_of_era) - 719468;
}

void civil_from_days(int64_t days, uint16_t& year, uint8_t& month, uint8_t& day) {
    days += 719468;
    const int64_t era = (days >= 0 ? days : days - 146096) / 146097;
    const unsigned day_of_era = static_cast<unsigned>(days - era * 146097);
    const unsigned year_of_era =
        (day_of_era - day_of_era / 1460 + day_of_era / 36524 - day_of_era / 146096) / 365;
    const unsigned day_of_year =
        day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
    const unsigned shifted_month = (5 * day_of_year + 2) / 153;
    day = static_cast<uint8_t>(day_of_year - (153 * shifted_month + 2) / 5 + 1);
    month = static_cast<uint8_t>(shifted_month < 10 ? shifted_month + 3 : shifted_month - 9);
    year =
        static_cast<uint16_t>(static_cast<int64_t>(year_of_era) + era * 400 + (month <= 2 ? 1 : 0));
}

uint8_t weekday_of(int64_t days) { // 1 January 1970 was a Thursday
    return static_cast<uint8_t>(((days % 7) + 11) % 7);
}

uint32_t ticks_of_seconds(uint64_t hundredths_since_midnight) {
    const uint64_t ticks =
        hundredths_since_midnight * TimerInputHz / (uint64_t{TimerDivisor} * 100);
    return static_cast<uint32_t>(ticks < TicksPerDay ? ticks : TicksPerDay - 1);
}

// The system's local time in HostClock's ticks. The local day and time of day are worked out
// once per host second: the tick count is read far more often than that.
class SystemTicks {
  public:
    uint64_t operator()(int64_t seconds_ahead) {
        timespec host_now{};
        clock_gettime(CLOCK_REALTIME, &host_now);
        host_now.tv_sec += static_cast<std::time_t>(seconds_ahead);
        if (host_now.tv_sec != second_) {
            std::tm local{};
            localtime_r(&host_now.tv_sec, &local);
            second_ = host_now.tv_sec;
            const int64_t day =
                days_from_civil(local.tm_year + 1900, static_cast<unsigned>(local.tm_mon + 1),
                                static_cast<unsigned>(local.tm_mday));
            day_start_ = static_cast<uint64_t>(day) * TicksPerDay;
            // A leap second counts as the last second of the minute.
            const int second = local.tm_sec > 59 ? 59 : local.tm_sec;
            seconds_of_day_ =
                static_cast<uint64_t>(local.tm_hour * 3600 + local.tm_min * 60 + second);
        }
        return day_start_ + ticks_of_seconds(seconds_of_day_ * 100 +
                                             static_cast<uint64_t>(host_now.tv_nsec) / 10000000);
    }

  private:
    std::time_t second_ = -1;
    uint64_t day_start_ = 0;
    uint64_t seconds_of_day_ = 0;
};

} // namespace

uint32_t ticks_of_time(uint8_t hour, uint8_t minute, uint8_t second, uint8_t hundredths) {
    const uint64_t seconds = uint64_t{hour} * 3600 + uint64_t{minute} * 60 + second;
    return ticks_of_seconds(seconds * 100 + hundredths);
}

// HostClock

HostClock::HostClock() : HostClock(SystemTicks{}) {}

HostClock::HostClock(HostTicks host_ticks)
    : host_ticks_(std::move(host_ticks)), host_(host_ticks_(0)), ticks_(host_),
      day_(ticks_ / TicksPerDay), last_read_(ticks_) {}

uint64_t HostClock::follow_host() {
    const uint64_t host = host_ticks_(seconds_ahead_);
    host_ = host;
    // Behind the host, or further ahead than it may run (the host clock was set back).
    if (host > ticks_ || ticks_ - host > MaxLeadTicks) move_to(host);
    return host;
}

void HostClock::move_to(uint64_t ticks) {
    settle_repeats();
    ticks_ = ticks;
    const uint64_t day = ticks / TicksPerDay;
    if (day > day_) midnight_ = true;
    day_ = day;
}

LocalDateTime HostClock::now() {
    timespec host_now{};
    clock_gettime(CLOCK_REALTIME, &host_now);
    host_now.tv_sec += static_cast<std::time_t>(seconds_ahead_);
    std::tm local{};
    localtime_r(&host_now.tv_sec, &local);
    LocalDateTime result;
    result.year = static_cast<uint16_t>(local.tm_year + 1900);
    result.month = static_cast<uint8_t>(local.tm_mon + 1);
    result.day = static_cast<uint8_t>(local.tm_mday);
    result.weekday = static_cast<uint8_t>(local.tm_wday);
    result.hour = static_cast<uint8_t>(local.tm_hour);
    result.minute = static_cast<uint8_t>(local.tm_min);
    // A leap second is shown as the last second of the minute.
    result.second = static_cast<uint8_t>(local.tm_sec > 59 ? 59 : local.tm_sec);
    result.hundredths = static_cast<uint8_t>(host_now.tv_nsec / 10000000);
    return result;
}

void HostClock::settle_repeats() {
    repeats_ += repeats_granted_ - withdraw_repeats();
    repeats_granted_ = 0;
}

uint32_t HostClock::ticks() {
    settle_repeats();
    // Most reads of a busy-wait repeat the last count with nothing to look at: they cost a
    // compare.
    if (ticks_ == last_read_ && repeats_ % HostLookReads != 0 && repeats_ < BusyWaitReads) {
        ++repeats_;
        return last_count_;
    }
    // In a busy-wait the host is asked only now and then: a host tick lasts far longer than
    // the reads between two looks, and reading the host is most of what a read costs.
    const uint64_t host = repeats_ % HostLookReads == 0 ? follow_host() : host_;
    if (ticks_ != last_read_) {
        last_read_ = ticks_;
        repeats_ = 0;
    } else if (repeats_ >= BusyWaitReads && ticks_ - host < MaxLeadTicks) {
        move_to(ticks_ + 1);
        last_read_ = ticks_;
        repeats_ = 0;
    }
    ++repeats_;
    last_count_ = static_cast<uint32_t>(ticks_ % TicksPerDay);
    // The reads up to the next look at the host, or to the end of the busy-wait, give this
    // count whatever happens, unless the count is moved before: they are said ahead.
    static_assert(BusyWaitReads % HostLookReads == 0, "a busy-wait ends at a look at the host");
    if (repeats_ < BusyWaitReads) {
        repeats_granted_ = (HostLookReads - repeats_ % HostLookReads) % HostLookReads;
        repeat_count(last_count_, repeats_granted_);
    }
    return last_count_;
}

bool HostClock::take_midnight() {
    follow_host();
    const bool passed = midnight_;
    midnight_ = false;
    return passed;
}

bool HostClock::midnight_pending() {
    follow_host();
    return midnight_;
}

// ManualClock

ManualClock::ManualClock(LocalDateTime start)
    : year_(start.year), month_(start.month), day_(start.day),
      ticks_(ticks_of_time(start.hour, start.minute, start.second, start.hundredths)) {}

LocalDateTime ManualClock::now() {
    LocalDateTime result;
    result.year = year_;
    result.month = month_;
    result.day = day_;
    result.weekday = weekday_of(days_from_civil(year_, month_, day_));
    const uint64_t hundredths = uint64_t{ticks_} * TimerDivisor * 100 / TimerInputHz;
    const uint64_t seconds = hundredths / 100;
    result.hour = static_cast<uint8_t>(seconds / 3600 % 24);
    result.minute = static_cast<uint8_t>(seconds / 60 % 60);
    result.second = static_cast<uint8_t>(seconds % 60);
    result.hundredths = static_cast<uint8_t>(hundredths % 100);
    return result;
}

uint32_t ManualClock::ticks() {
    return ticks_;
}

bool ManualClock::take_midnight() {
    const bool passed = midnight_;
    midnight_ = false;
    return passed;
}

bool ManualClock::midnight_pending() {
    return midnight_;
}

void ManualClock::advance_ticks(uint32_t count) {
    uint64_t total = uint64_t{ticks_} + count;
    if (total >= TicksPerDay) {
        midnight_ = true;
        int64_t days =
            days_from_civil(year_, month_, day_) + static_cast<int64_t>(total / TicksPerDay);
        civil_from_days(days, year_, month_, day_);
        total %= TicksPerDay;
    }
    ticks_ = static_cast<uint32_t>(total);
}

void ManualClock::set_ticks(uint32_t ticks) {
    ticks_ = ticks % TicksPerDay;
}

void ManualClock::set_date(uint16_t year, uint8_t month, uint8_t day) {
    year_ = year;
    month_ = month;
    day_ = day;
}

// AdvancingClock

AdvancingClock::AdvancingClock(uint32_t ticks_per_read, LocalDateTime start)
    : ManualClock(start), ticks_per_read_(ticks_per_read) {}

uint32_t AdvancingClock::ticks() {
    const uint32_t now = ManualClock::ticks();
    advance_ticks(ticks_per_read_);
    return now;
}

} // namespace pc
