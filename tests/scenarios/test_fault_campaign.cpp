// A seeded, randomised fault campaign over whole backup and restore runs in the engine's
// calling order. Each seed builds a source tree (stored, compressible and run-length data,
// attributes, dates), picks one to three faults, backs the tree up onto disks that misbehave
// as the faults say, restores the set from the disks that were closed (with its own faults on
// the way back), and checks what must hold afterwards:
//  - the backup completes, or stops only where stopping is the defined answer;
//  - every file reported saved restores byte-identical, with its attributes, date and time,
//    and passes its CRC, unless a restore fault touched its bytes;
//  - a file the restore could not bring back is named: as a failure, or through the set's log
//    when even its record was lost;
//  - nothing is restored with wrong contents, and no run hangs;
//  - every disk the run left behind is recognised by the next run.
// A fixed set of seeds runs in the normal suite; QV_SOAK=1 runs many more and prints totals.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <random>
#include <set>

#include "engine/core/kt_api.h"
#include "engine/core/lifecycle.h"
#include "platform/media/medium_faulty.h"
#include "tests/scenarios/set_layout.h"
#include "tests/support/backup_driver.h"
#include "tests/support/machine_fixture.h"
#include "tests/support/restore_driver.h"

namespace {

namespace fs = std::filesystem;
using qvtest::BackupCall;
using qvtest::Recovery;

enum class Fault : uint8_t {
    BadSector,        // a sector of a data track fails on one disk
    WriteProtected,   // one disk is write-protected
    RemovedMidVolume, // one disk is pulled out after some writes
    SameSetAgain,     // a closed disk of this set is offered again
    OtherData,        // one disk holds another file system with data
    NotReady,         // the drive door is open when a volume begins
    SourceChanged,    // a file is rewritten while it is being read
    SourceShrunk,     // a file is cut short while it is being read
    SourceDeleted,    // a file is deleted while it is being read
    RestoreBadSector, // a sector of a data file cannot be read back
    MissingDisk,      // a disk of the set is not there for the restore
    DamagedRegion,    // 64 KiB of a data file are zeroed
    Count,
};

const char* name_of(Fault f) {
    static const char* const names[] = {
        "bad sector",     "write-protected",    "removed mid-volume", "same set again",
        "other data",     "not ready",          "source changed",     "source shrunk",
        "source deleted", "restore bad sector", "missing disk",       "damaged region"};
    return names[static_cast<size_t>(f)];
}

constexpr int16_t ErrFileNotFound = 202, ErrFileOpen = 203, ErrDos = 205, ErrBios = 206;
constexpr int16_t ErrNotReady = 300, ErrDiskWrite = 301, ErrSameSet = 302, ErrWriteProtected = 303;
constexpr int16_t ErrWrongMedia = 304, ErrSystemArea = 305, ErrHasData = 306;
constexpr uint32_t DamageBytes = 64 * 1024;
constexpr uint8_t AttrReadOnly = 0x01, AttrHidden = 0x02, AttrSystem = 0x04, AttrArchive = 0x20;
constexpr const char* DosAttributeName = "user.DOSATTRIB";

// Totals over every scenario of the run, printed by the soak.
struct Totals {
    size_t scenarios = 0, faults_planned = 0, faults_fired = 0, files_verified = 0, files_lost = 0,
           files_named = 0, disks_checked = 0;
} g_totals;

struct SourceFile {
    fs::path host;
    std::string dos;
    std::vector<uint8_t> contents; // as written before the backup
    std::vector<uint8_t> later;    // what a mutation left in its place
    Fault mutation = Fault::Count; // Count: left alone
    uint8_t attributes = AttrArchive;
    fs::file_time_type written;
};

std::string dos_of(const fs::path& host) {
    std::string dos = "C:";
    for (char c : fs::absolute(host).lexically_normal().string())
        dos += c == '/' ? '\\' : c;
    return dos;
}

void write_bytes(const fs::path& path, const std::vector<uint8_t>& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
}

std::vector<uint8_t> read_bytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// The DOS attributes of a host file as the DOS layer reads them.
uint8_t attributes_of(const fs::path& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) return 0xFF;
    uint8_t attributes = (info.st_mode & S_IWUSR) ? 0 : AttrReadOnly;
    char text[16] = {};
    const ssize_t n = ::getxattr(path.c_str(), DosAttributeName, text, sizeof text - 1);
    if (n <= 0) return static_cast<uint8_t>(attributes | AttrArchive);
    return static_cast<uint8_t>(
        attributes | (std::strtoul(text, nullptr, 16) & (AttrHidden | AttrSystem | AttrArchive)));
}

class Scenario {
  public:
    Scenario(uint32_t seed, fs::path root, pc::ManualClock& clock)
        : seed_(seed), rng_(seed), root_(std::move(root)), clock_(clock) {
        plan();
    }

