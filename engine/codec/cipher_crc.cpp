#include "engine/codec/cipher_crc.h"

#include <array>
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "engine/core/engine_state.h"

namespace {

constexpr uint16_t CrcPolynomial = 0x1021;

constexpr std::array<uint16_t, 256> make_crc_table() {
    std::array<uint16_t, 256> table{};
    for (uint16_t byte = 0; byte < 256; ++byte) {
        auto crc = static_cast<uint16_t>(byte << 8);
        for (int bit = 0; bit < 8; ++bit)
            crc = static_cast<uint16_t>((crc & 0x8000) ? (crc << 1) ^ CrcPolynomial : crc << 1);
        table[byte] = crc;
    }
    return table;
}

constexpr std::array<uint16_t, 256> CrcTable = make_crc_table();

// Sixteen bytes per step: table k gives what a byte contributes when k more bytes follow it,
// so the sixteen lookups are independent instead of a chain of sixteen.
constexpr size_t CrcSlices = 16;
using CrcSliceTables = std::array<std::array<uint16_t, 256>, CrcSlices>;

constexpr CrcSliceTables make_crc_slices() {
    CrcSliceTables tables{};
    tables[0] = CrcTable;
    for (size_t k = 1; k < CrcSlices; ++k)
        for (size_t byte = 0; byte < 256; ++byte) {
            const uint16_t before = tables[k - 1][byte];
            tables[k][byte] = static_cast<uint16_t>(CrcTable[before >> 8] ^ (before << 8));
        }
    return tables;
}

constexpr CrcSliceTables CrcSlice = make_crc_slices();

// Characters of the password up to its zero, at most the field's 14.
size_t password_length(const char* password) {
    return password == nullptr ? 0 : strnlen(password, PasswordLength);
}

// Sixteen bytes per step through the slice tables, the rest byte by byte.
uint16_t crc16_by_tables(uint16_t crc, const uint8_t* data, size_t count) {
    size_t i = 0;
    for (; i + CrcSlices <= count; i += CrcSlices) {
        const uint8_t* d = data + i;
        // The register meets the first two bytes; the rest only add their contributions.
        uint16_t sum = static_cast<uint16_t>(CrcSlice[CrcSlices - 1][d[0] ^ (crc >> 8)] ^
                                             CrcSlice[CrcSlices - 2][d[1] ^ (crc & 0xFF)]);
        for (size_t k = 2; k < CrcSlices; ++k)
            sum ^= CrcSlice[CrcSlices - 1 - k][d[k]];
        crc = sum;
    }
    for (; i < count; ++i)
        crc = static_cast<uint16_t>(CrcTable[((crc >> 8) ^ data[i]) & 0xFF] ^ (crc << 8));
    return crc;
}

#if defined(__x86_64__)
// Carry-less multiplication folds 64 bytes per step in four independent lanes. The message is
// a polynomial, first bit highest; a 128-bit piece A followed by n more bits counts as
// A * x^n, which modulo the polynomial times x^16 (so that every remainder fits 32 bits and the
// CRC is the same) is A's high half times x^(n+64) plus its low half times x^n, each reduced.
constexpr uint64_t ShiftedPolynomial = (uint64_t{0x10000} | CrcPolynomial) << 16;

constexpr uint64_t x_power_mod(size_t power) {
    uint64_t remainder = 1;
    for (size_t i = 0; i < power; ++i) {
        remainder <<= 1;
        if (remainder & (uint64_t{1} << 32)) remainder ^= ShiftedPolynomial;
    }
    return remainder;
}

constexpr size_t FoldLanes = 4;
constexpr size_t LaneBytes = 16;
constexpr size_t FoldBytes = FoldLanes * LaneBytes;

__attribute__((target("pclmul,ssse3"))) __m128i fold(__m128i piece, __m128i constants) {
    return _mm_xor_si128(_mm_clmulepi64_si128(piece, constants, 0x11),
                         _mm_clmulepi64_si128(piece, constants, 0x00));
}

// The constants that move a piece on by a number of bytes: x^(8 bytes + 64) for its high
// half, x^(8 bytes) for its low one.
struct Shift {
    uint64_t high, low;
};
constexpr Shift shift_of(size_t bytes) {
    return {x_power_mod(bytes * 8 + 64), x_power_mod(bytes * 8)};
}
constexpr Shift NextStep = shift_of(FoldBytes);
constexpr Shift LaneShifts[FoldLanes - 1] = {shift_of(3 * LaneBytes), shift_of(2 * LaneBytes),
                                             shift_of(LaneBytes)};
static_assert(FoldLanes == 4);

__attribute__((target("pclmul,ssse3"))) __m128i constants_of(Shift shift) {
    return _mm_set_epi64x(static_cast<int64_t>(shift.high), static_cast<int64_t>(shift.low));
}

// Memory order to polynomial order and back: byte 0 in the top bits.
__attribute__((target("pclmul,ssse3"))) __m128i reversed(__m128i bytes) {
    return _mm_shuffle_epi8(bytes,
                            _mm_set_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15));
}

