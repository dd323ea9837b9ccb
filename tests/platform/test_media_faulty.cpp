// The fault-injecting disk, seen through the BIOS, and what the machine reports when a disk
// cannot be written back.
#include <gtest/gtest.h>

#include <vector>

#include "platform/bios/bios_disk.h"
#include "platform/machine.h"
#include "platform/media/medium_faulty.h"
#include "tests/support/machine_fixture.h"

namespace {

using bios::Service;
using bios::Status;
using media::DiskType;
using media::FaultyMedium;

constexpr size_t Sector = media::SectorBytes;

// Puts a faulty 1.44 MB memory disk in A: and sends it requests through INT 13h, so the tests see
// a fault as a program would, as a BIOS status. Faults are set on the disk directly, through
// disk_.
class FaultyDisk : public testing::Test {
  protected:
    void SetUp() override {
        auto faulty = std::make_unique<FaultyMedium>(media::make_memory_medium(DiskType::Mb144));
        // The pointer is taken before the disk is moved into the machine. It does not own the disk
        // and is good only while the disk stays in pc_'s bay.
        disk_ = faulty.get();
        pc_.mount_quietly(0, std::move(faulty), pc::DriveType::Mb144);
    }
    Status request(Service service, uint8_t cylinder = 0, uint8_t head = 0, uint8_t sector = 1,
                   uint8_t count = 1) {
        // The buffer is sized for the request before its address is passed on. It keeps that size
        // until the next request, which BadTracksAndSectors uses for its own call.
        buffer_.resize(size_t{count} * Sector);
        return static_cast<Status>(
            qvtest::int13(service, 0, cylinder, head, sector, count, buffer_.data()).ah);
    }

    qvtest::FreshMachine pc_;
    FaultyMedium* disk_ = nullptr;
    std::vector<uint8_t> buffer_;
};

TEST_F(FaultyDisk, FailsTheNthRequestOnce) {
    // Requests are counted from 1, whatever their kind: the read and the verify are the first two,
    // so the first write is hit. The failed request counts as well, which makes four in the end.
    disk_->fail_request(3, Status::SeekFailed);
    EXPECT_EQ(request(Service::Read), Status::Ok);
    EXPECT_EQ(request(Service::Verify), Status::Ok);
    EXPECT_EQ(request(Service::Write), Status::SeekFailed);
    EXPECT_EQ(request(Service::Write), Status::Ok);
    EXPECT_EQ(disk_->requests_seen(), 4u);
}

TEST_F(FaultyDisk, BadTracksAndSectors) {
    disk_->fail_track(10, 1, Status::AddressMarkNotFound);
    disk_->fail_sector(20, 0, 5);
    EXPECT_EQ(request(Service::Read, 10, 1, 1, 18), Status::AddressMarkNotFound);
    // The other side of the same cylinder is untouched, so the fault belongs to a track and not to
    // the whole cylinder.
    EXPECT_EQ(request(Service::Read, 10, 0, 1, 18), Status::Ok);
    const auto regs = qvtest::int13(Service::Write, 0, 20, 0, 1, 18, buffer_.data());
    EXPECT_EQ(static_cast<Status>(regs.ah), Status::BadCrc);
    EXPECT_EQ(regs.al, 4); // sectors 1-4 went through
    EXPECT_EQ(request(Service::Verify, 20, 0, 5), Status::BadCrc);
    // Sectors 6 to 18 are 13 sectors, just past the bad one, so the rest of the track still reads.
    EXPECT_EQ(request(Service::Verify, 20, 0, 6, 13), Status::Ok);
    disk_->clear_faults();
    EXPECT_EQ(request(Service::Verify, 20, 0, 1, 18), Status::Ok);
}

TEST_F(FaultyDisk, DiskPulledAfterWritesThenPutBack) {
    disk_->remove_after_writes(2);
    EXPECT_EQ(request(Service::Write, 1, 0), Status::Ok);
    EXPECT_EQ(request(Service::Read, 1, 0), Status::Ok); // reads do not count
    // The second write still succeeds; the disk is gone only after it.
    EXPECT_EQ(request(Service::Write, 2, 0), Status::Ok);
    EXPECT_EQ(request(Service::Write, 3, 0), Status::NotReady);
    EXPECT_EQ(request(Service::Verify), Status::NotReady);
    EXPECT_TRUE(disk_->removed());
    disk_->put_back();
    // A disk put back is reported as changed once, to the first request that reaches it, and the
    // next one goes through.
    EXPECT_EQ(request(Service::Verify), Status::DiskChanged);
    EXPECT_EQ(request(Service::Verify), Status::Ok);
}

TEST_F(FaultyDisk, DiskPulledAfterRequests) {
    disk_->remove_after_requests(1);
    EXPECT_EQ(request(Service::Read), Status::Ok);
    EXPECT_EQ(request(Service::Read), Status::NotReady);
    // A reset reaches the controller, not the disk.
    EXPECT_EQ(request(Service::Reset), Status::Ok);
}

TEST_F(FaultyDisk, WriteProtectAndChangeLine) {
    disk_->set_protection(media::Protection::WriteProtected);
    EXPECT_EQ(request(Service::Write), Status::WriteProtected);
    std::vector<uint8_t> fields;
    // Formatting takes four bytes for each sector: cylinder, head, sector number and size code,
    // where 2 stands for 512 bytes. For 18 sectors that makes 72 bytes.
    for (uint8_t s = 1; s <= 18; ++s)
        fields.insert(fields.end(), {0, 0, s, 2});
    EXPECT_EQ(static_cast<Status>(qvtest::int13(Service::Format, 0, 0, 0, 1, 18, fields.data()).ah),
              Status::WriteProtected);
    EXPECT_EQ(request(Service::Read), Status::Ok);
    disk_->raise_change();
    EXPECT_EQ(request(Service::Read), Status::DiskChanged);
    EXPECT_EQ(request(Service::Read), Status::Ok);
}

// A disk whose write-back fails, as an image on a full or vanished file system would.
class UnflushableMedium final : public media::Medium {
  public:
    UnflushableMedium() : Medium(media::geometry_of(DiskType::Kb360)) {}
    std::string describe() const override { return "disk image 'lost.imd'"; }
    // The only operation of this disk that fails. Reads, writes and formats all answer Ok, so a
    // failure in the test below comes from the write-back.
    media::Outcome flush() override { return {"No space left on device"}; }

