/*
 * Checks the engine's work memory, a table of handles over blocks obtained from a memory host. A
 * block has to be locked to get an address, and the host used here may move it once the last lock
 * is gone, so contents last just as long as the unlock rules say. The tests go through allocation,
 * nested locking, lost contents and refused requests. DMA buffers get extra attention, since their
 * usable window must not cross a 64 KiB boundary.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "engine/core/work_memory.h"
#include "tests/support/engine_fixture.h"

namespace {

// DMA on the PC cannot run across a 64 KiB boundary of physical memory.
constexpr uint32_t Window = 0x10000;

class WorkMemory : public EngineFixture {
  protected:
    void SetUp() override {
        EngineFixture::SetUp();
        host_ = &use_moving_memory_host();
    }
    qvtest::MovingMemoryHost& host() { return *host_; }
    qvtest::MovingMemoryHost* host_ = nullptr;
};

TEST_F(WorkMemory, SizesAskedOfTheHost) {
    // Plain sizes round up to whole KiB. DMA sizes are doubled first: 32767 becomes 65534 bytes
    // and takes 64 KiB, while 32768 would become 65536, which no longer fits into 16 bits and is
    // refused.
    const struct {
        bool dma;
        uint16_t size;
        bool ok;
        uint16_t kib;
    } cases[] = {
        {false, 0, false, 0},   {false, 1, true, 1},      {false, 1024, true, 1},
        {false, 1025, true, 2}, {false, 36864, true, 36}, {true, 0, false, 0},
        {true, 512, true, 1},   {true, 32767, true, 64},  {true, 32768, false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << (c.dma ? "dma " : "plain ") << c.size);
        host().allocations_kib.clear();
        const uint16_t handle = c.dma ? kt_DmaAlloc(c.size) : kt_MemAlloc(c.size);
        if (!c.ok) {
            EXPECT_EQ(handle, MemHandleNone);
            // A refused size must be caught before the host is asked.
            EXPECT_TRUE(host().allocations_kib.empty());
            continue;
        }
        ASSERT_NE(handle, MemHandleNone);
        ASSERT_EQ(host().allocations_kib.size(), 1u);
        EXPECT_EQ(host().allocations_kib[0], c.kib);
        // For a DMA buffer the reported size is the doubled one, so it must not be taken for the
        // usable length.
        EXPECT_EQ(kt_MemSize(handle), c.dma ? c.size * 2 : c.size);
        kt_MemFree(handle);
    }
    EXPECT_EQ(host().live_blocks(), 0u);
}

TEST_F(WorkMemory, FullTableRefusesWithoutTakingHostMemory) {
    std::vector<uint16_t> handles;
    for (int i = 0; i < MemSlotCount; ++i)
        handles.push_back(kt_MemAlloc(16));
    // Handles are the slot index plus one, which leaves 0 free to mean no handle.
    for (int i = 0; i < MemSlotCount; ++i)
        ASSERT_EQ(handles[i], i + 1);
    EXPECT_EQ(kt_MemAlloc(16), MemHandleNone);
    EXPECT_EQ(host().live_blocks(), MemSlotCount);

    kt_MemFree(handles[41]);
    // The one free slot is used again, so the new handle equals the freed one. A stale copy of a
    // freed handle can thus refer to somebody else's buffer.
    EXPECT_EQ(kt_MemAlloc(16), handles[41]);
    EXPECT_EQ(host().live_blocks(), MemSlotCount);
}

TEST_F(WorkMemory, FailedHostAllocationLeavesTheSlotFree) {
    host().fail_allocations_from(1);
    EXPECT_EQ(kt_MemAlloc(100), MemHandleNone);
    EXPECT_EQ(kt_MemSlotsInUse(), 0);
}

TEST_F(WorkMemory, NestedLocksShareOneHostLock) {
    const uint16_t handle = kt_MemAlloc(100);
    uint8_t* first = kt_MemLock(handle);
    uint8_t* second = kt_MemLock(handle);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first, second);
    // The second lock merely raised the count and did not reach the host.
    EXPECT_EQ(host().host_locks, 1u);
    EXPECT_EQ(kt_MemLockCount(handle), 2);

    kt_MemUnlock(handle, true);
    // The host block stays locked until the count falls to zero, so the first pointer is still
    // valid after the inner unlock.
    EXPECT_TRUE(host().is_locked(1));
    kt_MemUnlock(handle, false);
    EXPECT_FALSE(host().is_locked(1));
    EXPECT_EQ(kt_MemLockCount(handle), 0);

    // An unlock too many changes nothing.
    kt_MemUnlock(handle, true);
    EXPECT_EQ(kt_MemLockCount(handle), 0);
    EXPECT_FALSE(host().is_locked(1));
}

TEST_F(WorkMemory, InvalidHandlesLockNothing) {
    // A handle that was valid once is tested beside the out-of-range ones, since its slot number
    // still looks right.
    const uint16_t freed = kt_MemAlloc(8);
    kt_MemFree(freed);
    for (uint16_t handle : {uint16_t{0}, uint16_t{256}, uint16_t{0xFFFF}, freed}) {
        SCOPED_TRACE(handle);
        EXPECT_EQ(kt_MemLock(handle), nullptr);
        EXPECT_EQ(kt_DmaLock(handle), nullptr);
        EXPECT_EQ(kt_MemSize(handle), 0);
        kt_MemUnlock(handle, true);
        kt_MemFree(handle);
    }
    EXPECT_EQ(host().host_locks, 0u);
}

TEST_F(WorkMemory, FailedLockAsksTheHostAgainNextTime) {
    const uint16_t handle = kt_MemAlloc(100);
    host().fail_lock(1);
    EXPECT_EQ(kt_MemLock(handle), nullptr);
    // A failed lock must not be counted. Otherwise the next call would be taken for a nested one
    // and would not ask the host.
    EXPECT_EQ(kt_MemLockCount(handle), 0);
    EXPECT_NE(kt_MemLock(handle), nullptr);
    EXPECT_EQ(kt_MemLockCount(handle), 1);
    kt_MemUnlock(handle, false);
}

TEST_F(WorkMemory, ContentsSurviveOnlyAModifiedUnlock) {
    const uint16_t handle = kt_MemAlloc(300);
    {
        BufferLock lock{handle, Contents::Modified};
        ASSERT_TRUE(lock);
        std::memset(lock.data(), 0x5A, 300);
    }
    {
        BufferLock lock{handle};
        ASSERT_TRUE(lock);
        EXPECT_EQ(lock.data()[0], 0x5A);
        EXPECT_EQ(lock.data()[299], 0x5A);
        lock.data()[0] = 0x11; // scratch: not kept
    }
    BufferLock lock{handle};
    // Neither 0x11 nor the earlier 0x5A is left. After an unlock without the modified mark even
    // contents kept before are gone, so a reader that needs them later must mark them as modified
    // too.
    EXPECT_EQ(lock.data()[0], qvtest::MovingMemoryHost::Poison);
}

TEST_F(WorkMemory, DmaWindowStartsAtTheBoundaryAndItsDataSurvive) {
    constexpr uint16_t Usable = 512;
    const uint16_t handle = kt_DmaAlloc(Usable);
    std::vector<uint8_t> pattern(Usable);
    // Neighbouring values differ, so data shifted by a few bytes would not pass the comparison.
    for (size_t i = 0; i < Usable; ++i)
        pattern[i] = static_cast<uint8_t>(i * 7 + 3);
    {
        DmaBufferLock lock{handle};
        ASSERT_TRUE(lock);
        const uint32_t physical = memhost::physical_address(lock.data());
        // The block has 1024 bytes for 512 usable ones. With the boundary 100 bytes in, the window
        // takes bytes 100 to 611 and still fits.
        EXPECT_EQ(physical % Window, 0u); // 100 bytes from the block start
        std::memcpy(lock.data(), pattern.data(), Usable);
        // A nested lock sees the same window and moves nothing.
        uint8_t* again = kt_DmaLock(handle);
        EXPECT_EQ(again, lock.data());
        kt_DmaUnlock(handle, false);
        // The nested unlock above passed false, so the outer lock has to ask for the data to be
        // kept.
        lock.mark_modified();
    }
    // The host has moved the block; the data are where the next window is.
    DmaBufferLock lock{handle};
    ASSERT_TRUE(lock);
    EXPECT_EQ(memhost::physical_address(lock.data()) % Window, 0u);
    EXPECT_EQ(std::memcmp(lock.data(), pattern.data(), Usable), 0);
}

TEST_F(WorkMemory, DmaWindowStaysAtTheStartWhenNoBoundaryIsCrossed) {
    // The first 512 bytes end before the boundary at 600, so the window needs no shift.
    host().set_boundary_distance(600);
    const uint16_t handle = kt_DmaAlloc(512);
    // The plain lock gives the start of the block and holds it in place while the two addresses
    // are compared.
    uint8_t* start = kt_MemLock(handle);
    uint8_t* window = kt_DmaLock(handle);
    EXPECT_EQ(window, start);
    kt_DmaUnlock(handle, false);
    kt_MemUnlock(handle, false);
}

} // namespace