__attribute__((target("pclmul,ssse3"))) __m128i load(const uint8_t* at) {
    return reversed(_mm_loadu_si128(reinterpret_cast<const __m128i*>(at)));
}

__attribute__((target("pclmul,ssse3"))) uint16_t crc16_by_folding(uint16_t crc, const uint8_t* data,
                                                                  size_t count) {
    __m128i lane[FoldLanes];
    for (size_t k = 0; k < FoldLanes; ++k)
        lane[k] = load(data + k * LaneBytes);
    // The register's start value meets the first two bytes.
    lane[0] = _mm_xor_si128(lane[0], _mm_set_epi64x(static_cast<int64_t>(uint64_t{crc} << 48), 0));
    const __m128i next_step = constants_of(NextStep);
    size_t at = FoldBytes;
    for (; at + FoldBytes <= count; at += FoldBytes)
        for (size_t k = 0; k < FoldLanes; ++k)
            lane[k] = _mm_xor_si128(fold(lane[k], next_step), load(data + at + k * LaneBytes));
    __m128i sum = lane[FoldLanes - 1];
    for (size_t k = 0; k + 1 < FoldLanes; ++k)
        sum = _mm_xor_si128(sum, fold(lane[k], constants_of(LaneShifts[k])));
    // What is left is a 16-byte message of the same CRC from a zero register.
    alignas(16) uint8_t rest[LaneBytes];
    _mm_store_si128(reinterpret_cast<__m128i*>(rest), reversed(sum));
    return crc16_by_tables(crc16_by_tables(0, rest, LaneBytes), data + at, count - at);
}

bool can_fold() {
    __builtin_cpu_init(); // may run before the library's own constructor
    return __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("ssse3");
}

const bool CanFold = can_fold();
#endif

} // namespace

uint16_t kt_Crc16Update(uint16_t crc, const uint8_t* data, size_t count) {
#if defined(__x86_64__)
    if (CanFold && count >= FoldBytes) return crc16_by_folding(crc, data, count);
#endif
    return crc16_by_tables(crc, data, count);
}

uint16_t kt_EncipherRun(uint16_t state, uint8_t* data, size_t count) {
    auto low = static_cast<uint8_t>(state);
    auto high = static_cast<uint8_t>(state >> 8);
    for (size_t i = 0; i < count; ++i) {
        const uint8_t plain = data[i];
        const auto mixed = static_cast<uint8_t>(plain ^ low);
        low = static_cast<uint8_t>(low + plain + 1);
        data[i] = static_cast<uint8_t>(mixed ^ high);
        high = static_cast<uint8_t>(high + mixed + 1);
    }
    return static_cast<uint16_t>(high << 8 | low);
}

uint16_t kt_DecipherRun(uint16_t state, uint8_t* data, size_t count) {
    auto low = static_cast<uint8_t>(state);
    auto high = static_cast<uint8_t>(state >> 8);
    for (size_t i = 0; i < count; ++i) {
        const auto mixed = static_cast<uint8_t>(data[i] ^ high);
        high = static_cast<uint8_t>(high + mixed + 1);
        const auto plain = static_cast<uint8_t>(mixed ^ low);
        low = static_cast<uint8_t>(low + plain + 1);
        data[i] = plain;
    }
    return static_cast<uint16_t>(high << 8 | low);
}

void kt_Encipher(uint8_t* data, size_t count) {
    g_engine.cipher_state = kt_EncipherRun(g_engine.cipher_state, data, count);
}

void kt_Decipher(uint8_t* data, size_t count) {
    g_engine.cipher_state = kt_DecipherRun(g_engine.cipher_state, data, count);
}

uint16_t kt_FoldKey(const uint8_t* data, size_t count) {
    auto low = static_cast<uint8_t>(CipherFoldStart);
    auto high = static_cast<uint8_t>(CipherFoldStart >> 8);
    for (size_t i = 0; i < count; ++i) {
        low = static_cast<uint8_t>(low + data[i]);
        high = static_cast<uint8_t>((high ^ low) + 1);
    }
    return static_cast<uint16_t>(high << 8 | low);
}

void kt_MakePasswordCheck(const char* set_identity, const char* password,
                          uint8_t check[CheckMaterialBytes]) {
    const uint16_t seed =
        kt_FoldKey(reinterpret_cast<const uint8_t*>(set_identity), set_label::IdentityDigits);
    std::memset(check, 0, CheckMaterialBytes);
    const size_t length = password_length(password);
    std::memcpy(check, password, length);
    kt_EncipherRun(seed, check, length);
}

bool kt_CheckMaterialAmbiguous(const uint8_t check[CheckMaterialBytes], const char* password) {
    const size_t length = password_length(password);
    for (size_t i = 0; i < length; ++i)
        if (check[i] == 0) return true;
    return false;
}

void kt_DeriveKeys() {
    kt_MakePasswordCheck(g_engine.set_label, g_engine.password, g_engine.password_check);
    g_engine.cipher_key = kt_FoldKey(reinterpret_cast<const uint8_t*>(g_engine.password),
                                     password_length(g_engine.password));
}
