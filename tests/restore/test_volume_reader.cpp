// Opening restore volumes (identity, media type, sequence, password) and walking their indexes.
#include <gtest/gtest.h>

#include <cstring>

#include "engine/core/engine_state.h"
#include "engine/core/kt_api.h"
#include "platform/bytes.h"
#include "platform/machine.h"
#include "platform/media/medium_faulty.h"
#include "tests/restore/restore_harness.h"

namespace restoretest {
namespace {

constexpr media::DiskType Type = media::DiskType::Mb144;
// Passed to KT_RVOLBEG, this mode takes a volume whatever number or set is wanted. Mode 0 checks
// the disk against the wanted number and the set already opened.
constexpr int16_t AnyVolume = 1;

// SPAN.BIN is random, so it does not shrink. Its 3,100,000 bytes are more than two 1.44 MB disks
// hold and less than three do, so volume 2 carries nothing but its data, and the log's record
// comes on volume 3.
std::vector<SourceSpec> three_volume_files() {
    return {{"A.TXT", text_bytes(2000, 1), 0x20},
            {"SPAN.BIN", random_bytes(3'100'000, 2), 0x20},
            {"Z.TXT", text_bytes(1000, 3), 0x20},
            {"LOG.KTL", text_bytes(500, 4), 0x20, 0x1E6E, 0x645C, qvtest::FileRole::Log}};
}

// Disks are patched and opened as copies, so those in disks_ stay as make_set wrote them and one
// set can serve every case of a loop. The tests tell the readers' results apart by value: 2 is a
// record ready to restore, 3 the log record that ends the walk, 6 a call for another disk, and -1
// a refusal with its reason in KTERROR.
class VolumeReader : public RestoreFixture {
  protected:
    // Patches bytes of the first sector of a disk's boot sector or root directory.
    void patch_sector(media::Medium& disk, uint16_t lsn, size_t offset, const void* bytes,
                      size_t count) {
        // Sectors are written whole, so the old contents are read first and only the patched bytes
        // differ. offset + count must stay within the 512 bytes, which nothing here checks.
        uint8_t sector[media::SectorBytes];
        read_lsn(disk, Type, lsn, sector);
        std::memcpy(sector + offset, bytes, count);
        write_lsn(disk, Type, lsn, sector);
    }
    void patch_index(media::Medium& disk, size_t offset, const std::vector<uint8_t>& bytes) {
        // The directory file takes 8 sectors of 512 bytes, 4096 in all. The patch may end exactly
        // there, as 4080 bytes from offset 16 do, but not beyond, because the copy below has no
        // bound of its own.
        std::vector<uint8_t> index(4096);
        for (uint16_t i = 0; i < 8; ++i)
            read_lsn(disk, Type, static_cast<uint16_t>(directory_lsn(Type) + i),
                     index.data() + i * 512);
        std::copy(bytes.begin(), bytes.end(), index.begin() + static_cast<long>(offset));
        for (uint16_t i = 0; i < 8; ++i)
            write_lsn(disk, Type, static_cast<uint16_t>(directory_lsn(Type) + i),
                      index.data() + i * 512);
    }
    // Puts a fresh copy into bay 0, replacing the disk of the case before, and returns what
    // KT_RVOLBEG says of it. Later changes to the caller's disk do not reach the inserted one.
    int16_t open_copy(media::Medium& disk, int16_t mode = 0) {
        machine().insert(0, copy_disk(disk));
        return KT_RVOLBEG(mode);
    }
};

TEST_F(VolumeReader, RefusesDisksThatAreNotOurs) {
    make_set({{"A.TXT", text_bytes(100, 1), 0x20}}, options_for(Type));
    struct Case {
        const char* what;
        uint16_t lsn;
        size_t offset;
        std::vector<uint8_t> bytes;
        int16_t error;
    };
    // Each case breaks one mark of an otherwise good disk. On a 1.44 MB disk the root directory
    // begins at sector 1 + 2 * 9 = 19, and byte 64 there is its third 32-byte entry, the directory
    // file's. The last case stores 05A0h = 1440 total sectors, the count of a 720K disk, and so
    // gets the media type error 304 instead of 308.
    const Case cases[] = {
        {"another program's OEM name", 0, 3, {'M', 'S', 'D', 'O', 'S', '5', '.', '0'}, 308},
        {"no boot signature", 0, 0x1FE, {0x00, 0x00}, 308},
        {"directory file of another name", 19, 64, {'O', 'T', 'H', 'E', 'R', ' ', ' ', ' '}, 308},
        {"another media type's total sectors", 0, 0x13, {0xA0, 0x05}, 304},
    };
    begin_restore();
    // Kept as a string, so the comparisons in the loop are with the text as it was before the
    // first refusal and not with a pointer into the engine.
    const std::string label_before = KTVOLLABEL();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto disk = copy_disk(*disks_[0]);
        patch_sector(*disk, c.lsn, c.offset, c.bytes.data(), c.bytes.size());
        EXPECT_EQ(open_copy(*disk), -1);
        EXPECT_EQ(KTERROR(), c.error);
        // Nothing of the refused disk was taken.
        EXPECT_EQ(g_engine.source_handle, HandleNone);
        EXPECT_EQ(KTVOLLABEL(), label_before);
    }
    EXPECT_EQ(open_copy(*disks_[0]), 0);
    // The label is the set's date and time words in hexadecimal, 1E6E and 645C, followed by the
    // volume number in three digits.
    EXPECT_STREQ(KTVOLLABEL(), "1E6E645C001");
    // The template keeps the disk's boot sector, with the byte after the message cleared.
    EXPECT_EQ(g_engine.boot_sector[0x1FD], 0);
}

// The boot sector lies on cylinder 0, head 0, so failing that track stops the open at its first
// read. A sector or address mark that is not found counts as a wrong media type, 304, while a bad
// checksum is a read error of its own, 206. KTDOSERROR keeps the raw status in each case.
TEST_F(VolumeReader, SectorReadFailuresNameTheCause) {
    make_set({{"A.TXT", text_bytes(100, 1), 0x20}}, options_for(Type));
    begin_restore();
    const struct {
        bios::Status status;
        int16_t error;
    } cases[] = {{bios::Status::SectorNotFound, 304},
                 {bios::Status::AddressMarkNotFound, 304},
                 {bios::Status::BadCrc, 206}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "status " << static_cast<int>(c.status));
        auto faulty = std::make_unique<media::FaultyMedium>(copy_disk(*disks_[0]));
        faulty->fail_track(0, 0, c.status);
        machine().insert(0, std::move(faulty));
        EXPECT_EQ(KT_RVOLBEG(0), -1);
        EXPECT_EQ(KTERROR(), c.error);
        EXPECT_EQ(KTDOSERROR(), static_cast<int16_t>(c.status));
    }
    // An empty drive has its own error, 300, so it is not mistaken for a disk of the wrong type.
    machine().eject(0);
    EXPECT_EQ(KT_RVOLBEG(0), -1);
    EXPECT_EQ(KTERROR(), 300);
}

