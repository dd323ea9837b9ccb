/*
 * Tests the DOS calls on files, handles, time stamps, version, clock and interrupt vectors against
 * a host directory mapped as drive D. Most tests act through dos calls and then compare the host's
 * files, or prepare host files and read them through DOS. A call gives back a result with an error
 * and a value, where the value is a handle, a byte count, a position or a packed time. Handles
 * come from a limited table, so tests close them and also check what happens when none is left.
 */
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <vector>

#include "platform/dos/dos_internal.h"
#include "tests/platform/dos_test_fixture.h"

namespace {

using dos::Error;

class DosFiles : public DosTest {
  protected:
    // Opens a file that the test expects to exist. A failure is reported with the path but does
    // not stop the test, so the handle returned then means nothing.
    uint16_t open_ok(const char* path, uint8_t mode) {
        const dos::Result result = dos::open(path, mode);
        EXPECT_TRUE(result.ok()) << path << " gave " << result.code();
        return static_cast<uint16_t>(result.value);
    }
};

// Runs one table of calls that must all be refused, each with its own DOS error. The lambdas run
// only in the loop below, in table order and on the same files, so each refused call must leave
// those files as they were for the next one.
TEST_F(DosFiles, ErrorCodes) {
    write_host("file.txt", "abc");
    write_host("locked.txt", "keep");
    make_read_only("locked.txt");
    std::filesystem::create_directory(host("sub"));
    // A plain host open of a pipe for reading waits until somebody writes to it. The pipe cases
    // therefore also show that the open returns at all instead of hanging.
    ASSERT_EQ(::mkfifo(host("pipe").c_str(), 0600), 0);
    uint8_t buffer[8];
    const struct {
        const char* what;
        // A std::function lets lambdas with and without a capture share one table; only the read
        // case needs the buffer.
        std::function<dos::Result()> call;
        Error want;
    } cases[] = {
        {"open a missing file", [] { return dos::open("D:\\missing.txt", dos::OpenRead); },
         Error::FileNotFound},
        {"open in a missing directory",
         [] { return dos::open("D:\\nodir\\file.txt", dos::OpenRead); }, Error::PathNotFound},
        {"open through a file as directory",
         [] { return dos::open("D:\\file.txt\\x", dos::OpenRead); }, Error::PathNotFound},
        {"open on a drive that does not exist",
         [] { return dos::open("Q:\\file.txt", dos::OpenRead); }, Error::PathNotFound},
        {"open a directory", [] { return dos::open("D:\\sub", dos::OpenRead); },
         Error::AccessDenied},
        {"open with an invalid access code", [] { return dos::open("D:\\file.txt", 0x03); },
         Error::InvalidAccess},
        {"open a read-only file for writing",
         [] { return dos::open("D:\\locked.txt", dos::OpenReadWrite); }, Error::AccessDenied},
        {"open a pipe nobody writes", [] { return dos::open("D:\\pipe", dos::OpenRead); },
         Error::AccessDenied},
        {"open a pipe for writing", [] { return dos::open("D:\\PIPE", dos::OpenWrite); },
         Error::AccessDenied},
        {"create over a read-only file", [] { return dos::create("D:\\locked.txt", 0); },
         Error::AccessDenied},
        {"create over a directory", [] { return dos::create("D:\\sub", 0); }, Error::AccessDenied},
        {"create in a missing directory", [] { return dos::create("D:\\nodir\\new.txt", 0); },
         Error::PathNotFound},
        {"create a volume label", [] { return dos::create("D:\\label", dos::attr::VolumeLabel); },
         Error::AccessDenied},
        {"remove a missing file", [] { return dos::remove("D:\\missing.txt"); },
         Error::FileNotFound},
        {"remove a read-only file", [] { return dos::remove("D:\\locked.txt"); },
         Error::AccessDenied},
        {"remove a directory", [] { return dos::remove("D:\\sub"); }, Error::AccessDenied},
        {"make an existing directory", [] { return dos::make_directory("D:\\sub"); },
         Error::AccessDenied},
        {"make a directory over a file", [] { return dos::make_directory("D:\\file.txt"); },
         Error::AccessDenied},
        {"make a directory in a missing one", [] { return dos::make_directory("D:\\a\\b"); },
         Error::PathNotFound},
        {"close a handle never opened", [] { return dos::close(12); }, Error::InvalidHandle},
        {"read a handle out of range", [&] { return dos::read(999, buffer, 1); },
         Error::InvalidHandle},
        {"seek a closed handle", [] { return dos::seek(7, 0, dos::SeekOrigin::Start); },
         Error::InvalidHandle},
        {"file time of a closed handle", [] { return dos::get_file_time(9); },
         Error::InvalidHandle},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.call().error, c.want);
    }
    // Creating over the read-only file must fail before anything is truncated, and removing the
    // directory must not have taken it away.
    EXPECT_EQ(read_host("locked.txt"), "keep");
    EXPECT_TRUE(std::filesystem::is_directory(host("sub")));
}

