/*
 * Checks two providers of lockable memory blocks behind the same interface. HeapMemoryHost keeps a
 * block in place and clear of 64 KiB boundaries, while MovingMemoryHost is deliberately harsh: it
 * moves blocks, poisons unsaved contents, crosses boundaries and fails on request. Callers
 * allocate a block in KiB, lock it to get a pointer, mark it modified if they wrote to it, and
 * unlock it. The memhost functions pass such calls to the host installed in the current machine.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "platform/memory_host.h"
#include "platform/memory_host_impl.h"
#include "tests/support/machine_fixture.h"
#include "tests/support/moving_memory_host.h"

namespace {

using qvtest::MovingMemoryHost;

// PC DMA can't carry a transfer across a 64 KiB physical boundary, so addresses are judged by
// their offset within such a window.
constexpr uint32_t Window = 0x10000;

TEST(HeapMemoryHost, BlocksStayPutAndNeverCrossADmaBoundary) {
    pc::HeapMemoryHost host;
    // Zero is the reference for no block, which is why an empty request and a failed one both
    // return it.
    EXPECT_EQ(host.allocate(0), 0u);
    const memhost::BlockRef small = host.allocate(1);
    const memhost::BlockRef track = host.allocate(36);
    ASSERT_NE(small, 0u);
    ASSERT_NE(track, 0u);
    uint8_t* first = host.lock(track);
    std::memset(first, 0x5A, 36 * 1024);
    host.unlock(track); // not marked modified: the heap host keeps the bytes anyway
    EXPECT_EQ(host.lock(track), first);
    EXPECT_EQ(first[36 * 1024 - 1], 0x5A);
    const uint32_t start = host.physical_address(first);
    EXPECT_EQ(host.physical_address(first + 100), start + 100);
    // 36 KiB is 36864 bytes, so the block may start at most 65536 - 36864 = 28672 bytes into its
    // window.
    EXPECT_LE(start % Window + 36 * 1024, Window);
    const uint32_t other = host.physical_address(host.lock(small));
    // The two address ranges must not overlap, whichever block comes first.
    EXPECT_TRUE(other + 1024 <= start || other >= start + 36 * 1024);
    uint8_t outside = 0;
    EXPECT_EQ(host.physical_address(&outside), 0u);
    host.release(small);
    EXPECT_EQ(host.lock(small), nullptr);
    // A freed range is used again rather than running the fake address space out.
    for (int i = 0; i < 100000; ++i)
        host.release(host.allocate(64));
    // The loop asked for 100000 * 64 KiB, about 6.5 billion bytes, which is more than 32-bit
    // addresses can number. Success here shows that released ranges return to use.
    EXPECT_NE(host.allocate(64), 0u);
}

TEST(MovingMemoryHost, MemhostCallsReachTheCurrentMachinesHost) {
    qvtest::FreshMachine fresh;
    auto moving = std::make_unique<MovingMemoryHost>();
    // The reference is taken before ownership passes to the machine. Moving the unique_ptr leaves
    // the object where it is, so the reference stays good.
    MovingMemoryHost& host = *moving;
    fresh.machine().set_memory_host(std::move(moving));
    const memhost::BlockRef block = memhost::allocate(2);
    ASSERT_NE(block, 0u);
    EXPECT_EQ(host.allocations_kib, std::vector<uint16_t>{2});
    uint8_t* bytes = memhost::lock(block);
    EXPECT_TRUE(host.is_locked(block));
    EXPECT_NE(memhost::physical_address(bytes), 0u);
    memhost::unlock(block);
    EXPECT_FALSE(host.is_locked(block));
    // An address in the machine's own memory translates to its offset there, not to a block of the
    // host.
    EXPECT_EQ(memhost::physical_address(&fresh.machine().memory[0x522]), 0x522u);
    memhost::release(block);
    EXPECT_EQ(host.live_blocks(), 0u);
}

TEST(MovingMemoryHost, AnUnlockWithoutTheModifiedFlagLosesTheContents) {
    MovingMemoryHost host;
    const memhost::BlockRef block = host.allocate(1);
    uint8_t* bytes = host.lock(block);
    std::memcpy(bytes, "kept", 4);
    host.mark_modified(block);
    host.unlock(block);
    bytes = host.lock(block);
    EXPECT_EQ(std::memcmp(bytes, "kept", 4), 0);
    std::memcpy(bytes, "lost", 4);
    host.unlock(block); // the writer forgot the flag
    bytes = host.lock(block);
    // Both ends of the four bytes are checked, so the whole earlier text has been overwritten.
    EXPECT_EQ(bytes[0], MovingMemoryHost::Poison);
    EXPECT_EQ(bytes[3], MovingMemoryHost::Poison);
    host.unlock(block);
}

TEST(MovingMemoryHost, EveryOutermostLockMovesTheBlock) {
    MovingMemoryHost host;
    const memhost::BlockRef block = host.allocate(1);
    uint8_t* first = host.lock(block);
    const uint32_t first_physical = host.physical_address(first);
    EXPECT_EQ(host.lock(block), first); // nested locks share the one host lock
    first[0] = 42;
    host.mark_modified(block);
    // This ends just the nested lock, so the block must stay locked until the second unlock.
    host.unlock(block);
    EXPECT_TRUE(host.is_locked(block));
    host.unlock(block);
    for (int round = 0; round < 20; ++round) {
        uint8_t* again = host.lock(block);
        // The old place is no longer the block's: a pointer kept from before is caught.
        EXPECT_NE(again, first);
        EXPECT_EQ(host.physical_address(first), 0u);
        EXPECT_NE(host.physical_address(again), first_physical);
        EXPECT_EQ(again[0], 42);
        // Without the mark, the next lock would find poison instead of 42.
        host.mark_modified(block);
        host.unlock(block);
        first = again;
    }
    // One outermost lock at the start and 20 in the loop make 21; the nested lock is not counted.
    EXPECT_EQ(host.host_locks, 21u);
}

TEST(MovingMemoryHost, DmaWindowsCrossA64KiBBoundary) {
    MovingMemoryHost host;
    // A DMA-safe 512-byte buffer lives in a 1 KiB block; its first 512 bytes must cross.
    const memhost::BlockRef block = host.allocate(1);
    uint8_t* bytes = host.lock(block);
    const uint32_t start = host.physical_address(bytes);
    // The last of the 512 bytes must fall beyond the window: a start offset of 65100 gives 65100 +
    // 511 = 65611, past 65535.
    EXPECT_GT(start % Window + 512 - 1, Window - 1);
    host.unlock(block);
    // The new distance is set while the block is unlocked and shows at the next lock, when the
    // block is placed again.
    host.set_boundary_distance(0);
    bytes = host.lock(block);
    EXPECT_EQ(host.physical_address(bytes) % Window, 0u);
    host.unlock(block);
}

TEST(MovingMemoryHost, FailsAllocationAndLockingOnDemand) {
    MovingMemoryHost host;
    const memhost::BlockRef block = host.allocate(1);
    host.fail_lock(1);
    EXPECT_EQ(host.lock(block), nullptr);
    EXPECT_FALSE(host.is_locked(block));
    EXPECT_NE(host.lock(block), nullptr);
    host.unlock(block);
    // Counting starts at this call and not at the host's first allocation: the next request
    // succeeds, and the second and later ones fail.
    host.fail_allocations_from(2);
    EXPECT_NE(host.allocate(1), 0u);
    EXPECT_EQ(host.allocate(1), 0u);
    EXPECT_EQ(host.allocate(1), 0u);
}

} // namespace