    void run() {
        pc::current().bays[0].type = qvtest::drive_type_of(type_);
        make_sources();
        backup();
        if (::testing::Test::HasFatalFailure()) return;
        SCOPED_TRACE("backup:" + trace_);
        if (backup_.result == 0) restore_and_check();
        check_disks_recognised();
        ++g_totals.scenarios;
    }

    std::string describe() const {
        std::string s = "seed " + std::to_string(seed_) + ", disk type " +
                        std::to_string(static_cast<int>(type_)) + ":";
        for (const auto& [fault, ordinal] : faults_)
            s += std::string(" ") + name_of(fault) + "@" + std::to_string(ordinal);
        return s;
    }

  private:
    size_t pick(size_t below) { return std::uniform_int_distribution<size_t>(0, below - 1)(rng_); }
    bool coin() { return pick(2) == 0; }

    void plan() {
        const media::DiskType types[] = {media::DiskType::Kb360, media::DiskType::Kb360,
                                         media::DiskType::Kb720};
        type_ = types[pick(3)];
        const size_t count = 1 + pick(3);
        std::set<Fault> chosen;
        while (chosen.size() < count)
            chosen.insert(static_cast<Fault>(pick(static_cast<size_t>(Fault::Count))));
        for (Fault f : chosen)
            faults_.push_back({f, pick(3)});
        g_totals.faults_planned += faults_.size();
        encrypt_ = pick(4) == 0;
    }

    bool has(Fault f) const {
        return std::any_of(faults_.begin(), faults_.end(),
                           [f](const auto& p) { return p.first == f; });
    }
    size_t ordinal_of(Fault f) const {
        for (const auto& [fault, ordinal] : faults_)
            if (fault == f) return ordinal;
        return 0;
    }
    void fired(Fault f) {
        if (fired_.insert(f).second) ++g_totals.faults_fired;
    }

    std::vector<uint8_t> make_contents(size_t size) {
        std::vector<uint8_t> bytes(size);
        switch (pick(3)) {
        case 0: // noise: stored
            for (auto& b : bytes)
                b = static_cast<uint8_t>(rng_());
            break;
        case 1: { // words: method 1
            static const char* const words[] = {"floppy ", "track ", "volume ",
                                                "sector ", "\r\n",   "backup "};
            std::string text;
            while (text.size() < size)
                text += words[pick(6)];
            std::copy_n(text.begin(), size, bytes.begin());
            break;
        }
        default: // long runs: method 3 or 1
            for (size_t i = 0; i < size;) {
                const size_t run = std::min(size - i, 1 + pick(600));
                std::fill_n(bytes.begin() + static_cast<long>(i), run,
                            static_cast<uint8_t>(rng_()));
                i += run;
            }
        }
        return bytes;
    }

    void make_sources() {
        const fs::path source = root_ / "src";
        const size_t count = 5 + pick(8);
        size_t total = 0;
        for (size_t i = 0; i < count; ++i) {
            SourceFile f;
            const size_t bucket = pick(6);
            const size_t size = bucket == 0   ? 0
                                : bucket == 1 ? pick(3000)
                                : bucket < 4  ? 5000 + pick(60000)
                                              : 100000 + pick(250000);
            total += size;
            f.host = source / ("d" + std::to_string(pick(3))) /
                     ("f" + std::to_string(i) + (pick(2) ? ".bin" : ".txt"));
            fs::create_directories(f.host.parent_path());
            f.contents = make_contents(size);
            write_bytes(f.host, f.contents);
            f.dos = dos_of(f.host);
            // Dates from 1981 to 2030 in two-second steps, as DOS keeps them.
            const auto seconds =
                std::chrono::seconds(347'000'000 + 2 * static_cast<long>(pick(780'000'000)));
            f.written = fs::file_time_type::clock::from_sys(std::chrono::sys_seconds(seconds));
            fs::last_write_time(f.host, f.written);
            const uint8_t choices[] = {AttrArchive, AttrArchive, 0, AttrHidden | AttrArchive,
                                       AttrSystem};
            const uint8_t dos_attributes = choices[pick(5)];
            char text[8];
            std::snprintf(text, sizeof text, "0x%02X", dos_attributes);
            ::setxattr(f.host.c_str(), DosAttributeName, text, std::strlen(text), 0);
            if (pick(6) == 0)
                fs::permissions(f.host,
                                fs::perms::owner_write | fs::perms::group_write |
                                    fs::perms::others_write,
                                fs::perm_options::remove);
            f.attributes = attributes_of(f.host);
            sources_.push_back(std::move(f));
        }
        // Mutations go to files long enough to be read in several blocks.
        for (Fault m : {Fault::SourceChanged, Fault::SourceShrunk, Fault::SourceDeleted}) {
            if (!has(m)) continue;
            std::vector<size_t> candidates;
            for (size_t i = 0; i < sources_.size(); ++i)
                if (sources_[i].contents.size() > 20000 && sources_[i].mutation == Fault::Count)
                    candidates.push_back(i);
            if (candidates.empty()) continue;
            SourceFile& f = sources_[candidates[pick(candidates.size())]];
            f.mutation = m;
            if (m == Fault::SourceChanged) {
                f.later = f.contents;
                for (size_t i = f.later.size() / 2; i < f.later.size(); ++i)
                    f.later[i] ^= 0x5A;
            } else if (m == Fault::SourceShrunk) {
                f.later.assign(f.contents.begin(),
                               f.contents.begin() + static_cast<long>(f.contents.size() / 3));
            }
        }
        (void)total;
        // The log comes last, as the backup program stores it: here it lists the names.
        log_host_ = root_ / "set.ktl";
        std::string log;
        for (const auto& f : sources_)
            log += f.dos + "\n";
        write_bytes(log_host_, std::vector<uint8_t>(log.begin(), log.end()));
    }

