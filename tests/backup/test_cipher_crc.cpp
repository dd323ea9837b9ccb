/*
 * Checks the CRC, the stream cipher and the password folding in three ways: against hand-worked
 * values, against the slow definition of the CRC, and against themselves when the input is cut
 * into runs. The CRC and the run functions take their start value as an argument and return the
 * next one, whereas kt_Encipher and kt_Decipher keep it in g_engine.cipher_state, so tests of
 * those load the key before every pass. The last tests start the engine and recompute the password
 * check material from the volume label it made, which means the password and clock must be set
 * before init_engine and the expected bytes worked out after it.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "engine/codec/cipher_crc.h"
#include "engine/core/engine_state.h"
#include "engine/core/kt_api.h"
#include "tests/support/engine_fixture.h"

namespace {

// The same seed gives the same bytes on every run, so a failure can be repeated.
std::vector<uint8_t> random_bytes(size_t count, uint32_t seed) {
    std::mt19937 generator(seed);
    std::vector<uint8_t> bytes(count);
    for (auto& b : bytes)
        b = static_cast<uint8_t>(generator());
    return bytes;
}

const uint8_t* bytes_of(const char* text) {
    return reinterpret_cast<const uint8_t*>(text);
}

TEST(FileCrc, KnownAnswers) {
    // An empty run returns the start value untouched, and with length 0 a null pointer is
    // accepted.
    EXPECT_EQ(kt_Crc16Update(0, nullptr, 0), 0x0000);
    EXPECT_EQ(kt_Crc16Update(0x1234, bytes_of("x"), 0), 0x1234);
    EXPECT_EQ(kt_Crc16Update(0, bytes_of("123456789"), 9), 0x31C3); // CRC-16/XMODEM check
    EXPECT_EQ(kt_Crc16Update(0, bytes_of("A"), 1), 0x58E5);
}

// The polynomial applied bit by bit, most significant first: what the table-driven steps and
// the carry-less folding (from 64 bytes, where the processor has it), however many bytes
// they take at once, must give at every length.
TEST(FileCrc, MatchesTheBitwiseDefinitionAtEveryLength) {
    const auto data = random_bytes(300, 7);
    uint16_t expected = 0xFFFF; // any start value carries through
    for (size_t length = 0; length <= data.size(); ++length) {
        SCOPED_TRACE(length);
        EXPECT_EQ(kt_Crc16Update(0xFFFF, data.data(), length), expected);
        // At the top of each pass expected holds the CRC of the first length bytes. The full
        // length is still compared, but there is no byte after it to feed in, so the loop must
        // leave here before data[length] is read.
        if (length == data.size()) break;
        expected ^= static_cast<uint16_t>(data[length] << 8);
        for (int bit = 0; bit < 8; ++bit)
            expected = static_cast<uint16_t>((expected & 0x8000) ? (expected << 1) ^ 0x1021
                                                                 : expected << 1);
    }
}

TEST(FileCrc, RunsCanBeSplitAnywhere) {
    const auto data = random_bytes(3000, 1);
    const uint16_t whole = kt_Crc16Update(0, data.data(), data.size());
    // Cuts at 0 and 3000 make one of the two runs empty, 2999 leaves a single byte for the second,
    // and 2047 starts the second at an odd offset.
    for (size_t cut : {size_t{0}, size_t{1}, size_t{2047}, size_t{2999}, size_t{3000}}) {
        SCOPED_TRACE(cut);
        const uint16_t first = kt_Crc16Update(0, data.data(), cut);
        EXPECT_EQ(kt_Crc16Update(first, data.data() + cut, data.size() - cut), whole);
    }
}

TEST(StreamCipher, KnownAnswerFromTheStepRule) {
    uint8_t data[] = {0x41, 0x41};
    // L 00 H 00: t = 41, L = 42, e = 41, H = 42; then t = 03, L = 84, e = 41, H = 46.
    EXPECT_EQ(kt_EncipherRun(0x0000, data, 2), 0x4684);
    // With this key and data the enciphered bytes equal the plain ones, so the returned state, H
    // in the high byte and L in the low, is what shows that both steps were taken.
    EXPECT_EQ(data[0], 0x41);
    EXPECT_EQ(data[1], 0x41);
    EXPECT_EQ(kt_DecipherRun(0x0000, data, 2), 0x4684);
    EXPECT_EQ(data[1], 0x41);
}

class CipherOnEngine : public EngineFixture {};

TEST_F(CipherOnEngine, SplitRunsGiveTheSameBytesAndState) {
    const auto plain = random_bytes(5000, 2);
    constexpr uint16_t Key = 0xBEEF;
    auto whole = plain;
    g_engine.cipher_state = Key;
    kt_Encipher(whole.data(), whole.size());
    const uint16_t final_state = g_engine.cipher_state;
    EXPECT_NE(whole, plain);

    std::mt19937 generator(3);
    for (int trial = 0; trial < 20; ++trial) {
        auto pieces = plain;
        g_engine.cipher_state = Key;
        size_t at = 0;
        while (at < pieces.size()) {
            // Pieces run from 0 to 699 bytes, so empty calls can occur too and must leave the
            // state alone; the minimum keeps the last piece inside the buffer.
            const size_t piece = std::min<size_t>(generator() % 700, pieces.size() - at);
            kt_Encipher(pieces.data() + at, piece);
            at += piece;
        }
        ASSERT_EQ(pieces, whole) << "trial " << trial;
        ASSERT_EQ(g_engine.cipher_state, final_state);
    }

    // Deciphering has to start from the key again, not from the state enciphering ended in, and it
    // arrives at that same final state.
    g_engine.cipher_state = Key;
    kt_Decipher(whole.data(), 1234);
    kt_Decipher(whole.data() + 1234, whole.size() - 1234);
    EXPECT_EQ(whole, plain);
    EXPECT_EQ(g_engine.cipher_state, final_state);
}

TEST(KeyFold, StartsFromTheNamedConstant) {
    EXPECT_EQ(kt_FoldKey(nullptr, 0), CipherFoldStart);
    // A = 3C + 41 = 7D; B = (5A xor 7D) + 1 = 28.
    EXPECT_EQ(kt_FoldKey(bytes_of("A"), 1), 0x287D);
    // The order of the characters counts, not just which ones they are.
    EXPECT_NE(kt_FoldKey(bytes_of("AB"), 2), kt_FoldKey(bytes_of("BA"), 2));
}

TEST_F(CipherOnEngine, InitDerivesCheckMaterialAndKey) {
    const struct {
        std::string password;
        size_t length;
    } cases[] = {{"", 0}, {"Secret", 6}, {"Fourteen-chars", 14}, {"Much-longer-than-fourteen", 14}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.password);
        KT_DEINIT();
        KTSETPASSW(c.password.c_str());
        ASSERT_EQ(init_engine(), 0);
        // Only the first 14 characters take part: "Much-longer-than-fourteen" is used as
        // "Much-longer-th".
        const std::string used = c.password.substr(0, c.length);
        EXPECT_EQ(g_engine.cipher_key, kt_FoldKey(bytes_of(used.c_str()), used.size()));
        uint8_t expected[CheckMaterialBytes] = {};
        std::memcpy(expected, used.data(), used.size());
        // The key for the check material comes from the first eight characters of the label, which
        // exists only after init_engine. Just the password's own bytes are enciphered, so the rest
        // of the buffer stays zero.
        kt_EncipherRun(kt_FoldKey(bytes_of(KTVOLLABEL()), 8), expected, used.size());
        EXPECT_EQ(std::memcmp(g_engine.password_check, expected, CheckMaterialBytes), 0);
        for (size_t i = c.length; i < CheckMaterialBytes; ++i)
            EXPECT_EQ(g_engine.password_check[i], 0);
        EXPECT_EQ(g_engine.password_check[CheckMaterialBytes - 1], 0);
        // A later password changes neither value.
        const uint16_t key = g_engine.cipher_key;
        KTSETPASSW("changed");
        EXPECT_EQ(g_engine.cipher_key, key);
    }
}

// The first password "P<n>" whose check material under identity holds a zero byte.
std::string password_with_zero_in_material(const char* identity) {
    // The candidates grow from "P0-secret" with 9 characters to "P999999-secret" with exactly 14,
    // so the part that varies is never cut off. An empty result means that none was found, which
    // the caller asserts against.
    for (int n = 0; n < 1000000; ++n) {
        const std::string password = "P" + std::to_string(n) + "-secret";
        uint8_t check[CheckMaterialBytes];
        kt_MakePasswordCheck(identity, password.c_str(), check);
        if (kt_CheckMaterialAmbiguous(check, password.c_str())) return password;
    }
    return {};
}

// Reads the first eight label characters as one hexadecimal number. The date fills the upper 16
// bits and the time the lower, so a later moment always compares greater.
uint32_t identity_of(const char* label) {
    return static_cast<uint32_t>(std::stoul(std::string(label, 8), nullptr, 16));
}

TEST_F(CipherOnEngine, InitNeverMakesCheckMaterialWithAZeroByte) {
    const struct {
        uint16_t year;
        uint8_t month, day, hour, minute, second;
    } moments[] = {
        {1995, 3, 14, 12, 34, 56},  // an ordinary moment
        {1999, 12, 31, 23, 59, 58}, // the next step is a new year
        {1996, 2, 28, 23, 59, 59},  // the next step is a leap day
    };
    for (const auto& m : moments) {
        SCOPED_TRACE(testing::Message() << m.year << "-" << +m.month << "-" << +m.day);
        KT_DEINIT();
        clock().set_date(m.year, m.month, m.day);
        clock().set_ticks(pc::ticks_of_time(m.hour, m.minute, m.second, 50));
        // Packs the moment as DOS does, with seconds in steps of two: 1995-03-14 12:34:56 gives
        // date 1E6E and time 645C, hence the identity "1E6E645C".
        const uint16_t date = static_cast<uint16_t>((m.year - 1980) * 512 + m.month * 32 + m.day);
        const uint16_t time = static_cast<uint16_t>(m.hour * 2048 + m.minute * 32 + m.second / 2);
        char identity[9];
        std::snprintf(identity, sizeof identity, "%08X", static_cast<unsigned>(date) << 16 | time);
        const std::string password = password_with_zero_in_material(identity);
        ASSERT_FALSE(password.empty());

        // The password was picked to give a zero byte under the identity of this very clock
        // setting, so init_engine has to move on to another identity.
        KTSETPASSW(password.c_str());
        ASSERT_EQ(init_engine(), 0);
        EXPECT_FALSE(kt_CheckMaterialAmbiguous(g_engine.password_check, password.c_str()));
        EXPECT_NE(std::string(KTVOLLABEL(), 8), identity);
        // The new identity is a later, valid DOS moment, and the label entry agrees with it.
        const uint32_t made = identity_of(KTVOLLABEL());
        EXPECT_GT(made, identity_of(identity));
        const uint16_t made_date = made >> 16, made_time = made & 0xFFFF;
        // The label's directory entry stores time and then date, low byte first, and both must
        // match the two halves of the identity.
        EXPECT_EQ(g_engine.label_entry[22] | g_engine.label_entry[23] << 8, made_time);
        EXPECT_EQ(g_engine.label_entry[24] | g_engine.label_entry[25] << 8, made_date);
        // Simply adding one to the packed time would fail here: 23:59:58 is BF7D, and BF7E would
        // hold 30 two-second steps, which is no valid time. The carry has to run through minute,
        // hour, day, month and year.
        const unsigned day = made_date & 31, month = (made_date >> 5) & 15;
        const unsigned half_seconds = made_time & 31, minute = (made_time >> 5) & 63,
                       hour = made_time >> 11;
        EXPECT_TRUE(day >= 1 && day <= 31 && month >= 1 && month <= 12);
        EXPECT_TRUE(half_seconds < 30 && minute < 60 && hour < 24);
        // The material still is the password under the identity the volumes will carry.
        uint8_t expected[CheckMaterialBytes];
        kt_MakePasswordCheck(KTVOLLABEL(), password.c_str(), expected);
        EXPECT_EQ(std::memcmp(expected, g_engine.password_check, CheckMaterialBytes), 0);
    }
}

} // namespace
