// Method 1: known streams, byte-exact blocks against a plain model of the coder, round trips
// through every kind of call boundary, failures of the expander, work memory and the snapshot.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "engine/codec/lzw.h"
#include "engine/core/engine_state.h"
#include "engine/core/work_memory.h"
#include "platform/dos/dos.h"
#include "tests/backup/coder_drivers.h"
#include "tests/backup/flaky_memory_host.h"
#include "tests/support/engine_fixture.h"

namespace {

using coders::Bytes;

constexpr uint16_t EngineCapacity = 8192;

// Codes packed least significant bit first, each with its width; 257 pads to the next byte.
struct CodePacker {
    Bytes bytes;
    size_t bit = 0;
    void put(uint16_t code, unsigned width) {
        for (unsigned i = 0; i < width; ++i, ++bit) {
            if (bit % 8 == 0) bytes.push_back(0);
            if ((code >> i) & 1)
                bytes.back() = static_cast<uint8_t>(bytes.back() | (1 << (bit % 8)));
        }
        if (code == 257) bit = (bit + 7) / 8 * 8;
    }
};

Bytes pack9(std::initializer_list<uint16_t> codes) {
    CodePacker packer;
    for (const uint16_t code : codes)
        packer.put(code, 9);
    return packer.bytes;
}

// The coder written the plain way: a map for the dictionary and one pass over the input,
// closing a block (257, then the next byte) whenever a code leaves the block's position at or
// past capacity - 4. Only the end code never closes a block.
std::vector<Bytes> model_compress(const Bytes& input, uint16_t capacity) {
    std::vector<Bytes> blocks;
    CodePacker packer;
    size_t block_start = 0;
    unsigned width = 9;
    auto emit = [&](uint16_t code) {
        packer.put(code, width);
        if (code == 259) return;
        if (code == 260) width = 9;
        if (code == 258) ++width;
        if (packer.bit / 8 - block_start >= size_t{capacity} - 4) {
            packer.put(257, width);
            blocks.emplace_back(packer.bytes.begin() + block_start, packer.bytes.end());
            block_start = packer.bytes.size();
        }
    };
    std::map<std::pair<uint16_t, uint8_t>, uint16_t> dictionary;
    uint16_t next = 265, threshold = 512;
    emit(260);
    uint16_t prefix = 256;
    for (size_t i = 0; i < input.size(); ++i) {
        if (i == 0) {
            prefix = input[0];
            continue;
        }
        const uint8_t c = input[i];
        if (auto found = dictionary.find({prefix, c}); found != dictionary.end()) {
            prefix = found->second;
            continue;
        }
        const uint16_t entry = next;
        if (next < 4096) dictionary[{prefix, c}] = next++;
        emit(prefix);
        if (entry == threshold) {
            if (width == 12) {
                emit(260);
                dictionary.clear();
                next = 265;
                threshold = 512;
            } else {
                emit(258);
                threshold = static_cast<uint16_t>(threshold * 2);
            }
        }
        prefix = c;
    }
    emit(prefix);
    packer.put(259, width);
    blocks.emplace_back(packer.bytes.begin() + block_start, packer.bytes.end());
    return blocks;
}

struct NamedInput {
    const char* name;
    Bytes bytes;
};

std::vector<NamedInput> inputs() {
    return {
        {"empty", {}},
        {"one byte", {0x41}},
        {"abab", Bytes{'a', 'b', 'a', 'b', 'a', 'b', 'a', 'b', 'a', 'b', 'a'}},
        {"text", coders::text_bytes(30000)},
        {"zeros", coders::repeated(0, 70000)},
        {"random (several resets)", coders::random_bytes(40000)},
        {"runs", coders::runs_bytes(20000)},
        {"text then random",
         [] {
             Bytes b = coders::text_bytes(9000);
             const Bytes r = coders::random_bytes(9000, 3);
             b.insert(b.end(), r.begin(), r.end());
             return b;
         }()},
    };
}

class Lzw : public EngineFixture {};

TEST_F(Lzw, KnownStreams) {
    const struct {
        const char* name;
        Bytes input;
        Bytes stream;
    } cases[] = {
        {"empty: reset, no-op, end", {}, pack9({260, 256, 259})},
        {"one byte", {0x41}, pack9({260, 0x41, 259})},
        // The fourth code is entry 265 (ab); the fifth, 267 (aba), is used in the very step
        // in which the expander defines it.
        {"abab", Bytes{'a', 'b', 'a', 'b', 'a', 'b', 'a', 'b'},
         pack9({260, 'a', 'b', 265, 267, 'b', 259})},
    };
    EXPECT_EQ(pack9({260, 256, 259}), (Bytes{0x04, 0x01, 0x0E, 0x04}));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto run = coders::compress(kt_Compress1, c.input, EngineCapacity, 0);
        ASSERT_EQ(run.result, 0);
        ASSERT_EQ(run.pieces.size(), 1u); // ended in the first call
        EXPECT_EQ(run.pieces[0], c.stream);
        const auto back = coders::expand(kt_Expand1, c.stream, EngineCapacity, 0);
        ASSERT_EQ(back.result, 0);
        EXPECT_TRUE(back.ended);
        EXPECT_EQ(coders::joined(back.pieces), c.input);
    }
}