// Needs no drive or machine, so it is a plain TEST. ENOENT maps to FileNotFound here, yet the host
// reports ENOENT for a missing folder as well; the PathNotFound that ErrorCodes expects for that
// case cannot come from this mapping alone.
TEST(DosHostErrors, MapOntoDosCodes) {
    const struct {
        int host;
        Error want;
    } cases[] = {
        {ENOENT, Error::FileNotFound},       {ENOTDIR, Error::PathNotFound},
        {ENAMETOOLONG, Error::PathNotFound}, {EMFILE, Error::TooManyOpenFiles},
        {ENFILE, Error::TooManyOpenFiles},   {EACCES, Error::AccessDenied},
        {EPERM, Error::AccessDenied},        {EISDIR, Error::AccessDenied},
        {EROFS, Error::WriteProtected},      {EBADF, Error::InvalidHandle},
        {ENOMEM, Error::InsufficientMemory}, {EEXIST, Error::FileExists},
        {ENOSPC, Error::DiskFull},           {EINVAL, Error::InvalidAccess},
        {EIO, Error::GeneralFailure},
    };
    for (const auto& c : cases) {
        // Names the host error in the failure message, since the table has no text of its own.
        SCOPED_TRACE(std::strerror(c.host));
        EXPECT_EQ(dos::detail::error_from_errno(c.host), c.want);
    }
}

TEST_F(DosFiles, AccessFollowsTheOpenMode) {
    write_host("file.txt", "abc");
    uint8_t buffer[4];
    // The sharing mode is combined with the access mode in one byte, and must not disturb the
    // access check.
    const uint16_t reading = open_ok("D:\\file.txt", dos::OpenRead | dos::ShareDenyNone);
    EXPECT_EQ(dos::write(reading, "x", 1).error, Error::AccessDenied);
    const uint16_t writing = open_ok("D:\\file.txt", dos::OpenWrite);
    // The check works in both directions: a handle opened for writing only cannot read, even
    // though the host file is readable.
    EXPECT_EQ(dos::read(writing, buffer, 1).error, Error::AccessDenied);
    EXPECT_TRUE(dos::write(writing, "X", 1).ok());
    EXPECT_TRUE(dos::close(writing).ok());
    // A closed handle is invalid at once, so closing it twice is an error and not a silent
    // success.
    EXPECT_EQ(dos::close(writing).error, Error::InvalidHandle);
    EXPECT_TRUE(dos::close(reading).ok());
    // Opening does not truncate; the write went over the first byte.
    EXPECT_EQ(read_host("file.txt"), "Xbc");
}

// Opens the same file until DOS refuses, which shows that the limit counts handles and not
// different files.
TEST_F(DosFiles, RunningOutOfHandles) {
    write_host("file.txt", "abc");
    std::vector<uint16_t> handles;
    for (;;) {
        const dos::Result result = dos::open("D:\\file.txt", dos::OpenRead);
        if (!result.ok()) {
            EXPECT_EQ(result.error, Error::TooManyOpenFiles);
            break;
        }
        // Ends the loop if the limit is never reported; without it a missing limit would open
        // files endlessly.
        ASSERT_LT(handles.size(), dos::HandleCount);
        handles.push_back(static_cast<uint16_t>(result.value));
    }
    // The handles below FirstFileHandle are never given to files, so they are subtracted from the
    // table size.
    EXPECT_EQ(handles.size(), dos::HandleCount - dos::FirstFileHandle);
    // Create takes its handle from the same table, so it fails with the same error.
    EXPECT_EQ(dos::create("D:\\other.txt", 0).error, Error::TooManyOpenFiles);
    // A closed handle is handed out again.
    ASSERT_TRUE(dos::close(handles[3]).ok());
    // The table was full, so the handle just closed is the only free one and must be the one
    // returned.
    EXPECT_EQ(dos::open("D:\\file.txt", dos::OpenRead).value, handles[3]);
}

