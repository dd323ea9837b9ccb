// The backup file stream through the real volume writer on in-memory disks: what each file
// puts into the stream, the method chosen by the trial, the results of the steps, and where
// records and trailers land at volume ends, checked by reading the set back by the restore
// side's rules (tests/support/stream_oracle).
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "engine/backup/backup_stream.h"
#include "engine/codec/cipher_crc.h"
#include "engine/core/engine_state.h"
#include "engine/core/kt_api.h"
#include "engine/core/lifecycle.h"
#include "platform/dos/dos.h"
#include "platform/dos/dos_state.h"
#include "tests/support/backup_driver.h"
#include "tests/support/engine_fixture.h"
#include "tests/support/stream_oracle.h"

namespace {

using qvtest::BackupCall;
using qvtest::FileRole;

constexpr uint32_t Capacity360 = 358250; // stream bytes of a full 360 KB volume

std::vector<uint8_t> random_bytes(size_t count, uint32_t seed) {
    std::mt19937 generator(seed);
    std::vector<uint8_t> bytes(count);
    for (auto& b : bytes)
        b = static_cast<uint8_t>(generator());
    return bytes;
}

// Bytes that method 3 leaves as they are: no DFh and no two equal neighbours.
std::vector<uint8_t> literal_bytes(size_t count) {
    std::vector<uint8_t> bytes(count);
    for (size_t i = 0; i < count; ++i)
        bytes[i] = static_cast<uint8_t>(i % 200);
    return bytes;
}

// Words from a small vocabulary: method 1 compresses them well.
std::vector<uint8_t> text_bytes(size_t count, uint32_t seed) {
    static const char* const words[] = {"disk ",    "volume ", "track ",  "sector ",   "backup ",
                                        "restore ", "file ",   "record ", "index\r\n", "cluster "};
    std::mt19937 generator(seed);
    std::vector<uint8_t> bytes;
    while (bytes.size() < count) {
        const std::string word = words[generator() % std::size(words)];
        bytes.insert(bytes.end(), word.begin(), word.end());
    }
    bytes.resize(count);
    return bytes;
}

// Text with runs of blanks: both methods compress it.
std::vector<uint8_t> spaced_text_bytes(size_t count, uint32_t seed) {
    std::vector<uint8_t> bytes;
    for (const uint8_t b : text_bytes(count, seed)) {
        bytes.push_back(b);
        if (b == ' ') bytes.insert(bytes.end(), 7, ' ');
    }
    bytes.resize(count);
    return bytes;
}

struct CallResult {
    BackupCall call;
    size_t file;
    int16_t result;
};

struct StreamRun {
    qvtest::BackupOutcome outcome;
    std::vector<qvtest::StreamVolume> volumes;
    qvtest::StreamReading reading;
    std::vector<CallResult> calls;

    // The results of one call kind for one file, without the 7s and 8s of written tracks.
    std::vector<int16_t> results(BackupCall call, size_t file) const {
        std::vector<int16_t> seen;
        for (const auto& c : calls)
            if (c.call == call && c.file == file && c.result != KtTrackWritten &&
                c.result != KtTrackFormatted)
                seen.push_back(c.result);
        return seen;
    }
    bool saw(BackupCall call, int16_t result) const {
        for (const auto& c : calls)
            if (c.call == call && c.result == result) return true;
        return false;
    }
};

class BackupStream : public EngineFixture {
  protected:
    // The speed measurement of every KT_INIT ends at once on a clock that moves on each read.
    qvtest::MachineOptions machine_options() const override {
        qvtest::MachineOptions options;
        options.clock = qvtest::ClockKind::Advancing;
        return options;
    }

    // A source file in the test's directory; returns its DOS path.
    std::string make_file(const std::string& name, const std::vector<uint8_t>& bytes) {
        std::ofstream out(host_temp() / name, std::ios::binary);
        out.write(reinterpret_cast<const char*>(bytes.data()),
                  static_cast<std::streamsize>(bytes.size()));
        contents_[dos_path(host_temp()) + name] = bytes;
        return dos_path(host_temp()) + name;
    }