// Every block as the plain model makes it, whether the source hands out bytes singly or in
// windows, and at capacities that end blocks at every bit offset; then the concatenated
// blocks expand to the input whatever the output capacity.
TEST_F(Lzw, BlocksMatchTheModelAndRoundTrip) {
    const uint16_t capacities[] = {6, 7, 8, 9, 10, 13, 100, 1021, EngineCapacity};
    for (const auto& input : inputs()) {
        for (const uint16_t capacity : capacities) {
            if (capacity < 100 && input.bytes.size() > 20000) continue; // keeps the run short
            SCOPED_TRACE(testing::Message() << input.name << ", capacity " << capacity);
            const auto model = model_compress(input.bytes, capacity);
            for (const size_t window : {size_t{0}, size_t{1}, size_t{8192}}) {
                SCOPED_TRACE(testing::Message() << "window " << window);
                const auto run = coders::compress(kt_Compress1, input.bytes, capacity, window);
                ASSERT_EQ(run.result, 0);
                ASSERT_TRUE(run.ended);
                ASSERT_EQ(run.pieces, model);
                EXPECT_EQ(qvtest::g_memory_source.position, input.bytes.size());
            }
        }
        const Bytes stream = coders::joined(model_compress(input.bytes, EngineCapacity));
        for (const uint16_t capacity :
             {uint16_t{1}, uint16_t{2}, uint16_t{3}, uint16_t{7}, uint16_t{4096}, EngineCapacity}) {
            for (const size_t window : {size_t{0}, size_t{8192}}) {
                SCOPED_TRACE(testing::Message() << input.name << ", expanding into " << capacity
                                                << ", window " << window);
                const auto back = coders::expand(kt_Expand1, stream, capacity, window);
                ASSERT_EQ(back.result, 0);
                ASSERT_TRUE(back.ended);
                EXPECT_EQ(coders::joined(back.pieces), input.bytes);
                // The stream's last byte is its last byte read: a trailer after it stays unread.
                EXPECT_EQ(qvtest::g_memory_source.position, stream.size());
                EXPECT_EQ(qvtest::g_memory_source.reads_past_end, 0u);
            }
        }
    }
}

