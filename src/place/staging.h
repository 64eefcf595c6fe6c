// --atomic, many files into one directory by several workers: each worker
// makes its new files in a private directory of its own inside the
// destination's directory (its staging directory), and puts each in place
// from there, in the one step it always takes.
//
// Why: workers that each make a temporary name, exchange it with the
// destination and remove what it gave back all queue on the destination
// directory's lock, three times a file.  Made and removed in a directory
// of its own, a file costs the destination's directory one step, the
// exchange (or the rename, or the link of a new file).  3000 small files
// over their earlier copies took 0.6 to 0.8 of the plain placement's time
// instead of 1.4 on ext4 with a journal, and 0.7 to 0.8 instead of 1.2 on
// tmpfs.  On xfs, which puts a new directory in another of its allocation
// groups, the unnamed files of the workers no longer share one group's
// list of them: alternating runs of a later day took 0.95 to 1.12 for new
// files and 0.87 to 0.98 over earlier copies against 1.33 to 1.48 and 1.05
// to 1.15 without (those of an earlier day had pointed the other way, 1.12
// to 1.20 against 1.03 to 1.05).  So on ext2, ext3, ext4, xfs and tmpfs
// only: on btrfs a rename between two directories costs more than the
// lock it saves, and elsewhere it is unmeasured.
//
// The staging directories are made by the thread that starts the workers,
// before it starts them, and noted in its own notes for a fatal signal,
// under every note a worker makes: the signal takes back the workers'
// steps first (an old file exchanged into a staging directory goes back
// to its name) and only then empties and removes the staging directories.
// They are used only where no one but root and the effective user may
// change the destination directory's entries, for a file is reached in
// its staging directory by the name "STAGING/NAME" relative to the
// destination's directory, as a temporary name beside it would be.
#pragma once

#include "private-dir.h"

#include <vector>

namespace fieldkit {

struct deploy_settings;

struct staging_dirs {
    int parent_fd = -1;               // the destination directory, as the run holds it
    const char *parent_name = "";     // as messages name it
    std::vector<private_dir> dirs;    // one for each worker: the undo slot's number less one
};

// Whether S's placements into the directory DIR_FD (a path descriptor will
// do), by several workers, gain from staging directories: --atomic without
// -s or --validate (those work in private directories of their own), where
// the directory is closed to others, on ext2, ext3, ext4, xfs or tmpfs.
// Asks the file system.
[[nodiscard]] bool staging_pays(const deploy_settings &s, int dir_fd);

// Makes a staging directory in DIR_FD, which messages call DIR_NAME, for
// each of N workers.  False, with nothing made and nothing reported, when
// one cannot be made: then every worker places its files beside their
// destinations as it would without.
[[nodiscard]] bool make_staging_dirs(int dir_fd, const char *dir_name, unsigned n,
                                     staging_dirs *sd);

// The calling worker, of undo slot SLOT (1 up), makes its files in its
// staging directory of SD from now on; SD null: nowhere.
void use_staging_dir(const staging_dirs *sd, int slot);

// The calling thread's staging directory, as a name relative to DIR_FD,
// where that is the directory it lies in; null otherwise.
[[nodiscard]] const char *staging_dir_in(int dir_fd);

// Removes every staging directory of SD (whatever a failed placement left
// in one goes with it), newest first, by the thread that made them, once
// the workers are done.  Reports "cannot remove %s" for one that stays;
// false then.
[[nodiscard]] bool remove_staging_dirs(staging_dirs *sd);

}  // namespace fieldkit
