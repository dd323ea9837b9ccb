#pragma once
// Reads a ByteSource one value at a time for the coders, straight from the source's memory
// window while it offers one. The bytes taken from a window are handed back to the source's
// account (take) before the source is called again and when the reader goes out of scope, so
// the source sees exactly the reads that next() alone would have made.
#include <cstddef>
#include <cstdint>

#include "engine/codec/expand.h"

class SourceReader {
  public:
    explicit SourceReader(const ByteSource& source) : source_(source) {}
    ~SourceReader() { settle(); }
    SourceReader(const SourceReader&) = delete;
    SourceReader& operator=(const SourceReader&) = delete;

    uint16_t next() { return cursor_ != end_ ? *cursor_++ : refill(); }

    // The unread bytes of the current window, for loops that take many at once.
    const uint8_t* cursor() const { return cursor_; }
    size_t available() const { return static_cast<size_t>(end_ - cursor_); }
    void advance(size_t count) { cursor_ += count; }

    // Opens a window if the source has one and none is open; false when only next() can go on.
    bool fill() {
        if (cursor_ != end_) return true;
        settle();
        return open_window();
    }

    void settle() {
        if (cursor_ != start_) source_.take(static_cast<uint16_t>(cursor_ - start_));
        start_ = cursor_;
    }

  private:
    bool open_window() {
        start_ = cursor_ = end_ = nullptr;
        if (source_.peek == nullptr || source_.take == nullptr) return false;
        const uint8_t* bytes = nullptr;
        const uint16_t count = source_.peek(&bytes);
        if (count == 0 || bytes == nullptr) return false;
        start_ = cursor_ = bytes;
        end_ = bytes + count;
        return true;
    }

    uint16_t refill() {
        settle();
        if (open_window()) return *cursor_++;
        return source_.next();
    }

    ByteSource source_;
    const uint8_t* start_ = nullptr;
    const uint8_t* cursor_ = nullptr;
    const uint8_t* end_ = nullptr;
};
