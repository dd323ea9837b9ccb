#pragma once
// The PC's time of day: the BIOS tick count since local midnight and the local date and time
// that DOS reports. Production reads the host clock; tests set or advance the time by hand.
#include <cstdint>
#include <functional>
#include <utility>

namespace pc {

// 1,193,182 Hz timer input divided by 65,536: about 18.2 ticks per second.
constexpr uint32_t TimerInputHz = 1193182;
constexpr uint32_t TimerDivisor = 65536;
constexpr uint32_t TicksPerDay = 0x1800B0;

struct LocalDateTime {
    uint16_t year = 1980;
    uint8_t month = 1, day = 1;
    uint8_t weekday = 2; // 0 = Sunday; 1 January 1980 was a Tuesday
    uint8_t hour = 0, minute = 0, second = 0, hundredths = 0;
};

// Ticks since local midnight for a time of day.
uint32_t ticks_of_time(uint8_t hour, uint8_t minute, uint8_t second, uint8_t hundredths = 0);

class Clock {
  public:
    virtual ~Clock() = default;
    // The tick count as a read of its bytes in low memory gives it: ticks(), or a count the
    // clock said ahead of time that the next reads repeat, which then costs a decrement. A
    // busy-wait reads it hundreds of thousands of times at every start.
    uint32_t read_ticks() {
        uint32_t count = 0;
        return take_repeat(count) ? count : ticks();
    }
    // The next count said ahead into count, if any is left.
    bool take_repeat(uint32_t& count) {
        if (repeats_left_ == 0) return false;
        --repeats_left_;
        count = repeated_count_;
        return true;
    }
    // Local date and time now.
    virtual LocalDateTime now() = 0;
    // Ticks since midnight (below TicksPerDay), and whether midnight has passed since the
    // previous call that took the flag; taking it clears it, as the BIOS time-of-day read does.
    virtual uint32_t ticks() = 0;
    virtual bool take_midnight() = 0;
    // Whether midnight has passed since the flag was last taken, without clearing it.
    virtual bool midnight_pending() = 0;

  protected:
    // The next `reads` calls of read_ticks() give `count` without calling ticks().
    void repeat_count(uint32_t count, uint32_t reads) {
        repeated_count_ = count;
        repeats_left_ = reads;
    }
    // Takes back the repeats not yet read and says how many there were.
    uint32_t withdraw_repeats() { return std::exchange(repeats_left_, 0); }

  private:
    uint32_t repeated_count_ = 0;
    uint32_t repeats_left_ = 0;
};

// The host's local time. The tick count follows the host's, except in a busy-wait: once the
// same count has been read BusyWaitReads times in a row, the next read moves it on by one
// tick itself, so that a wait for the next tick costs reads rather than host time. It runs at
// most MaxLeadTicks ahead of the host, which keeps waits with time-outs honest, and stands
// while the host catches up (a host clock set back further is followed). Midnight is when the
// count wraps, the host's or its own. The date and time of day are always the system's.
class HostClock final : public Clock {
  public:
    static constexpr uint32_t BusyWaitReads = 65536;
    static constexpr uint32_t MaxLeadTicks = 36;  // about two seconds
    static constexpr uint32_t HostLookReads = 64; // reads in a row between looks at the host

    // The host's time seconds_ahead seconds on, in ticks: local days since 1 January 1970
    // times TicksPerDay plus the ticks since that day's local midnight.
    using HostTicks = std::function<uint64_t(int64_t seconds_ahead)>;

    HostClock(); // the system's clock
    explicit HostClock(HostTicks host_ticks);
    LocalDateTime now() override;
    uint32_t ticks() override;
    bool take_midnight() override;
    bool midnight_pending() override;

    // Runs the date and time of day this many seconds ahead of the host's, as setting the DOS
    // clock would.
    void set_seconds_ahead(int64_t seconds) { seconds_ahead_ = seconds; }

  private:
    // Brings the count up to the host's; returns the host's.
    uint64_t follow_host();
    // Counts the repeats read_ticks() gave as reads of the count.
    void settle_repeats();
    void move_to(uint64_t ticks);

    HostTicks host_ticks_;
    int64_t seconds_ahead_ = 0;
    uint64_t host_;                // the host's time at the latest look
    uint64_t ticks_;               // on the scale of HostTicks
    uint64_t day_;                 // ticks_ / TicksPerDay when last seen
    uint64_t last_read_;           // the count the latest read gave
    uint32_t last_count_ = 0;      // and as ticks since midnight
    uint32_t repeats_ = 0;         // reads in a row that gave it
    uint32_t repeats_granted_ = 0; // the latest repeat_count()'s reads
    bool midnight_ = false;
};

// A clock that moves only when told to.
class ManualClock : public Clock {
  public:
    explicit ManualClock(LocalDateTime start = {2024, 3, 15, 5, 10, 30, 0, 0});
    LocalDateTime now() override;
    uint32_t ticks() override;
    bool take_midnight() override;
    bool midnight_pending() override;

    // Moves the time of day on; passing midnight raises the flag and advances the date.
    void advance_ticks(uint32_t count);
    // Sets the tick count directly (below TicksPerDay); the date stays.
    void set_ticks(uint32_t ticks);
    void set_date(uint16_t year, uint8_t month, uint8_t day);

  private:
    uint16_t year_;
    uint8_t month_, day_;
    uint32_t ticks_;
    bool midnight_ = false;
};

// A manual clock that moves on by a fixed number of ticks every time the tick count is read,
// so that a busy-wait on the tick count ends at once.
class AdvancingClock final : public ManualClock {
  public:
    explicit AdvancingClock(uint32_t ticks_per_read = 1,
                            LocalDateTime start = {2024, 3, 15, 5, 10, 30, 0, 0});
    uint32_t ticks() override;

  private:
    uint32_t ticks_per_read_;
};

} // namespace pc