TEST_F(VolumeReader, DiskOfAnotherSizeIsAnotherMediaType) {
    options_.type = media::DiskType::Kb720;
    make_set({{"A.TXT", text_bytes(100, 1), 0x20}}, options_);
    // The set is written as 720K, and the type is put back before begin_restore, so the restore
    // expects 1.44 MB. The order matters: with the type still at 720K the disk would be the
    // expected one.
    options_.type = Type;
    begin_restore();
    // A 1.44 MB drive reads 720K disks as well, so the refusal comes from the type of the disk and
    // not from a drive unable to read it.
    machine().bays[0].type = pc::DriveType::Mb144;
    machine().insert(0, copy_disk(*disks_[0]));
    EXPECT_EQ(KT_RVOLBEG(0), -1);
    EXPECT_EQ(KTERROR(), 304);
}

TEST_F(VolumeReader, VolumesOutOfSequence) {
    make_set(three_volume_files(), options_for(Type));
    ASSERT_EQ(disks_.size(), 3u);
    begin_restore();
    // With 2 wanted, volume 3 is refused, yet KTVOLNUM tells which volume was found and the wanted
    // number stays at 2. Opening the same disk with AnyVolume then moves the wanted number to 3.
    KT_SETWANT(2);
    EXPECT_EQ(open_copy(*disks_[2]), -1);
    EXPECT_EQ(KTERROR(), 309);
    EXPECT_EQ(KTVOLNUM(), 3);
    EXPECT_EQ(KTWANTVOLN(), 2);
    EXPECT_EQ(KT_RVOLBEG(AnyVolume), 0);
    EXPECT_EQ(KTWANTVOLN(), 3);
    EXPECT_STREQ(KTVOLLABEL(), "1E6E645C003");

    KT_RVOLEND();
    // A wanted number of -1 lets even mode 0 take whichever volume comes, and the wanted number
    // then becomes that of the volume taken.
    KT_SETWANT(-1);
    EXPECT_EQ(open_copy(*disks_[1]), 0);
    EXPECT_EQ(KTVOLNUM(), 2);
    EXPECT_EQ(KTWANTVOLN(), 2);
}