    std::unique_ptr<media::Medium> supply(size_t ordinal, uint16_t wanted) {
        std::unique_ptr<media::Medium> plain;
        const media::Geometry g = media::geometry_of(type_);
        if (has(Fault::SameSetAgain) && ordinal == ordinal_of(Fault::SameSetAgain) + 1 &&
            last_closed_ != nullptr) {
            plain = qvtest::copy_of_medium(*last_closed_, type_);
            same_set_volume_ = last_closed_volume_;
        } else if (has(Fault::OtherData) && ordinal == ordinal_of(Fault::OtherData)) {
            plain = foreign_disk();
            foreign_plain_ = plain.get();
        } else {
            plain = media::make_memory_medium(type_, coin() ? media::Formatting::Blank
                                                            : media::Formatting::Formatted);
        }
        auto disk = std::make_unique<media::FaultyMedium>(std::move(plain));
        if (has(Fault::BadSector) && ordinal == ordinal_of(Fault::BadSector))
            disk->fail_sector(static_cast<uint8_t>(1 + pick(g.cylinders - 2u)),
                              static_cast<uint8_t>(pick(g.heads)),
                              static_cast<uint8_t>(1 + pick(g.sectors)));
        if (has(Fault::WriteProtected) && ordinal == ordinal_of(Fault::WriteProtected))
            disk->set_protection(media::Protection::WriteProtected);
        if (has(Fault::RemovedMidVolume) && ordinal == ordinal_of(Fault::RemovedMidVolume))
            disk->remove_after_writes(static_cast<uint32_t>(3 + pick(60)));
        if (has(Fault::NotReady) && ordinal == ordinal_of(Fault::NotReady)) disk->remove_now();
        (void)wanted;
        if (plain_was_foreign(disk.get())) foreign_ = disk.get();
        offered_.push_back(disk.get());
        return disk;
    }

    // A disk of another system: a FAT12 boot sector with another OEM name, a FAT in use and a
    // file's worth of text.
    std::unique_ptr<media::Medium> foreign_disk() {
        auto disk = media::make_memory_medium(type_, media::Formatting::Formatted, 0);
        const media::Geometry g = disk->geometry();
        std::vector<uint8_t> sector(media::SectorBytes, 0);
        const char oem[] = "OTHERSYS";
        std::copy_n(oem, 8, sector.begin() + 3);
        sector[0x0B] = 0x00;
        sector[0x0C] = 0x02; // 512 bytes per sector
        sector[0x18] = g.sectors;
        sector[0x1A] = g.heads;
        sector[0x1FE] = 0x55;
        sector[0x1FF] = 0xAA;
        disk->write(0, 0, 1, 1, sector.data());
        std::fill(sector.begin(), sector.end(), 0);
        sector[0] = 0xFD;
        sector[1] = 0xFF;
        sector[2] = 0xFF;
        sector[3] = 0x03;
        sector[4] = 0xF0;
        sector[5] = 0xFF;
        disk->write(0, 0, 2, 1, sector.data());
        const std::string text = "somebody else's letter\r\n";
        std::fill(sector.begin(), sector.end(), 0);
        std::copy(text.begin(), text.end(), sector.begin());
        disk->write(1, 0, 1, 1, sector.data());
        foreign_before_ = qvtest::medium_bytes(*disk);
        return disk;
    }

    bool plain_was_foreign(media::FaultyMedium* disk) {
        return foreign_plain_ != nullptr && &disk->inner() == foreign_plain_;
    }

    media::FaultyMedium* disk_in_drive() {
        auto& medium = pc::current().bays[0].medium;
        return dynamic_cast<media::FaultyMedium*>(medium.get());
    }