    StreamRun backup(const std::vector<qvtest::SourceFile>& files,
                     media::DiskType type = media::DiskType::Kb360,
                     qvtest::FailurePolicy on_failure = {}) {
        KTSETTEMPD(dos_path(host_temp()).c_str());
        KTSETVERIF(false);
        StreamRun run;
        qvtest::BackupScenario scenario;
        scenario.files = files;
        scenario.disk_type = type;
        scenario.on_failure = std::move(on_failure);
        scenario.next_disk = [type](size_t, uint16_t) {
            return media::make_memory_medium(type, media::Formatting::Formatted);
        };
        size_t file = 0;
        scenario.after_call = [&](BackupCall call, int16_t result) {
            run.calls.push_back({call, file, result});
            if (call == BackupCall::FileEnd && result == KtStepDone) ++file;
        };
        run.outcome = qvtest::run_backup(scenario);
        run.volumes = qvtest::read_stream_volumes(run.outcome.closed_disks());
        run.reading = qvtest::read_backup_stream(run.volumes, g_engine.encrypt == EncryptOn,
                                                 g_engine.cipher_key);
        return run;
    }

    static std::vector<qvtest::SourceFile> files_of(const std::vector<std::string>& paths) {
        std::vector<qvtest::SourceFile> files;
        for (const auto& p : paths)
            files.push_back({p, FileRole::Ordinary});
        return files;
    }

    // Every file of the run came back whole, with its CRC in the trailer.
    void expect_read_back(const StreamRun& run, const std::vector<qvtest::SourceFile>& files) {
        ASSERT_EQ(run.outcome.result, 0);
        ASSERT_EQ(run.reading.problem, "");
        ASSERT_EQ(run.reading.files.size(), files.size());
        for (size_t i = 0; i < files.size(); ++i) {
            SCOPED_TRACE(files[i].dos_path);
            const auto& got = run.reading.files[i];
            EXPECT_EQ(got.name, files[i].dos_path);
            const auto& want = contents_.at(files[i].dos_path);
            EXPECT_EQ(got.size, want.size());
            EXPECT_TRUE(got.data == want)
                << "restored " << got.data.size() << " bytes of " << want.size();
            EXPECT_EQ(got.trailer, kt_Crc16Update(0, want.data(), want.size()));
            EXPECT_EQ(got.log_flag, files[i].role == FileRole::Log ? 1 : 0);
        }
    }

    // Between runs of one test: the temporary file is closed and deleted, the state fresh.
    static void fresh_engine() {
        KT_DEINIT();
        kt_ResetEngineForTests();
    }

