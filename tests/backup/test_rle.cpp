// Method 3: the known streams, blocks that are the same whether the source hands out windows or
// single bytes, round trips through every call and volume boundary, failures and the snapshot.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/codec/rle.h"
#include "engine/core/engine_state.h"
#include "platform/dos/dos.h"
#include "tests/backup/coder_drivers.h"
#include "tests/support/engine_fixture.h"

namespace {

using coders::Bytes;

constexpr uint16_t EngineCapacity = 8192;

Bytes then(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

class Rle : public EngineFixture {};

TEST_F(Rle, KnownStreams) {
    const struct {
        const char* name;
        Bytes input;
        Bytes stream;
    } cases[] = {
        {"empty", {}, {0xDF, 0x00}},
        {"one DFh", {0xDF}, {0xDF, 0x01, 0xDF, 0x00}},
        {"two 61h", {0x61, 0x61}, {0x61, 0x61, 0xDF, 0x00}},
        {"four 61h", Bytes(4, 0x61), {0xDF, 0x04, 0x61, 0xDF, 0x00}},
        {"256 61h", Bytes(256, 0x61), {0xDF, 0xFF, 0x61, 0x61, 0xDF, 0x00}},
        {"256 DFh", Bytes(256, 0xDF), {0xDF, 0xFF, 0xDF, 0xDF, 0x01, 0xDF, 0x00}},
        {"three DFh, one 61h", {0xDF, 0xDF, 0xDF, 0x61}, {0xDF, 0x03, 0x61, 0xDF, 0x00}},
        {"four DFh", Bytes(4, 0xDF), {0xDF, 0x04, 0xDF, 0xDF, 0x00}},
        {"three 61h then 62h", {0x61, 0x61, 0x61, 0x62}, {0x61, 0x61, 0x61, 0x62, 0xDF, 0x00}},
        {"255 then 257 00h",
         then(Bytes(255, 0), then({1}, Bytes(257, 0))),
         {0xDF, 0xFF, 0x00, 0x01, 0xDF, 0xFF, 0x00, 0x00, 0x00, 0xDF, 0x00}},
    };
    for (const auto& c : cases) {
        for (const size_t window : {size_t{0}, size_t{8192}}) {
            SCOPED_TRACE(testing::Message() << c.name << ", window " << window);
            const auto run = coders::compress(kt_Compress3, c.input, EngineCapacity, window);
            ASSERT_EQ(run.result, 0);
            ASSERT_EQ(run.pieces.size(), 1u);
            EXPECT_EQ(run.pieces[0], c.stream);
            const auto back = coders::expand(kt_Expand3, c.stream, EngineCapacity, window);
            ASSERT_EQ(back.result, 0);
            EXPECT_TRUE(back.ended);
            EXPECT_EQ(coders::joined(back.pieces), c.input);
        }
    }
}

// Literal stretches of every length from 0 to 40 between DFh bytes and runs of 2 to 5, 255 and
// 256, so that the compressor's stops fall at every place of its 16-byte lanes and, at the
// capacities below, within the last 16 bytes of blocks.
Bytes stretches_bytes(size_t size) {
    static const uint8_t stop_values[] = {0xDF, 'x', 'y', 0x00, 0xFF, 'a'};
    static const size_t stop_lengths[] = {1, 2, 3, 4, 5, 2, 3, 255, 256, 4};
    Bytes bytes;
    uint32_t seed = 2024;
    while (bytes.size() < size) {
        seed = seed * 1664525 + 1013904223;
        const size_t stretch = (seed >> 8) % 41;
        // Letters that cycle, so that the stretch itself repeats no byte.
        for (size_t i = 0; i < stretch; ++i)
            bytes.push_back(static_cast<uint8_t>('b' + (seed + i) % 20));
        const uint8_t value = stop_values[(seed >> 16) % std::size(stop_values)];
        bytes.insert(bytes.end(), stop_lengths[(seed >> 20) % std::size(stop_lengths)], value);
    }
    bytes.resize(size);
    return bytes;
}

struct Input {
    std::string name;
    Bytes bytes;
    std::vector<size_t> volume_ends; // the compressor ends its stream at the first of them
};

std::vector<Input> inputs() {
    const Bytes text = coders::text_bytes(20000);
    return {
        {"text", text, {}},
        {"zeros", coders::repeated(0, 70000), {}},
        {"DFh", coders::repeated(0xDF, 3000), {}},
        {"random", coders::random_bytes(20000), {}},
        {"runs", coders::runs_bytes(30000), {}},
        {"runs of 255, 256, 257",
         then(then(Bytes(255, 7), Bytes(256, 8)), then(Bytes(257, 0xDF), {1, 0xDF, 0xDF})),
         {}},
        {"stretches", stretches_bytes(30000), {}},
        // 257 from the source inside a stretch that a window would otherwise have carried on.
        {"text to a volume end", text, {7777}},
        {"stretches to a volume end", stretches_bytes(30000), {12345}},
    };
}

// Each block of a whole compression, and the compressor's four state bytes after it.
struct Blocks {
    std::vector<Bytes> pieces;
    std::vector<Bytes> states;
    bool ended = false;
};

Blocks compress_blocks(const Input& input, uint16_t capacity, size_t window) {
    qvtest::g_memory_source.reset(input.bytes, window);
    qvtest::g_memory_source.volume_ends = input.volume_ends;
    Blocks blocks;
    Bytes buffer(capacity);
    const auto& state = g_engine.rle.compressor;
    for (size_t call = 0; call < input.bytes.size() + 64 && !blocks.ended; ++call) {
        uint16_t count = 0;
        uint8_t ended = 0;
        if (kt_Compress3(qvtest::memory_byte_source(), buffer.data(), capacity, count, ended) !=
            0) {
            ADD_FAILURE() << "the compressor failed";
            return blocks;
        }
        blocks.pieces.emplace_back(buffer.begin(), buffer.begin() + count);
        blocks.states.push_back({state.fresh, state.run, state.count, state.pending});
        blocks.ended = ended != 0;
    }
    return blocks;
}

// Blocks end only by the limit (capacity - 5), and they and the compressor's state after each
// of them are the same whether the source offers its bytes in windows of any size or one at a
// time (the compressor's plain path, a byte per step). The concatenation expands to the input
// in buffers of any size.
TEST_F(Rle, BlocksAreTheSameForEverySourceAndRoundTrip) {
    for (const auto& input : inputs()) {
        const Bytes expected =
            input.volume_ends.empty()
                ? input.bytes
                : Bytes(input.bytes.begin(),
                        input.bytes.begin() + static_cast<std::ptrdiff_t>(input.volume_ends[0]));
        for (const uint16_t capacity :
             {uint16_t{7}, uint16_t{8}, uint16_t{9}, uint16_t{10}, uint16_t{21}, uint16_t{22},
              uint16_t{37}, uint16_t{64}, uint16_t{1000}, EngineCapacity}) {
            SCOPED_TRACE(testing::Message() << input.name << ", capacity " << capacity);
            const auto single = compress_blocks(input, capacity, 0);
            ASSERT_TRUE(single.ended);
            for (size_t b = 0; b + 1 < single.pieces.size(); ++b) {
                ASSERT_GT(single.pieces[b].size(), size_t{capacity} - 5);
                ASSERT_LE(single.pieces[b].size(), capacity);
            }
            for (const size_t window :
                 {size_t{1}, size_t{3}, size_t{17}, size_t{300}, size_t{8192}}) {
                const auto windowed = compress_blocks(input, capacity, window);
                ASSERT_EQ(windowed.pieces, single.pieces) << "window " << window;
                ASSERT_EQ(windowed.states, single.states) << "window " << window;
            }
            const Bytes stream = coders::joined(single.pieces);
            for (const uint16_t out :
                 {uint16_t{1}, uint16_t{2}, uint16_t{255}, uint16_t{256}, EngineCapacity}) {
                for (const size_t window : {size_t{0}, size_t{8192}}) {
                    SCOPED_TRACE(testing::Message()
                                 << "expanding into " << out << ", window " << window);
                    const auto back = coders::expand(kt_Expand3, stream, out, window);
                    ASSERT_EQ(back.result, 0);
                    ASSERT_TRUE(back.ended);
                    ASSERT_EQ(coders::joined(back.pieces), expected);
                    EXPECT_EQ(qvtest::g_memory_source.position, stream.size());
                    EXPECT_EQ(qvtest::g_memory_source.reads_past_end, 0u);
                }
            }
        }
    }
}

// The data of a volume may end between DF, n and b, or inside a repeat.
TEST_F(Rle, ExpandsAcrossVolumeEndsAtEveryPosition) {
    const Bytes input =
        then(then({1, 2}, Bytes(300, 0xDF)), then(Bytes(40, 'x'), {0xDF, 3, 0xDF, 0xDF}));
    const auto run = coders::compress(kt_Compress3, input, EngineCapacity, 0);
    const Bytes stream = coders::joined(run.pieces);
    for (size_t split = 0; split <= stream.size(); ++split) {
        for (const uint16_t out : {uint16_t{1}, uint16_t{7}, EngineCapacity}) {
            SCOPED_TRACE(testing::Message()
                         << "volume ends before byte " << split << ", buffer " << out);
            const auto back =
                coders::expand(kt_Expand3, stream, out, split % 2 ? 8192 : 0, {split, split});
            ASSERT_EQ(back.result, 0);
            ASSERT_TRUE(back.ended);
            EXPECT_EQ(coders::joined(back.pieces), input);
        }
    }
}

TEST_F(Rle, EndOfDataEndsTheStreamLikeTheMarker) {
    const auto back = coders::expand(kt_Expand3, {0x41, 0xDF, 0x05, 0x42}, EngineCapacity, 0);
    ASSERT_EQ(back.result, 0);
    EXPECT_TRUE(back.ended);
    EXPECT_EQ(coders::joined(back.pieces), (Bytes{0x41, 0x42, 0x42, 0x42, 0x42, 0x42}));
    EXPECT_EQ(g_engine.rle.expander.fresh, 1);
}

TEST_F(Rle, Failures) {
    Bytes buffer(EngineCapacity);
    uint16_t count = 0;
    uint8_t ended = 0;
    const Bytes input = coders::text_bytes(3000);
    qvtest::g_memory_source.reset(input);
    const ByteSource source = qvtest::memory_byte_source();
    EXPECT_EQ(kt_Compress3(source, nullptr, EngineCapacity, count, ended), -1);
    EXPECT_EQ(kt_Compress3(source, buffer.data(), Compress3MinimumCapacity - 1, count, ended), -1);
    EXPECT_EQ(kt_Expand3(source, buffer.data(), 0, count, ended), -1);
    EXPECT_EQ(kt_Expand3(ByteSource{}, buffer.data(), 1, count, ended), -1);

    // A source failure drops the stream, in the compressor and in the expander.
    ASSERT_EQ(kt_Compress3(source, buffer.data(), 100, count, ended), 0);
    qvtest::g_memory_source.fail_at = qvtest::g_memory_source.position + 10;
    EXPECT_EQ(kt_Compress3(source, buffer.data(), 100, count, ended), -1);
    EXPECT_EQ(g_engine.rle.compressor.fresh, 1);
    const Bytes stream = {0x41, 0xDF, 0x09, 0x42, 0x43, 0xDF, 0x00};
    qvtest::g_memory_source.reset(stream);
    qvtest::g_memory_source.fail_at = 3; // waiting for the repeated byte
    EXPECT_EQ(kt_Expand3(source, buffer.data(), EngineCapacity, count, ended), -1);
    EXPECT_EQ(g_engine.rle.expander.fresh, 1);
    // The next stream starts clean: no leftover repeat or escape.
    qvtest::g_memory_source.reset(stream);
    ASSERT_EQ(kt_Expand3(source, buffer.data(), EngineCapacity, count, ended), 0);
    EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + count),
              then({0x41}, then(Bytes(9, 0x42), {0x43})));
    EXPECT_EQ(ended, 1);
}