// A source that pauses leaves the block open and is told the length of the stream ended
// there; going on after the pause, in the same buffer, gives the blocks of the stream that
// never paused. The backup stream's trial is such a pause.
TEST_F(Lzw, APausedStreamGoesOnAsIfItNeverPaused) {
    const NamedInput cases[] = {{"text", coders::text_bytes(30000)},
                                {"random (several resets)", coders::random_bytes(40000)},
                                {"zeros", coders::repeated(0, 70000)}};
    for (const auto& input : cases) {
        const size_t size = input.bytes.size();
        for (const size_t pause :
             {size_t{1}, size_t{2}, size_t{777}, size_t{2048}, size_t{9000}, size}) {
            for (const uint16_t capacity : {uint16_t{1021}, EngineCapacity}) {
                SCOPED_TRACE(testing::Message() << input.name << ", pause after " << pause
                                                << ", capacity " << capacity);
                Bytes buffer(capacity);
                std::vector<Bytes> blocks;
                uint16_t count = 0;
                uint8_t ended = 0;
                auto& source = qvtest::g_memory_source;
                source.reset(input.bytes.data(), pause, 8192);
                source.end_value = SourcePaused;
                for (size_t call = 0; source.reads_past_end == 0; ++call) {
                    ASSERT_LT(call, size);
                    ASSERT_EQ(kt_Compress1(qvtest::memory_byte_source(), buffer.data(), capacity,
                                           count, ended),
                              0);
                    ASSERT_EQ(ended, 0);
                    if (source.reads_past_end == 0)
                        blocks.emplace_back(buffer.begin(), buffer.begin() + count);
                }
                const auto head_alone = model_compress(
                    Bytes(input.bytes.begin(), input.bytes.begin() + pause), capacity);
                if (blocks.size() + 1 == head_alone.size()) { // the end fitted into the open block
                    EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + count), head_alone.back());
                }
                source.reset(input.bytes.data() + pause, size - pause, 8192);
                for (size_t call = 0; ended == 0; ++call) {
                    ASSERT_LT(call, size);
                    ASSERT_EQ(kt_Compress1(qvtest::memory_byte_source(), buffer.data(), capacity,
                                           count, ended),
                              0);
                    blocks.emplace_back(buffer.begin(), buffer.begin() + count);
                }
                EXPECT_EQ(blocks, model_compress(input.bytes, capacity));
            }
        }
    }
}

TEST_F(Lzw, WidthGrowsAtEntries512And1024And2048AndResetsAfter4095) {
    // Distinct pairs make one new entry per code, so the codes written are easy to follow.
    const Bytes input = coders::random_bytes(20000, 77);
    const Bytes stream = coders::joined(model_compress(input, EngineCapacity));
    const auto run = coders::compress(kt_Compress1, input, EngineCapacity, 8192);
    ASSERT_EQ(run.result, 0);
    ASSERT_EQ(coders::joined(run.pieces), stream);

    // Read the codes back, following the widths the control codes announce.
    size_t bit = 0;
    unsigned width = 9;
    auto read = [&] {
        uint32_t code = 0;
        for (unsigned i = 0; i < width; ++i, ++bit)
            code |= uint32_t{(stream[bit / 8] >> (bit % 8)) & 1u} << i;
        return code;
    };
    std::vector<std::pair<unsigned, unsigned>> events; // (entries made, control code)
    unsigned entries = 0;
    for (uint32_t code = read(); code != 259; code = read()) {
        if (code == 258) {
            events.emplace_back(264 + entries, code);
            ++width;
        } else if (code == 260) {
            events.emplace_back(264 + entries, code);
            width = 9;
            entries = 0;
        } else if (code == 257) {
            bit = (bit + 7) / 8 * 8;
        } else {
            ++entries; // the compressor makes an entry just before it writes a data code
        }
        if (events.size() >= 5) break;
    }
    ASSERT_GE(events.size(), 5u);
    // The opening reset comes before any entry; then each widen follows the entry it names,
    // and the entry that would be 4,096 brings the reset instead.
    EXPECT_EQ(events[0], std::make_pair(264u, 260u));
    EXPECT_EQ(events[1], std::make_pair(512u, 258u));
    EXPECT_EQ(events[2], std::make_pair(1024u, 258u));
    EXPECT_EQ(events[3], std::make_pair(2048u, 258u));
    EXPECT_EQ(events[4], std::make_pair(4096u, 260u));
}

