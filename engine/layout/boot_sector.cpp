// The boot sector template. Its boot code only tells whoever boots from a volume that the disk
// is not a system disk, waits for a key and hands over to the BIOS bootstrap again.
#include "engine/layout/boot_sector.h"

#include <cstddef>
#include <string_view>

#include "platform/fat12/fat12_layout.h"

namespace {

constexpr size_t JumpOffset = fat12::boot::Jump;
constexpr size_t OemNameOffset = fat12::boot::OemName;
constexpr size_t BpbOffset = fat12::boot::ParameterBlock;
constexpr size_t DriveNumberOffset = fat12::boot::DriveNumber;
constexpr size_t ExtendedSignatureOffset = fat12::boot::ExtendedSignature;
constexpr size_t VolumeLabelOffset = fat12::boot::VolumeLabel;
constexpr size_t FileSystemOffset = fat12::boot::FileSystem;
constexpr size_t BootCodeOffset = 0x3E;
constexpr size_t MessageOffset = 0x60;
constexpr size_t SignatureOffset = fat12::boot::Signature;

constexpr uint8_t Jump[] = {0xEB, 0x3C, 0x90}; // jmp short 3Eh; nop

// Real-mode code, loaded at 0000:7C00:
//   cli; xor ax,ax; mov ss,ax; mov sp,7C00h; sti; mov ax,cs; mov ds,ax; mov si,7C60h
//   next: mov ah,0Eh; mov bx,0007h; lodsb; int 10h; or al,al; jnz next
//   xor ah,ah; int 16h; int 19h
// It prints the message up to and including its zero byte, waits for a key and reboots.
constexpr uint8_t BootCode[] = {0xFA, 0x33, 0xC0, 0x8E, 0xD0, 0xBC, 0x00, 0x7C, 0xFB,
                                0x8C, 0xC8, 0x8E, 0xD8, 0xBE, 0x60, 0x7C, 0xB4, 0x0E,
                                0xBB, 0x07, 0x00, 0xAC, 0xCD, 0x10, 0x0A, 0xC0, 0x75,
                                0xF4, 0x32, 0xE4, 0xCD, 0x16, 0xCD, 0x19};
static_assert(BootCodeOffset + sizeof(BootCode) == MessageOffset);

constexpr std::string_view OemName = "TRELLWYN";
constexpr std::string_view VolumeLabel = "NO NAME    ";
constexpr std::string_view FileSystem = "FAT12   ";
constexpr std::string_view Message =
    "\r\nThis Quorvex disk is not\r\nbootable; replace and press a key...";

constexpr uint16_t SectorBytes = static_cast<uint16_t>(fat12::SectorBytes);
constexpr uint16_t ReservedSectors = 1;
constexpr uint8_t FatCount = 2;
constexpr uint16_t Heads = 2;

constexpr std::array<uint8_t, 512> make_template() {
    std::array<uint8_t, 512> sector{};
    auto put = [&sector](size_t at, std::string_view text) {
        for (size_t i = 0; i < text.size(); ++i)
            sector[at + i] = static_cast<uint8_t>(text[i]);
    };
    auto word = [&sector](size_t at, uint16_t value) {
        sector[at] = static_cast<uint8_t>(value);
        sector[at + 1] = static_cast<uint8_t>(value >> 8);
    };
    for (size_t i = 0; i < sizeof(Jump); ++i)
        sector[JumpOffset + i] = Jump[i];
    put(OemNameOffset, OemName);
    word(BpbOffset + fat12::bpb::BytesPerSector, SectorBytes);
    word(BpbOffset + fat12::bpb::ReservedSectors, ReservedSectors);
    sector[BpbOffset + fat12::bpb::FatCount] = FatCount;
    word(BpbOffset + fat12::bpb::Heads, Heads);
    sector[DriveNumberOffset] = 0x00;
    // Extended signature 00h: the fields from 27h on stay undeclared to DOS.
    sector[ExtendedSignatureOffset] = 0x00;
    put(VolumeLabelOffset, VolumeLabel);
    put(FileSystemOffset, FileSystem);
    for (size_t i = 0; i < sizeof(BootCode); ++i)
        sector[BootCodeOffset + i] = BootCode[i];
    // The zero byte that ends the message is already there.
    put(MessageOffset, Message);
    word(SignatureOffset, fat12::boot::SignatureValue);
    return sector;
}

} // namespace

constexpr std::array<uint8_t, 512> kBootSectorTemplate = make_template();