// The reset between two files forgets a half-read escape.
TEST_F(Rle, ResetForgetsAnAbandonedStream) {
    Bytes buffer(16);
    uint16_t count = 0;
    uint8_t ended = 0;
    const Bytes abandoned = {0x41, 0xDF};
    qvtest::g_memory_source.reset(abandoned);
    qvtest::g_memory_source.volume_ends = {2};
    ASSERT_EQ(kt_Expand3(qvtest::memory_byte_source(), buffer.data(), 16, count, ended), 0);
    EXPECT_EQ(ended, 0);
    kt_Expand3Reset();
    const auto back = coders::expand(kt_Expand3, {0x05, 0xDF, 0x00}, 16, 0);
    EXPECT_EQ(coders::joined(back.pieces), Bytes{0x05});
}

TEST_F(Rle, SnapshotSavesFourBytesAndGoesOn) {
    const Bytes input = then(coders::runs_bytes(3000), coders::random_bytes(3000));
    const auto model = coders::compress(kt_Compress3, input, 50, 0).pieces;
    ASSERT_GT(model.size(), 20u);
    qvtest::g_memory_source.reset(input);
    Bytes buffer(50);
    uint16_t count = 0;
    uint8_t ended = 0;
    for (int b = 0; b < 9; ++b)
        ASSERT_EQ(kt_Compress3(qvtest::memory_byte_source(), buffer.data(), 50, count, ended), 0);
    const size_t position = qvtest::g_memory_source.position;
    const std::string path = dos_path(host_temp()) + "STATE.TMP";
    const dos::Result file = dos::create(path.c_str(), 0);
    ASSERT_TRUE(file.ok());
    const auto handle = static_cast<uint16_t>(file.value);
    ASSERT_TRUE(kt_SaveCompress3(handle));
    EXPECT_EQ(dos::seek(handle, 0, dos::SeekOrigin::End).value, 4u);
    const auto& state = g_engine.rle.compressor;
    const RleCompressorState saved = state;
    for (int b = 0; b < 3; ++b)
        ASSERT_EQ(kt_Compress3(qvtest::memory_byte_source(), buffer.data(), 50, count, ended), 0);
    ASSERT_TRUE(dos::seek(handle, 0, dos::SeekOrigin::Start).ok());
    ASSERT_TRUE(kt_LoadCompress3(handle));
    EXPECT_EQ((Bytes{state.fresh, state.run, state.count, state.pending}),
              (Bytes{saved.fresh, saved.run, saved.count, saved.pending}));
    qvtest::g_memory_source.position = position;
    const auto rest = coders::run_coder(kt_Compress3, 50, 1000);
    EXPECT_EQ(rest.pieces, std::vector<Bytes>(model.begin() + 9, model.end()));
    EXPECT_FALSE(kt_LoadCompress3(handle)); // nothing left to read
    dos::close(handle);
}

} // namespace
