// The stored expander and the restore side's dispatch: which expander runs, the ended flag in
// end_of_input, and the file CRC continued over exactly the bytes produced.
#include <gtest/gtest.h>

#include <vector>

#include "engine/codec/cipher_crc.h"
#include "engine/codec/expand.h"
#include "engine/codec/lzw.h"
#include "engine/codec/rle.h"
#include "engine/core/engine_state.h"
#include "tests/backup/coder_drivers.h"
#include "tests/support/engine_fixture.h"

namespace {

using coders::Bytes;

constexpr size_t RecordMethod = 6;
constexpr size_t RecordCrcFlag = 7;

class Expand : public EngineFixture {};

TEST_F(Expand, StoredCopiesUntilTheEndOrTheVolumeEnd) {
    const Bytes data = coders::random_bytes(5000);
    for (const size_t window : {size_t{0}, size_t{7}, size_t{8192}}) {
        for (const uint16_t capacity :
             {uint16_t{1}, uint16_t{999}, uint16_t{5000}, uint16_t{8192}}) {
            SCOPED_TRACE(testing::Message() << "window " << window << ", capacity " << capacity);
            const auto back = coders::expand(kt_ExpandStored, data, capacity, window, {1234, 4999});
            ASSERT_EQ(back.result, 0);
            ASSERT_TRUE(back.ended);
            EXPECT_EQ(coders::joined(back.pieces), data);
        }
    }
    // A full buffer returns before the source is asked again; the end comes with the next call.
    const auto back = coders::expand(kt_ExpandStored, data, 5000, 0);
    ASSERT_EQ(back.pieces.size(), 2u);
    EXPECT_EQ(back.pieces[0].size(), 5000u);
    EXPECT_TRUE(back.pieces[1].empty());
    EXPECT_EQ(qvtest::g_memory_source.reads_past_end, 1u);
}

TEST_F(Expand, StoredFailsOnASourceFailureAndBadArguments) {
    const Bytes data = coders::text_bytes(100);
    Bytes buffer(100);
    uint16_t count = 0;
    uint8_t ended = 0;
    qvtest::g_memory_source.reset(data);
    qvtest::g_memory_source.fail_at = 40;
    EXPECT_EQ(kt_ExpandStored(qvtest::memory_byte_source(), buffer.data(), 100, count, ended), -1);
    EXPECT_EQ(g_engine.expand.stored_fresh, 1);
    EXPECT_EQ(kt_ExpandStored(qvtest::memory_byte_source(), nullptr, 100, count, ended), -1);
    EXPECT_EQ(kt_ExpandStored(qvtest::memory_byte_source(), buffer.data(), 0, count, ended), -1);
    EXPECT_EQ(kt_ExpandStored(ByteSource{}, buffer.data(), 100, count, ended), -1);
}

// Expands a stream piece by piece through kt_ExpandBlock, as the restore file stream does.
Bytes expand_blocks(uint8_t method, const Bytes& stream, uint16_t capacity, int16_t& last) {
    g_engine.file.record[RecordMethod] = method;
    qvtest::g_memory_source.reset(stream, 8192);
    Bytes out, buffer(capacity);
    for (int call = 0; call < 100000; ++call) {
        last = kt_ExpandBlock(method, buffer.data(), capacity, qvtest::memory_byte_source());
        if (last < 0) return out;
        out.insert(out.end(), buffer.begin(), buffer.begin() + last);
        if (g_engine.file.end_of_input != 0) return out;
    }
    ADD_FAILURE() << "no end";
    return out;
}

TEST_F(Expand, BlockRunsTheFilesMethodAndContinuesTheCrc) {
    const Bytes data = coders::text_bytes(20000);
    const Bytes lzw = coders::joined(coders::compress(kt_Compress1, data, 8192, 8192).pieces);
    const Bytes rle = coders::joined(coders::compress(kt_Compress3, data, 8192, 8192).pieces);
    const struct {
        uint8_t method;
        const Bytes* stream;
    } cases[] = {{KtMethodStored, &data}, {KtMethodLzw, &lzw}, {KtMethodRunLength, &rle}};
    const uint16_t start_crc = 0x1D0F;
    for (const auto& c : cases) {
        for (const uint8_t crc_flag : {uint8_t{0}, uint8_t{1}}) {
            SCOPED_TRACE(testing::Message()
                         << "method " << +c.method << ", CRC flag " << +crc_flag);
            g_engine.file.record[RecordCrcFlag] = crc_flag;
            g_engine.file.crc = start_crc;
            g_engine.file.end_of_input = 0;
            int16_t last = 0;
            const Bytes out = expand_blocks(c.method, *c.stream, 3000, last);
            ASSERT_GE(last, 0);
            EXPECT_EQ(out, data);
            EXPECT_EQ(g_engine.file.end_of_input, 1);
            EXPECT_EQ(g_engine.file.crc,
                      crc_flag ? kt_Crc16Update(start_crc, data.data(), data.size()) : start_crc);
        }
    }
}

// Method 1 copies a string from where it last appeared: in the same output buffer, in the
// output of earlier calls, or, when that lies too far back, by walking the table. Long strings
// are learnt from a repeated pattern, then come back after more output than is kept, both
// within one buffer and across buffers of every size.
TEST_F(Expand, Method1StringsComeBackFromNearAndFarOutput) {
    const Bytes pattern = coders::random_bytes(10, 777);
    Bytes data;
    for (int pass = 0; pass < 400; ++pass)
        data.insert(data.end(), pattern.begin(), pattern.end());
    const size_t far = data.size();
    data.resize(far + 100000, 0); // more output than is kept, in few codes
    for (int pass = 0; pass < 50; ++pass)
        data.insert(data.end(), pattern.begin(), pattern.end());
    const Bytes stream = coders::joined(coders::compress(kt_Compress1, data, 8192, 8192).pieces);
    for (const uint16_t capacity :
         {uint16_t{1}, uint16_t{17}, uint16_t{1000}, uint16_t{8192}, uint16_t{32767}}) {
        for (const size_t window : {size_t{0}, size_t{8192}}) {
            SCOPED_TRACE(testing::Message() << "capacity " << capacity << ", window " << window);
            const auto back =
                coders::expand(kt_Expand1, stream, capacity, window, {stream.size() / 2});
            ASSERT_EQ(back.result, 0);
            ASSERT_TRUE(back.ended);
            EXPECT_EQ(coders::joined(back.pieces), data);
        }
    }
}

TEST_F(Expand, BlockRejectsUnknownMethodsAndPassesOnFailures) {
    Bytes buffer(100);
    for (const uint8_t method : {uint8_t{2}, uint8_t{4}, uint8_t{255}}) {
        SCOPED_TRACE(testing::Message() << "method " << +method);
        qvtest::g_memory_source.reset(buffer);
        EXPECT_EQ(kt_ExpandBlock(method, buffer.data(), 100, qvtest::memory_byte_source()), -1);
    }
    int16_t last = 0;
    g_engine.file.record[RecordCrcFlag] = 0;
    expand_blocks(KtMethodLzw, {0xFF, 0xFF, 0xFF, 0xFF}, 100, last);
    EXPECT_EQ(last, -1);
    // A count that would not fit the signed result is refused.
    std::vector<uint8_t> large(40000);
    qvtest::g_memory_source.reset(large);
    EXPECT_EQ(kt_ExpandBlock(KtMethodStored, large.data(), 40000, qvtest::memory_byte_source()),
              -1);
}

} // namespace
