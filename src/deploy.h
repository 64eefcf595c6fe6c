// The front end: the command line and run driver, the placement pipeline,
// owner/group resolution and strip, compare-before-copy, the directory mode,
// help and version.  Operations print their own diagnostics and return a
// success flag; usage errors end the process.
#pragma once

#include "savewd.h"

#include <sys/stat.h>
#include <sys/types.h>

namespace fieldkit {

struct cp_options;

// Placement settings, fixed by deploy_main (and get_ids) before the first
// operand and read by every later step.
extern mode_t mode;            // mode of every placed file
extern mode_t dir_mode;        // mode of every directory -d creates
extern mode_t dir_mode_bits;   // the bits of dir_mode the expression decides
extern const char *owner_name; // -o text, or null
extern const char *group_name; // -g text, or null
extern uid_t owner_id;         // -1: leave the owner unchanged
extern gid_t group_id;         // -1: leave the group unchanged
extern bool strip_files;
extern const char *strip_program;
extern bool dir_arg;
extern bool copy_only_if_needed;
extern bool selinux_enabled;
extern bool use_default_selinux_context;

// The program: parses ARGV, places every operand and exits with status 0
// when all succeeded, 1 otherwise.
[[noreturn]] void deploy_main(int argc, char **argv);

// The front end's values for the copy engine's record.
void cp_option_init(cp_options *x);

// The help text (STATUS 0, on standard output) or the one-line hint (on
// standard error); exits with STATUS.
[[noreturn]] void usage(int status);

// Placement pipeline.  Each returns true when the file was placed completely.
bool deploy_file_in_file(const char *from, const char *to, const cp_options *x);
bool deploy_file_in_file_parents(const char *from, char *to, const cp_options *x);
bool deploy_file_in_dir(const char *from, const char *to_dir, const cp_options *x);
bool copy_file(const char *from, const char *to, const cp_options *x);
bool change_attributes(const char *name);
bool change_timestamps(const struct stat *from_status, const char *to);
// Whether NAME is an existing directory; ends the process when it cannot be
// examined (other than ENOENT) or ends in a slash without being one.
bool target_directory_operand(const char *name);

// Resolves owner_name and group_name into owner_id and group_id; an unknown
// name ends the process.
void get_ids();
// Runs strip_program on NAME and waits; true when it exited with status 0.
bool strip(const char *name);

// True when M has set-user-ID, set-group-ID, sticky or higher bits.
bool extra_mode(mode_t m);
// False only when DEST_NAME already holds what placing SRC_NAME would make.
bool need_copy(const char *src_name, const char *dest_name, const cp_options *x);
// True when the two descriptors yield the same bytes up to the source's end.
bool have_same_content(int src_fd, int dest_fd);

// Directory mode.
int process_dir(char *dir, savewd *wd, void *options);
int make_ancestor(const char *dir, const char *component, void *options);
void announce_mkdir(const char *dir, void *options);

}  // namespace fieldkit
