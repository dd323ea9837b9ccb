// What the kernel floppy driver's answers mean to the BIOS, and the parameters it is given.
#include <gtest/gtest.h>

#include <cerrno>

#include "platform/media/floppy_driver.h"

namespace {

using bios::Status;
using media::DiskType;
using media::floppy::Transfer;

TEST(FloppyDriver, ErrorsMapOntoBiosStatuses) {
    constexpr unsigned long Writable = FD_DISK_WRITABLE, Protected = 0, Unchecked = FD_VERIFY;
    const struct {
        int error;
        Transfer kind;
        unsigned long flags;
        Status want;
    } cases[] = {
        {0, Transfer::Read, Writable, Status::Ok},
        {ENXIO, Transfer::Read, Writable, Status::NotReady},
        {ENOMEDIUM, Transfer::Write, Writable, Status::NotReady},
        {EROFS, Transfer::Write, Writable, Status::WriteProtected},
        {EINVAL, Transfer::Read, Writable, Status::SectorNotFound},
        // A failed write on a disk the driver found protected is the protection.
        {EIO, Transfer::Write, Protected, Status::WriteProtected},
        // Not yet checked, or writable: a track never formatted, which the engine formats.
        {EIO, Transfer::Write, Unchecked, Status::AddressMarkNotFound},
        {EIO, Transfer::Write, Writable, Status::AddressMarkNotFound},
        {EIO, Transfer::Read, Protected, Status::AddressMarkNotFound},
        {EIO, Transfer::Verify, Writable, Status::BadCrc},
        {ETIMEDOUT, Transfer::Read, Writable, Status::ControllerFailure},
    };
    for (const auto& c : cases)
        EXPECT_EQ(media::floppy::status_of_error(c.error, c.kind, c.flags), c.want)
            << "errno " << c.error << " kind " << int(c.kind) << " flags " << c.flags;
}

TEST(FloppyDriver, ParametersFollowTheDiskAndTheDrive) {
    const floppy_struct hd = media::floppy::params_of(DiskType::Mb144, 80);
    EXPECT_EQ(hd.size, 2880u);
    EXPECT_EQ(hd.sect, 18u);
    EXPECT_EQ(hd.track, 80u);
    EXPECT_EQ(hd.rate, 0x00u);
    const floppy_struct dd = media::floppy::params_of(DiskType::Kb720, 80);
    EXPECT_EQ(dd.size, 1440u);
    EXPECT_EQ(dd.rate, 0x02u); // 250 kbit/s: a 720K disk read at the 1.44M rate is the wrong type
    // A 40-track disk steps twice per track in an 80-track drive, once in a 40-track one.
    EXPECT_EQ(media::floppy::params_of(DiskType::Kb360, 80).stretch, unsigned{FD_STRETCH});
    EXPECT_EQ(media::floppy::params_of(DiskType::Kb360, 40).stretch, 0u);
    EXPECT_EQ(media::floppy::params_of(DiskType::Kb360, 40).size, 720u);
}

} // namespace