    std::map<std::string, std::vector<uint8_t>> contents_;
};

TEST_F(BackupStream, EmptyFileIsItsRecordAndAZeroTrailer) {
    const std::string path = make_file("e", {});
    const auto files = files_of({path});
    const StreamRun run = backup(files);
    expect_read_back(run, files);
    EXPECT_EQ(run.results(BackupCall::FileData, 0), (std::vector<int16_t>{KtDataComplete}));

    ASSERT_EQ(run.volumes.size(), 1u);
    std::vector<uint8_t> want(18, 0);
    const auto length = static_cast<uint16_t>(18 + path.size() + 1);
    want[0] = static_cast<uint8_t>(length);
    want[1] = static_cast<uint8_t>(length >> 8);
    want[2] = 0x01;
    want[3] = 0x12;
    want[7] = 0xFF; // CRC on
    want[8] = 0x20; // archive
    want.insert(want.end(), path.begin(), path.end());
    want.push_back(0);
    want.push_back(0); // trailer 00 00
    want.push_back(0);
    std::vector<uint8_t> got = run.volumes[0].data;
    // The date and time of the file are the host's; compare everything else.
    ASSERT_EQ(got.size(), want.size());
    std::fill(got.begin() + 10, got.begin() + 14, 0);
    EXPECT_EQ(got, want);
    EXPECT_EQ(run.volumes[0].entries, (std::vector<uint32_t>{0}));
    EXPECT_EQ(run.volumes[0].marker, qvtest::EndOfSetMarker);
}

TEST_F(BackupStream, StoredFileOfWholeBlocksEndsWithAnEmptyRead) {
    const auto files = files_of({make_file("s", random_bytes(2 * BlockBytes, 1))});
    const StreamRun run = backup(files);
    expect_read_back(run, files);
    EXPECT_EQ(run.reading.files[0].method, KtMethodStored);
    EXPECT_EQ(run.results(BackupCall::FileData, 0),
              (std::vector<int16_t>{KtStepDone, KtStepDone, KtDataComplete}));
}

// The trial over 2,048 bytes of which `runs` runs of four bytes each save one byte under
// method 3: 2,050 - runs bytes come out.
std::vector<uint8_t> trial_with_runs(size_t runs) {
    std::vector<uint8_t> bytes;
    for (size_t i = 0; i < runs; ++i)
        bytes.insert(bytes.end(), 4, static_cast<uint8_t>(0xF0 + i % 2));
    const auto literals = literal_bytes(TrialBytes - bytes.size());
    bytes.insert(bytes.end(), literals.begin(), literals.end());
    return bytes;
}

TEST_F(BackupStream, MinimumSavingDecidesAgainstTheTrialRatio) {
    const struct {
        const char* what;
        size_t runs;
        int16_t min_saving;
        uint8_t method;
    } cases[] = {
        {"95 % compresses", 84, 5, KtMethodRunLength}, // 1,966 bytes: ratio 95
        {"96 % stores", 83, 5, KtMethodStored},        // 1,967 bytes: ratio 96
        {"no saving asked, 100 % compresses", 0, 0, KtMethodRunLength},
        {"a saving above 100 % always stores", 400, 150, KtMethodStored},
        {"a saving of 255 % always stores", 400, 255, KtMethodStored},
    };
    std::vector<qvtest::SourceFile> files;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fresh_engine();
        KTSETCMPTY(KtMethodRunLength);
        KTSETMINSV(c.min_saving);
        files = files_of(
            {make_file(std::string("m") + std::to_string(c.runs), trial_with_runs(c.runs))});
        const StreamRun run = backup(files);
        expect_read_back(run, files);
        EXPECT_EQ(run.reading.files[0].method, c.method);
    }
}

TEST_F(BackupStream, MethodFollowsStyleAndForcedType) {
    const std::string empty = make_file("empty", {});
    const std::string text = make_file("text", spaced_text_bytes(20000, 2));
    const std::string noise = make_file("noise", random_bytes(5000, 3));
    const struct {
        const char* what;
        int16_t style;
        int16_t forced;
        std::vector<uint8_t> methods;
    } cases[] = {
        {"style 0 stores whatever is forced", KtStyleStoreAll, KtMethodLzw, {0, 0, 0, 0, 0}},
        {"forced 1 across empty and stored files", 1, KtMethodLzw, {0, 1, 0, 0, 1}},
        {"forced 3 across empty and stored files", 1, KtMethodRunLength, {0, 3, 0, 0, 3}},
        {"style 2 without a forced type", 2, -1, {0, 1, 0, 0, 1}},
    };
    const auto files = files_of({empty, text, empty, noise, text});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fresh_engine();
        KTSETCMPST(c.style);
        if (c.forced >= 0) KTSETCMPTY(c.forced);
        const StreamRun run = backup(files);
        expect_read_back(run, files);
        std::vector<uint8_t> methods;
        for (const auto& f : run.reading.files)
            methods.push_back(f.method);
        EXPECT_EQ(methods, c.methods);
    }
}

