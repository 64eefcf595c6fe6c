// Backup file names and the choice of backup method.
#pragma once

#include <cstddef>
#include <cstdint>

namespace fieldkit {

enum backup_type : int {
    BACKUP_NONE = 0,
    BACKUP_SIMPLE = 1,
    BACKUP_EXISTING = 2,
    BACKUP_NUMBERED = 3,
};

// Results of numbered_backup's directory scan.
enum {
    BACKUP_NUMBER_SAME_WIDTH = 0,
    BACKUP_NUMBER_WIDER = 1,
    BACKUP_NUMBER_NONE = 2,
};

// The suffix of simple backups when nothing else is asked for.
inline constexpr const char *default_backup_suffix = "~";

// Returns the name under which FILE is kept when it is replaced under TYPE
// (simple, existing or numbered; never BACKUP_NONE), SUFFIX being the suffix
// of simple backups.  Reads FILE's directory for numbered backups; a
// directory that cannot be read counts as holding none.  Never returns null;
// the caller frees the result.
[[nodiscard]] char *find_backup_file_name(const char *file, backup_type type,
                                          const char *suffix);

// The name find_backup_file_name gives when the highest number of FILE's
// numbered backups in its directory is HIGHEST (0: it has none), which is
// below 10^19.  The directory is not read.  Never returns null; the caller
// frees the result.
[[nodiscard]] char *backup_file_name_after(const char *file, uint64_t highest, backup_type type,
                                           const char *suffix);

// True when NAME is FILE's numbered backup name: FILE, ".~", a number
// without leading zeros, and "~".
bool is_numbered_backup_name(const char *file, const char *name);

// Whether BACKUP, the name FILE is kept under with method TYPE and simple
// suffix SUFFIX, replaces whatever it names: a simple name, or one shortened
// for length, does; a numbered name never does (a taken one is followed by
// the next number).
bool backup_replaces(const char *file, const char *backup, backup_type type,
                     const char *suffix);

// Numbered names tried for one backup before the run of taken ones counts
// as a failure.
constexpr int numbered_backup_tries = 10000;

// The numbered backup name that follows NAME, which is FILE's numbered
// backup name: the same name with its number one higher, shortened as
// find_backup_file_name shortens names too long for their file system.
// The directory is not read.  Null when NAME is not FILE's numbered backup
// name; otherwise the caller frees the result.
char *next_numbered_backup_name(const char *file, const char *name);

// Writes into *BUFFER (SIZE bytes, holding the FILELEN-byte file name) the
// next numbered backup name, enlarging and moving the buffer when needed,
// and returns one of the BACKUP_NUMBER_* results.
[[nodiscard]] int numbered_backup(char **buffer, size_t size, size_t filelen);

// Shortens the backup name NAME in place when its last component is too
// long for its file system, ending it with E after FILELEN bytes' worth of
// the file's own name.
void check_extension(char *name, size_t filelen, char e);

// The method names and their values, in matching order; names end with null.
extern const char *const backup_args[];
extern const backup_type backup_types[];

// The method for TEXT (abbreviations accepted), or BACKUP_EXISTING when TEXT
// is null or empty.  A bad name prints the argmatch diagnostics and calls
// argmatch_die, which must not return.
backup_type get_version(const char *context, const char *text);
// As get_version with TEXT, or with $VERSION_CONTROL when TEXT is null or empty.
backup_type xget_version(const char *context, const char *text);

}  // namespace fieldkit
