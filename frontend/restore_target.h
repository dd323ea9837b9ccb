#pragma once
// The folder a restore writes into. DOS reaches it through a drive of its own that is
// confined beneath it: every name is taken exactly as stored, no link is followed and no path
// leads above it, so nothing can be written outside it whatever names a set holds. Each file
// is written under a temporary name in its folder and moved into place only once it is known
// to be good; a damaged one is kept beside it as NAME.damaged.
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "frontend/name_hashes.h"

namespace frontend {

// The components below the target folder where a stored name is restored, or nothing when the
// name could lead outside it (a ".." component) or names nothing. Drive letters are dropped.
std::optional<std::vector<std::string>> target_components(const std::string& stored_name);

// The host's own reason for the last failure of a DOS call ("No space left on device").
std::string host_reason();

class TargetFolder {
  public:
    // Where one stored file lands.
    struct Place {
        std::vector<std::string> parts; // below the target folder
        std::string dos;                // on the target drive
        std::string host;               // on the host
    };
    enum class Found { Nothing, File, Folder, Refused };

    // Takes the folder, which need not exist yet; the message naming it (or the folder that
    // would hold it) and the host's reason when it cannot be written.
    std::optional<std::string> open(const std::string& host_root);
    // Makes the folder if it is missing and maps the target drive onto it, once, before the
    // first file; the message naming the folder when that fails.
    std::optional<std::string> prepare();
    const std::string& root() const { return root_; }

    std::optional<Place> place_of(const std::string& stored_name) const;
    // What is under the place's very name (another case is another name); Refused when the way
    // there passes a link. The folder must be prepared. In a folder this run made, or one just
    // found missing, a name this run put nothing under is free without a look: whatever came
    // there meanwhile is still never replaced, as the move into place refuses a name that is
    // taken.
    Found what_is_at(const Place& place);
    // Makes the folders on the way; the message naming the folder that could not be made.
    std::optional<std::string> make_folders(const Place& place);
    // A folder that is there on the place's way but cannot be written in: every file below it
    // fails alike, so it is found once for each folder the files go in.
    struct Unwritable {
        std::string folder; // on the host
        std::string reason; // the host's
        bool first = false; // no file was refused for it before
    };
    std::optional<Unwritable> unwritable_folder_of(const Place& place);
    // A DOS path in the place's folder that names nothing yet.
    std::string temporary_name(const Place& place);
    // Moves a good file into place: over what is there only with `replace`, and then by
    // replacing it whole, never writing through it. False with the host's reason kept.
    bool commit(const std::string& temporary, const Place& place, bool replace) const;
    // Keeps what was salvaged as NAME.damaged (NAME.damaged.2, ... when that is taken); the
    // host path it was kept under, or nothing when it could not be kept.
    std::optional<std::string> keep_damaged(const std::string& temporary, const Place& place) const;
    static void discard(const std::string& temporary);
    // Two records of one run may name one place (a set made before such names were refused):
    // the file restored there first stays, and the later one goes beside it as NAME.2, NAME.3,
    // ... Nothing when no free name beside it was found.
    bool restored_this_run(const Place& place) const { return restored_.contains(place.host); }
    void note_restored(const Place& place);
    // Whether the file at the place is one this run restored under another name: where a
    // folder takes names in any case, a name that differs only in case from one restored
    // before finds that file, which must be neither replaced nor counted as kept.
    bool restored_under_another_name(const Place& place) const;
    // Whether the file found at the place is there under a name in other letters, on a target
    // that takes names in any case: it stands for another stored file, not this one.
    bool found_under_other_letters(const Place& place);
    std::optional<Place> place_beside(const Place& place);

  private:
    std::string dos_of(const std::vector<std::string>& parts, size_t count) const;
    std::string root_;
    bool mapped_ = false;
    void prepare_done(const Place& place);
    std::string prepared_folder_; // the DOS folder the last file's folders were made up to
    std::vector<std::string> prepared_parts_; // its components
    size_t shared_with_prepared(const Place& place) const;
    std::string host_of(const std::vector<std::string>& parts, size_t count) const;
    NameHashes made_folders_;    // the DOS folders this run made itself
    std::string missing_folder_; // a DOS folder the last look found missing, until it is made
    uint32_t next_temporary_ = 0;
    // The host paths this run moved a file into, as hashes: two paths of one hash would only
    // keep a later file beside its name and say so.
    NameHashes restored_;
    // How the target's file system takes names: in any case (FAT, and those no look can
    // tell apart), or as found folder by folder.
    enum class CaseRule { AnyCase, PerFolder };
    CaseRule case_rule_of_target() const;
    CaseRule case_rule_ = CaseRule::PerFolder;
    // Host folders found to take names in any case, and those found not to, by looking up a
    // file restored there under its name in other letters; the host paths of the files
    // restored where names are taken in any case, in lower case.
    NameHashes case_blind_folders_;
    NameHashes case_aware_folders_;
    NameHashes restored_in_case_blind_folders_;
    // The names of host folders as listed for found_under_other_letters, a few kept.
    std::map<std::string, std::set<std::string>> listings_;
    // For each host folder a file was to go in, the folder there that cannot be written and why.
    std::map<std::string, std::pair<std::string, std::string>> unwritable_;
    std::set<std::string> told_unwritable_;
};

} // namespace frontend
