#pragma once
// The file CRC (CRC-16/XMODEM), the byte-wise stream cipher with its 16-bit state, and the key
// fold that turns the password into the cipher key and the set identity into the seed of the
// password check material. Backup and restore must compute all of them identically.
#include <cstddef>
#include <cstdint>

#include "engine/layout/set_format.h"

// The start value of the key fold. It is part of the set format: every program that writes
// or reads our sets uses this value (see docs/format.md).
constexpr uint16_t CipherFoldStart = 0x5A3C;

// CRC-16 over count bytes; count 0 returns crc unchanged.
uint16_t kt_Crc16Update(uint16_t crc, const uint8_t* data, size_t count);

// Enciphers or deciphers count bytes in place from g_engine.cipher_state, leaving the state
// after the last byte there.
void kt_Encipher(uint8_t* data, size_t count);
void kt_Decipher(uint8_t* data, size_t count);
// The same from an explicit state; returns the state after the last byte.
uint16_t kt_EncipherRun(uint16_t state, uint8_t* data, size_t count);
uint16_t kt_DecipherRun(uint16_t state, uint8_t* data, size_t count);

// Key fold over count bytes from CipherFoldStart.
uint16_t kt_FoldKey(const uint8_t* data, size_t count);

constexpr size_t CheckMaterialBytes = 15;

// The password check material of a set: the password (up to its zero, at most 14 characters)
// enciphered from the fold of the set identity's 8 characters, zero-padded to 15 bytes.
void kt_MakePasswordCheck(const char* set_identity, const char* password,
                          uint8_t check[CheckMaterialBytes]);
// True when the material holds a zero byte among the password's own bytes. Readers compare
// the material as zero-terminated text, so such a set would read as passwordless or accept
// a wrong password; KT_INIT then makes another set identity.
bool kt_CheckMaterialAmbiguous(const uint8_t check[CheckMaterialBytes], const char* password);
// Key derivation at KT_INIT: password_check from set_label and password, cipher_key from the
// password alone.
void kt_DeriveKeys();
