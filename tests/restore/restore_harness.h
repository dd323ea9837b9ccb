#pragma once
// Test base for the restore side: writes host source files through DOS (with chosen bytes,
// attributes, date and time), backs them up with the backup driver onto in-memory disks, and
// restores a set in the calling order every restore driver shares, with a bound on the calls so
// that an engine that never finishes fails the test instead of hanging it.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/media/medium.h"
#include "tests/support/backup_driver.h"
#include "tests/support/engine_fixture.h"
#include "tests/support/restore_walk.h"

namespace restoretest {

struct SourceSpec {
    std::string name; // below the source directory; may hold '\' for subdirectories
    std::vector<uint8_t> bytes;
    uint8_t attributes = 0x20;
    uint16_t date = 0x1E6E; // 14 March 1995
    uint16_t time = 0x645C; // 12:34:56
    qvtest::FileRole role = qvtest::FileRole::Ordinary;
};

struct SetOptions {
    media::DiskType type = media::DiskType::Mb144;
    int16_t compression_style = 1; // 0 store all, 1 automatic, 2 method 1 preferred
    int16_t forced_method = -1;    // 0, 1 or 3 forced; -1 the trial chooses
    bool encrypt = false;
    std::string password;
    bool crc = true;
};

inline SetOptions options_for(media::DiskType type, int16_t style = 1, int16_t forced = -1,
                              bool encrypt = false, std::string password = "", bool crc = true) {
    SetOptions options;
    options.type = type;
    options.compression_style = style;
    options.forced_method = forced;
    options.encrypt = encrypt;
    options.password = std::move(password);
    options.crc = crc;
    return options;
}

using FileResult = qvtest::WalkedFile;

struct RestoreResult {
    int16_t last = 0; // the result that ended the walk (3 end of set, -1 failure)
    int16_t error = 0;
    std::vector<FileResult> files;
    std::vector<uint16_t> volumes_opened;
};

// Data makers (deterministic for a seed).
std::vector<uint8_t> random_bytes(size_t count, uint32_t seed);
std::vector<uint8_t> text_bytes(size_t count, uint32_t seed); // compresses well by method 1
std::vector<uint8_t> runs_bytes(size_t count, uint32_t seed); // runs and noise: both methods
// The whole disk copied onto a formatted in-memory disk (unreadable sectors stay fill bytes).
std::unique_ptr<media::Medium> copy_disk(media::Medium& disk);
// The data-file bytes of a volume, read from its sectors (clusters are contiguous from the first
// data sector); size from root entry 1.
std::vector<uint8_t> data_file_of(media::Medium& disk, media::DiskType type);
// Reads or writes one logical sector of a disk of the type.
void read_lsn(media::Medium& disk, media::DiskType type, uint16_t lsn, uint8_t* sector);
void write_lsn(media::Medium& disk, media::DiskType type, uint16_t lsn, const uint8_t* sector);
// Reads and patches bytes of a volume's data file at an offset, through its sectors.
void patch_data_file(media::Medium& disk, media::DiskType type, uint32_t offset,
                     const std::vector<uint8_t>& bytes);
// LSN of the first data sector and of the directory file for the type.
uint16_t first_data_lsn(media::DiskType type);
uint16_t directory_lsn(media::DiskType type);

class RestoreFixture : public EngineFixture {
  protected:
    void SetUp() override;

    std::filesystem::path source_dir() const { return host_temp() / "src"; }
    std::filesystem::path target_dir() const { return host_temp() / "out"; }
    std::string source_dos(const std::string& name) const { return dos_path(source_dir()) + name; }
    std::string target_dos(const std::string& name) const { return dos_path(target_dir()) + name; }
    // The target for a stored name: the same name below the target directory.
    std::string target_of(const std::string& stored_name) const;

    // Writes the files, backs them up and keeps the closed disks in disks_. The engine is left
    // de-initialised.
    void make_set(const std::vector<SourceSpec>& files, const SetOptions& options);
    // KT_INIT for a restore of the set's disk type with the given password.
    void begin_restore(const std::string& password = "");
    // Puts a copy of volume n (from 1) into drive A:, optionally wrapped.
    void insert_volume(uint16_t volume);
    // The whole restore in the shared calling order, from volume 1.
    RestoreResult restore_all();
    // Restores the file whose record was just read; volume changes insert copies of disks_.
    FileResult restore_current(const std::string& target);
    // Opens the volume in the drive as the wanted one after a change.
    int16_t change_to_wanted();

    // Compares every restored ordinary file with its source: bytes, attributes, date, time.
    void expect_restored(const std::vector<SourceSpec>& files) const;

    SetOptions options_;
    std::vector<std::unique_ptr<media::Medium>> disks_;
    std::function<std::unique_ptr<media::Medium>(uint16_t, std::unique_ptr<media::Medium>)> wrap_;

  private:
    class Walk;
};

} // namespace restoretest