TEST_F(BackupStream, PiecesSplitAcrossTracksResumeAtTheNextByte) {
    const struct {
        const char* what;
        media::Formatting formatting;
        int16_t track_result;
    } cases[] = {
        {"formatted disk", media::Formatting::Formatted, KtTrackWritten},
        {"blank disk", media::Formatting::Blank, KtTrackFormatted},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fresh_engine();
        KTSETTEMPD(dos_path(host_temp()).c_str());
        KTSETVERIF(false);
        KTSETCMPTY(KtMethodLzw);
        const auto files = files_of(
            {make_file("a", random_bytes(30000, 4)), make_file("b", text_bytes(60000, 5))});
        qvtest::BackupScenario scenario;
        scenario.files = files;
        scenario.disk_type = media::DiskType::Kb360;
        scenario.next_disk = [&](size_t, uint16_t) {
            return media::make_memory_medium(media::DiskType::Kb360, c.formatting);
        };
        std::vector<int16_t> data_results;
        scenario.after_call = [&](BackupCall call, int16_t result) {
            if (call == BackupCall::FileData) data_results.push_back(result);
        };
        const auto outcome = qvtest::run_backup(scenario);
        ASSERT_EQ(outcome.result, 0);
        // A block of 8,192 bytes never fits a 4,608-byte track: each goes out over two calls
        // or more, the first reporting the track and a later one the block.
        size_t tracks = 0;
        for (size_t i = 0; i + 1 < data_results.size(); ++i)
            if (data_results[i] == c.track_result) ++tracks;
        EXPECT_GT(tracks, 5u);
        const auto volumes = qvtest::read_stream_volumes(outcome.closed_disks());
        const auto reading = qvtest::read_backup_stream(volumes, false, 0);
        ASSERT_EQ(reading.problem, "");
        ASSERT_EQ(reading.files.size(), 2u);
        EXPECT_TRUE(reading.files[0].data == contents_.at(files[0].dos_path));
        EXPECT_TRUE(reading.files[1].data == contents_.at(files[1].dos_path));
        EXPECT_EQ(reading.files[1].method, KtMethodLzw);
    }
}

TEST_F(BackupStream, FullIndexEndsTheVolumeBeforeTheNextFile) {
    // 1,359 records fill a volume's index. After a compressed file the next file begin ends
    // the volume without opening anything; after a stored one the trailer already goes to the
    // next volume, in front of the next record, where the restore side finds it.
    const struct {
        const char* what;
        int16_t forced;
        BackupCall ending_call;
        size_t ending_file;
    } cases[] = {
        {"compressed files", KtMethodRunLength, BackupCall::FileBegin, 1359},
        {"stored files", KtMethodStored, BackupCall::FileEnd, 1358},
    };
    std::vector<std::string> paths;
    for (int i = 0; i < 1361; ++i)
        paths.push_back(make_file("f" + std::to_string(i), std::vector<uint8_t>(8, 'a')));
    const auto files = files_of(paths);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fresh_engine();
        KTSETCMPTY(c.forced);
        KTSETMINSV(0);
        const StreamRun run = backup(files, media::DiskType::Mb144);
        expect_read_back(run, files);
        ASSERT_EQ(run.volumes.size(), 2u);
        EXPECT_EQ(run.volumes[0].entries.size(), 1359u);
        EXPECT_EQ(run.volumes[0].marker, qvtest::ContinuationMarker);
        EXPECT_EQ(run.volumes[1].entries.size(), 2u);
        EXPECT_EQ(run.outcome.closed_disks().size(), 2u);
        EXPECT_EQ(run.outcome.disks[1].volume_number, 2);
        // The volume change comes from the expected call, and only once.
        size_t sixes = 0;
        for (const auto& call : run.calls)
            if (call.result == KtVolumeFull) {
                ++sixes;
                EXPECT_EQ(call.call, c.ending_call);
                EXPECT_EQ(call.file, c.ending_file);
            }
        EXPECT_EQ(sixes, 1u);
    }
}