TEST_F(VolumeReader, VolumeOfAnotherSetIsOutOfSequence) {
    make_set(three_volume_files(), options_for(Type));
    // Moved out so that make_set can fill disks_ with the second set while the first is kept.
    auto first_set = std::move(disks_);
    // Two seconds later the clock makes another set identity.
    clock().set_ticks(pc::ticks_of_time(FixedHour, FixedMinute, FixedSecond + 2, 50));
    std::filesystem::remove_all(source_dir());
    std::filesystem::create_directories(source_dir());
    make_set(three_volume_files(), options_for(Type));
    auto second_set = std::move(disks_);

    begin_restore();
    ASSERT_EQ(open_copy(*first_set[0]), 0);
    const std::string label = KTVOLLABEL();
    // Closing the volume does not forget its set. The disk offered next has the wanted number 2
    // but another identity, so it is refused with 309 and the label remains that of the first set.
    KT_RVOLEND();
    KT_SETWANT(2);
    EXPECT_EQ(open_copy(*second_set[1]), -1);
    EXPECT_EQ(KTERROR(), 309);
    EXPECT_EQ(KTVOLNUM(), 2);
    EXPECT_EQ(KTVOLLABEL(), label);
    EXPECT_EQ(open_copy(*first_set[1]), 0);
    // Taking the other set on purpose is still possible.
    KT_RVOLEND();
    EXPECT_EQ(open_copy(*second_set[1], AnyVolume), 0);
    EXPECT_NE(KTVOLLABEL(), label);
}

TEST_F(VolumeReader, PasswordsMustMatchExactly) {
    const std::vector<SourceSpec> files = {{"SECRET.TXT", text_bytes(20000, 7), 0x20}};
    make_set(files, options_for(Type, 1, -1, true, "SECRET", true));
    begin_restore("WRONG");
    // The wrong passwords cover a different word, one letter too many, none at all, one too few
    // and another case. A comparison of only a prefix, or one blind to case, would let some of
    // them through.
    for (const char* wrong : {"WRONG", "SECRETX", "", "SECRE", "secret"}) {
        SCOPED_TRACE(wrong);
        KTSETPASSW(wrong);
        EXPECT_EQ(open_copy(*disks_[0]), -1);
        EXPECT_EQ(KTERROR(), 102);
    }
    // The right password given after a refusal also deciphers the data.
    KTSETPASSW("SECRET");
    ASSERT_EQ(open_copy(*disks_[0]), 0);
    ASSERT_EQ(KT_RREADHE(0), 2);
    EXPECT_TRUE(restore_current(target_of(KTFILENAME())).ok());
    expect_restored(files);
}

TEST_F(VolumeReader, SetWithoutPasswordOpensWhateverIsSet) {
    const std::vector<SourceSpec> files = {{"PLAIN.TXT", runs_bytes(30000, 8), 0x20}};
    make_set(files, options_for(Type, 1, -1, true, "", true));
    // A password is set although the set has none. It must neither stop the open nor be applied to
    // the data, which the comparison at the end would show.
    begin_restore("SOMETHING");
    ASSERT_EQ(open_copy(*disks_[0]), 0);
    ASSERT_EQ(KT_RREADHE(0), 2);
    EXPECT_TRUE(restore_current(target_of(KTFILENAME())).ok());
    expect_restored(files);
}