    // What the front end does on each failure, as the backup program does it.
    Recovery recover(const qvtest::Failure& f) {
        const bool source_error =
            f.error == ErrFileNotFound || f.error == ErrFileOpen || f.error == ErrDos;
        const bool media_error = f.error == ErrBios || f.error == ErrNotReady ||
                                 f.error == ErrDiskWrite || f.error == ErrWriteProtected ||
                                 f.error == ErrSystemArea;
        if (f.call == BackupCall::VolumeBegin) {
            switch (f.error) {
            case ErrNotReady:
                if (auto* disk = disk_in_drive(); disk != nullptr && disk->removed()) {
                    disk->put_back(); // the user closes the door
                    fired(has(Fault::NotReady) ? Fault::NotReady : Fault::RemovedMidVolume);
                    return Recovery::Retry;
                }
                return Recovery::NewDisk;
            case ErrSameSet:
                fired(Fault::SameSetAgain);
                EXPECT_EQ(f.volume, same_set_volume_)
                    << "the disk of the same set names its own number";
                return Recovery::NewDisk;
            case ErrWriteProtected:
                fired(Fault::WriteProtected);
                return Recovery::NewDisk;
            case ErrHasData:
                fired(Fault::OtherData);
                if (overwrite_foreign_) return Recovery::Overwrite;
                refused_foreign_ = disk_in_drive();
                return Recovery::NewDisk;
            case ErrBios:
            case ErrWrongMedia:
            case ErrSystemArea:
                note_media_fault();
                return Recovery::NewDisk;
            default:
                ADD_FAILURE() << "volume begin failed with error " << f.error;
                return Recovery::Stop;
            }
        }
        if (source_error && f.call != BackupCall::Flush && f.call != BackupCall::VolumeEnd) {
            skipped_names_.insert(KTFILENAME());
            return Recovery::SkipFile;
        }
        if (media_error) {
            note_media_fault();
            return Recovery::RewriteVolume;
        }
        ADD_FAILURE() << "call " << static_cast<int>(f.call) << " failed with error " << f.error;
        return Recovery::Stop;
    }

    void note_media_fault() {
        if (has(Fault::BadSector)) fired(Fault::BadSector);
        if (has(Fault::RemovedMidVolume)) fired(Fault::RemovedMidVolume);
        if (has(Fault::WriteProtected)) fired(Fault::WriteProtected);
    }

    void mutate_if_due() {
        const std::string name = KTFILENAME();
        for (auto& f : sources_) {
            if (f.mutation == Fault::Count || f.dos != name || mutated_.count(f.dos) != 0) continue;
            mutated_.insert(f.dos);
            fs::permissions(f.host, fs::perms::owner_write, fs::perm_options::add);
            if (f.mutation == Fault::SourceDeleted) {
                fs::remove(f.host);
            } else {
                // In place, as another program would, so the open handle sees it.
                std::fstream io(f.host, std::ios::binary | std::ios::in | std::ios::out);
                io.write(reinterpret_cast<const char*>(f.later.data()),
                         static_cast<std::streamsize>(f.later.size()));
                io.close();
                if (f.mutation == Fault::SourceShrunk) fs::resize_file(f.host, f.later.size());
            }
            fired(f.mutation);
        }
    }

    void backup() {
        overwrite_foreign_ = coin();
        KTSETTEMPD((dos_of(root_) + "\\").c_str());
        KTSETOVERW(KtOverwriteOwnDisks);
        KTSETVERIF(true);
        KTSETCRC(true);
        if (encrypt_) {
            KTSETPASSW("sesame");
            KTSETENCRY(1);
        }
        qvtest::BackupScenario scenario;
        for (const auto& f : sources_)
            scenario.files.push_back({f.dos, qvtest::FileRole::Ordinary});
        scenario.files.push_back({dos_of(log_host_), qvtest::FileRole::Log});
        scenario.disk_type = type_;
        scenario.next_disk = [this](size_t ordinal, uint16_t wanted) {
            return supply(ordinal, wanted);
        };
        scenario.on_failure = [this](const qvtest::Failure& f) { return recover(f); };
        scenario.after_call = [this](BackupCall call, int16_t result) {
            pc::current().bios_log.clear();
            if (call == BackupCall::FileData) mutate_if_due();
            if (call == BackupCall::VolumeEnd && result == 0) {
                last_closed_ = pc::current().bays[0].medium.get();
                last_closed_volume_ = static_cast<uint16_t>(KTVOLNUM());
            }
        };
        backup_ = qvtest::run_backup(scenario);
        for (const auto& f : backup_.failures)
            trace_ += " [call " + std::to_string(static_cast<int>(f.call)) + " volume " +
                      std::to_string(f.volume) + " error " + std::to_string(f.error) + "/" +
                      std::to_string(f.dos_error) + "]";
        for (const auto& d : backup_.disks)
            trace_ += d.outcome == qvtest::DiskOutcome::Closed
                          ? " closed " + std::to_string(d.volume_number)
                          : " abandoned";
        SCOPED_TRACE("backup:" + trace_);
        if (backup_.result != 0) {
            // The one defined stop: a volume to be written again whose source file is gone.
            ASSERT_FALSE(backup_.failures.empty());
            const auto& last = backup_.failures.back();
            EXPECT_TRUE(has(Fault::SourceDeleted) && last.error == ErrFileNotFound)
                << "the backup stopped at call " << static_cast<int>(last.call) << " with error "
                << last.error;
            return;
        }
        // A disk pulled out after its last write is put back in for the restore.
        for (const auto& d : backup_.disks) {
            auto* disk = dynamic_cast<media::FaultyMedium*>(d.medium.get());
            if (disk == nullptr) continue;
            disk->remove_after_writes(0);
            if (disk->removed()) disk->put_back();
        }
        // The closed disks carry volumes 1, 2, ... in order.
        uint16_t expected = 1;
        for (const auto& d : backup_.disks) {
            if (d.outcome != qvtest::DiskOutcome::Closed) continue;
            EXPECT_EQ(d.volume_number, expected) << "closed disks out of order";
            closed_.push_back(d.medium.get());
            ++expected;
        }
    }