TEST_F(Lzw, BlockEndsLeaveZeroFillerAndStartTheNextBlockAtBitZero) {
    const Bytes input = coders::text_bytes(3000);
    const auto run = coders::compress(kt_Compress1, input, 13, 0);
    ASSERT_EQ(run.result, 0);
    ASSERT_GT(run.pieces.size(), 10u);
    unsigned width = 9;
    for (size_t b = 0; b + 1 < run.pieces.size(); ++b) {
        const Bytes& block = run.pieces[b];
        SCOPED_TRACE(testing::Message() << "block " << b);
        ASSERT_GE(block.size(), 13u - 4);
        ASSERT_LE(block.size(), 13u);
        // Walk the block's codes to find where its 257 ends.
        size_t bit = 0;
        uint32_t code = 0;
        do {
            code = 0;
            for (unsigned i = 0; i < width; ++i, ++bit)
                code |= uint32_t{(block[bit / 8] >> (bit % 8)) & 1u} << i;
            if (code == 258) ++width;
            if (code == 260) width = 9;
        } while (code != 257);
        EXPECT_EQ((bit + 7) / 8, block.size());
        if (bit % 8 != 0) {
            EXPECT_EQ(block.back() >> (bit % 8), 0);
        }
    }
}

// A volume's data may end anywhere, inside a code or inside a block's filler; the expander
// fetches the rest after the change and produces the same bytes.
TEST_F(Lzw, ExpandsAcrossVolumeEndsAtEveryPosition) {
    const Bytes input = coders::text_bytes(700);
    const Bytes stream = coders::joined(model_compress(input, 40));
    for (size_t split = 0; split <= stream.size(); ++split) {
        SCOPED_TRACE(testing::Message() << "volume ends before byte " << split);
        const auto back = coders::expand(kt_Expand1, stream, 5, split % 2 ? 64 : 0, {split, split});
        ASSERT_EQ(back.result, 0);
        ASSERT_TRUE(back.ended);
        EXPECT_EQ(coders::joined(back.pieces), input);
    }
}

