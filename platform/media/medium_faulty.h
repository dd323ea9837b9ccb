#pragma once
// A disk that goes wrong on purpose: wraps any medium and fails the requests, tracks or
// sectors a test names, write-protects it, pulls it out of the drive after a number of
// requests or writes, or raises its change line.
#include <cstdint>
#include <memory>
#include <vector>

#include "platform/media/medium.h"

namespace media {

class FaultyMedium final : public Medium {
  public:
    explicit FaultyMedium(std::unique_ptr<Medium> inner);

    // The nth request from now (1 = the next one) fails with status, once.
    void fail_request(uint32_t nth, bios::Status status);
    // Every request touching this track fails with status.
    void fail_track(uint8_t cylinder, uint8_t head, bios::Status status);
    // Every read, write or verify of this sector fails with status (10h: a bad sector).
    void fail_sector(uint8_t cylinder, uint8_t head, uint8_t sector,
                     bios::Status status = bios::Status::BadCrc);
    // After count more requests (or count more write and format requests) the disk is out of
    // the drive: every request answers 80h until it is put back.
    void remove_after_requests(uint32_t count);
    void remove_after_writes(uint32_t count);
    void remove_now();
    // Puts a removed disk back; its change line rises, as it does for a real drive.
    void put_back();
    // The next request that reaches the drive sees 06h once.
    void raise_change();
    void clear_faults();

    bool removed() const { return removed_; }
    uint32_t requests_seen() const { return requests_seen_; }
    Medium& inner() { return *inner_; }

    std::string describe() const override;
    bool take_change() override;
    Outcome flush() override;

  protected:
    bios::Status admit(RequestKind kind, uint8_t cylinder, uint8_t head) override;
    bios::Status read_sector(uint8_t cylinder, uint8_t head, uint8_t sector,
                             uint8_t* data) override;
    bios::Status write_sector(uint8_t cylinder, uint8_t head, uint8_t sector,
                              const uint8_t* data) override;
    bios::Status format_track(uint8_t cylinder, uint8_t head, std::span<const SectorId> ids,
                              uint8_t fill, uint8_t gap) override;
    bios::Status commit() override;

  private:
    struct SectorFault {
        uint8_t cylinder, head, sector; // sector 0: the whole track
        bios::Status status;
    };
    bios::Status sector_fault(uint8_t cylinder, uint8_t head, uint8_t sector) const;

    std::unique_ptr<Medium> inner_;
    std::vector<SectorFault> faults_;
    uint32_t requests_seen_ = 0;
    uint32_t fail_at_request_ = 0; // 0: none planned
    bios::Status planned_status_ = bios::Status::Ok;
    uint32_t requests_left_ = 0; // 0: no removal planned
    uint32_t writes_left_ = 0;
    bool removed_ = false;
    bool change_raised_ = false;
};

} // namespace media