    // The files whose bytes a restore fault touched, from the set's own layout.
    std::set<std::string> touched_by_restore_faults(std::vector<uint16_t>& missing,
                                                    qvtest::RestoreScenario& r) {
        std::vector<qvtest::VolumeLayout> layouts;
        for (auto* disk : closed_) {
            auto layout = qvtest::read_volume_layout(*disk);
            if (!layout) {
                ADD_FAILURE() << "a closed disk holds no readable volume";
                return {};
            }
            layouts.push_back(std::move(*layout));
        }
        const auto extents = qvtest::file_extents(layouts);
        struct Damage {
            uint16_t volume;
            uint32_t begin, end;
        };
        std::vector<Damage> damage;
        const uint16_t volumes = static_cast<uint16_t>(closed_.size());
        if (has(Fault::MissingDisk) && volumes >= 2) {
            const auto v = static_cast<uint16_t>(
                1 + pick(volumes - 1u)); // never the last, which holds the log
            missing.push_back(v);
            damage.push_back({v, 0, UINT32_MAX});
            fired(Fault::MissingDisk);
        }
        const auto pick_region = [&](uint32_t bytes, Damage& d) {
            d.volume = static_cast<uint16_t>(1 + pick(volumes));
            const uint32_t size = static_cast<uint32_t>(layouts[d.volume - 1u].data.size());
            if (size <= bytes) return false;
            d.begin = static_cast<uint32_t>(pick((size - bytes) / media::SectorBytes)) *
                      media::SectorBytes;
            d.end = d.begin + bytes;
            return true;
        };
        if (has(Fault::DamagedRegion)) {
            Damage d{};
            if (pick_region(DamageBytes, d)) {
                damage.push_back(d);
                fired(Fault::DamagedRegion);
                zeroed_.push_back({d.volume, layouts[d.volume - 1u].first_data_lsn +
                                                 d.begin / media::SectorBytes});
            }
        }
        if (has(Fault::RestoreBadSector)) {
            Damage d{};
            if (pick_region(media::SectorBytes, d)) {
                // A chunk is read a track at a time, so the files sharing that read fail too.
                const uint32_t track = media::geometry_of(type_).sectors * media::SectorBytes;
                damage.push_back({d.volume, d.begin > track ? d.begin - track : 0, d.end + track});
                fired(Fault::RestoreBadSector);
                bad_.push_back({d.volume, layouts[d.volume - 1u].first_data_lsn +
                                              d.begin / media::SectorBytes});
            }
        }
        r.wrap = [this](uint16_t volume,
                        std::unique_ptr<media::Medium> disk) -> std::unique_ptr<media::Medium> {
            const media::Geometry g = disk->geometry();
            for (const auto& [v, lsn] : zeroed_) {
                if (v != volume) continue;
                std::vector<uint8_t> zeros(media::SectorBytes, 0);
                for (uint32_t i = 0; i < DamageBytes / media::SectorBytes; ++i) {
                    const auto at = qvtest::address_of(lsn + i, g);
                    disk->write(at.cylinder, at.head, at.sector, 1, zeros.data());
                }
            }
            auto faulty = std::make_unique<media::FaultyMedium>(std::move(disk));
            for (const auto& [v, lsn] : bad_) {
                if (v != volume) continue;
                const auto at = qvtest::address_of(lsn, g);
                faulty->fail_sector(at.cylinder, at.head, at.sector);
            }
            return faulty;
        };
        std::set<std::string> touched;
        for (const auto& e : extents)
            for (const auto& d : damage)
                if (e.touches(d.volume, d.begin, d.end)) touched.insert(e.name);
        // The CRC starts from zero, so data and trailer zeroed together behind a whole record
        // pass it: the one damage the format cannot show.
        for (const auto& [volume, lsn] : zeroed_) {
            const uint32_t begin = (lsn - layouts[volume - 1u].first_data_lsn) * media::SectorBytes;
            for (const auto& e : extents) {
                const uint32_t data = e.first_offset + e.record_bytes;
                if (e.first_volume == volume && e.last_volume == volume && begin == data &&
                    begin + DamageBytes >= e.end_offset)
                    blind_.insert(e.name);
            }
        }
        // A record that cannot be read cannot be passed over: the rest of its volume is lost.
        for (const auto& [volume, lsn] : bad_) {
            const uint32_t begin = (lsn - layouts[volume - 1u].first_data_lsn) * media::SectorBytes;
            bool lost = false;
            for (const auto& e : extents) {
                if (e.first_volume == volume &&
                    e.touches(volume, begin, begin + media::SectorBytes) &&
                    begin < e.first_offset + e.record_bytes)
                    lost = true;
                if (lost && e.first_volume == volume) touched.insert(e.name);
            }
        }
        return touched;
    }