TEST_F(BackupStream, IdenticalFilesGiveIdenticalEncipheredData) {
    KTSETPASSW("Tamber");
    KTSETENCRY(1);
    const auto content = text_bytes(30000, 6);
    const auto files = files_of({make_file("one", content), make_file("two", content)});
    const StreamRun run = backup(files);
    expect_read_back(run, files);
    const auto& first = run.reading.files[0].stored_data;
    EXPECT_FALSE(first.empty());
    EXPECT_EQ(first, run.reading.files[1].stored_data);

    // The same data unenciphered differ from them.
    fresh_engine();
    KTSETPASSW("Tamber");
    const StreamRun plain = backup(files);
    expect_read_back(plain, files);
    EXPECT_NE(plain.reading.files[0].stored_data, first);
}

// Where a volume ends relative to a file's record, data and trailer: a sweep of sizes that puts
// the end of volume 1 on every byte from well inside the first file to past its trailer and the
// next record. Each set must read back by the rules, leave no volume without data, and keep the
// log file whole on the last volume.
TEST_F(BackupStream, VolumeEndsAnywhereAroundAFile) {
    const struct {
        const char* what;
        int16_t forced;
        uint32_t coder_bytes;
    } cases[] = {
        {"stored", KtMethodStored, 0},
        {"method 3", KtMethodRunLength, 2}, // literal data: the stream is the bytes and DF 00
    };
    const std::string path_a = dos_path(host_temp()) + "a";
    const uint32_t record_a = static_cast<uint32_t>(18 + path_a.size() + 1);
    const std::string small = make_file("b", literal_bytes(300));
    const std::string log = make_file("set.ktl", literal_bytes(700));
    const uint32_t record_b = static_cast<uint32_t>(18 + small.size() + 1);
    // The bytes where something changes: a's trailer and b's record reaching the volume end,
    // and the room a stored trailer needs for any record after it.
    std::vector<uint32_t> ends;
    for (const uint32_t centre : {Capacity360, Capacity360 - TrailerBytes - record_b,
                                  Capacity360 - TrailerBytes - record::LongestRecord})
        for (uint32_t end = centre - 6; end <= centre + 6; ++end)
            ends.push_back(end);
    for (const auto& c : cases) {
        for (const uint32_t end : ends) {
            // File a's data (and its end code) end `end` bytes into the stream.
            const uint32_t size = end - record_a - c.coder_bytes;
            SCOPED_TRACE(testing::Message() << c.what << ": data of a end at stream byte " << end);
            fresh_engine();
            KTSETCMPTY(c.forced);
            KTSETMINSV(0);
            const std::string a = make_file("a", literal_bytes(size));
            std::vector<qvtest::SourceFile> files = files_of({a, small});
            files.push_back({log, FileRole::Log});
            const StreamRun run = backup(files);
            expect_read_back(run, files);
            for (size_t v = 0; v < run.volumes.size(); ++v)
                EXPECT_FALSE(run.volumes[v].data.empty()) << "volume " << v + 1;
            const auto last = qvtest::read_last_file(run.volumes, false, 0);
            ASSERT_EQ(last.problem, "");
            ASSERT_EQ(last.files.size(), 1u);
            EXPECT_EQ(last.files[0].name, log);
            EXPECT_TRUE(last.files[0].data == contents_.at(log));
            if (HasFailure()) return;
        }
    }
}

