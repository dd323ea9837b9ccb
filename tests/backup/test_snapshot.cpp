// The engine state snapshot: its byte layout in the temporary file, KT_BRESTST putting back
// the same state however often it is called, and whole backups in which a disk fails and its
// volume is written again on another disk, compared byte for byte with a run without the fault.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "engine/backup/backup_stream.h"
#include "engine/backup/snapshot.h"
#include "engine/core/engine_state.h"
#include "engine/core/kt_api.h"
#include "engine/core/lifecycle.h"
#include "engine/core/work_memory.h"
#include "platform/bytes.h"
#include "platform/dos/dos.h"
#include "platform/media/medium_faulty.h"
#include "tests/support/backup_driver.h"
#include "tests/support/engine_fixture.h"
#include "tests/support/stream_oracle.h"

namespace {

using qvtest::BackupCall;

// The generator is seeded, so the same arguments give the same bytes on every run. LZW gains
// nothing on such noise, and the cases below that expect KtMethodStored at the failure depend on
// that.
std::vector<uint8_t> random_bytes(size_t count, uint32_t seed) {
    std::mt19937 generator(seed);
    std::vector<uint8_t> bytes(count);
    for (auto& b : bytes)
        b = static_cast<uint8_t>(generator());
    return bytes;
}

// Words from a vocabulary with a random number in each: method 1 compresses them to about half.
std::vector<uint8_t> text_bytes(size_t count, uint32_t seed) {
    static const char* const words[] = {"disk ",   "volume ", "track ",
                                        "sector ", "backup ", "restore "};
    std::mt19937 generator(seed);
    std::vector<uint8_t> bytes;
    while (bytes.size() < count) {
        const std::string word =
            words[generator() % std::size(words)] + std::to_string(generator() % 1000) + " ";
        bytes.insert(bytes.end(), word.begin(), word.end());
    }
    // The loop stops only after a whole word has been added, so up to one word too much is cut off
    // here and the size is exactly count.
    bytes.resize(count);
    return bytes;
}

class Snapshot : public EngineFixture {
  protected:
    qvtest::MachineOptions machine_options() const override {
        qvtest::MachineOptions options;
        // Time may move here because these tests compare states and blocks within one run.
        // VolumeRewrite compares the disks of two runs and overrides this.
        options.clock = qvtest::ClockKind::Advancing;
        return options;
    }