  protected:
    Status read_sector(uint8_t, uint8_t, uint8_t, uint8_t*) override { return Status::Ok; }
    Status write_sector(uint8_t, uint8_t, uint8_t, const uint8_t*) override { return Status::Ok; }
    Status format_track(uint8_t, uint8_t, std::span<const media::SectorId>, uint8_t,
                        uint8_t) override {
        return Status::Ok;
    }
};

TEST(MachineBays, EjectReportsAFailedWriteBack) {
    qvtest::FreshMachine pc({.disk_in_drive = false});
    // insert answers with a text that is empty when there is nothing to report.
    EXPECT_TRUE(pc.machine().insert(1, std::make_unique<UnflushableMedium>()).empty());
    auto ejected = pc.machine().eject(1);
    EXPECT_FALSE(ejected.ok());
    EXPECT_NE(ejected.failure.find("lost.imd"), std::string::npos);
    EXPECT_NE(ejected.failure.find("No space left"), std::string::npos);
    EXPECT_TRUE(ejected.medium); // handed back, not thrown away
    // The bay is emptied even though the write-back failed; the disk now belongs to the result.
    EXPECT_FALSE(pc.machine().bays[1].medium);

    // Inserting over a disk that cannot be written back says so too.
    pc.machine().insert(1, std::make_unique<UnflushableMedium>());
    // The new disk has no fault; the text returned is about the old one, which had to be written
    // back to make room.
    EXPECT_FALSE(pc.machine().insert(1, media::make_memory_medium(DiskType::Kb360)).empty());
    // Ejecting from a bay with no disk is not an error, but a bay number the machine does not have
    // is.
    EXPECT_TRUE(pc.machine().eject(0).ok());
    EXPECT_FALSE(pc.machine().eject(5).ok());
}

} // namespace
