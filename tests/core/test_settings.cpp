/*
 * Checks the setter and getter functions that configure the engine, which keep their values in the
 * global g_engine. The tests pin down two separate results of a setter: what it returns, often the
 * unchanged argument, and what it stores after cutting, padding, upper-casing or narrowing. Most
 * cases therefore set a value, look at the return value and read the setting back. Some settings
 * live inside larger structures, the boot sector and the file record, and there the raw bytes are
 * compared as well.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>

#include "engine/core/engine_state.h"
#include "engine/core/kt_api.h"
#include "engine/core/settings.h"
#include "platform/bytes.h"
#include "tests/support/engine_fixture.h"

namespace {

using Settings = EngineFixture;

// These are the values before any setter has run. Disk type 5 stands for a type not yet set and
// compression type -1 for no forced method.
TEST_F(Settings, FreshEngineReturnsTheDefaults) {
    EXPECT_STREQ(KTGETSETNA(), "        ");
    EXPECT_STREQ(KTGETLOGPA(), "");
    EXPECT_STREQ(KTGETTEMPD(), ".\\");
    EXPECT_STREQ(KTGETBEGDA(), "19800101");
    EXPECT_STREQ(KTGETENDDA(), "29991231");
    EXPECT_EQ(KTGETCMPST(), 1);
    EXPECT_EQ(KTGETMINSV(), 5);
    EXPECT_EQ(KTGETCMPTY(), -1);
    EXPECT_FALSE(KTGETALWAY());
    EXPECT_FALSE(KTGETFORMA());
    EXPECT_TRUE(KTGETDETEC());
    EXPECT_EQ(KTGETCHGTI(), 30);
    EXPECT_TRUE(KTGETVERIF());
    EXPECT_TRUE(KTGETCRC());
    EXPECT_TRUE(KTGETLOGHI());
    EXPECT_TRUE(KTGETLOGER());
    EXPECT_EQ(KTGETOVERW(), 1);
    EXPECT_FALSE(KTGETINCRE());
    EXPECT_FALSE(KTGETRESET());
    EXPECT_TRUE(KTGETINCEM());
    EXPECT_TRUE(KTGETUSETR());
    EXPECT_EQ(KTGETENCRY(), 0);
    EXPECT_STREQ(KTGETPASSW(), "");
    EXPECT_EQ(KTGETDISKT(0), 5);
    EXPECT_EQ(KTGETDISKT(1), 5);
    EXPECT_STREQ(KTGETMARK(), "TRELLWYN");
    // The mark occupies the eight bytes at offset 3 of the boot sector and has no terminating zero
    // there.
    EXPECT_EQ(std::memcmp(&g_engine.boot_sector[3], "TRELLWYN", 8), 0);
    for (int16_t i = 0; i < 4; ++i)
        EXPECT_EQ(KT_GETESTV(i), 0);
    EXPECT_STREQ(KTVERSION(), "1.05");
    EXPECT_EQ(KTERROR(), 0);
    EXPECT_EQ(KTDOSERROR(), 0);
    EXPECT_EQ(KTWANTVOLN(), 1);
    EXPECT_EQ(KTVOLNUM(), 0);
    EXPECT_FALSE(KTFORMATTI());
    EXPECT_STREQ(KTFILENAME(), "");
}

TEST_F(Settings, StringSettersNormalise) {
    // Setter and getter are held as function pointers, so one loop can serve all the string
    // settings.
    struct Case {
        const char* name;
        const char* (*set)(const char*);
        const char* (*get)();
        std::string argument;
        std::string stored;
    };
    // Names are upper-cased, cut to eight, cleaned of invalid characters and padded: "my.set"
    // becomes "MY_SET" plus two spaces. A leading space followed by text counts as invalid too, so
    // " a b" gives "_A_B" plus four. A directory of 131 characters is cut to 130 so that the added
    // backslash still fits into 131.
    const Case cases[] = {
        {"set name upper case, padded", KTSETSETNA, KTGETSETNA, "backup", "BACKUP  "},
        {"set name cut to 8", KTSETSETNA, KTGETSETNA, "monthly-archive", "MONTHLY-"},
        {"set name without a dot", KTSETSETNA, KTGETSETNA, "my.set", "MY_SET  "},
        {"set name, spaces inside", KTSETSETNA, KTGETSETNA, " a b", "_A_B    "},
        {"set name blank", KTSETSETNA, KTGETSETNA, "", "        "},
        {"log path upper case", KTSETLOGPA, KTGETLOGPA, "c:\\logs\\run.ktl", "C:\\LOGS\\RUN.KTL"},
        {"log path cut to 131", KTSETLOGPA, KTGETLOGPA, std::string(200, 'p'),
         std::string(131, 'P')},
        {"temp dir empty", KTSETTEMPD, KTGETTEMPD, "", ".\\"},
        {"temp dir drive", KTSETTEMPD, KTGETTEMPD, "c:", "C:"},
        {"temp dir gets a backslash", KTSETTEMPD, KTGETTEMPD, "c:\\tmp", "C:\\TMP\\"},
        {"temp dir keeps its backslash", KTSETTEMPD, KTGETTEMPD, "c:\\tmp\\", "C:\\TMP\\"},
        {"temp dir 131 characters", KTSETTEMPD, KTGETTEMPD, std::string(131, 'd'),
         std::string(130, 'D') + "\\"},
        {"begin date", KTSETBEGDA, KTGETBEGDA, "19950314", "19950314"},
        {"end date short", KTSETENDDA, KTGETENDDA, "1995", "1995    "},
        {"password keeps case, cut to 14", KTSETPASSW, KTGETPASSW, "Secret-Password-Long",
         "Secret-Passwor"},
        {"mark upper case, space padded", KTSETMARK, KTGETMARK, "abc", "ABC     "},
        {"mark invalid characters", KTSETMARK, KTGETMARK, "a*b?c.d", "A_B_C_D "},
        {"mark blank keeps the default", KTSETMARK, KTGETMARK, "   ", "TRELLWYN"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh state for each case, so that a setter which stored nothing cannot pass on the
        // value of the case before.
        g_engine = EngineState{};
        // This compares pointers, not text. The setter returns the caller's own string and not the
        // normalised copy.
        EXPECT_EQ(c.set(c.argument.c_str()), c.argument.c_str());
        EXPECT_EQ(c.get(), c.stored);
    }
}

// A null pointer is not the same as an empty text. Empty text is a value and is stored, blanking
// the set name for instance, while null leaves the setting as it was. The string setters answer
// null with an empty string, so the result can still be read.
TEST_F(Settings, StringSettersStoreNothingForAMissingText) {
    KTSETSETNA("daily");
    KTSETLOGPA("c:\\log.ktl");
    KTSETTEMPD("c:\\tmp");
    KTSETBEGDA("20240101");
    KTSETPASSW("secret");
    KTSETMARK("mine");
    KTSETBOOTM("Not a system disk.");
    KT_SETFILE("c:\\a.txt");
    EXPECT_STREQ(KTSETSETNA(nullptr), "");
    EXPECT_STREQ(KTSETLOGPA(nullptr), "");
    EXPECT_STREQ(KTSETTEMPD(nullptr), "");
    EXPECT_STREQ(KTSETBEGDA(nullptr), "");
    EXPECT_STREQ(KTSETPASSW(nullptr), "");
    EXPECT_STREQ(KTSETMARK(nullptr), "");
    KTSETBOOTM(nullptr);
    KT_SETFILE(nullptr);
    EXPECT_STREQ(KTGETSETNA(), "DAILY   ");
    EXPECT_STREQ(KTGETLOGPA(), "C:\\LOG.KTL");
    EXPECT_STREQ(KTGETTEMPD(), "C:\\TMP\\");
    EXPECT_STREQ(KTGETBEGDA(), "20240101");
    EXPECT_STREQ(KTGETPASSW(), "secret");
    EXPECT_STREQ(KTGETMARK(), "MINE    ");
    EXPECT_STREQ(KTGETBOOTM(), "Not a system disk.");
    EXPECT_STREQ(KTFILENAME(), "C:\\A.TXT");
}

TEST_F(Settings, MarkAndBootMessageLiveInTheBootSector) {
    KTSETMARK("disk1");
    EXPECT_EQ(std::memcmp(&g_engine.boot_sector[3], "DISK1   ", 8), 0);

    KTSETBOOTM("Not a system disk.");
    EXPECT_STREQ(reinterpret_cast<const char*>(&g_engine.boot_sector[0x60]), "Not a system disk.");
    const std::string long_text(500, 'm');
    KTSETBOOTM(long_text.c_str());
    // The text starts at 0x60, which is 96, and the last two bytes of the 512-byte sector are left
    // out. That leaves 414 bytes, of which 413 are text and one is the terminating zero at 0x1FD.
    EXPECT_EQ(std::string(KTGETBOOTM()), std::string(413, 'm'));
    EXPECT_EQ(g_engine.boot_sector[0x1FD], 0);
}

TEST_F(Settings, DiskSetNameIsAlwaysAValidName) {
    // Eight padded characters and the terminating zero.
    char name[9];
    kt_DiskSetName(name);
    // The set name is still blank here, and the function supplies "BACKUP" in its place.
    EXPECT_STREQ(name, "BACKUP  ");
    KTSETSETNA("weekly");
    kt_DiskSetName(name);
    EXPECT_STREQ(name, "WEEKLY  ");
}

TEST_F(Settings, IntegerSettersReturnTheArgumentAndReadBackSignExtended) {
    const struct {
        const char* name;
        int16_t (*set)(int16_t);
        int16_t (*get)();
        // Three values per case because the setter may return one number and the getter another. A
        // one-byte setting keeps the low byte and reads it as signed: 300 gives 44, and 200 gives
        // 200 - 256 = -56. Overwrite values 256 and -1 are stored as 2, since the low byte of 256
        // alone would read as the setting 0. The timeout is kept in 16 bits and returns -2
        // unchanged.
        int16_t argument, returned, read_back;
    } cases[] = {
        {"min saving 300", KTSETMINSV, KTGETMINSV, 300, 300, 44},
        {"min saving 200", KTSETMINSV, KTGETMINSV, 200, 200, -56},
        {"style 2", KTSETCMPST, KTGETCMPST, 2, 2, 2},
        {"overwrite 0", KTSETOVERW, KTGETOVERW, 0, 0, 0},
        {"overwrite 200", KTSETOVERW, KTGETOVERW, 200, 200, -56},
        {"overwrite 256 refuses every used disk", KTSETOVERW, KTGETOVERW, 256, 256, 2},
        {"overwrite -1", KTSETOVERW, KTGETOVERW, -1, -1, 2},
        {"change timeout", KTSETCHGTI, KTGETCHGTI, -2, -2, -2},
        {"encrypt 1", KTSETENCRY, KTGETENCRY, 1, 1, 1},
        {"encrypt -5", KTSETENCRY, KTGETENCRY, -5, 1, 1},
        {"encrypt 0", KTSETENCRY, KTGETENCRY, 0, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.set(c.argument), c.returned);
        EXPECT_EQ(c.get(), c.read_back);
    }
    KTSETENCRY(7);
    // Any non-zero argument is reduced to 1 before it is stored.
    EXPECT_EQ(g_engine.encrypt, 0x01);
}

TEST_F(Settings, LogicalSettersStoreFlagBytes) {
    const struct {
        bool (*set)(bool);
        bool (*get)();
        // Points straight at the byte in g_engine, which lets the test look past the getter.
        uint8_t* field;
    } cases[] = {
        {KTSETALWAY, KTGETALWAY, &g_engine.always_format},
        {KTSETFORMA, KTGETFORMA, &g_engine.format_enabled},
        {KTSETDETEC, KTGETDETEC, &g_engine.detect},
        {KTSETVERIF, KTGETVERIF, &g_engine.verify},
        {KTSETCRC, KTGETCRC, &g_engine.crc},
        {KTSETLOGHI, KTGETLOGHI, &g_engine.log_history},
        {KTSETLOGER, KTGETLOGER, &g_engine.log_errors},
        {KTSETINCRE, KTGETINCRE, &g_engine.incremental},
        {KTSETRESET, KTGETRESET, &g_engine.reset_archive},
        {KTSETINCEM, KTGETINCEM, &g_engine.include_empty},
        {KTSETUSETR, KTGETUSETR, &g_engine.use_true_name},
    };
    for (size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(i);
        const auto& c = cases[i];
        EXPECT_TRUE(c.set(true));
        // The getter takes any non-zero byte as true, so it could not reveal that something other
        // than FlagSet was stored.
        EXPECT_EQ(*c.field, FlagSet);
        EXPECT_TRUE(c.get());
        EXPECT_FALSE(c.set(false));
        EXPECT_EQ(*c.field, FlagClear);
        EXPECT_FALSE(c.get());
        *c.field = 0x01; // any non-zero byte reads as true
        EXPECT_TRUE(c.get());
    }
}

TEST_F(Settings, DiskTypeIsCheckedPerDrive) {
    const struct {
        int16_t drive, type, result;
    } cases[] = {{2, 3, -1}, {0, 5, -1}, {0, -1, -1}, {-1, 3, -1}, {1, 4, 4}, {0, 0, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.drive << "," << c.type);
        // Both drives are remembered, because a refused call with a bad index must not change the
        // other drive either.
        const uint8_t before[2] = {g_engine.disk_type[0], g_engine.disk_type[1]};
        EXPECT_EQ(KTSETDISKT(c.drive, c.type), c.result);
        if (c.result < 0) {
            EXPECT_EQ(g_engine.disk_type[0], before[0]);
            EXPECT_EQ(g_engine.disk_type[1], before[1]);
        } else {
            EXPECT_EQ(KTGETDISKT(c.drive), c.type);
        }
    }
    EXPECT_EQ(KTGETDISKT(2), -1);
    EXPECT_EQ(KTGETDISKT(-1), -1);
}

TEST_F(Settings, ForcedCompressionType) {
    const struct {
        int16_t method, result, read_back;
        bool clears_fast;
    } cases[] = {{1, 1, 1, false},
                 {2, -1, -1, false},
                 {0, 0, 0, false},
                 {-1, -1, -1, false},
                 {3, 3, 3, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.method);
        // Set again for each case, since method 3 clears it.
        g_engine.fast_machine = FlagSet;
        EXPECT_EQ(KTSETCMPTY(c.method), c.result);
        EXPECT_EQ(KTGETCMPTY(), c.read_back);
        EXPECT_EQ(g_engine.fast_machine, c.clears_fast ? FlagClear : FlagSet);
    }
}

TEST_F(Settings, EstimatesOutsideTheTableAreIgnored) {
    KT_SETESTV(3, 100000);
    EXPECT_EQ(KT_GETESTV(3), 100000);
    // All four entries are kept for comparison, together with another counter of the state,
    // because a write through a bad index would land in one of them or in a neighbouring member.
    const int32_t before[4] = {g_engine.estimates[0], g_engine.estimates[1], g_engine.estimates[2],
                               g_engine.estimates[3]};
    const int32_t guard = g_engine.file_bytes_read;
    for (int16_t index : {int16_t{4}, int16_t{-1}, int16_t{1000}}) {
        KT_SETESTV(index, 77);
        // An index outside 0 to 3 reads as 0, the same as an entry that was not set.
        EXPECT_EQ(KT_GETESTV(index), 0);
    }
    EXPECT_EQ(std::memcmp(before, g_engine.estimates, sizeof before), 0);
    EXPECT_EQ(g_engine.file_bytes_read, static_cast<uint32_t>(guard));
}

TEST_F(Settings, SetFileRenamesTheRecordAndItsLength) {
    KT_SETFILE("c:\\data\\report.txt");
    EXPECT_STREQ(KTFILENAME(), "C:\\DATA\\REPORT.TXT");
    // The record starts with its own length as a little-endian word: 18 fixed bytes plus the name
    // and its terminating zero. The name here has 18 characters, hence 18 + 19 = 37.
    EXPECT_EQ(load_le16(g_engine.file.record), 18 + 19);

    const std::string long_name(200, 'n');
    KT_SETFILE(long_name.c_str());
    EXPECT_EQ(std::string(KTFILENAME()), std::string(130, 'N'));
    // The name was cut to 130 characters, so the length is 18 + 130 + 1 = 149.
    EXPECT_EQ(load_le16(g_engine.file.record), 149);

    // Once the record is going into the stream, it stays as it was.
    g_engine.stream.begin_state = 0;
    g_engine.stream.emit_state = 3;
    KT_SETFILE("other");
    EXPECT_EQ(load_le16(g_engine.file.record), 149);
    EXPECT_EQ(std::string(KTFILENAME()), std::string(130, 'N'));
}

TEST_F(Settings, QueriesReadTheState) {
    g_engine.file.record[6] = 3;
    // The value has its top bit set. KTFILESIZE returns the same 32 bits as a signed number, so
    // sizes from 2 GiB upwards come back negative.
    store_le32(&g_engine.file.record[14], 0x89ABCDEF);
    g_engine.dos_error = 0x80;
    g_engine.volume_bytes = 123456;
    EXPECT_EQ(KTCMPTYPE(), 3);
    EXPECT_EQ(KTFILESIZE(), static_cast<int32_t>(0x89ABCDEF));
    EXPECT_EQ(KTDOSERROR(), 0x80);
    EXPECT_EQ(KTVOLBYTES(), 123456);
    KT_SETWANT(-3);
    // KT_SETWANT does no range check on the volume number, and a negative one is read back as
    // given.
    EXPECT_EQ(KTWANTVOLN(), -3);
}

TEST_F(Settings, NoSetterTouchesTheErrorState) {
    // Both codes start out non-zero, so a setter that cleared them would be noticed as well as one
    // that set them.
    g_engine.error = 307;
    g_engine.dos_error = 21;
    // Refusals, over-long text and a bad index are used because these are the calls most likely to
    // report an error. A refusal shows in the return value alone.
    KTSETDISKT(9, 9);
    KTSETCMPTY(2);
    KTSETTEMPD(std::string(300, 'x').c_str());
    KT_SETESTV(9, 1);
    EXPECT_EQ(KTERROR(), 307);
    EXPECT_EQ(KTDOSERROR(), 21);
}

} // namespace