    // The file is written through its host name and handed back under its DOS name, both meaning
    // the same directory. The stream is closed when the function returns, so the bytes are on disk
    // before the engine opens the file.
    std::string make_file(const std::string& name, const std::vector<uint8_t>& bytes) {
        std::ofstream out(host_temp() / name, std::ios::binary);
        out.write(reinterpret_cast<const char*>(bytes.data()),
                  static_cast<std::streamsize>(bytes.size()));
        return dos_path(host_temp()) + name;
    }
};

// Gives the saved fields recognisable values, saves, then reads the file raw and checks every
// offset as a literal number. Moving or widening a field in the snapshot therefore fails here even
// if saving and loading still agree with each other.
TEST_F(Snapshot, TemporaryFileLayout) {
    ASSERT_EQ(init_engine(), 0);
    StreamState& s = g_engine.stream;
    g_engine.file_bytes_read = 0x11223344;
    g_engine.total_bytes_read = 0x55667788;
    g_engine.total_bytes_written = 0x99AABBCC;
    g_engine.file.crc = 0xBEEF;
    g_engine.file.end_of_input = FlagSet;
    g_engine.cipher_state = 0x1234;
    s.begin_state = -1;
    s.block_state = 1;
    s.end_state = 0;
    s.emit_state = 3;
    s.block_length = 8000;
    s.emit_space = 4608;
    // These three values fit together: of a block of 8000 bytes, 7923 have gone out and 77 remain.
    s.emit_remaining = 77;
    s.emit_offset = 7923;
    s.ahead_pos = 300;
    s.ahead_count = 8192;
    // Each record byte holds its own index, so a shifted copy shows at once: index 149 must turn
    // up at offset 39 + 149 = 188.
    for (size_t i = 0; i < record::AreaBytes; ++i)
        g_engine.file.record[i] = static_cast<uint8_t>(i);
    // This has to follow the fill above, which would overwrite the method byte with its index.
    // With the run-length method the snapshot ends in that compressor's four state bytes, set on
    // the next line.
    g_engine.file.record[record::Method] = KtMethodRunLength;
    g_engine.rle.compressor = {0, 1, 9, 0x61};
    {
        // The inner scope ends both locks before the snapshot is saved. The two buffers get
        // different patterns so that the border between them can be found in the file.
        BufferLock input{g_engine.input_buf, Contents::Modified};
        BufferLock output{g_engine.output_buf, Contents::Modified};
        std::fill(input.data(), input.data() + InputBufferBytes, 0xA5);
        std::fill(output.data(), output.data() + OutputBufferBytes, 0x5A);
    }
    ASSERT_EQ(kt_SaveSnapshot(), 0);

    const dos::Result opened = dos::open(KTTEMPNAME(), dos::OpenRead | dos::ShareDenyNone);
    ASSERT_TRUE(opened.ok());
    // The buffer has room for 100 bytes more than the fixed part, so a snapshot that is too long
    // shows up in the size check below instead of being cut off by the read.
    std::vector<uint8_t> file(snapshot::Compressor + 100);
    const dos::Result read = dos::read(static_cast<uint16_t>(opened.value), file.data(),
                                       static_cast<uint16_t>(file.size()));
    ASSERT_TRUE(read.ok());
    file.resize(read.value);
    dos::close(static_cast<uint16_t>(opened.value));
    ASSERT_EQ(file.size(), snapshot::Compressor + 4);
    // Numbers are stored low byte first and without padding: three 32-bit counters at 0, 4 and 8,
    // the CRC at 12, a single flag byte at 14, and then 16-bit words at the odd offsets 15 and 17.
    EXPECT_EQ(load_le32(&file[0]), 0x11223344u);
    EXPECT_EQ(load_le32(&file[4]), 0x55667788u);
    EXPECT_EQ(load_le32(&file[8]), 0x99AABBCCu);
    EXPECT_EQ(load_le16(&file[12]), 0xBEEF);
    EXPECT_EQ(file[14], 0xFF);
    EXPECT_EQ(load_le16(&file[15]), 0x1234);
    EXPECT_EQ(load_le16(&file[17]), 0xFFFF); // no source file open
    // The ten stream words in file order, from begin_state to ahead_count. The -1 in begin_state
    // appears as FFFFh. Word i lies at 19 + 2 * i, so the block length, word 4, is at 27, and the
    // last word ends at 38, just before the record.
    const uint16_t words[] = {0xFFFF, 1, 0, 3, 8000, 4608, 77, 7923, 300, 8192};
    for (size_t i = 0; i < std::size(words); ++i)
        EXPECT_EQ(load_le16(&file[19 + 2 * i]), words[i]) << "word " << i;
    EXPECT_EQ(file[39], 0);
    EXPECT_EQ(file[39 + 149], 149);
    // The first and last byte of each buffer are checked: input fills 189 to 8380 and output 8381
    // to 16572, 8192 bytes each. The compressor state follows at 16573.
    EXPECT_EQ(file[189], 0xA5);
    EXPECT_EQ(file[8380], 0xA5);
    EXPECT_EQ(file[8381], 0x5A);
    EXPECT_EQ(file[16572], 0x5A);
    EXPECT_EQ(std::vector<uint8_t>(file.begin() + 16573, file.end()),
              (std::vector<uint8_t>{0, 1, 9, 0x61}));
}

// Everything KT_BRESTST puts back, as bytes.
std::vector<uint8_t> fingerprint() {
    std::vector<uint8_t> out;
    // Appends the value's bytes as they lie in memory. Host byte order does no harm, since a
    // fingerprint is only compared with another from the same process.
    auto add = [&out](const auto& value) {
        const auto* bytes = reinterpret_cast<const uint8_t*>(&value);
        out.insert(out.end(), bytes, bytes + sizeof value);
    };
    const StreamState& s = g_engine.stream;
    for (const int16_t v : {s.begin_state, s.block_state, s.end_state, s.emit_state})
        add(v);
    for (const uint16_t v :
         {s.block_length, s.emit_space, s.emit_remaining, s.emit_offset, s.ahead_pos, s.ahead_count,
          g_engine.file.crc, g_engine.cipher_state, g_engine.wanted_volume})
        add(v);
    add(g_engine.file.end_of_input);
    for (const uint32_t v :
         {g_engine.file_bytes_read, g_engine.total_bytes_read, g_engine.total_bytes_written})
        add(v);
    out.insert(out.end(), std::begin(g_engine.file.record), std::end(g_engine.file.record));
    const LzwCompressorState& c = g_engine.lzw.compressor;
    // The narrower fields are widened because every element of the list must have one type.
    for (const uint16_t v :
         {uint16_t{c.fresh}, uint16_t{c.pending}, c.next_code, c.prefix, uint16_t{c.current_byte},
          uint16_t{c.width}, c.threshold, c.saved_code})
        add(v);
    // Whole blocks are added, not just the bytes in use. A handle that gives no block, as when
    // there is no dictionary, adds nothing, and the fingerprint is then shorter and compares
    // unequal to one taken with a dictionary.
    for (const uint16_t handle : {g_engine.input_buf, g_engine.output_buf, c.dictionary}) {
        BufferLock block{handle, Contents::Modified};
        if (block) out.insert(out.end(), block.data(), block.data() + kt_MemSize(handle));
    }
    // Seeking by 0 from the current place reports the position in the source file without moving
    // it. If a restore left it wrong, the blocks that follow would be made from other input.
    add(dos::seek(static_cast<uint16_t>(g_engine.source_handle), 0, dos::SeekOrigin::Current)
            .value);
    return out;
}

// The next count blocks of the current file, as they were handed to the volume writer.
std::vector<std::vector<uint8_t>> next_blocks(int count) {
    // Calls KT_BFILEBA until count blocks have been collected. Results that report a track written
    // or formatted bring no new block and are passed over; any other result except KtStepDone
    // fails the test and returns the blocks so far.
    std::vector<std::vector<uint8_t>> blocks;
    while (static_cast<int>(blocks.size()) < count) {
        const int16_t result = KT_BFILEBA(0);
        if (result == KtTrackWritten || result == KtTrackFormatted) continue;
        if (result != KtStepDone) {
            ADD_FAILURE() << "KT_BFILEBA gave " << result;
            break;
        }
        // The block is copied at once, since the engine uses the same output buffer for the next
        // one. Only the first block_length bytes belong to it.
        BufferLock output{g_engine.output_buf, Contents::Modified};
        blocks.emplace_back(output.data(), output.data() + g_engine.stream.block_length);
    }
    return blocks;
}

// Encryption is on, so the cipher state has to come back along with the LZW state, the buffers and
// the source position, or the repeated blocks would differ.
TEST_F(Snapshot, RestoreInsideAMethodOneFileContinuesByteForByteAndTwiceGivesTheSameState) {
    KTSETCMPTY(KtMethodLzw);
    KTSETPASSW("Tamber");
    KTSETENCRY(1);
    KTSETVERIF(false);
    const std::string path = make_file("text", text_bytes(400000, 1));
    ASSERT_EQ(init_engine(), 0);
    ASSERT_EQ(KT_BVOLBEG(0), 0);
    // The first call only reports KtFirstCallDone. The loop then repeats the same call until
    // KtStepDone, and a result of 0 or below on the way ends the test.
    ASSERT_EQ(KT_BFILEBE(path.c_str(), 0, false), KtFirstCallDone);
    for (int16_t r = 0; r != KtStepDone;)
        ASSERT_GT(r = KT_BFILEBE(path.c_str(), 0, false), 0);
    ASSERT_EQ(g_engine.file.record[record::Method], KtMethodLzw);
    next_blocks(3);
    // A stream that is not fresh is under way, which makes sure that the snapshot below is really
    // taken inside one.
    ASSERT_EQ(g_engine.lzw.compressor.fresh, 0);
    // KT_BVOLBEG has already saved a snapshot from before the file; this one takes its place, so
    // KT_BRESTST returns to the point after block 3.
    ASSERT_EQ(kt_SaveSnapshot(), 0);
    const auto saved_state = fingerprint();
    // Besides giving the blocks to compare with, this moves the engine on, so that the restore has
    // something to undo.
    const auto first = next_blocks(4);

    ASSERT_EQ(KT_BRESTST(), 0);
    const auto restored = fingerprint();
    // Compared with == inside EXPECT_TRUE so that a mismatch does not print both buffers and the
    // dictionary.
    EXPECT_TRUE(restored == saved_state);
    EXPECT_EQ(next_blocks(4), first);

    // A second restore from the same file shows that neither the first one nor the blocks made
    // after it used up or changed the snapshot.
    ASSERT_EQ(KT_BRESTST(), 0);
    EXPECT_TRUE(fingerprint() == restored);
    EXPECT_EQ(next_blocks(4), first);
}

TEST_F(Snapshot, RestoreBetweenFilesClosesTheSourceAndDropsOpenStreams) {
    KTSETCMPTY(KtMethodLzw);
    KTSETVERIF(false);
    const std::string path = make_file("text", text_bytes(100000, 2));
    ASSERT_EQ(init_engine(), 0);
    ASSERT_EQ(KT_BVOLBEG(0), 0); // saves the snapshot: nothing begun yet
    ASSERT_EQ(KT_BFILEBE(path.c_str(), 0, false), KtFirstCallDone);
    for (int16_t r = 0; r != KtStepDone;)
        ASSERT_GT(r = KT_BFILEBE(path.c_str(), 0, false), 0);
    next_blocks(2);
    // Without an open dictionary at this point, the slot count below would have nothing to show.
    ASSERT_NE(g_engine.lzw.compressor.dictionary, MemHandleNone);
    const uint16_t slots = kt_MemSlotsInUse();

    ASSERT_EQ(KT_BRESTST(), 0);
    EXPECT_EQ(g_engine.source_handle, HandleNone);
    EXPECT_EQ(g_engine.stream.begin_state, -1);
    EXPECT_EQ(g_engine.lzw.compressor.fresh, 1);
    EXPECT_EQ(kt_MemSlotsInUse(), slots - 1); // the open stream's dictionary is given back
    // The file can be begun again from its first call, as if it had never been opened.
    EXPECT_EQ(KT_BFILEBE(path.c_str(), 0, false), KtFirstCallDone);
}

// Whole backups onto 360 KB disks in which one disk fails part-way through its volume.
class VolumeRewrite : public Snapshot {
  protected:
    // Runs are compared byte for byte, dates and set identity included: the clock stands still.
    qvtest::MachineOptions machine_options() const override { return {}; }

