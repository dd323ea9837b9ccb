/*
 * Computes a 16-bit CRC from tables built at compile time, and enciphers and deciphers bytes in
 * place with a two-byte state that feeds on the plain text. The run functions take a state and
 * return the next one, so data may be cut into pieces anywhere; kt_Encipher and kt_Decipher keep
 * that state in g_engine.cipher_state. Key folding turns the password into the cipher key and the
 * set identity into the seed for the password check.
 */
#include "engine/backup/cipher_crc.h"

#include <array>
#include <cstring>

#include "engine/core/engine_state.h"

namespace {

constexpr uint16_t CrcPolynomial = 0x1021;

// Feeds each byte value through the register from the top bit down. Byte 1 starts as 0x0100,
// reaches 0x8000 after seven shifts, and the eighth gives 0x1021.
constexpr std::array<uint16_t, 256> make_crc_table() {
    std::array<uint16_t, 256> table{};
    // The counter is wider than a byte because it must reach 256 to end the loop.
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
            // Moves the previous table's entry on by one zero byte: for byte 1, 0x1021 becomes
            // CrcTable[0x10] ^ 0x2100 = 0x3331.
            tables[k][byte] = static_cast<uint16_t>(CrcTable[before >> 8] ^ (before << 8));
        }
    return tables;
}

constexpr CrcSliceTables CrcSlice = make_crc_slices();

// Characters of the password up to its zero, at most the field's 14.
size_t password_length(const char* password) {
    return password == nullptr ? 0 : strnlen(password, PasswordLength);
}

}  // namespace

uint16_t kt_Crc16Update(uint16_t crc, const uint8_t* data, size_t count) {
    size_t i = 0;
    // Takes whole groups of sixteen and leaves at most fifteen bytes to the loop below; 35 bytes
    // make two groups and a tail of three.
    for (; i + CrcSlices <= count; i += CrcSlices) {
        const uint8_t* d = data + i;
        // The register meets the first two bytes; the rest only add their contributions.
        uint16_t sum = static_cast<uint16_t>(CrcSlice[CrcSlices - 1][d[0] ^ (crc >> 8)] ^
                                             CrcSlice[CrcSlices - 2][d[1] ^ (crc & 0xFF)]);
        for (size_t k = 2; k < CrcSlices; ++k) sum ^= CrcSlice[CrcSlices - 1 - k][d[k]];
        crc = sum;
    }
    for (; i < count; ++i)
        crc = static_cast<uint16_t>(CrcTable[((crc >> 8) ^ data[i]) & 0xFF] ^ (crc << 8));
    return crc;
}

// With state 0x0201, plain 0x41 gives mixed 0x40 and output 0x42, and both halves become 0x43.
uint16_t kt_EncipherRun(uint16_t state, uint8_t* data, size_t count) {
    auto low = static_cast<uint8_t>(state);
    auto high = static_cast<uint8_t>(state >> 8);
    for (size_t i = 0; i < count; ++i) {
        const uint8_t plain = data[i];
        const auto mixed = static_cast<uint8_t>(plain ^ low);
        // Must follow the mixing, since kt_DecipherRun knows the plain byte only after using the
        // old low half.
        low = static_cast<uint8_t>(low + plain + 1);
        data[i] = static_cast<uint8_t>(mixed ^ high);
        high = static_cast<uint8_t>(high + mixed + 1);
    }
    return static_cast<uint16_t>(high << 8 | low);
}

// Undoes kt_EncipherRun given the same starting state, and ends in the same state.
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

// Moves the shared state on, so blocks must be deciphered in the order they were enciphered, from
// the same start.
void kt_Encipher(uint8_t* data, size_t count) {
    g_engine.cipher_state = kt_EncipherRun(g_engine.cipher_state, data, count);
}

void kt_Decipher(uint8_t* data, size_t count) {
    g_engine.cipher_state = kt_DecipherRun(g_engine.cipher_state, data, count);
}

// The low half is a plain sum; the high half also depends on byte order. With no bytes the result
// is CipherFoldStart.
uint16_t kt_FoldKey(const uint8_t* data, size_t count) {
    auto low = static_cast<uint8_t>(CipherFoldStart);
    auto high = static_cast<uint8_t>(CipherFoldStart >> 8);
    for (size_t i = 0; i < count; ++i) {
        low = static_cast<uint8_t>(low + data[i]);
        high = static_cast<uint8_t>((high ^ low) + 1);
    }
    return static_cast<uint16_t>(high << 8 | low);
}

// Seeding from the set identity makes the check depend on the set as well as the password. Bytes
// past the password stay zero and are not enciphered.
void kt_MakePasswordCheck(const char* set_identity, const char* password,
                          uint8_t check[CheckMaterialBytes]) {
    const uint16_t seed =
        kt_FoldKey(reinterpret_cast<const uint8_t*>(set_identity), SetIdentityLength);
    std::memset(check, 0, CheckMaterialBytes);
    const size_t length = password_length(password);
    std::memcpy(check, password, length);
    kt_EncipherRun(seed, check, length);
}

// An enciphered byte becomes zero when the mixed byte equals the high half, and then looks like
// the zero fill after the password.
bool kt_CheckMaterialAmbiguous(const uint8_t check[CheckMaterialBytes], const char* password) {
    const size_t length = password_length(password);
    for (size_t i = 0; i < length; ++i)
        if (check[i] == 0) return true;
    return false;
}

// Needs the set label and password in place first; cipher_state is left alone.
void kt_DeriveKeys() {
    kt_MakePasswordCheck(g_engine.set_label, g_engine.password, g_engine.password_check);
    g_engine.cipher_key = kt_FoldKey(reinterpret_cast<const uint8_t*>(g_engine.password),
                                     password_length(g_engine.password));
}
