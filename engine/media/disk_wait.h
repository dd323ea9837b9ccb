#pragma once
// Waiting for a disk to go into the drive (KT_INSERTW) or come out of it (KT_REMOVEW), both
// declared in kt_api.h. Each call looks at the drive at most once and returns at once, so the
// front end keeps its screen and keyboard alive between calls. The two share one wait: a call
// of either continues the clock of a wait that the other started.
#include <cstdint>

// Time-outs outside this range are taken as its nearest end.
constexpr int16_t WaitTimeoutMaxSeconds = 3599;
// The drive is looked at only when more ticks than this passed since the last look.
constexpr uint32_t WaitPollQuietTicks = 18;

// The time-out in ticks for a time-out in seconds, clamped to 0-3,599 seconds.
uint16_t kt_WaitLimitTicks(int16_t timeout_seconds);