    // The ordinal counts disks from 0 in the order they are handed out, replacements included. A
    // fault therefore hits one disk only, and the one that takes its place works.
    struct Fault {
        size_t disk;            // ordinal of the disk that fails
        uint8_t cylinder, head; // track whose every request fails
        int16_t sector = 0;     // 0: the whole track; otherwise only this sector
    };

    qvtest::BackupOutcome run(const std::vector<std::string>& paths, const Fault* fault) {
        // Each run starts from the same state: the previous engine is shut down, then reset, and
        // the settings are made afterwards so that the reset cannot undo them.
        KT_DEINIT();
        kt_ResetEngineForTests();
        KTSETTEMPD(dos_path(host_temp()).c_str());
        KTSETVERIF(false);
        KTSETCMPTY(KtMethodLzw);
        qvtest::BackupScenario scenario;
        for (const auto& p : paths)
            scenario.files.push_back({p, qvtest::FileRole::Ordinary});
        scenario.disk_type = media::DiskType::Kb360;
        scenario.next_disk = [fault](size_t ordinal, uint16_t) -> std::unique_ptr<media::Medium> {
            auto disk =
                media::make_memory_medium(media::DiskType::Kb360, media::Formatting::Formatted);
            if (fault == nullptr || ordinal != fault->disk) return disk;
            auto faulty = std::make_unique<media::FaultyMedium>(std::move(disk));
            if (fault->sector == 0)
                faulty->fail_track(fault->cylinder, fault->head, bios::Status::BadCrc);
            else
                faulty->fail_sector(fault->cylinder, fault->head,
                                    static_cast<uint8_t>(fault->sector));
            return faulty;
        };
        // Called at the moment of failure, before the volume is begun again, so the method and LZW
        // state noted here are those the restore has to replace. Both vectors grow together, and
        // entry i of each belongs to the same failure.
        scenario.on_failure = [this](const qvtest::Failure& failure) {
            failures_.push_back(failure);
            at_failure_.push_back(
                {g_engine.file.record[record::Method], g_engine.lzw.compressor.fresh});
            return failure.call == BackupCall::VolumeBegin ? qvtest::Recovery::Stop
                                                           : qvtest::Recovery::RewriteVolume;
        };
        return qvtest::run_backup(scenario);
    }