TEST_F(VolumeReader, VolumeFilledByOneFilesData) {
    make_set(three_volume_files(), options_for(Type));
    ASSERT_EQ(disks_.size(), 3u);
    begin_restore();
    // Volume 2 has no record, so both readers answer 6, but they look in opposite directions:
    // KT_RREADHE asks for volume 3, where the next record would be, and KT_RLOGHEA for volume 1,
    // because it searches backwards. The wanted number is put back to 2 between them.
    KT_SETWANT(2);
    ASSERT_EQ(open_copy(*disks_[1]), 0);
    EXPECT_EQ(KT_RREADHE(0), 6);
    EXPECT_EQ(KTWANTVOLN(), 3);
    KT_SETWANT(2);
    EXPECT_EQ(KT_RLOGHEA(0), 6);
    EXPECT_EQ(KTWANTVOLN(), 1);
}

TEST_F(VolumeReader, LogRecordEndsTheWalkAndIsFoundFromTheLastDisk) {
    const std::vector<SourceSpec> files = three_volume_files();
    make_set(files, options_for(Type));
    begin_restore();
    const RestoreResult walk = restore_all();
    EXPECT_EQ(walk.last, 3);
    EXPECT_TRUE(KT_ISLOGFI());
    EXPECT_NE(std::string(KTFILENAME()).find("LOG.KTL"), std::string::npos);

    // The last disk is opened by itself, out of order. KT_RLOGHEA goes to the log's record
    // directly and returns 2, with no walk through the files before it.
    ASSERT_EQ(open_copy(*disks_.back(), AnyVolume), 0) << KTERROR() << " " << KTDOSERROR();
    ASSERT_EQ(KT_RLOGHEA(0), 2);
    EXPECT_TRUE(KT_ISLOGFI());
    EXPECT_TRUE(restore_current(target_dos("LOG.KTL")).ok());
    SourceSpec log = files.back();
    log.role = qvtest::FileRole::Ordinary;
    expect_restored({log});

    // After an ordinary record the flag is clear, and the record reads as a search record.
    KT_RVOLEND();
    ASSERT_EQ(open_copy(*disks_[0], AnyVolume), 0);
    ASSERT_EQ(KT_RREADHE(0), 2);
    EXPECT_FALSE(KT_ISLOGFI());
    // The layout is that of a DOS search record: attribute at 21, time at 22, date at 24 and size
    // at 26. The bytes sampled outside these fields, including 30 and 41 in the name field, must
    // be zero.
    const uint8_t* dta = KT_FILEDTA();
    EXPECT_EQ(dta[21], 0x20);
    EXPECT_EQ(load_le16(dta + 22), 0x645C);
    EXPECT_EQ(load_le16(dta + 24), 0x1E6E);
    EXPECT_EQ(load_le32(dta + 26), 2000u);
    for (size_t i : {0u, 20u, 30u, 41u})
        EXPECT_EQ(dta[i], 0) << i;
    EXPECT_EQ(KT_RFLUSH(), 2);
}

// The log's data run from the volume holding its record onto the last volume, which holds no
// record at all: KT_RLOGHEA asks for the previous disk, and the log is read on to its end.
TEST_F(VolumeReader, LogRunningOntoALastVolumeWithoutRecords) {
    // The log alone, 1,700,000 random bytes, is larger than a 1.44 MB disk. Its record therefore
    // lies on volume 1 and its data end on volume 2.
    std::vector<SourceSpec> files = {
        {"A.TXT", text_bytes(3000, 1), 0x20},
        {"LOG.KTL", random_bytes(1'700'000, 5), 0x20, 0x1E6E, 0x645C, qvtest::FileRole::Log}};
    make_set(files, options_for(Type));
    ASSERT_EQ(disks_.size(), 2u);
    begin_restore();
    ASSERT_EQ(open_copy(*disks_[1], AnyVolume), 0);
    EXPECT_EQ(KT_RLOGHEA(0), 6);
    EXPECT_EQ(KTWANTVOLN(), 1);
    ASSERT_EQ(change_to_wanted(), 0);
    ASSERT_EQ(KT_RLOGHEA(0), 2);
    EXPECT_TRUE(KT_ISLOGFI());
    // The restore starts on volume 1 and has to change back to volume 2 for the rest of the data,
    // which KTVOLNUM confirms.
    const FileResult log = restore_current(target_dos("LOG.KTL"));
    EXPECT_TRUE(log.ok()) << log.error;
    EXPECT_EQ(KTVOLNUM(), 2);
    files[1].role = qvtest::FileRole::Ordinary;
    expect_restored({files[1]});
}