TEST_F(DosFiles, WriteSeekReadRoundTrip) {
    const dos::Result created = dos::create("D:\\data.bin", 0);
    ASSERT_TRUE(created.ok());
    const auto handle = static_cast<uint16_t>(created.value);
    std::vector<uint8_t> bytes(3000);
    // The low byte of i * 7 repeats only every 256 bytes, so data read from a slightly wrong
    // position would not match. For example, index 37 gives 259, stored as 3.
    for (size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<uint8_t>(i * 7);
    EXPECT_EQ(dos::write(handle, bytes.data(), 3000).value, 3000u);
    EXPECT_EQ(dos::seek(handle, 0, dos::SeekOrigin::End).value, 3000u);
    // Offsets are signed and relative to the origin: 3000 - 1000 = 2000, which leaves 1000 bytes
    // to read.
    EXPECT_EQ(dos::seek(handle, -1000, dos::SeekOrigin::Current).value, 2000u);
    std::vector<uint8_t> back(2000);
    EXPECT_EQ(dos::read(handle, back.data(), 2000).value, 1000u); // short at the end
    // The 1000 bytes read must be bytes 2000 to 2999 of what was written.
    EXPECT_TRUE(std::equal(back.begin(), back.begin() + 1000, bytes.begin() + 2000));
    // Reading at the end of the file gives a count of 0.
    EXPECT_EQ(dos::read(handle, back.data(), 10).value, 0u);
    // A write of no bytes cuts the file at the position.
    EXPECT_EQ(dos::seek(handle, 100, dos::SeekOrigin::Start).value, 100u);
    EXPECT_EQ(dos::write(handle, bytes.data(), 0).value, 0u);
    EXPECT_EQ(dos::seek(handle, 0, dos::SeekOrigin::End).value, 100u);
    // The position is 100 here, so -200 would land at -100, before the start of the file, and is
    // refused.
    EXPECT_EQ(dos::seek(handle, -200, dos::SeekOrigin::Current).error, Error::InvalidAccess);
    EXPECT_TRUE(dos::close(handle).ok());
    EXPECT_EQ(std::filesystem::file_size(host("data.bin")), 100u);
    // Create truncates the file of that very name; a name in another case is a new file.
    const dos::Result twin = dos::create("D:\\DATA.BIN", 0);
    ASSERT_TRUE(twin.ok());
    EXPECT_TRUE(dos::close(static_cast<uint16_t>(twin.value)).ok());
    EXPECT_EQ(std::filesystem::file_size(host("data.bin")), 100u);
    const dos::Result again = dos::create("D:\\data.bin", 0);
    ASSERT_TRUE(again.ok());
    EXPECT_TRUE(dos::close(static_cast<uint16_t>(again.value)).ok());
    EXPECT_EQ(std::filesystem::file_size(host("data.bin")), 0u);
}

// A handle that read a file, and knows its size, sees what another handle wrote to it since.
TEST_F(DosFiles, AReaderSeesWhatAnotherHandleWrote) {
    write_host("grow.txt", "abc");
    const uint16_t reader = open_ok("D:\\grow.txt", dos::OpenRead);
    char bytes[16] = {};
    ASSERT_EQ(dos::read(reader, bytes, sizeof bytes).value, 3u);
    // Asking for the end makes the reader learn the size 3, which is the value that must not be
    // kept once the writer adds to the file.
    ASSERT_EQ(dos::seek(reader, 0, dos::SeekOrigin::End).value, 3u);
    // The upper-case name finds the existing grow.txt, so both handles are on one host file.
    const uint16_t writer = open_ok("D:\\GROW.TXT", dos::OpenWrite);
    ASSERT_EQ(dos::seek(writer, 0, dos::SeekOrigin::End).value, 3u);
    ASSERT_EQ(dos::write(writer, "def", 3).value, 3u);
    EXPECT_EQ(dos::seek(reader, 0, dos::SeekOrigin::End).value, 6u);
    ASSERT_TRUE(dos::seek(reader, 0, dos::SeekOrigin::Start).ok());
    // Starting over from the beginning must give the old and the new bytes together, 3 + 3 = 6.
    ASSERT_EQ(dos::read(reader, bytes, sizeof bytes).value, 6u);
    EXPECT_EQ(std::string(bytes, 6), "abcdef");
    dos::close(writer);
    dos::close(reader);
}

// Create keeps the name on the host exactly as given, long and in mixed case. Opening then accepts
// other cases, both kinds of slash, and "." and ".." on the way.
TEST_F(DosFiles, NamesKeepTheirCaseAndLength) {
    const dos::Result created = dos::create("D:\\Mixed Case Long Name.Text", 0);
    ASSERT_TRUE(created.ok());
    ASSERT_TRUE(dos::write(static_cast<uint16_t>(created.value), "hi", 2).ok());
    ASSERT_TRUE(dos::close(static_cast<uint16_t>(created.value)).ok());
    EXPECT_EQ(read_host("Mixed Case Long Name.Text"), "hi");
    std::filesystem::create_directory(host("Sub Dir"));
    write_host("Sub Dir/lower.txt", "low");
    const struct {
        const char* path;
        std::string want;
    } cases[] = {
        {"D:\\MIXED CASE LONG NAME.TEXT", "hi"}, // case-insensitive retry
        {"d:\\mixed case long name.text", "hi"},
        {"D:\\SUB DIR\\LOWER.TXT", "low"},
        {"D:\\sub dir\\.\\..\\Sub Dir\\lower.txt", "low"},
        {"D:\\SUB DIR\\LOWER   .TXT", "low"}, // blanks before the dot are no part of a name
        {"D:/Sub Dir/lower.txt", "low"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        const uint16_t handle = open_ok(c.path, dos::OpenRead);
        char buffer[8] = {};
        // The buffer is larger than either content, so the count shows the true length and not the
        // limit of the read.
        EXPECT_EQ(dos::read(handle, buffer, sizeof buffer).value, c.want.size());
        EXPECT_EQ(std::string(buffer, c.want.size()), c.want);
        dos::close(handle);
    }
    // Relative paths resolve against the drive's current directory, its root here.
    const uint16_t relative = open_ok("D:SUB DIR\\LOWER.TXT", dos::OpenRead);
    dos::close(relative);
}

// Checks that drive C starts in the host's working directory. The order matters: the directory is
// changed, then a new machine is made, then it becomes the current one that dos calls work on.
TEST_F(DosFiles, TheWorkingDirectoryIsCurrentOnC) {
    const std::filesystem::path previous = std::filesystem::current_path();
    std::filesystem::current_path(root_);
    pc::Machine machine; // a new machine looks at the working directory when it starts
    pc::set_current(&machine);
    write_host("here.txt", "cwd");
    const dos::Result opened = dos::open("here.txt", dos::OpenRead);
    // Goes back before the first ASSERT, so a failed open cannot leave the whole test process in
    // the wrong directory.
    std::filesystem::current_path(previous);
    ASSERT_TRUE(opened.ok()) << opened.code();
    EXPECT_TRUE(dos::close(static_cast<uint16_t>(opened.value)).ok());
    char canonical[dos::TrueNameSize];
    // The process has already left root_, but the name still resolves there: the machine took its
    // current directory at the start and does not follow later changes. The file x.txt need not
    // exist.
    ASSERT_TRUE(dos::true_name("x.txt", canonical).ok());
    // Builds the expected name from the host path, so a root of /tmp/t gives C:\TMP\T\X.TXT once
    // slashes are turned and letters raised.
    std::string want = "C:" + root_.string() + "\\X.TXT";
    for (char& c : want)
        c = (c == '/') ? '\\' : static_cast<char>(std::toupper(c));
    EXPECT_EQ(std::string(canonical), want);
    // The local machine ends with this test, so the fixture's own machine must be current again
    // before that.
    pc::set_current(&fresh().machine());
}

TEST_F(DosFiles, AFullDiskWritesShortWithoutAnError) {
    // The file size limit stands in for a full disk: the host writes what fits, then refuses.
    struct sigaction ignore {
    }, previous_action{};
    // Going over the file size limit raises SIGXFSZ, which by default ends the process. Ignored,
    // it lets the write fail with an error instead.
    ignore.sa_handler = SIG_IGN;
    ASSERT_EQ(::sigaction(SIGXFSZ, &ignore, &previous_action), 0);
    rlimit previous_limit{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &previous_limit), 0);
    const dos::Result created = dos::create("D:\\full.bin", 0);
    ASSERT_TRUE(created.ok());
    const auto handle = static_cast<uint16_t>(created.value);
    rlimit small = previous_limit;
    // Only the soft limit is lowered; the hard limit stays, so the process may raise the soft one
    // again afterwards.
    small.rlim_cur = 1000;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    std::vector<uint8_t> bytes(1500, 0x5A);
    // Both results are only collected here and checked later, because the limit applies to every
    // file the process writes, not just this one.
    const dos::Result first = dos::write(handle, bytes.data(), 1500);
    const dos::Result second = dos::write(handle, bytes.data(), 10);
    ::setrlimit(RLIMIT_FSIZE, &previous_limit);
    ::sigaction(SIGXFSZ, &previous_action, nullptr);
    EXPECT_TRUE(first.ok());
    // Of 1500 bytes the first 1000 fit, and the call succeeds with that count. A caller sees a
    // full disk only by comparing counts.
    EXPECT_EQ(first.value, 1000u);
    // With no room at all the host refuses the write outright, yet DOS still reports success with
    // a count of 0.
    EXPECT_TRUE(second.ok());
    EXPECT_EQ(second.value, 0u);
    dos::close(handle);
}

// The buffer is both input and output: it holds a folder ending in a backslash, and the call
// appends the name it chose and returns an open handle.
TEST_F(DosFiles, CreateUniqueAppendsANewName) {
    std::filesystem::create_directory(host("temp"));
    char first[64] = "D:\\TEMP\\";
    const dos::Result made = dos::create_unique(first, sizeof first, 0);
    ASSERT_TRUE(made.ok()) << made.code();
    // "D:\TEMP\" is 8 characters long, so what follows is the generated name: 8 upper-case hex
    // digits with no extension.
    const std::string name = std::string(first).substr(8);
    ASSERT_EQ(name.size(), 8u);
    EXPECT_EQ(name.find_first_not_of("0123456789ABCDEF"), std::string::npos);
    EXPECT_TRUE(std::filesystem::exists(host("temp/" + name)));
    char second[64] = "D:\\TEMP\\";
    ASSERT_TRUE(dos::create_unique(second, sizeof second, 0).ok());
    EXPECT_STRNE(first, second);
    // The handle is open for reading and writing.
    const auto handle = static_cast<uint16_t>(made.value);
    EXPECT_EQ(dos::write(handle, "state", 5).value, 5u);
    EXPECT_TRUE(dos::close(handle).ok());
    EXPECT_EQ(dos::remove(first).error, Error::None);

    // No room for the name and its terminator: refused, and the buffer stays as it was.
    char tight[16] = "D:\\TEMP\\";
    // The folder takes 8 characters, the name 8 and the terminator 1, which makes 17 for a buffer
    // of 16.
    EXPECT_EQ(dos::create_unique(tight, sizeof tight, 0).error, Error::PathNotFound);
    EXPECT_STREQ(tight, "D:\\TEMP\\");
    char missing[64] = "D:\\NOWHERE\\";
    EXPECT_EQ(dos::create_unique(missing, sizeof missing, 0).error, Error::PathNotFound);
    // A failure for a missing folder must also leave no half-made name in the buffer.
    EXPECT_STREQ(missing, "D:\\NOWHERE\\");
}

TEST_F(DosFiles, FileTimeRoundTripsThroughTheHost) {
    const dos::Result created = dos::create("D:\\stamp.txt", 0);
    ASSERT_TRUE(created.ok());
    const auto handle = static_cast<uint16_t>(created.value);
    // A DOS date packs the years since 1980 from bit 9, the month from bit 5 and the day below:
    // 15, 3 and 14 give 0x1E6E.
    const uint16_t date = static_cast<uint16_t>(((1995 - 1980) << 9) | (3 << 5) | 14);
    // A DOS time packs the hour from bit 11, the minute from bit 5 and half the seconds below:
    // 12:34:56 gives 0x645C. An odd second could not come back unchanged.
    const uint16_t time = static_cast<uint16_t>((12 << 11) | (34 << 5) | (56 / 2));
    ASSERT_TRUE(dos::set_file_time(handle, time, date).ok());
    // Writing after the stamp was set does not change it: DOS stamps on close.
    ASSERT_TRUE(dos::write(handle, "late", 4).ok());
    ASSERT_TRUE(dos::close(handle).ok());
    const uint16_t reopened = open_ok("D:\\stamp.txt", dos::OpenRead);
    // The date is in the upper 16 bits and the time in the lower ones, so the value is 0x1E6E645C.
    EXPECT_EQ(dos::get_file_time(reopened).value, (uint32_t{date} << 16) | time);
    dos::close(reopened);
    std::tm local{};
    const time_t mtime = std::chrono::system_clock::to_time_t(
        std::chrono::file_clock::to_sys(std::filesystem::last_write_time(host("stamp.txt"))));
    // DOS stamps are local time without a zone, so the host's time is converted to local time
    // before its fields are compared.
    localtime_r(&mtime, &local);
    EXPECT_EQ(local.tm_year + 1900, 1995);
    EXPECT_EQ(local.tm_hour, 12);
    EXPECT_EQ(local.tm_sec, 56);
}

TEST_F(DosFiles, VersionDateTimeAndVectors) {
    EXPECT_EQ(dos::version().major, 5);
    EXPECT_EQ(dos::version().minor, 0);
    // The version is state of the machine, so a program can be shown another one and the next call
    // reports it.
    machine().dos().version = {2, 11};
    EXPECT_EQ(dos::version().major, 2);
    fresh().clock().set_date(1999, 12, 31);
    fresh().clock().set_ticks(pc::ticks_of_time(23, 59, 58));
    const dos::Date date = dos::get_date();
    const dos::Time time = dos::get_time();
    EXPECT_EQ(date.year, 1999);
    EXPECT_EQ(date.month, 12);
    EXPECT_EQ(date.day, 31);
    // The time was set as a count of ticks, so seconds and hundredths are compared with the
    // clock's own reading and not with a fixed 58.
    const pc::LocalDateTime now = machine().clock().now();
    EXPECT_EQ(time.hour, 23);
    EXPECT_EQ(time.minute, 59);
    EXPECT_EQ(time.second, now.second);
    EXPECT_EQ(time.hundredths, now.hundredths);

    // Vector 0x1E is stored at 4 * 0x1E = 0x78. The low byte comes first, so segment 0x1234 and
    // offset 0x5678 become 78 56 34 12, and the byte at 0x7B is 0x12.
    dos::set_vector(0x1E, FarPtr{0x1234, 0x5678});
    EXPECT_EQ(dos::get_vector(0x1E), (FarPtr{0x1234, 0x5678}));
    // Offset first, then segment, at 0000:0078.
    EXPECT_EQ(machine().memory[0x78], 0x78);
    EXPECT_EQ(machine().memory[0x7B], 0x12);
}

TEST_F(DosFiles, PlannedFaultsHitTheNthCallOfAKind) {
    write_host("file.txt", "abcdef");
    const uint16_t handle = open_ok("D:\\file.txt", dos::OpenRead);
    // The count starts here and takes in only reads: the second read after this call fails.
    dos::fail_call(dos::Call::Read, 2, Error::DataError);
    uint8_t buffer[2];
    EXPECT_TRUE(dos::read(handle, buffer, 2).ok());
    EXPECT_TRUE(dos::seek(handle, 0, dos::SeekOrigin::Current).ok()); // not counted
    EXPECT_EQ(dos::read(handle, buffer, 2).error, Error::DataError);
    EXPECT_EQ(dos::read(handle, buffer, 2).value, 2u); // only once
    // The failed read does not move the position: 2 bytes, then none, then 2 more make 4.
    EXPECT_EQ(dos::seek(handle, 0, dos::SeekOrigin::Current).value, 4u);
    dos::close(handle);
}

} // namespace