    void restore_and_check() {
        qvtest::RestoreScenario r;
        r.disk_type = type_;
        r.target_root = root_ / "out";
        std::vector<uint16_t> missing;
        const auto touched = touched_by_restore_faults(missing, r);
        for (size_t v = 0; v < closed_.size(); ++v)
            r.disks.push_back(std::count(missing.begin(), missing.end(), v + 1) ? nullptr
                                                                                : closed_[v]);
        const auto restored = qvtest::run_restore(r);
        ASSERT_EQ(restored.result, 0) << restored.stopped_because;

        const bool log_touched = touched.count(dos_of(log_host_)) != 0;
        if (!log_touched) {
            EXPECT_TRUE(restored.log_found);
            const auto log = read_bytes(log_host_);
            EXPECT_EQ(restored.log_text, std::string(log.begin(), log.end()));
        }
        std::set<std::string> known;
        for (const auto& f : sources_)
            known.insert(f.dos);
        for (const auto& got : restored.files) {
            if (got.fate != qvtest::RestoreFate::Restored) continue;
            if (known.count(got.stored_name) == 0) {
                // Only a damaged record can carry a name the set never had.
                EXPECT_FALSE(touched.empty()) << "restored a file never saved: " << got.stored_name;
            }
        }
        for (const auto& f : sources_) {
            SCOPED_TRACE(f.dos);
            const bool skipped = skipped_names_.count(f.dos) != 0;
            const auto* got = restored.find(f.dos);
            const bool hit = touched.count(f.dos) != 0;
            if (got != nullptr && got->fate == qvtest::RestoreFate::Restored) {
                if (blind_.count(f.dos) != 0) {
                    const auto bytes = read_bytes(got->target);
                    if (bytes.size() == f.contents.size() &&
                        std::all_of(bytes.begin(), bytes.end(), [](uint8_t b) { return b == 0; }))
                        continue;
                }
                check_restored(f, got->target);
                if (!skipped) ++g_totals.files_verified;
                continue;
            }
            if (skipped) continue; // the backup named it already
            if (got != nullptr && got->size_differs && f.mutation == Fault::SourceShrunk) {
                // Named for its size; what came back is what the file held while it was read.
                check_restored(f, got->target);
                ++g_totals.files_named;
                continue;
            }
            if (!hit) {
                ++g_totals.files_lost;
                ADD_FAILURE() << "a saved file untouched by any fault was not restored"
                              << (got ? " (error " + std::to_string(got->error) + ")" : "");
                continue;
            }
            // Lost to a fault: named as a failure, or through the log when its record went too.
            const bool named =
                got != nullptr ||
                (restored.log_found && restored.log_text.find(f.dos) != std::string::npos);
            EXPECT_TRUE(named) << "a lost file is named nowhere";
            if (named) ++g_totals.files_named;
        }
    }

