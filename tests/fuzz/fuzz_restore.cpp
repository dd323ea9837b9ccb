// The restore readers on damaged volumes: opening, walking the index and restoring the files
// may fail with an error number, never crash or hang. A small set of three files (stored,
// method 1, method 3, enciphered) is backed up once onto a 360 KB disk; each input is laid
// over that volume with XOR, first over its directory file (the index), then over the start
// of its data file, the root directory and the boot sector, so that short inputs already
// reach the record walk and the expanders.
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "engine/core/kt_api.h"
#include "engine/core/lifecycle.h"
#include "platform/clock.h"
#include "platform/machine.h"
#include "platform/media/medium.h"
#include "tests/support/restore_walk.h"

namespace {

constexpr media::DiskType Type = media::DiskType::Kb360;
constexpr uint16_t SectorsPerTrack = 9;
constexpr uint16_t DirectoryLsn = 712;
constexpr uint16_t DirectorySectors = 8;
constexpr uint16_t FirstDataLsn = 12;
constexpr uint16_t DataSectorsOverlaid = 40;
constexpr uint16_t RootLsn = 5;
constexpr int MostCalls = 400; // far more than the set needs; a damaged one gives up sooner
constexpr int MostWalkCalls = 10 * MostCalls; // every call of a whole walk

struct World {
    std::unique_ptr<pc::Machine> machine;
    std::vector<uint8_t> image; // the valid volume, sector after sector
    std::string target;         // DOS path every restored file is written to
    std::filesystem::path directory;
};

std::string dos_path_of(const std::filesystem::path& host) {
    std::string result = "C:";
    for (const auto& part : host.relative_path()) {
        result += '\\';
        result += part.string();
    }
    return result;
}

uint32_t offset_of(uint16_t lsn) {
    const uint16_t cylinder = lsn / (SectorsPerTrack * 2), head = (lsn / SectorsPerTrack) % 2;
    return ((cylinder * 2u + head) * SectorsPerTrack + lsn % SectorsPerTrack) * 512u;
}

std::vector<uint8_t> read_image(media::Medium& disk) {
    const media::Geometry g = disk.geometry();
    std::vector<uint8_t> image(g.total_bytes(), 0);
    for (uint8_t c = 0; c < g.cylinders; ++c)
        for (uint8_t h = 0; h < g.heads; ++h)
            for (uint8_t s = 1; s <= g.sectors; ++s)
                disk.read(c, h, s, 1,
                          image.data() + ((c * g.heads + h) * g.sectors + s - 1) * 512u);
    return image;
}

std::unique_ptr<media::Medium> disk_of(const std::vector<uint8_t>& image) {
    auto disk = media::make_memory_medium(Type, media::Formatting::Formatted);
    const media::Geometry g = disk->geometry();
    for (uint8_t c = 0; c < g.cylinders; ++c)
        for (uint8_t h = 0; h < g.heads; ++h)
            disk->write(c, h, 1, g.sectors, image.data() + (c * g.heads + h) * g.sectors * 512u);
    return disk;
}

// Repeats a backup step while it answers one of the given results; true when it then succeeded.
bool repeat_while(int16_t (*step)(int16_t), std::initializer_list<int16_t> again) {
    for (int i = 0; i < MostCalls * 10; ++i) {
        const int16_t result = step(KtModeNormal);
        if (std::find(again.begin(), again.end(), result) == again.end())
            return result >= 0 && result != KtVolumeFull;
    }
    return false;
}

void back_up(World& world) {
    const char* names[] = {"STORED.BIN", "TEXT.TXT", "RUNS.BIN"};
    std::vector<std::string> paths;
    for (int i = 0; i < 3; ++i) {
        std::ofstream out(world.directory / names[i], std::ios::binary);
        for (int k = 0; k < 6000; ++k) {
            const char c = i == 0   ? static_cast<char>((k * 7919) >> 3)
                           : i == 1 ? "floppy disk "[k % 12]
                                    : static_cast<char>(k / 50);
            out.put(c);
        }
        paths.push_back(dos_path_of(world.directory / names[i]));
    }
    KTSETDISKT(0, static_cast<int16_t>(Type));
    KTSETTEMPD((dos_path_of(world.directory) + "\\").c_str());
    KTSETPASSW("FUZZ");
    KTSETENCRY(1);
    if (KT_INIT(0) != 0) std::abort();
    world.machine->insert(0, media::make_memory_medium(Type, media::Formatting::Blank));
    if (KT_BVOLBEG(KtCheckDisk) != 0) std::abort();
    for (size_t i = 0; i < paths.size(); ++i) {
        KTSETCMPTY(i == 0 ? KtMethodStored : i == 1 ? KtMethodLzw : KtMethodRunLength);
        const char* name = paths[i].c_str();
        const bool is_log = i + 1 == paths.size();
        for (int step = 0; step < MostCalls * 10; ++step) {
            const int16_t r = KT_BFILEBE(name, KtModeNormal, is_log);
            if (r == KtStepDone) break;
            if (r < 0 || r == KtVolumeFull) std::abort();
        }
        if (!repeat_while(KT_BFILEBA, {KtStepDone, KtTrackWritten, KtTrackFormatted}) ||
            !repeat_while(KT_BFILEEN, {KtTrackWritten, KtTrackFormatted}))
            std::abort();
    }
    for (int step = 0; KT_BFLUSH() != KtStepDone; ++step)
        if (step > MostCalls * 10) std::abort();
    if (KT_BVOLEND() != 0) std::abort();
    world.image = read_image(*world.machine->eject(0).medium);
    KT_DEINIT();
}

World& world() {
    static World* made = [] {
        auto* w = new World;
        w->machine = std::make_unique<pc::Machine>();
        w->machine->set_clock(std::make_unique<pc::AdvancingClock>());
        pc::set_current(w->machine.get());
        for (auto& bay : w->machine->bays)
            bay.type = pc::DriveType::Kb360;
        char pattern[] = "/tmp/qvfuzz-XXXXXX";
        if (mkdtemp(pattern) == nullptr) std::abort();
        w->directory = pattern;
        w->target = dos_path_of(w->directory / "OUT.BIN");
        kt_ResetEngineForTests();
        back_up(*w);
        KTSETPASSW("FUZZ");
        KTSETDISKT(0, static_cast<int16_t>(Type));
        if (KT_INIT(0) != 0) std::abort();
        return w;
    }();
    return *made;
}

void overlay(std::vector<uint8_t>& image, const uint8_t* data, size_t size) {
    size_t used = 0;
    auto lay = [&](uint16_t lsn, uint16_t sectors) {
        for (uint16_t s = 0; s < sectors; ++s)
            for (uint32_t b = 0; b < 512 && used < size; ++b)
                image[offset_of(lsn + s) + b] ^= data[used++];
    };
    lay(DirectoryLsn, DirectorySectors);
    lay(FirstDataLsn, DataSectorsOverlaid);
    lay(RootLsn, 1);
    lay(0, 1);
}

// The damaged volume, walked in the shared calling order: every failure of a record is read
// on from, as far as the calls allow.
class Walk : public qvtest::RestoreWalk {
  public:
    Walk(World& world, const std::vector<uint8_t>& image) : world_(world), image_(image) {}

  private:
    bool insert(uint16_t) override {
        world_.machine->insert(0, disk_of(image_));
        return true;
    }
    uint16_t disk_count() const override { return 1; }
    int16_t first_mode() const override { return KtAnyVolume; }
    std::string target_of(const std::string&) override { return world_.target; }
    AfterRecordError after_record_error() override { return AfterRecordError::ReadOn; }
    bool count_call() override { return ++calls_ <= MostWalkCalls; }
    void log_found() override { restore_current(world_.target); }

    World& world_;
    const std::vector<uint8_t>& image_;
    int calls_ = 0;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    World& w = world();
    std::vector<uint8_t> image = w.image;
    overlay(image, data, size);
    Walk walk(w, image);
    if (walk.walk() != KtEndOfSet) walk.find_log(1);
    return 0;
}