TEST_F(BackupStream, SetThatEndsOnTheLastTrackEndsOnThatVolume) {
    // The final flush writes the last track and fills the volume; the end-of-set marker still
    // belongs to it, and no empty volume follows.
    const std::string log = dos_path(host_temp()) + "set.ktl";
    const uint32_t record = static_cast<uint32_t>(18 + log.size() + 1);
    for (const uint32_t short_of_full : {300u, 3u, 1u}) {
        SCOPED_TRACE(testing::Message()
                     << "the set ends " << short_of_full << " bytes short of a full volume");
        fresh_engine();
        KTSETCMPST(KtStyleStoreAll);
        make_file("set.ktl", random_bytes(Capacity360 - short_of_full - record - TrailerBytes, 12));
        const std::vector<qvtest::SourceFile> files = {{log, FileRole::Log}};
        const StreamRun run = backup(files);
        expect_read_back(run, files);
        ASSERT_EQ(run.volumes.size(), 1u);
        EXPECT_EQ(run.volumes[0].marker, qvtest::EndOfSetMarker);
        EXPECT_EQ(run.volumes[0].data.size(), Capacity360 - short_of_full);
    }
}

TEST_F(BackupStream, SourceFileFailures) {
    const std::string good = make_file("good", text_bytes(5000, 7));
    const std::string missing = dos_path(host_temp()) + "missing";
    const struct {
        const char* what;
        std::string path;
        dos::Call call;
        dos::Error error;
        int16_t want;
    } cases[] = {
        {"vanished", missing, dos::Call::Any, dos::Error::None, 202},
        {"access denied", good, dos::Call::Open, dos::Error::AccessDenied, 203},
        {"open fails otherwise", good, dos::Call::Open, dos::Error::TooManyOpenFiles, 205},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fresh_engine();
        ASSERT_EQ(init_engine(), 0);
        ASSERT_EQ(KT_BVOLBEG(1), 0); // the disk of the case before belongs to this set
        if (c.call != dos::Call::Any) dos::fail_call(c.call, 1, c.error);
        EXPECT_EQ(KT_BFILEBE(c.path.c_str(), 0, false), -1);
        EXPECT_EQ(KTERROR(), c.want);
        EXPECT_EQ(g_engine.source_handle, HandleNone);
        EXPECT_EQ(g_engine.stream.begin_state, -1);
        // The next file goes ahead as if nothing had happened.
        EXPECT_EQ(KT_BFILEBE(good.c_str(), 0, false), KtFirstCallDone);
        EXPECT_EQ(KT_BFILEBE(good.c_str(), -1, false), 0);
        KT_DEINIT();
    }
}

TEST_F(BackupStream, ReadErrorIsReportedAndTheFileCanBeSkipped) {
    const std::string bad = make_file("bad", random_bytes(40000, 8));
    const std::string good = make_file("good", text_bytes(9000, 9));
    KTSETCMPST(KtStyleStoreAll);
    bool failed_once = false;
    qvtest::BackupScenario scenario;
    KTSETTEMPD(dos_path(host_temp()).c_str());
    scenario.files = files_of({bad, good});
    scenario.disk_type = media::DiskType::Kb360;
    scenario.after_call = [&](BackupCall call, int16_t result) {
        if (call == BackupCall::FileData && result == KtStepDone && !failed_once) {
            failed_once = true;
            dos::fail_call(dos::Call::Read, 1, dos::Error::DataError);
        }
    };
    std::vector<qvtest::Failure> failures;
    scenario.on_failure = [&](const qvtest::Failure& f) {
        failures.push_back(f);
        return qvtest::Recovery::SkipFile;
    };
    const auto outcome = qvtest::run_backup(scenario);
    ASSERT_EQ(outcome.result, 0);
    ASSERT_EQ(failures.size(), 1u);
    EXPECT_EQ(failures[0].call, BackupCall::FileData);
    EXPECT_EQ(failures[0].error, 205);
    EXPECT_EQ(failures[0].dos_error, static_cast<int16_t>(dos::Error::DataError));
    // The skipped file's record and first block stay in the stream; the file after it reads
    // back whole.
    const auto reading =
        qvtest::read_backup_stream(qvtest::read_stream_volumes(outcome.closed_disks()), false, 0);
    ASSERT_EQ(reading.problem, "");
    ASSERT_EQ(reading.files.size(), 2u);
    EXPECT_TRUE(reading.files.back().data == contents_.at(good));
    EXPECT_EQ(reading.files.back().trailer,
              kt_Crc16Update(0, contents_.at(good).data(), contents_.at(good).size()));
}