    void check_restored(const SourceFile& f, const fs::path& copy) {
        const auto bytes = read_bytes(copy);
        switch (f.mutation) {
        case Fault::SourceChanged: {
            ASSERT_EQ(bytes.size(), f.contents.size());
            for (size_t i = 0; i < bytes.size(); ++i)
                if (bytes[i] != f.contents[i] && bytes[i] != f.later[i]) {
                    ADD_FAILURE() << "byte " << i << " is neither the old nor the new one";
                    break;
                }
            return;
        }
        case Fault::SourceShrunk:
            EXPECT_GE(bytes.size(), f.later.size());
            EXPECT_LE(bytes.size(), f.contents.size());
            EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), f.contents.begin()))
                << "not a prefix of the file";
            return;
        default:
            break;
        }
        EXPECT_TRUE(bytes == f.contents)
            << "restored " << bytes.size() << " bytes of " << f.contents.size();
        // DOS marks every file it writes for the next backup, so the archive bit is always set.
        EXPECT_EQ(attributes_of(copy), f.attributes | AttrArchive);
        std::error_code ec;
        EXPECT_TRUE(fs::last_write_time(copy, ec) == f.written) << "date or time differ";
    }

    // Every disk left behind can be taken by the next run: a new set begins a volume on it, except
    // on a disk of other data that was refused, which is still refused and still unchanged.
    void check_disks_recognised() {
        for (auto& left : backup_.disks) {
            auto* disk = dynamic_cast<media::FaultyMedium*>(left.medium.get());
            if (disk == nullptr) continue;
            // The disk of other data is still refused when nothing was written on it, and
            // nothing was when the user said no.
            const bool foreign =
                disk == foreign_ && qvtest::medium_bytes(disk->inner()) == foreign_before_;
            if (disk == refused_foreign_) {
                EXPECT_TRUE(foreign) << "other data was changed";
            }
            disk->clear_faults();
            if (disk->removed()) disk->put_back();
            disk->set_protection(media::Protection::Writable);
            KT_DEINIT();
            clock_.advance_ticks(40); // a later run: another set identity
            KTSETDISKT(0, static_cast<int16_t>(type_));
            KTSETENCRY(0);
            ASSERT_EQ(KT_INIT(0), 0);
            pc::current().insert(0, std::move(left.medium));
            const int16_t begun = KT_BVOLBEG(0);
            if (foreign) {
                EXPECT_EQ(begun, -1);
                EXPECT_EQ(KTERROR(), ErrHasData);
            } else {
                EXPECT_EQ(begun, 0) << "a disk left by the run is refused with error " << KTERROR();
            }
            pc::current().eject(0);
            ++g_totals.disks_checked;
        }
        KT_DEINIT();
    }

    uint32_t seed_;
    std::mt19937 rng_;
    fs::path root_;
    pc::ManualClock& clock_;
    media::DiskType type_ = media::DiskType::Kb360;
    bool encrypt_ = false;
    bool overwrite_foreign_ = false;
    std::vector<std::pair<Fault, size_t>> faults_; // fault and the disk ordinal it hits
    std::set<Fault> fired_;
    std::string trace_; // what the backup met, for messages
    std::vector<SourceFile> sources_;
    fs::path log_host_;
    std::set<std::string> mutated_, skipped_names_, blind_;
    std::vector<media::FaultyMedium*> offered_;
    media::Medium* last_closed_ = nullptr;
    uint16_t last_closed_volume_ = 0, same_set_volume_ = 0;
    media::FaultyMedium* refused_foreign_ = nullptr;
    media::FaultyMedium* foreign_ = nullptr;
    media::Medium* foreign_plain_ = nullptr;
    std::vector<uint8_t> foreign_before_;
    qvtest::BackupOutcome backup_;
    std::vector<media::Medium*> closed_;
    std::vector<std::pair<uint16_t, uint32_t>> zeroed_, bad_; // volume and first LSN
};

void run_seed(uint32_t seed) {
    qvtest::FreshMachine machine({.clock = qvtest::ClockKind::Advancing, .disk_in_drive = false});
    machine.clock().set_date(1995, 3, 14);
    kt_ResetEngineForTests();
    std::string pattern = (fs::temp_directory_path() / "qvscenario-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    const fs::path root = pattern;
    {
        Scenario scenario(seed, root, machine.clock());
        SCOPED_TRACE(scenario.describe());
        scenario.run();
    }
    kt_ResetEngineForTests();
    std::error_code ignored;
    fs::remove_all(root, ignored);
}

TEST(FaultCampaign, FixedSeedsHoldEveryPromise) {
    for (uint32_t seed = 1; seed <= 16; ++seed) {
        run_seed(seed);
        if (HasFatalFailure()) return;
    }
}

// QV_SOAK=1 runs the long campaign of 5,000 scenarios; QV_SOAK=n runs n of them.
TEST(FaultCampaign, Soak) {
    const char* soak = std::getenv("QV_SOAK");
    if (soak == nullptr) {
        GTEST_SKIP() << "set QV_SOAK to run the long campaign";
    }
    const long asked = std::strtol(soak, nullptr, 10);
    const uint32_t count = asked > 1 ? static_cast<uint32_t>(asked) : 5000;
    g_totals = {};
    // QV_SEED repeats one scenario of the campaign.
    const char* one = std::getenv("QV_SEED");
    const uint32_t first =
        one != nullptr ? static_cast<uint32_t>(std::strtoul(one, nullptr, 10)) : 1000;
    for (uint32_t seed = first; seed < first + (one != nullptr ? 1 : count); ++seed) {
        run_seed(seed);
        if (HasFatalFailure()) break;
    }
    std::cout << "soak: " << g_totals.scenarios << " scenarios, " << g_totals.faults_planned
              << " faults planned, " << g_totals.faults_fired << " injected, "
              << g_totals.files_verified << " files verified, " << g_totals.files_named
              << " lost to restore faults and named, " << g_totals.files_lost << " lost unnamed, "
              << g_totals.disks_checked << " disks recognised afterwards\n";
    EXPECT_EQ(g_totals.files_lost, 0u);
}

} // namespace

