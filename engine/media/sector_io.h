#pragma once
// The engine's only way to the floppy disk: the INT 13h gateway, runs of logical sectors with
// retries, the address conversions between logical sectors, CHS and FAT clusters, and the
// FAT12 entry store.
#include <cstdint>

#include "platform/bios/bios_disk.h"
#include "platform/fat12/fat12_layout.h"

// A disk address: head, cylinder and sector (from 1), in this order.
struct Chs {
    uint16_t head = 0;
    uint16_t cylinder = 0;
    uint16_t sector = 0;
    friend constexpr bool operator==(const Chs&, const Chs&) = default;
};

// FAT12 entry values the engine writes.
constexpr uint16_t FatEntryFree = fat12::ClusterFree;
constexpr uint16_t FatEntryBad = fat12::ClusterBad;
constexpr uint16_t FatEntryEndOfChain = fat12::EndOfChain;
constexpr uint16_t FirstDataCluster = fat12::FirstDataCluster;

// Issues INT 13h with the given registers (carry cleared first) and leaves the registers and
// carry exactly as the BIOS returned them. Nothing else in the engine issues INT 13h.
void kt_BiosDisk(bios::Registers& regs);

// Whether a failed try is followed by a disk-system reset: when reset_on_error is set, or
// always (a failed format leaves the controller in an unknown state).
enum class ResetAfterFailure : uint8_t { WhenSet, Always };
// The retry pattern of every BIOS request sequence: the request is issued up to io_attempts
// times (at least once) until AH reports success, with a disk-system reset (AH=00h for the
// engine's drive) after each failed try as reset says. Result: 0 or the status of the last
// try. Installs no Disk Base Table and records nothing: the caller does both.
uint8_t kt_RequestWithRetries(const bios::Registers& request, ResetAfterFailure reset);
// Resets the disk system for the engine's drive.
void kt_ResetDiskSystem();

// Reads, writes or verifies (command Read, Write or Verify) count sectors from lsn, one BIOS
// request per track, each tried io_attempts times with a disk reset after every failed try when
// reset_on_error is set. The engine's Disk Base Table is installed around the whole run.
// Result: 0 when every sector was transferred (count 0 issues nothing), otherwise the status of
// the failing request, which is also stored as the DOS/BIOS error value. The sectors before the
// failing request stay transferred.
uint8_t kt_SectorIo(bios::Service command, uint16_t lsn, uint16_t count, uint8_t* buffer);

// Address conversions with the geometry of `media`.
void kt_LsnToChs(uint16_t lsn, Chs& chs);
uint16_t kt_ChsToLsn(uint16_t head, uint16_t cylinder, uint16_t sector);
// The FAT cluster holding that sector; 0 (no cluster) for a sector before the data area.
uint16_t kt_ChsToCluster(uint16_t head, uint16_t cylinder, uint16_t sector);
// The last cluster number of the selected disk kind.
uint16_t kt_LastCluster();

// Stores the 12-bit value as the cluster's entry in the FAT copy at fat (fat_bytes of `media`
// long). Clusters 0 and 1 and clusters past the disk's last one are left alone, so a stray
// cluster number never writes outside the FAT.
void kt_SetFatEntry(uint16_t cluster, uint16_t value, uint8_t* fat);
// Reads a 12-bit FAT entry back (0 for a cluster outside the FAT).
uint16_t kt_GetFatEntry(uint16_t cluster, const uint8_t* fat);
