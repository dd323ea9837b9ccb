// Images forced to their disks behind the program: what failed is told by the settle, image by
// image in the order handed over, and only once.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "platform/media/image_sync.h"
#include "platform/media/medium.h"

namespace {

class ImageSync : public testing::Test {
  protected:
    void SetUp() override { media::sync_images_behind(true); }
    void TearDown() override {
        media::settle_image_syncs();
        media::sync_images_behind(false);
    }
};

TEST_F(ImageSync, EachFailedImageIsToldOnceInTheOrderHandedOver) {
    // A pipe cannot be forced to a disk, so the host refuses it as an image's file would fail.
    int pipe_ends[2];
    ASSERT_EQ(::pipe(pipe_ends), 0);
    char file_name[] = "/tmp/qv-image-sync-XXXXXX";
    const int file = ::mkstemp(file_name);
    ASSERT_GE(file, 0);
    ASSERT_EQ(::write(file, "track", 5), 5);

    EXPECT_TRUE(media::detail::sync_behind(pipe_ends[0], "disk image 'one.img'"));
    EXPECT_TRUE(media::detail::sync_behind(file, "disk image 'two.img'"));
    EXPECT_TRUE(media::detail::sync_behind(pipe_ends[1], "disk image 'three.img'"));
    // The files stay the caller's: closing them now takes nothing from the syncs.
    ::close(pipe_ends[0]);
    ::close(pipe_ends[1]);
    ::close(file);
    ::unlink(file_name);
    EXPECT_EQ(
        media::settle_image_syncs(),
        (std::vector<std::string>{"cannot write back disk image 'one.img': Invalid argument",
                                  "cannot write back disk image 'three.img': Invalid argument"}));
    EXPECT_EQ(media::settle_image_syncs(), std::vector<std::string>{});
}

TEST_F(ImageSync, ImagesAreSyncedAtOnceUnlessAsked) {
    media::sync_images_behind(false);
    int pipe_ends[2];
    ASSERT_EQ(::pipe(pipe_ends), 0);
    EXPECT_FALSE(media::detail::sync_behind(pipe_ends[0], "disk image 'one.img'"));
    ::close(pipe_ends[0]);
    ::close(pipe_ends[1]);
    EXPECT_EQ(media::settle_image_syncs(), std::vector<std::string>{});
}

} // namespace
