#pragma once
// The engine's work memory: blocks of the host's memory held by small handles (1-255) and
// locked to an address only within one call. DMA-safe blocks are allocated twice as large so
// that their usable bytes can be placed clear of a 64 KiB physical boundary while locked.
#include <cstdint>

constexpr uint16_t MemSlotCount = 255;
constexpr uint16_t MemHandleNone = 0;
constexpr uint16_t DmaMaxBytes = 32767;

// Whether an unlock must keep the block's contents. Without it they are undefined at the next
// lock, and the host is free to discard them.
enum class Contents : uint8_t { Scratch, Modified };

// Allocates size bytes (whole KiB from the host); handle, or 0 for size 0, no memory or no
// free slot.
uint16_t kt_MemAlloc(uint16_t size);
// Returns the block to the host and frees its slot; invalid handles are ignored.
void kt_MemFree(uint16_t handle);
// Address of the block's first byte; null for an invalid handle or when the host cannot lock.
uint8_t* kt_MemLock(uint16_t handle);
// Undoes one lock; an unlocked or invalid handle is left alone.
void kt_MemUnlock(uint16_t handle, bool modified);
uint16_t kt_MemSize(uint16_t handle);
uint16_t kt_MemLockCount(uint16_t handle);

// DMA-safe blocks of 1 to 32,767 usable bytes.
uint16_t kt_DmaAlloc(uint16_t size);
void kt_DmaFree(uint16_t handle);
// Address of the usable bytes, which do not cross a 64 KiB physical boundary; null on failure.
uint8_t* kt_DmaLock(uint16_t handle);
void kt_DmaUnlock(uint16_t handle, bool modified);

// Frees every allocated block and empties the handle table (test start-up, engine reset).
void kt_MemReleaseAll();
// Number of slots in use.
uint16_t kt_MemSlotsInUse();

// Holds a buffer locked for the rest of a scope. The unlock keeps the contents when the guard
// was made with Contents::Modified or mark_modified() was called.
template <uint8_t* (*Lock)(uint16_t), void (*Unlock)(uint16_t, bool)> class ScopedBufferLock {
  public:
    explicit ScopedBufferLock(uint16_t handle, Contents contents = Contents::Scratch)
        : handle_(handle), data_(Lock(handle)), modified_(contents == Contents::Modified) {}
    ~ScopedBufferLock() {
        if (data_ != nullptr) Unlock(handle_, modified_);
    }
    ScopedBufferLock(const ScopedBufferLock&) = delete;
    ScopedBufferLock& operator=(const ScopedBufferLock&) = delete;

    explicit operator bool() const { return data_ != nullptr; }
    uint8_t* data() const { return data_; }
    void mark_modified() { modified_ = true; }

  private:
    uint16_t handle_;
    uint8_t* data_;
    bool modified_;
};

// A plain buffer from its first byte.
using BufferLock = ScopedBufferLock<kt_MemLock, kt_MemUnlock>;
// A DMA-safe buffer; data() is the window clear of a 64 KiB boundary.
using DmaBufferLock = ScopedBufferLock<kt_DmaLock, kt_DmaUnlock>;
