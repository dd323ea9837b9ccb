// Files written behind the caller: what is on the host once they are closed, what a read
// through the handle sees before, and how a write the host refused is told.
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <cstdint>
#include <string>
#include <vector>

#include "tests/platform/dos_test_fixture.h"

namespace {

using dos::Error;

class DosWriteBehind : public DosTest {
  protected:
    void SetUp() override {
        DosTest::SetUp();
        ASSERT_TRUE(dos::write_files_behind('D'));
    }
    uint16_t create(const char* path) {
        const dos::Result made = dos::create(path, 0);
        EXPECT_TRUE(made.ok()) << path;
        return static_cast<uint16_t>(made.value);
    }
    // Bytes that differ from block to block and within one.
    static std::vector<uint8_t> pattern(size_t size, uint8_t seed) {
        std::vector<uint8_t> bytes(size);
        for (size_t i = 0; i < size; ++i)
            bytes[i] = static_cast<uint8_t>(i * 131 + seed + i / 65536);
        return bytes;
    }
    std::vector<uint8_t> host_bytes(const std::string& relative) const {
        const std::string text = read_host(relative);
        return {text.begin(), text.end()};
    }
};

// Pieces of odd sizes across several blocks, a stretch written again after a seek back, and
// a stamp set before the last write: the file is whole and stamped once it is closed, whatever
// the sizes of the files around it (one that fits a block, an empty one).
TEST_F(DosWriteBehind, AClosedFileHoldsEveryByteAndItsStamp) {
    const struct {
        const char* path;
        size_t size;
        size_t piece;
    } cases[] = {
        {"D:\\big.bin", 300'000, 6'421}, {"D:\\small.bin", 3'000, 1'000}, {"D:\\empty.bin", 0, 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        std::vector<uint8_t> want = pattern(c.size, 7);
        const uint16_t handle = create(c.path);
        for (size_t at = 0; at < want.size(); at += c.piece) {
            const auto count = static_cast<uint16_t>(std::min(c.piece, want.size() - at));
            ASSERT_EQ(dos::write(handle, want.data() + at, count).value, count);
        }
        ASSERT_TRUE(dos::set_file_time(handle, 0x6000, 0x2821).ok()); // 1 January 2000, 12:00
        if (c.size > 70'000) {
            const std::vector<uint8_t> again = pattern(5'000, 99);
            ASSERT_TRUE(dos::seek(handle, 65'000, dos::SeekOrigin::Start).ok());
            ASSERT_EQ(dos::write(handle, again.data(), 5'000).value, 5'000u);
            std::copy(again.begin(), again.end(), want.begin() + 65'000);
        }
        ASSERT_TRUE(dos::close(handle).ok());
        const std::string name = std::string(c.path).substr(3);
        EXPECT_TRUE(host_bytes(name) == want);
        struct stat status {};
        ASSERT_EQ(::stat(host(name).c_str(), &status), 0);
        EXPECT_EQ(status.st_mtime, dos::host_time_of(0x2821, 0x6000));
    }
}

TEST_F(DosWriteBehind, AReadThroughTheHandleSeesWhatWasWritten) {
    const std::vector<uint8_t> bytes = pattern(200'000, 3);
    const uint16_t handle = create("D:\\both.bin");
    for (size_t at = 0; at < bytes.size(); at += 50'000)
        ASSERT_EQ(dos::write(handle, bytes.data() + at, 50'000).value, 50'000u);
    EXPECT_EQ(dos::seek(handle, 0, dos::SeekOrigin::End).value, 200'000u);
    ASSERT_TRUE(dos::seek(handle, 150'000, dos::SeekOrigin::Start).ok());
    std::vector<uint8_t> back(50'000);
    ASSERT_EQ(dos::read(handle, back.data(), 50'000).value, 50'000u);
    EXPECT_TRUE(std::equal(back.begin(), back.end(), bytes.begin() + 150'000));
    EXPECT_TRUE(dos::close(handle).ok());
}

// The file size limit stands in for a full disk. A refused write is told by a later write (a
// short count, as a full disk is) or by the close; never does a file that lost bytes close well.
TEST_F(DosWriteBehind, ARefusedWriteIsToldAtTheLatestByTheClose) {
    struct sigaction ignore {
    }, previous_action{};
    ignore.sa_handler = SIG_IGN;
    ASSERT_EQ(::sigaction(SIGXFSZ, &ignore, &previous_action), 0);
    rlimit previous_limit{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &previous_limit), 0);
    rlimit small = previous_limit;
    small.rlim_cur = 100'000;
    const struct {
        const char* path;
        size_t size;
    } cases[] = {{"D:\\tail.bin", 100'500}, {"D:\\blocks.bin", 400'000}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        const std::vector<uint8_t> bytes = pattern(c.size, 5);
        const uint16_t handle = create(c.path);
        ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
        bool told = false;
        for (size_t at = 0; at < bytes.size(); at += 10'000) {
            const auto count = static_cast<uint16_t>(std::min<size_t>(10'000, bytes.size() - at));
            const dos::Result wrote = dos::write(handle, bytes.data() + at, count);
            if (wrote.ok() && wrote.value == count) continue;
            EXPECT_TRUE(wrote.ok());
            EXPECT_EQ(wrote.value, 0u);
            EXPECT_EQ(dos::last_host_error(), EFBIG);
            told = true;
            break;
        }
        const dos::Result closed = dos::close(handle);
        ::setrlimit(RLIMIT_FSIZE, &previous_limit);
        EXPECT_TRUE(told || closed.error == Error::GeneralFailure) << closed.code();
        EXPECT_EQ(dos::last_host_error(), EFBIG);
    }
    ::sigaction(SIGXFSZ, &previous_action, nullptr);
}

} // namespace
