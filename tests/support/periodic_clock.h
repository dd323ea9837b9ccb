#pragma once
// A clock whose tick count moves on by one after every period reads of it, so that the speed
// index KT_CALCSPE measures is exactly period - 1 (a period above 35,001 makes a fast machine).
#include <cstdint>

#include "platform/clock.h"

namespace qvtest {

class PeriodicClock final : public pc::ManualClock {
  public:
    explicit PeriodicClock(uint32_t period, pc::LocalDateTime start = {})
        : ManualClock(start), period_(period) {}
    uint32_t ticks() override {
        if (++reads_ % period_ == 0) advance_ticks(1);
        return ManualClock::ticks();
    }

  private:
    uint32_t period_;
    uint32_t reads_ = 0;
};

} // namespace qvtest