// A record at an offset whose low 16 bits are FFFFh is an ordinary entry for both readers.
TEST_F(VolumeReader, OffsetEndingInFFFFIsNoMarker) {
    const std::string first_name = source_dos("A.BIN");
    // A record is 18 bytes, the name and its zero, and two more bytes follow the data. With a name
    // of 20 characters the record takes 39 bytes, so the data must be 131071 - 39 - 2 = 131030
    // bytes long for the next record to begin at 1FFFFh. The data are random and must take as many
    // bytes on the disk as in the file.
    const uint32_t first_record = 18 + static_cast<uint32_t>(first_name.size()) + 1;
    const uint32_t first_size = 0x1FFFF - first_record - 2;
    const std::vector<SourceSpec> files = {
        {"A.BIN", random_bytes(first_size, 1), 0x20},
        {"B.KTL", text_bytes(300, 2), 0x20, 0x1E6E, 0x645C, qvtest::FileRole::Log}};
    make_set(files, options_for(Type, 0));
    begin_restore();
    ASSERT_EQ(open_copy(*disks_[0]), 0);
    ASSERT_EQ(KT_RREADHE(0), 2);
    // In the index this offset is the bytes FF FF 01. The end markers also begin with FF FF and
    // differ only in the third byte, so a reader that looked at two bytes would stop here.
    EXPECT_EQ(g_engine.restore.next_record, 0x1FFFFu);
    EXPECT_TRUE(restore_current(target_of(KTFILENAME())).ok());
    ASSERT_EQ(KT_RREADHE(0), 3);
    EXPECT_EQ(g_engine.restore.record_offset, 0x1FFFFu);
    EXPECT_EQ(KT_RLOGHEA(0), 2);
    EXPECT_EQ(g_engine.restore.record_offset, 0x1FFFFu);
    expect_restored({files[0]});
}

TEST_F(VolumeReader, RemovedDiskRepeatsTheSameRecord) {
    make_set(three_volume_files(), options_for(Type));
    begin_restore();
    auto faulty = std::make_unique<media::FaultyMedium>(copy_disk(*disks_[0]));
    // The machine takes ownership of the medium below. This reference stays usable because the
    // disk is not replaced during the test.
    media::FaultyMedium& drive = *faulty;
    machine().insert(0, std::move(faulty));
    ASSERT_EQ(KT_RVOLBEG(0), 0);
    ASSERT_EQ(KT_RREADHE(0), 2);
    drive.remove_now();
    EXPECT_EQ(KT_RREADHE(0), -1);
    EXPECT_EQ(KTERROR(), 205);
    // The index begins at byte 16 and has 3 bytes an entry, so 19 means that one record was read.
    // The failed read must not advance it, or SPAN.BIN would be skipped once the disk is back. The
    // repeated read moves it to 22.
    EXPECT_EQ(g_engine.dir_offset, 19);
    drive.put_back();
    ASSERT_EQ(KT_RREADHE(0), 2);
    EXPECT_NE(std::string(KTFILENAME()).find("SPAN.BIN"), std::string::npos);
    EXPECT_EQ(g_engine.dir_offset, 22);
    EXPECT_EQ(KT_RREADHE(0), 6);
}

