#pragma once
// The disks of a set as the programs see them: image files named by a pattern with the disk
// number in it (default "disk%03d.img"), or one real floppy drive.
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/media/medium.h"

namespace frontend {

enum class Creation { CreateBlank, MustExist };

class DiskSet {
  public:
    // pattern holds exactly one integer conversion (%d, %3d, %03d), or names the images in set
    // order without one ("set.img", "a.img,b.img"; a disk past the list has no image); device,
    // when not empty, names a real drive used for every disk instead.
    DiskSet(std::string pattern, std::string device, int drive, media::DiskType type);

    // Why a pattern cannot name disks, or nothing when it can.
    static std::optional<std::string> check_pattern(const std::string& pattern);

    bool uses_device() const { return !device_.empty(); }
    const std::string& device() const { return device_; }
    media::DiskType type() const { return type_; }
    // The image of disk; empty past the images a list names.
    std::string path_of(int disk) const;
    std::string describe(int disk) const;
    bool exists(int disk) const;
    // The last disk of the set: the highest-numbered image labelled with the set's identity
    // (set_identity) and its own number, so that the images an older, longer set left behind,
    // or a stranger in place of disk 1, are never taken for this set's. Without a labelled
    // disk 1 it is the highest-numbered image (1-999) that exists, if any.
    std::optional<int> last_disk() const;

    // The identity of the set the images hold, judged from them all: disk 1's, unless disk 1
    // is a stranger among the disks of another set. Without an image labelled disk 1 at its own
    // number, the set whose disk 1 another image holds (images given out of order); nothing
    // when no image holds a disk 1.
    std::optional<std::string> set_identity() const;

    // Where each volume of the set of identity lies: volume number to image number, an image at
    // its own number first, else the first image that holds it (disks given out of order).
    std::map<int, int> volumes_of(const std::string& identity) const;

    // The label an image's boot sector carries (set identity and 3-digit volume number), if it
    // is a volume of some set.
    std::optional<std::string> set_label_of(int disk) const;
    // The set identities that the existing images carry.
    std::set<std::string> identities() const;
    // The existing images beyond disk that are volumes of a set other than identity's.
    std::vector<int> disks_of_other_sets_after(int disk, const std::string& identity) const;
    // Why the file where disk belongs is not to be written over unasked, if so. A missing or
    // empty image, a blank one of a floppy's size (all one byte, as truncate or a format fill
    // leaves it) and one with a FAT boot sector (which the engine's disk checks then judge)
    // are disks; anything else is somebody's file.
    std::optional<std::string> stranger_at(int disk) const;

    // Puts disk number disk into the drive; an error message when that failed.
    std::optional<std::string> insert(int disk, Creation creation);
    // Takes the disk out, writing back what the image still holds; an error message on failure.
    std::optional<std::string> eject();
    // Why the host refused to store a write to the disk in the drive (a full file system under
    // an image), if it did: a fresh image in the same place would fail alike.
    std::optional<std::string> host_failure() const;
    // Keeps a disk that failed as "<image>.bad", so that a fresh blank image takes its place.
    std::optional<std::string> set_aside(int disk);

  private:
    // The disks 1-999 whose image exists, in order.
    std::vector<int> existing_disks() const;
    std::optional<bool> index_goes_on(int disk) const;
    bool holds_what_was_written_over(int disk) const;

    // A pattern with a number, taken apart once: a backup names all 999 of its images.
    struct Numbered {
        std::string before, after; // the text around the number, %% made %
        int width = 0;
        bool zero_pad = false;
    };

    std::string pattern_;
    std::vector<std::string> listed_; // the images when the pattern names them
    std::optional<Numbered> numbered_;
    std::string device_;
    int drive_;
    media::DiskType type_;
    bool inserted_ = false;
};

} // namespace frontend
