// A seeded campaign of disk damage restored through the restore program: over sets of every
// disk type, plain and enciphered, one seed damages a copy of a set (a flipped byte, zeroed
// sectors, a disk cut short, missing, given twice, swapped with the next, or a disk of another
// set in its place) and restores it under a time limit. The table counts the runs, the
// crashes (a signal or a sanitizer report), the hangs, the files silently wrong (exit 0 with a
// loss, or other bytes under the file's own name) and the losses neither named nor counted for
// their disk. A few seeds run in every suite; QV_SOAK=n runs n seeds from QV_SOAK_FIRST (1),
// and QV_SOAK_TOTALS names a file that receives the table's figures, one line per damage.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <set>

#include "tests/scenarios/program_sets.h"
#include "tests/scenarios/set_layout.h"
#include "tests/support/program_runner.h"

namespace {

namespace fs = std::filesystem;
using qvtest::disk_name;
using qvtest::host_of;
using qvtest::program_path;
using qvtest::read_file;
using qvtest::run_program;
using qvtest::write_file;

constexpr uint32_t SectorBytes = 512;
constexpr int TimeLimitSeconds = 300;
constexpr int TimedOut = 124; // timeout's statuses: a run it ended, a program it could not
constexpr int CouldNotRun = 126, NotFound = 127; // start or find
constexpr int SanitizerReport = 99;

struct DiskKind {
    media::DiskType type;
    const char* option;
    uint32_t capacity; // bytes of stream on a full volume
};
constexpr DiskKind Kinds[] = {{media::DiskType::Kb360, "360K", 358'250},
                              {media::DiskType::Mb12, "1.2M", 1'209'706},
                              {media::DiskType::Kb720, "720K", 725'866},
                              {media::DiskType::Mb144, "1.44M", 1'453'418},
                              {media::DiskType::Mb288, "2.88M", 2'927'466}};

enum class Damage : uint8_t {
    FlipByte,
    ZeroSectors,
    CutShort,
    Missing,
    Twice,
    Swapped,
    Stranger,
    Count
};
const char* const DamageNames[] = {"flipped byte", "zeroed sectors", "cut short",     "missing",
                                   "given twice",  "swapped",        "of another set"};

struct Totals {
    size_t runs = 0, crashes = 0, hangs = 0, silent = 0, unnamed = 0, lost = 0, restored = 0;
    void add(const Totals& t) {
        runs += t.runs, crashes += t.crashes, hangs += t.hangs, silent += t.silent,
            unnamed += t.unnamed;
        lost += t.lost, restored += t.restored;
    }
};

// A tree of files that fills about three and a half volumes of the kind: noise (stored), text
// (method 1) and runs (method 3), small and large.
void make_tree(const fs::path& tree, uint32_t seed, uint32_t capacity) {
    std::mt19937 gen(seed);
    const auto pick = [&](size_t below) {
        return std::uniform_int_distribution<size_t>(0, below - 1)(gen);
    };
    uint64_t stream = 0;
    for (int i = 0; stream < capacity * 7ull / 2; ++i) {
        const size_t size = pick(6) == 0 ? 30000 + pick(capacity / 4) : pick(9000);
        const auto kind = static_cast<qvtest::SampleKind>(pick(3));
        const std::string bytes = qvtest::sample_file(gen, size, kind, i);
        stream += kind == qvtest::SampleKind::Noise ? size : size / 8;
        write_file(tree / ("dir" + std::to_string(i % 5)) / ("file" + std::to_string(i) + ".dat"),
                   bytes);
    }
}

class DamageCampaign : public testing::Test {
  protected:
    static void SetUpTestSuite() {
        shared_ = fs::temp_directory_path() / ("qv-campaign-" + std::to_string(::getpid()));
        fs::remove_all(shared_);
        write_file(password_file(), "a fine password\n");
        fs::permissions(password_file(), fs::perms::owner_read | fs::perms::owner_write);
        for (const auto& kind : Kinds) {
            const fs::path at = shared_ / kind.option;
            make_tree(at / "tree", 1994, kind.capacity);
            make_tree(at / "other-tree", 77, kind.capacity);
            backup(kind, at / "tree", at / "plain", {});
            backup(kind, at / "tree", at / "enciphered",
                   {"--encrypt", "--password-file", password_file().string()});
        }
        for (const auto& kind : Kinds) {
            const fs::path at = shared_ / kind.option;
            qvtest::lay_disks_to_write_over(at / "other", {at / "plain", at / "enciphered"});
            backup(kind, at / "other-tree", at / "other", {});
        }
    }
    static void TearDownTestSuite() { fs::remove_all(shared_); }

    static fs::path password_file() { return shared_ / "password"; }
    static void backup(const DiskKind& kind, const fs::path& tree, const fs::path& disks,
                       const std::vector<std::string>& extra) {
        fs::create_directories(disks);
        std::vector<std::string> argv{
            program_path("backup"),           "--yes", "-d", "A", "-t", kind.option, "--disks",
            (disks / "disk%03d.img").string()};
        argv.insert(argv.end(), extra.begin(), extra.end());
        argv.push_back(tree.string());
        const auto made = run_program(argv);
        ASSERT_EQ(made.exit_status, 0) << made.output;
    }

    // One seed: damage a copy of a set and restore it; what it cost goes into by_damage.
    void run_seed(uint32_t seed, std::map<Damage, Totals>& by_damage);

    static fs::path shared_;
};

fs::path DamageCampaign::shared_;

// Whether the run counted, for disk `disk`, what it could not restore: a line of its own about
// the disk ("disk 3 skipped: ...", "disk 3: 12 damaged file records were passed over", "disk 3:
// ... cannot be named ...").
bool counted_for_disk(const std::string& output, int disk) {
    const std::string head = "restore: disk " + std::to_string(disk);
    for (size_t at = output.find(head); at != std::string::npos; at = output.find(head, at + 1)) {
        const char next = at + head.size() < output.size() ? output[at + head.size()] : '\0';
        if (next == ':' || next == ' ') return true;
    }
    return false;
}

void DamageCampaign::run_seed(uint32_t seed, std::map<Damage, Totals>& by_damage) {
    std::mt19937 gen(seed);
    const auto pick = [&](size_t below) {
        return std::uniform_int_distribution<size_t>(0, below - 1)(gen);
    };
    const DiskKind& kind = Kinds[pick(std::size(Kinds))];
    const bool enciphered = pick(2) == 0;
    const auto damage = static_cast<Damage>(pick(static_cast<size_t>(Damage::Count)));
    const fs::path root = shared_ / ("seed-" + std::to_string(seed));
    const fs::path disks = root / "disks", target = root / "restored";
    fs::remove_all(root);
    fs::create_directories(root);
    fs::copy(shared_ / kind.option / (enciphered ? "enciphered" : "plain"), disks);
    const auto layouts = qvtest::read_set_layouts(disks, kind.type);
    ASSERT_FALSE(layouts.empty());
    auto files = qvtest::file_extents(layouts);
    files.pop_back(); // the log
    const int count = static_cast<int>(layouts.size());
    const auto disk = [&](int d) { return disks / disk_name(d); };
    int n = 1 + static_cast<int>(pick(static_cast<size_t>(count)));
    SCOPED_TRACE(std::string("seed ") + std::to_string(seed) + ": " +
                 DamageNames[static_cast<size_t>(damage)] + " on disk " + std::to_string(n) +
                 " of " + std::to_string(count) + ", " + kind.option +
                 (enciphered ? ", enciphered" : ""));

    // The files a damage may cost: those sharing a byte with it, or every file of a disk it hits
    // outside its data file.
    std::set<std::string> touched;
    const auto touch_disk = [&](int d, uint32_t begin, uint32_t end) {
        for (const auto& f : files)
            if (f.touches(static_cast<uint16_t>(d), begin, end)) touched.insert(f.name);
    };
    const auto patch = [&](int d, uint64_t at, const std::string& bytes) {
        std::fstream file(disk(d), std::ios::binary | std::ios::in | std::ios::out);
        file.seekp(static_cast<std::streamoff>(at));
        file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    };
    const auto& layout = layouts[static_cast<size_t>(n - 1)];
    const uint64_t image_size = fs::file_size(disk(n));
    const uint64_t data_begin = uint64_t{layout.first_data_lsn} * SectorBytes,
                   data_end = data_begin + layout.data.size();
    const auto touch_bytes = [&](uint64_t begin, uint64_t end) {
        if (begin >= data_begin && end <= data_end)
            touch_disk(n, static_cast<uint32_t>(begin - data_begin),
                       static_cast<uint32_t>(end - data_begin));
        else
            touch_disk(n, 0, UINT32_MAX);
    };
    switch (damage) {
    case Damage::FlipByte: {
        const uint64_t at = pick(image_size);
        patch(n, at, std::string(1, static_cast<char>(read_file(disk(n))[at] ^ (1 << pick(8)))));
        touch_bytes(at, at + 1);
        break;
    }
    case Damage::ZeroSectors: {
        const uint64_t sectors = 1 + pick(16);
        const uint64_t at = pick(image_size / SectorBytes - sectors) * SectorBytes;
        patch(n, at, std::string(sectors * SectorBytes, '\0'));
        touch_bytes(at, at + sectors * SectorBytes);
        break;
    }
    case Damage::CutShort: {
        const uint64_t at = pick(image_size / SectorBytes) * SectorBytes;
        fs::resize_file(disk(n), at);
        touch_bytes(at, image_size);
        break;
    }
    case Damage::Missing:
        fs::remove(disk(n));
        touch_disk(n, 0, UINT32_MAX);
        break;
    case Damage::Twice:
        if (n == 1) n = std::min(2, count);
        if (n > 1) fs::copy_file(disk(n - 1), disk(n), fs::copy_options::overwrite_existing);
        touch_disk(n, 0, UINT32_MAX);
        break;
    case Damage::Swapped: {
        const int m = n == count ? n - 1 : n + 1;
        if (m >= 1) {
            fs::rename(disk(n), root / "swap.img");
            fs::rename(disk(m), disk(n));
            fs::rename(root / "swap.img", disk(m));
            touch_disk(m, 0, UINT32_MAX);
        }
        touch_disk(n, 0, UINT32_MAX);
        break;
    }
    case Damage::Stranger: {
        const fs::path others = shared_ / kind.option / "other";
        int from = n;
        while (from > 1 && !fs::exists(others / disk_name(from)))
            --from;
        fs::copy_file(others / disk_name(from), disk(n), fs::copy_options::overwrite_existing);
        touch_disk(n, 0, UINT32_MAX);
        break;
    }
    case Damage::Count:
        break;
    }

    std::vector<std::string> argv{"/usr/bin/timeout",
                                  std::to_string(TimeLimitSeconds),
                                  program_path("restore"),
                                  "--yes",
                                  "-d",
                                  "A",
                                  "-t",
                                  kind.option,
                                  "--disks",
                                  (disks / "disk%03d.img").string(),
                                  "--to",
                                  target.string()};
    if (enciphered) argv.insert(argv.end(), {"--password-file", password_file().string()});
    const std::string report = ":exitcode=" + std::to_string(SanitizerReport);
    const char* asan = std::getenv("ASAN_OPTIONS");
    const auto run = run_program(argv, {{"ASAN_OPTIONS", std::string(asan ? asan : "") + report},
                                        {"UBSAN_OPTIONS", "print_stacktrace=1" + report}});
    // timeout could not start the program (it is being rebuilt, say): no restore ran.
    if (run.exit_status == CouldNotRun || run.exit_status == NotFound) {
        ADD_FAILURE() << "the restore program could not be run:\n" << run.output;
        fs::remove_all(root);
        return;
    }
    Totals& t = by_damage[damage];
    ++t.runs;
    if (run.exit_status == TimedOut) {
        ++t.hangs;
        ADD_FAILURE() << "the restore did not end";
        fs::remove_all(root);
        return;
    }
    if (run.exit_status == SanitizerReport || run.exit_status > 128 ||
        run.output.find("Sanitizer") != std::string::npos ||
        run.output.find("runtime error:") != std::string::npos) {
        ++t.crashes;
        ADD_FAILURE() << "the restore crashed:\n" << run.output;
        fs::remove_all(root);
        return;
    }
    bool any_lost = false;
    for (const auto& f : files) {
        const fs::path original = host_of(f.name);
        const fs::path copy = target / original.relative_path();
        const bool named =
            run.output.find("not restored: " + copy.string() + ":") != std::string::npos;
        if (fs::exists(copy) && !named) {
            if (read_file(copy) == read_file(original)) {
                ++t.restored;
                continue;
            }
            ++t.silent;
            ADD_FAILURE() << f.name << " restored with other bytes and not named";
            continue;
        }
        any_lost = true;
        ++t.lost;
        if (!named && !counted_for_disk(run.output, f.first_volume)) {
            ++t.unnamed;
            ADD_FAILURE() << f.name << " lost, neither named nor counted for disk "
                          << f.first_volume << "\n"
                          << run.output;
        }
        EXPECT_TRUE(touched.count(f.name) != 0 || named)
            << f.name << " lost away from the damage, unnamed";
    }
    if (any_lost && run.exit_status == 0) {
        ++t.silent;
        ADD_FAILURE() << "exit 0 with files lost:\n" << run.output;
    }
    fs::remove_all(root);
}

// A 1.44 MB image cut to half its size has the size of a whole 720 KB image, but its boot
// sector says what it is: it is read as the 1.44 MB disk it was, its front walked record by
// record, and every file wholly before the cut comes back.
TEST_F(DamageCampaign, ImageCutToASmallerKindsSizeIsReadAsItsOwnKind) {
    const DiskKind& kind = Kinds[3];
    const fs::path disks = shared_ / "cut" / "disks", target = shared_ / "cut" / "restored";
    fs::create_directories(shared_ / "cut");
    fs::copy(shared_ / kind.option / "plain", disks);
    const auto layouts = qvtest::read_set_layouts(disks, kind.type);
    ASSERT_GE(layouts.size(), 2u);
    auto files = qvtest::file_extents(layouts);
    files.pop_back();
    const int last = static_cast<int>(layouts.size());
    constexpr uint64_t WholeSmallerImage = 737'280;
    fs::resize_file(disks / disk_name(last), WholeSmallerImage);
    const auto run =
        run_program({program_path("restore"), "--yes", "-d", "A", "-t", kind.option, "--disks",
                     (disks / "disk%03d.img").string(), "--to", target.string()});
    const std::string counted = "disk " + std::to_string(last) + ": ";
    EXPECT_NE(run.output.find(counted + "its index is damaged"), std::string::npos) << run.output;
    const uint64_t data_begin = uint64_t{layouts.back().first_data_lsn} * SectorBytes;
    std::set<std::string> touched;
    for (const auto& f : files)
        if (f.touches(static_cast<uint16_t>(last),
                      static_cast<uint32_t>(WholeSmallerImage - data_begin), UINT32_MAX))
            touched.insert(f.name);
    EXPECT_EQ(qvtest::expect_restored_or_named(files, touched, run, target, counted).restored,
              files.size() - touched.size());
    fs::remove_all(shared_ / "cut");
}

// The figures so far, one line per damage, tab-separated in the table's order.
void write_totals(const char* path, const std::map<Damage, Totals>& by_damage) {
    const std::string partial = std::string(path) + ".part";
    std::FILE* file = std::fopen(partial.c_str(), "w");
    if (file == nullptr) return;
    for (const auto& [damage, t] : by_damage)
        std::fprintf(file, "%s\t%zu\t%zu\t%zu\t%zu\t%zu\t%zu\t%zu\n",
                     DamageNames[static_cast<size_t>(damage)], t.runs, t.crashes, t.hangs, t.silent,
                     t.unnamed, t.lost, t.restored);
    std::fclose(file);
    std::rename(partial.c_str(), path);
}

TEST_F(DamageCampaign, SeededDamageIsRestoredNamedOrCounted) {
    const char* soak = std::getenv("QV_SOAK");
    const long asked = soak != nullptr ? std::strtol(soak, nullptr, 10) : 0;
    const uint32_t runs = asked > 1 ? static_cast<uint32_t>(asked) : soak != nullptr ? 2000 : 10;
    const char* first_text = std::getenv("QV_SOAK_FIRST");
    const uint32_t first =
        first_text != nullptr ? static_cast<uint32_t>(std::strtoul(first_text, nullptr, 10)) : 1;
    std::map<Damage, Totals> by_damage;
    const char* totals_path = std::getenv("QV_SOAK_TOTALS");
    for (uint32_t seed = first; seed < first + runs; ++seed) {
        run_seed(seed, by_damage);
        // Written after every seed, so that a campaign stopped early still has its figures.
        if (totals_path != nullptr) write_totals(totals_path, by_damage);
        if (HasFatalFailure()) break;
    }
    std::printf("%-16s %6s %7s %6s %7s %8s %8s %9s\n", "damage", "runs", "crashes", "hangs",
                "silent", "unnamed", "lost", "restored");
    Totals all;
    for (const auto& [damage, t] : by_damage) {
        const char* name = DamageNames[static_cast<size_t>(damage)];
        std::printf("%-16s %6zu %7zu %6zu %7zu %8zu %8zu %9zu\n", name, t.runs, t.crashes, t.hangs,
                    t.silent, t.unnamed, t.lost, t.restored);
        all.add(t);
    }
    std::printf("%-16s %6zu %7zu %6zu %7zu %8zu %8zu %9zu\n", "all", all.runs, all.crashes,
                all.hangs, all.silent, all.unnamed, all.lost, all.restored);
}

} // namespace