TEST_F(VolumeReader, ReopeningWithoutClosingLeaksNoHandle) {
    make_set({{"A.TXT", text_bytes(100, 1), 0x20}}, options_for(Type));
    begin_restore();
    machine().insert(0, copy_disk(*disks_[0]));
    // DOS has far fewer handles than this.
    for (int i = 0; i < 100; ++i)
        ASSERT_EQ(KT_RVOLBEG(AnyVolume), 0) << "open " << i << " error " << KTERROR();
    // One close is enough after a hundred opens, since each open has released the handle of the
    // one before.
    KT_RVOLEND();
    EXPECT_EQ(g_engine.source_handle, HandleNone);
}

TEST_F(VolumeReader, DamagedRecordsAreRefusedAndPassed) {
    const std::vector<SourceSpec> files = {{"A.TXT", text_bytes(100, 1), 0x20},
                                           {"B.TXT", text_bytes(100, 2), 0x20}};
    make_set(files, options_for(Type));
    const uint32_t first_length = 18 + static_cast<uint32_t>(source_dos("A.TXT").size()) + 1;
    // Offsets count from the start of the data file, where the first record lies: its length word
    // at 0, its kind at 2 and the zero of its name at first_length - 1. Length 10h is 16, less
    // than the 18 bytes that come before the name. The last case stores first_length + 110 in one
    // byte, so the source path may have at most 126 characters before the value is cut.
    const struct {
        const char* what;
        uint32_t offset;
        std::vector<uint8_t> bytes;
    } cases[] = {
        {"length 0", 0, {0x00, 0x00}},
        {"length 300", 0, {0x2C, 0x01}},
        {"length past the name", 0, {0x10, 0x00}},
        {"kind byte", 2, {0x02}},
        {"name without its zero", first_length - 1, {'X'}},
        {"length running into the next record",
         0,
         {static_cast<uint8_t>(first_length + 110), 0x00}},
    };
    begin_restore();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto disk = copy_disk(*disks_[0]);
        patch_data_file(*disk, Type, c.offset, c.bytes);
        ASSERT_EQ(open_copy(*disk), 0);
        // A damaged record is reported once with 308 and leaves no file name, but unlike a removed
        // disk it is passed: the next call returns the record after it.
        EXPECT_EQ(KT_RREADHE(0), -1);
        EXPECT_EQ(KTERROR(), 308);
        EXPECT_STREQ(KTFILENAME(), "");
        ASSERT_EQ(KT_RREADHE(0), 2);
        EXPECT_NE(std::string(KTFILENAME()).find("B.TXT"), std::string::npos);
        KT_RVOLEND();
    }
}

// An index that cannot be right is not followed: the volume's records are found by walking its
// data file, and the index is made again from them.
TEST_F(VolumeReader, IndexWithoutMarkerOrWithOffsetsPastTheEndIsWalked) {
    make_set({{"A.TXT", text_bytes(100, 1), 0x20}}, options_for(Type));
    begin_restore();
    // In the first case the 4080 bytes fill the index from byte 16 to its end with entries of
    // 010101h and no marker. In the second the bytes 00 00 10 give offset 100000h, 1,048,576, far
    // past the end of a data file with one file of 100 bytes.
    const struct {
        const char* what;
        std::vector<uint8_t> index;
    } cases[] = {{"no marker anywhere", std::vector<uint8_t>(4080, 0x01)},
                 {"offset past the end of the data file", {0x00, 0x00, 0x10}}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto disk = copy_disk(*disks_[0]);
        patch_index(*disk, 16, c.index);
        // The call that returns 6 at the end of a case moves the wanted number on to the next
        // volume. Without this line the second case would refuse volume 1 as out of sequence.
        KT_SETWANT(1);
        ASSERT_EQ(open_copy(*disk), 0) << KTERROR();
        EXPECT_TRUE(KTWALKED());
        EXPECT_EQ(KTUNREADAB(), 0);
        ASSERT_EQ(KT_RREADHE(0), 2);
        EXPECT_TRUE(std::string(KTFILENAME()).ends_with("\\A.TXT")) << KTFILENAME();
        // Without the log at its end, the walk cannot tell that the set ends here.
        EXPECT_EQ(KT_RREADHE(0), 6);
        KT_RVOLEND();
    }
}

} // namespace
} // namespace restoretest
