#pragma once
// The calling order of a restore, written once for every driver of the engine's restore side
// (the whole-set driver, the restore tests' fixture and the fuzz target): KT_RVOLBEG on the
// first disk; KT_RREADHE until the end of the set; per file KT_RFILEBE until 2, KT_RFILERE
// until 5 (on 6 the next disk, then KT_RFILERE again), KT_RFILEEN; at the end, the log's
// record found by KT_RLOGHEA from the last disk backwards when the walk lost the set's end.
// A driver says what a disk is, where a file goes and what to do after a failure; the order
// of the calls is this class's alone. It uses only the engine's callables.
#include <cstdint>
#include <string>

namespace qvtest {

struct WalkedFile {
    std::string stored_name;              // KTFILENAME of the record
    uint16_t volume = 0;                  // the disk its record lies on
    int16_t method = 0;                   // KTCMPTYPE of the record
    int16_t begin = 0, read = 0, end = 0; // last results of KT_RFILEBE, KT_RFILERE, KT_RFILEEN
    int16_t error = 0, dos_error = 0;     // KTERROR and KTDOSERROR after the first failure
    uint16_t lost_volume = 0;             // the disk with the rest of the data could not be opened
    bool ok() const;
};

class RestoreWalk {
  public:
    // What the walk does after KT_RREADHE failed.
    enum class AfterRecordError { ReadOn, SkipDisk, Stop };

    virtual ~RestoreWalk() = default;

    // The whole set from `first` on. Result KtEndOfSet when the end marker was read, KtFailed
    // when the walk stopped (a record or a disk could not be read and the driver stops, or no
    // disk is left), or KtNextVolume when the set goes on past the last disk there is.
    int16_t walk(uint16_t first = 1);
    // The file whose record was just read, into the DOS path target.
    WalkedFile restore_current(const std::string& target);
    // KT_RLOGHEA from volume `last` backwards to the volume that holds the last record; the log
    // goes to log_found when that record is the log's. False when no disk had it.
    bool find_log(uint16_t last);
    // After KtNextVolume: KT_RVOLEND, then the wanted disk in and KT_RVOLBEG on it.
    bool change_to_wanted();
    // True once count_call ended the walk.
    bool stopped() const { return stopped_; }

  protected:
    // Puts the disk of the volume into the drive; false when that disk is not there.
    virtual bool insert(uint16_t volume) = 0;
    // Where the file whose record was just read goes (a DOS path).
    virtual std::string target_of(const std::string& stored_name) = 0;
    // The record just read is the set's log file.
    virtual void log_found() {}
    virtual void file_done(const WalkedFile&) {}
    virtual AfterRecordError after_record_error() { return AfterRecordError::Stop; }
    // Every call of a loop counts here; false ends the walk (an engine that never finishes).
    virtual bool count_call() { return true; }
    // Disks that are not there or that KT_RVOLBEG refused are skipped to the next one.
    virtual bool skips_missing_disks() const { return false; }
    virtual uint16_t disk_count() const = 0;
    // KT_RVOLBEG's mode for the first disk (later disks are always the wanted ones).
    virtual int16_t first_mode() const;
    virtual void volume_opened(uint16_t) {}
    virtual void volume_skipped(uint16_t) {}
    virtual void note(const std::string&) {}

  private:
    bool open_from(uint16_t volume, int16_t mode);

    bool stopped_ = false;
};

} // namespace qvtest