// A file that changes its size while it is read is stored as far as it was read, and never
// beyond the size taken when it was opened; the bytes read tell the front end which way it went.
TEST_F(BackupStream, FileThatChangesSizeWhileReadIsStoredNoLongerThanWhenOpened) {
    // The change comes once the file is open and its compression trial done; a file the trial
    // read whole before it grew was saved whole as it was, and nothing was read past its end.
    const struct {
        const char* what;
        int16_t style;
        size_t size;
        uintmax_t new_size;
        int32_t read_expected;
        size_t stored_expected;
    } cases[] = {
        {"stored, shrunk", KtStyleStoreAll, 50000, 20000, 20000, 20000},
        {"stored, grown", KtStyleStoreAll, 50000, 81920, 50001, 50000},
        {"compressed, grown", 1, 100000, 140000, 100001, 100000},
        {"compressed, grown after it was read whole", 1, 50000, 90000, 50000, 50000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string path =
            make_file("changing", c.style == KtStyleStoreAll ? random_bytes(c.size, 10)
                                                             : text_bytes(c.size, 10));
        const std::string after = make_file("after", text_bytes(3000, 11));
        KTSETCMPST(c.style);
        KTSETTEMPD(dos_path(host_temp()).c_str());
        qvtest::BackupScenario scenario;
        scenario.files = files_of({path, after});
        scenario.disk_type = media::DiskType::Kb360;
        bool changed = false;
        int32_t size_seen = 0, read_seen = 0;
        scenario.after_call = [&](BackupCall call, int16_t result) {
            if (call == BackupCall::FileBegin && result == KtFirstCallDone && !changed) {
                changed = true;
                std::filesystem::resize_file(host_temp() / "changing", c.new_size);
            }
            if (call == BackupCall::FileData && result == KtDataComplete && read_seen == 0) {
                size_seen = KTFILESIZE();
                read_seen = KTFILEREAD();
            }
        };
        const auto outcome = qvtest::run_backup(scenario);
        ASSERT_EQ(outcome.result, 0);
        EXPECT_EQ(size_seen, static_cast<int32_t>(c.size));
        EXPECT_EQ(read_seen, c.read_expected);
        const auto reading = qvtest::read_backup_stream(
            qvtest::read_stream_volumes(outcome.closed_disks()), false, 0);
        ASSERT_EQ(reading.problem, "");
        ASSERT_EQ(reading.files.size(), 2u);
        const auto& first = contents_.at(path);
        const std::vector<uint8_t> stored(first.begin(),
                                          first.begin() + static_cast<long>(c.stored_expected));
        EXPECT_TRUE(reading.files[0].data == stored);
        EXPECT_EQ(reading.files[0].trailer, kt_Crc16Update(0, stored.data(), stored.size()));
        EXPECT_TRUE(reading.files[1].data == contents_.at(after));
    }
}

TEST_F(BackupStream, NotInitialisedLeavesTheErrorAlone) {
    for (const int16_t result :
         {KT_BFILEBE("C:\\X", 0, false), KT_BFILEBA(0), KT_BFILEEN(0), KT_BFLUSH()})
        EXPECT_EQ(result, 100);
    EXPECT_EQ(KTERROR(), 0);
}

TEST_F(BackupStream, ResetArchiveClearsOnlyTheArchiveBit) {
    const std::string path = make_file("arch", {1, 2, 3});
    ASSERT_EQ(dos::set_attributes(path.c_str(), dos::attr::Archive | dos::attr::Hidden).ok(), true);
    KT_RESETAR(path.c_str());
    EXPECT_EQ(dos::get_attributes(path.c_str()).value, dos::attr::Hidden);
    KT_RESETAR((dos_path(host_temp()) + "none").c_str()); // DOS failures are ignored
}

} // namespace