    // The closed disks of a run with the fault equal those of the run without it.
    void expect_same_disks(const qvtest::BackupOutcome& clean,
                           const qvtest::BackupOutcome& faulty) {
        // A failed ASSERT leaves only this helper; the calling test carries on with its own
        // checks.
        ASSERT_EQ(clean.result, 0);
        ASSERT_EQ(faulty.result, 0);
        const auto want = clean.closed_disks();
        const auto got = faulty.closed_disks();
        ASSERT_EQ(got.size(), want.size());
        for (size_t i = 0; i < want.size(); ++i) {
            const auto a = qvtest::medium_bytes(*got[i]), b = qvtest::medium_bytes(*want[i]);
            size_t first = 0;
            // Finds the first differing byte so that the message can name it. Both images come
            // from the same disk type, so the size of one serves for both, and first reaches that
            // size when they are equal.
            while (first < a.size() && a[first] == b[first])
                ++first;
            EXPECT_EQ(first, a.size()) << "volume " << i + 1 << " differs first at byte " << first;
        }
        // Equal disks could still be wrong in the same way in both runs, so the stream is also
        // read back and checked by itself.
        const auto reading = qvtest::read_backup_stream(qvtest::read_stream_volumes(got), false, 0);
        EXPECT_EQ(reading.problem, "");
    }

