// The run's record of numbered backups: the directories a run makes numbered
// (or existing-method) backups in, each read once, with the highest backup
// number of every file name in them.
//
// find_backup_file_name reads the file's directory for every backup, which
// makes a run that backs up many files of one directory cost the square of
// their number.  With a record, the first backup in a directory reads it and
// keeps, for each name that has numbered backups there, its highest number;
// every later backup of the run in that directory takes its number from
// the record, and the record follows what the run does: the numbers it
// gives, and the files it makes whose names are numbered backup names.
//
// Directories are known by identity (device and inode), so that two names
// of one directory share what was read, and another directory put in place
// of one under the same name is read afresh.  What another process does
// meanwhile is not seen: a number it takes is found taken by the rename
// that never replaces (make-backup.h), which moves on to the next one, and
// the number given is noted here, so the record then goes on past it; a
// backup it removes leaves its number counted as taken.
//
// Numbers of twenty digits or more are not kept: a name that has one has
// its directory read for each of its backups, as without a record.  A
// directory that cannot be read counts as holding no numbered backups for
// the whole run (as it does for each backup without a record).
//
// Nothing is reported.  Every call may come from any thread: one mutex
// guards the whole record, held while a directory is read.
#pragma once

#include "backupfile.h"
#include "file-id.h"

#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace fieldkit {

// What the record knows of one directory.
struct numbered_dir {
    file_id id;
    // For each file name (a last component) with numbered backups there: the
    // highest number, or too_large_number.
    std::unordered_map<std::string, uint64_t> highest;
};

// Numbered backups with a number of twenty digits or more.
inline constexpr uint64_t too_large_number = 0;

// The record of one run, empty at first; the front end owns it, and hands
// it to the engine and the placement through cp_options.  A run reaches
// few directories, looked up one after the other.
struct backup_numbers {
    std::mutex lock;
    std::vector<numbered_dir> dirs;
};

// As find_backup_file_name(FILE, TYPE, SUFFIX), FILE being acted on as AT
// relative to DIR_FD, with the numbers in its directory taken from NUMBERS
// (which reads the directory, through DIR_FD, the first time).  *DIR is set
// to the identity of the directory the numbers are those of, for the notes
// below; the call returns false in *DIR_KNOWN when the directory could not
// be examined, or has to be read for this name (then find_backup_file_name
// gives the name).  Never returns null; the caller frees the result.
[[nodiscard]] char *find_backup_file_name_at(backup_numbers *numbers, int dir_fd, const char *at,
                                             const char *file, backup_type type,
                                             const char *suffix, file_id *dir, bool *dir_known);

// NAME (its last component counts) was just made in the directory DIR by
// this run: when it is a numbered backup name, its number counts from now on.
void note_backup_name(backup_numbers *numbers, const file_id &dir, const char *name);

// As note_backup_name for AT relative to DIR_FD.  Examines the directory
// only when AT's last component is a numbered backup name and NUMBERS
// already holds some directory.
void note_made_file(backup_numbers *numbers, int dir_fd, const char *at);

// NAME, made in DIR by this run and noted, is gone again: when its number
// is the highest the record holds for its file, the one below it is (or
// none below 1).
void forget_backup_name(backup_numbers *numbers, const file_id &dir, const char *name);

// Whether NAME (a last component) is a numbered backup name: a file name of
// at least one byte, ".~", a number without leading zeros, and "~".  When it
// is, *FILE_LEN is the length of the file name and *NUMBER the number (or
// too_large_number).
bool split_numbered_backup_name(const char *name, size_t *file_len, uint64_t *number);

}  // namespace fieldkit