TEST_F(Lzw, ExpanderRejectsStreamsTheCompressorCannotWrite) {
    CodePacker too_wide;
    too_wide.put(260, 9);
    too_wide.put(258, 9);
    too_wide.put(258, 10);
    too_wide.put(258, 11);
    too_wide.put(258, 12); // past 12 bits

    CodePacker table_full; // entries up to 4,095 and one more, without a reset
    table_full.put(260, 9);
    for (int i = 0; i < 4096 - 265 + 2; ++i)
        table_full.put('a', 9);
    table_full.put(259, 9);

    Bytes cut = pack9({260, 'a', 'b', 259});
    cut.resize(2); // the data end inside the second code

    const struct {
        const char* name;
        Bytes stream;
    } cases[] = {
        {"258 at width 12", too_wide.bytes},
        {"code beyond the next entry", pack9({260, 'a', 'b', 267, 259})},
        {"undefined code right after a reset", pack9({260, 265, 259})},
        {"undefined code after a reset in mid-stream", pack9({260, 'a', 'b', 260, 266, 259})},
        {"entry beyond 4,095", table_full.bytes},
        {"end of data inside a code", cut},
        {"end of data before the end code", pack9({260, 'a'})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const uint16_t slots = kt_MemSlotsInUse();
        const auto back = coders::expand(kt_Expand1, c.stream, EngineCapacity, 0);
        EXPECT_EQ(back.result, -1);
        EXPECT_EQ(kt_MemSlotsInUse(), slots); // the table was given back
        EXPECT_EQ(g_engine.lzw.expander.fresh, 1);
    }
    // The next stream starts afresh.
    const auto back = coders::expand(kt_Expand1, pack9({260, 'x', 259}), EngineCapacity, 0);
    ASSERT_EQ(back.result, 0);
    EXPECT_EQ(coders::joined(back.pieces), Bytes{'x'});
}

TEST_F(Lzw, IgnoresUnusedAndNoOpCodes) {
    const auto back = coders::expand(
        kt_Expand1, pack9({260, 261, 'a', 264, 256, 'b', 262, 265, 263, 259}), EngineCapacity, 0);
    ASSERT_EQ(back.result, 0);
    EXPECT_EQ(coders::joined(back.pieces), (Bytes{'a', 'b', 'a', 'b'}));
}

TEST_F(Lzw, ArgumentAndSourceFailures) {
    Bytes buffer(EngineCapacity);
    uint16_t count = 0;
    uint8_t ended = 0;
    const Bytes input = coders::text_bytes(100);
    qvtest::g_memory_source.reset(input);
    const ByteSource source = qvtest::memory_byte_source();
    EXPECT_EQ(kt_Compress1(source, nullptr, EngineCapacity, count, ended), -1);
    EXPECT_EQ(kt_Compress1(source, buffer.data(), Compress1MinimumCapacity - 1, count, ended), -1);
    EXPECT_EQ(kt_Compress1(ByteSource{}, buffer.data(), EngineCapacity, count, ended), -1);
    EXPECT_EQ(kt_Expand1(source, buffer.data(), 0, count, ended), -1);
    EXPECT_EQ(kt_Expand1(ByteSource{}, buffer.data(), 1, count, ended), -1);
    EXPECT_EQ(kt_MemSlotsInUse(), 0);

    // A source failure in mid-stream drops the stream and its dictionary.
    qvtest::g_memory_source.reset(input);
    qvtest::g_memory_source.fail_at = 50;
    EXPECT_EQ(kt_Compress1(source, buffer.data(), EngineCapacity, count, ended), -1);
    EXPECT_EQ(g_engine.lzw.compressor.fresh, 1);
    EXPECT_EQ(kt_MemSlotsInUse(), 0);

    const Bytes stream = coders::joined(model_compress(input, EngineCapacity));
    qvtest::g_memory_source.reset(stream);
    qvtest::g_memory_source.fail_at = 10;
    EXPECT_EQ(kt_Expand1(source, buffer.data(), EngineCapacity, count, ended), -1);
    EXPECT_EQ(kt_MemSlotsInUse(), 0);
}

// The dictionary and the table are held in work memory only while a stream is open, and they
// survive being moved and having their unmodified contents discarded between calls.
TEST_F(Lzw, HoldsWorkMemoryOnlyWhileAStreamIsOpen) {
    auto host = std::make_unique<qvtest::FlakyMemoryHost>();
    auto* flaky = host.get();
    machine().set_memory_host(std::move(host));

    const Bytes input = coders::text_bytes(20000);
    const auto model = model_compress(input, 512);
    qvtest::g_memory_source.reset(input);
    Bytes buffer(512);
    uint16_t count = 0;
    uint8_t ended = 0;
    ASSERT_EQ(kt_Compress1(qvtest::memory_byte_source(), buffer.data(), 512, count, ended), 0);
    EXPECT_EQ(kt_MemSlotsInUse(), 1);
    EXPECT_EQ(kt_MemSize(g_engine.lzw.compressor.dictionary), 20480);
    const auto run = coders::run_coder(kt_Compress1, 512, 1000);
    EXPECT_EQ(kt_MemSlotsInUse(), 0);
    std::vector<Bytes> all{Bytes(buffer.begin(), buffer.begin() + count)};
    all.insert(all.end(), run.pieces.begin(), run.pieces.end());
    EXPECT_EQ(all, model);
    EXPECT_GE(flaky->moves, static_cast<int>(all.size())); // one move per call at least

    // An abandoned stream is given back by the reset.
    qvtest::g_memory_source.reset(input);
    ASSERT_EQ(kt_Compress1(qvtest::memory_byte_source(), buffer.data(), 512, count, ended), 0);
    kt_Compress1Reset();
    EXPECT_EQ(kt_MemSlotsInUse(), 0);
    const Bytes stream = coders::joined(model);
    qvtest::g_memory_source.reset(stream);
    ASSERT_EQ(kt_Expand1(qvtest::memory_byte_source(), buffer.data(), 512, count, ended), 0);
    EXPECT_EQ(kt_MemSize(g_engine.lzw.expander.table), 16384);
    kt_Expand1Reset();
    EXPECT_EQ(kt_MemSlotsInUse(), 0);
    const auto back = coders::expand(kt_Expand1, stream, 300, 0);
    EXPECT_EQ(coders::joined(back.pieces), input);
    EXPECT_EQ(kt_MemSlotsInUse(), 0);

    // No memory, or no lock: -1; the lock failure is the engine's 1901.
    flaky->fail_allocations = true;
    qvtest::g_memory_source.reset(input);
    EXPECT_EQ(kt_Compress1(qvtest::memory_byte_source(), buffer.data(), 512, count, ended), -1);
    EXPECT_EQ(kt_Expand1(qvtest::memory_byte_source(), buffer.data(), 512, count, ended), -1);
    flaky->fail_allocations = false;
    flaky->fail_locks = true;
    EXPECT_EQ(kt_Compress1(qvtest::memory_byte_source(), buffer.data(), 512, count, ended), -1);
    EXPECT_EQ(g_engine.error, 1901);
    EXPECT_EQ(kt_MemSlotsInUse(), 0);
}

class LzwSnapshot : public Lzw {
  protected:
    uint16_t open_temp(const char* name, bool create) {
        const std::string path = dos_path(host_temp()) + name;
        const dos::Result opened =
            create ? dos::create(path.c_str(), 0) : dos::open(path.c_str(), dos::OpenReadWrite);
        EXPECT_TRUE(opened.ok());
        return static_cast<uint16_t>(opened.value);
    }

    // Starts a stream over input and takes its first block of at most 100 bytes.
    static void compress_first_block(const Bytes& input, Bytes& buffer, uint16_t& count,
                                     uint8_t& ended) {
        qvtest::g_memory_source.reset(input);
        buffer.assign(100, 0);
        ASSERT_EQ(kt_Compress1(qvtest::memory_byte_source(), buffer.data(), 100, count, ended), 0);
    }
};

// Saved in the middle of a stream and loaded while it is still open, the compressor goes on
// exactly as it did the first time, from the same source position.
TEST_F(LzwSnapshot, LoadGoesOnByteForByte) {
    const Bytes input = coders::random_bytes(30000, 5);
    const auto model = model_compress(input, 700);
    for (const size_t saved_after : {size_t{1}, size_t{7}, size_t{30}}) {
        SCOPED_TRACE(testing::Message() << "saved after block " << saved_after);
        qvtest::g_memory_source.reset(input);
        Bytes buffer(700);
        uint16_t count = 0;
        uint8_t ended = 0;
        for (size_t b = 0; b < saved_after; ++b)
            ASSERT_EQ(kt_Compress1(qvtest::memory_byte_source(), buffer.data(), 700, count, ended),
                      0);
        const size_t position = qvtest::g_memory_source.position;
        const uint16_t file = open_temp("STATE.TMP", true);
        ASSERT_TRUE(kt_SaveCompress1(file));
        EXPECT_EQ(dos::seek(file, 0, dos::SeekOrigin::End).value, 12u + 20480u);
        for (int b = 0; b < 5; ++b)
            ASSERT_EQ(kt_Compress1(qvtest::memory_byte_source(), buffer.data(), 700, count, ended),
                      0);
        ASSERT_TRUE(dos::seek(file, 0, dos::SeekOrigin::Start).ok());
        ASSERT_TRUE(kt_LoadCompress1(file));
        qvtest::g_memory_source.position = position;
        const auto rest = coders::run_coder(kt_Compress1, 700, 1000);
        ASSERT_TRUE(rest.ended);
        EXPECT_EQ(rest.pieces, std::vector<Bytes>(model.begin() + saved_after, model.end()));
        dos::close(file);
    }
}

TEST_F(LzwSnapshot, FreshStateSavesTwelveBytesAndLoadingItGivesTheDictionaryBack) {
    const uint16_t file = open_temp("STATE.TMP", true);
    ASSERT_TRUE(kt_SaveCompress1(file));
    EXPECT_EQ(dos::seek(file, 0, dos::SeekOrigin::End).value, 12u);
    const Bytes input = coders::text_bytes(5000);
    Bytes buffer;
    uint16_t count = 0;
    uint8_t ended = 0;
    ASSERT_NO_FATAL_FAILURE(compress_first_block(input, buffer, count, ended));
    ASSERT_EQ(kt_MemSlotsInUse(), 1);
    ASSERT_TRUE(dos::seek(file, 0, dos::SeekOrigin::Start).ok());
    ASSERT_TRUE(kt_LoadCompress1(file));
    EXPECT_EQ(g_engine.lzw.compressor.fresh, 1);
    EXPECT_EQ(kt_MemSlotsInUse(), 0);
    dos::close(file);
}

// The stream that was open at the snapshot may have ended since (its last block went to the
// volume that failed): loading takes a new dictionary and the stream goes on as before. With
// no work memory left the load fails and leaves the compressor fresh, not half restored.
TEST_F(LzwSnapshot, LoadAfterTheSavedStreamHasEndedTakesANewDictionary) {
    const Bytes input = coders::text_bytes(5000);
    const auto model = model_compress(input, 100);
    Bytes buffer;
    uint16_t count = 0;
    uint8_t ended = 0;
    ASSERT_NO_FATAL_FAILURE(compress_first_block(input, buffer, count, ended));
    const size_t position = qvtest::g_memory_source.position;
    const uint16_t file = open_temp("STATE.TMP", true);
    ASSERT_TRUE(kt_SaveCompress1(file));
    ASSERT_TRUE(coders::run_coder(kt_Compress1, 100, 1000).ended);
    ASSERT_EQ(kt_MemSlotsInUse(), 0);

    ASSERT_TRUE(dos::seek(file, 0, dos::SeekOrigin::Start).ok());
    ASSERT_TRUE(kt_LoadCompress1(file));
    qvtest::g_memory_source.position = position;
    const auto rest = coders::run_coder(kt_Compress1, 100, 1000);
    EXPECT_EQ(rest.pieces, std::vector<Bytes>(model.begin() + 1, model.end()));

    auto host = std::make_unique<qvtest::FlakyMemoryHost>();
    host->fail_allocations = true;
    machine().set_memory_host(std::move(host));
    ASSERT_TRUE(dos::seek(file, 0, dos::SeekOrigin::Start).ok());
    EXPECT_FALSE(kt_LoadCompress1(file));
    EXPECT_EQ(g_engine.lzw.compressor.fresh, 1);
    // A short file fails too.
    ASSERT_TRUE(dos::seek(file, 0, dos::SeekOrigin::End).ok());
    EXPECT_FALSE(kt_LoadCompress1(file));
    dos::close(file);
}

// Each stream starts from an empty dictionary however the last one ended: short (its
// entries leave the index one by one), long (the index is cleared), abandoned half way, or
// replaced by a loaded fresh state whose counts belong to another stream. A leftover entry
// would show at once: every stream repeats strings the one before it had.
TEST_F(LzwSnapshot, EveryStreamStartsFromAnEmptyDictionary) {
    const Bytes short_text = coders::text_bytes(600);
    const Bytes long_text = coders::text_bytes(30000);
    const Bytes short_random = coders::random_bytes(3000, 9);
    auto expect_model = [&](const Bytes& input, const char* what) {
        SCOPED_TRACE(what);
        const auto run = coders::compress(kt_Compress1, input, EngineCapacity, 8192);
        ASSERT_EQ(run.result, 0);
        ASSERT_TRUE(run.ended);
        EXPECT_EQ(run.pieces, model_compress(input, EngineCapacity));
    };
    expect_model(short_text, "short");
    expect_model(short_text, "short again");
    expect_model(long_text, "long");
    expect_model(short_text, "short after long");

    // Abandoned after its first block.
    Bytes buffer;
    uint16_t count = 0;
    uint8_t ended = 0;
    ASSERT_NO_FATAL_FAILURE(compress_first_block(short_random, buffer, count, ended));
    ASSERT_EQ(ended, 0);
    kt_Compress1Reset();
    expect_model(short_random, "after an abandoned stream");

    // A fresh state saved after a tiny stream, loaded while a stream with more entries is open.
    expect_model(Bytes{'a', 'b', 'a', 'b', 'a', 'b'}, "tiny");
    const uint16_t file = open_temp("STATE.TMP", true);
    ASSERT_TRUE(kt_SaveCompress1(file));
    qvtest::g_memory_source.reset(short_text);
    ASSERT_EQ(kt_Compress1(qvtest::memory_byte_source(), buffer.data(), 100, count, ended), 0);
    ASSERT_TRUE(dos::seek(file, 0, dos::SeekOrigin::Start).ok());
    ASSERT_TRUE(kt_LoadCompress1(file));
    expect_model(short_text, "after loading a fresh state");
    dos::close(file);
}

// A new stream's work memory is cleared only when a snapshot first needs it; what it is saved
// with is the same as from memory cleared at the start: entries not made yet are zero.
class LzwSnapshotPoisonedMemory : public LzwSnapshot {
  protected:
    void SetUp() override {
        LzwSnapshot::SetUp();
        use_moving_memory_host();
    }
};

TEST_F(LzwSnapshotPoisonedMemory, EntriesNotMadeYetAreSavedAsZero) {
    constexpr size_t EntryBytes = 5;
    const Bytes input = coders::text_bytes(5000);
    Bytes buffer;
    uint16_t count = 0;
    uint8_t ended = 0;
    ASSERT_NO_FATAL_FAILURE(compress_first_block(input, buffer, count, ended));
    const uint16_t next_code = g_engine.lzw.compressor.next_code;
    const uint16_t file = open_temp("STATE.TMP", true);
    ASSERT_TRUE(kt_SaveCompress1(file));
    Bytes saved(12 + 20480);
    ASSERT_TRUE(dos::seek(file, 0, dos::SeekOrigin::Start).ok());
    ASSERT_EQ(dos::read(file, saved.data(), static_cast<uint16_t>(saved.size())).value,
              saved.size());
    const uint8_t* dictionary = saved.data() + 12;
    for (size_t code = 256; code < 4096; ++code) {
        if (code >= 265 && code < next_code) continue;
        for (size_t b = 0; b < EntryBytes; ++b)
            ASSERT_EQ(dictionary[code * EntryBytes + b], 0) << "entry " << code;
    }
    // And the stream goes on from the loaded state as it went on from the saved one.
    const size_t position = qvtest::g_memory_source.position;
    ASSERT_TRUE(dos::seek(file, 0, dos::SeekOrigin::Start).ok());
    ASSERT_TRUE(kt_LoadCompress1(file));
    qvtest::g_memory_source.position = position;
    const auto rest = coders::run_coder(kt_Compress1, 100, 1000);
    ASSERT_TRUE(rest.ended);
    const auto model = model_compress(input, 100);
    EXPECT_EQ(rest.pieces, std::vector<Bytes>(model.begin() + 1, model.end()));
    dos::close(file);
}

} // namespace