    struct AtFailure {
        uint8_t method;
        uint8_t lzw_fresh;
    };
    std::vector<qvtest::Failure> failures_;
    std::vector<AtFailure> at_failure_;
};

TEST_F(VolumeRewrite, FailedVolumeIsWrittenAgainByteForByte) {
    // The tracks in the cases below are chosen for these sizes and seeds: the text runs on into
    // volume 2 and the noise follows it there. Changing either moves the places where methods
    // change and volumes end, and the expected states with them.
    const std::string text = make_file("text", text_bytes(1600000, 3));
    const std::string noise = make_file("noise", random_bytes(400000, 4));
    const std::string tail = make_file("tail", text_bytes(20000, 5));
    const std::vector<std::string> paths = {text, noise, tail};
    const auto clean = run(paths, nullptr);
    ASSERT_EQ(clean.result, 0);
    // One case fails the third disk, so the clean run has to fill at least that many.
    ASSERT_GE(clean.closed_disks().size(), 3u);

    // The method and lzw_fresh columns are the state expected at the first failure. They prove
    // that a fault struck in the situation its case names and not merely somewhere on the disk.
    const struct {
        const char* what;
        Fault fault;
        uint8_t method;
        uint8_t lzw_fresh;
    } cases[] = {
        // The first volume's snapshot holds no file at all.
        {"snapshot before the first file", {0, 20, 0}, KtMethodLzw, 0},
        // Volume 2 begins inside the method-1 file and fails while it is still open.
        {"snapshot inside a method-1 file", {1, 3, 0}, KtMethodLzw, 0},
        // ... and fails after that stream has ended: its dictionary must be made anew.
        {"method-1 stream ended before the failure", {1, 38, 0}, KtMethodStored, 1},
        // Volume 3 begins in the middle of a stored block cut at a track end.
        {"snapshot inside a split emission", {2, 5, 1}, KtMethodStored, 1},
        // The directory file of a full volume cannot be written: the volume keeps its number.
        {"volume end of a full volume fails", {0, 39, 1, 2}, KtMethodLzw, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The fixture lives through all the cases, so failures from the previous one must go
        // before index 0 is read below.
        failures_.clear();
        at_failure_.clear();
        const auto faulty = run(paths, &c.fault);
        expect_same_disks(clean, faulty);
        // A fault that was never reached would leave the disks equal and the case would prove
        // nothing. This also guards the two reads of entry 0.
        ASSERT_FALSE(failures_.empty());
        EXPECT_EQ(at_failure_[0].method, c.method);
        EXPECT_EQ(at_failure_[0].lzw_fresh, c.lzw_fresh);
        // A failed disk must not use up a volume number. If disk 1 fails, disks 0, 2 and 3 are
        // closed and must carry 1, 2 and 3.
        std::vector<uint16_t> numbers;
        for (const auto& disk : faulty.disks)
            if (disk.outcome == qvtest::DiskOutcome::Closed) numbers.push_back(disk.volume_number);
        for (size_t i = 0; i < numbers.size(); ++i)
            EXPECT_EQ(numbers[i], i + 1);
    }
}

} // namespace