namespace {

// A stored file that ends near the end of a volume, followed by the log: wherever the volume
// ends, both restore whole, and the log's record is on the last volume. The log prefers a fresh
// volume when it fits on one; that must never leave the stored file's trailer as the last bytes
// of a volume the set goes on from.
TEST(VolumeEnds, FileBeforeTheLogRestoresWhereverTheVolumeEnds) {
    constexpr media::DiskType Type = media::DiskType::Kb360;
    const auto capacity = [&]() -> uint32_t {
        qvtest::FreshMachine machine(
            {.disk_type = Type, .clock = qvtest::ClockKind::Advancing, .disk_in_drive = false});
        kt_ResetEngineForTests();
        std::string pattern = (fs::temp_directory_path() / "qvends-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) return 0;
        const fs::path root = pattern;
        std::vector<uint8_t> noise(400000);
        std::mt19937 gen(3);
        for (auto& b : noise)
            b = static_cast<uint8_t>(gen());
        write_bytes(root / "big.bin", noise);
        KTSETTEMPD((dos_of(root) + "\\").c_str());
        KTSETCMPTY(0);
        qvtest::BackupScenario scenario;
        scenario.disk_type = Type;
        scenario.files = {{dos_of(root / "big.bin"), qvtest::FileRole::Ordinary}};
        const auto outcome = qvtest::run_backup(scenario);
        const auto layout = qvtest::read_volume_layout(*outcome.closed_disks().front());
        kt_ResetEngineForTests();
        fs::remove_all(root);
        return layout ? static_cast<uint32_t>(layout->data.size()) : 0;
    }();
    ASSERT_GT(capacity, 100000u);

    std::mt19937 gen(11);
    for (uint32_t left = 0; left <= 3000; left += 61) {
        SCOPED_TRACE("bytes left after the file: " + std::to_string(left));
        qvtest::FreshMachine machine(
            {.disk_type = Type, .clock = qvtest::ClockKind::Advancing, .disk_in_drive = false});
        kt_ResetEngineForTests();
        std::string pattern = (fs::temp_directory_path() / "qvends-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        const fs::path root = pattern;
        const fs::path file = root / "a.bin", log = root / "set.ktl";
        constexpr uint32_t RecordAndTrailer = 18 + 2;
        const uint32_t record = RecordAndTrailer + static_cast<uint32_t>(dos_of(file).size()) + 1;
        std::vector<uint8_t> bytes(capacity - record - left);
        for (auto& b : bytes)
            b = static_cast<uint8_t>(gen());
        write_bytes(file, bytes);
        std::vector<uint8_t> log_bytes(2500);
        for (auto& b : log_bytes)
            b = static_cast<uint8_t>(gen());
        write_bytes(log, log_bytes);
        KTSETTEMPD((dos_of(root) + "\\").c_str());
        KTSETCMPTY(0);
        qvtest::BackupScenario scenario;
        scenario.disk_type = Type;
        scenario.files = {{dos_of(file), qvtest::FileRole::Ordinary},
                          {dos_of(log), qvtest::FileRole::Log}};
        const auto outcome = qvtest::run_backup(scenario);
        ASSERT_EQ(outcome.result, 0);
        // The log begins the last volume whenever it fits on one: a reader finds it there by
        // the last volume's last record.
        const auto last = qvtest::read_volume_layout(*outcome.closed_disks().back());
        ASSERT_TRUE(last.has_value());
        EXPECT_FALSE(last->entries.empty()) << outcome.closed_disks().size() << " volumes";
        qvtest::RestoreScenario r;
        r.disk_type = Type;
        r.disks = outcome.closed_disks();
        r.target_root = root / "out";
        const auto restored = qvtest::run_restore(r);
        ASSERT_EQ(restored.result, 0) << restored.stopped_because;
        const auto* got = restored.find(dos_of(file));
        ASSERT_NE(got, nullptr);
        EXPECT_EQ(got->fate, qvtest::RestoreFate::Restored) << "error " << got->error;
        EXPECT_TRUE(read_bytes(got->target) == bytes);
        EXPECT_TRUE(restored.log_found);
        EXPECT_EQ(restored.log_text, std::string(log_bytes.begin(), log_bytes.end()));
        kt_ResetEngineForTests();
        fs::remove_all(root);
    }
}

} // namespace
