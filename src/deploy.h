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

// The placement settings.  The option scan fills them, get_ids completes the
// owner and group, and every later step reads them through a const reference;
// nothing changes them once the first operand is processed.  The copy engine
// keeps its own record, cp_options, which also carries -v and -p.
struct deploy_settings {
    mode_t mode = 0755;                       // mode of every placed file
    mode_t dir_mode = 0755;                   // mode of every directory -d creates
    mode_t dir_mode_bits = 07777;             // the bits of dir_mode the expression decides
    const char *owner_name = nullptr;         // -o text, or null
    const char *group_name = nullptr;         // -g text, or null
    uid_t owner_id = static_cast<uid_t>(-1);  // -1: leave the owner unchanged
    gid_t group_id = static_cast<gid_t>(-1);  // -1: leave the group unchanged
    bool strip_files = false;                 // -s
    const char *strip_program = "strip";      // --strip-program
    bool dir_arg = false;                     // -d: the operands are directories
    bool copy_only_if_needed = false;         // -C
    bool mkdir_and_install = false;           // -D: create DEST's missing ancestors first
    bool atomic = false;                      // --atomic: write aside, then rename over DEST
    bool sync = false;                        // --sync: flush each placement to stable storage
    bool selinux_enabled = false;             // the kernel's answer, asked once at start
    bool use_default_selinux_context = true;  // false under -Z or --preserve-context
};

// What the directory callbacks receive as their options argument.
struct dir_context {
    const deploy_settings *settings;
    const cp_options *x; // its verbose field announces each created directory
    // Under --sync: set when a directory made could not be flushed in its
    // parent (reported already).
    mutable bool flush_failed = false;
};

// The program: parses ARGV, places every operand and exits with status 0
// when all succeeded, 1 otherwise.
[[noreturn]] void deploy_main(int argc, char **argv);

// The front end's values for the copy engine's record.
void cp_option_init(cp_options *x);

// The help text (STATUS 0, on standard output) or the one-line hint (on
// standard error); exits with STATUS.
[[noreturn]] void usage(int status);

// Placement pipeline.  Each returns true when the file was placed completely.
// The file is made relative to a descriptor of its directory, and its
// attributes are set through the descriptor of the file made; messages name
// the destination as given.
[[nodiscard]] bool deploy_file_in_file(const char *from, const char *to, const deploy_settings &s,
                         const cp_options *x);
[[nodiscard]] bool deploy_file_in_file_parents(const char *from, char *to, const deploy_settings &s,
                                 const cp_options *x);
// The directory that several files go into: its name; FD, the directory
// opened by open_destination_dir, or -1 to open it again for each file; and
// whether it is known to give the files made in it no ACL (it has no default
// ACL), which spares each new file a look of its own.
struct target_dir {
    const char *name;
    int fd = -1;
    bool gives_no_acl = false;
};
[[nodiscard]] bool deploy_file_in_dir(const char *from, const target_dir &to_dir,
                                      const deploy_settings &s, const cp_options *x);
// A path descriptor of the directory DIR (following links as any name
// lookup does), or -1 with errno.
[[nodiscard]] int open_destination_dir(const char *dir);
// Owner and group (when set), then mode, through FD, the placed file that
// messages call NAME.
[[nodiscard]] bool change_attributes(int fd, const char *name, const deploy_settings &s);
[[nodiscard]] bool change_timestamps(const struct stat *from_status, int fd, const char *to);
// Whether NAME is an existing directory; ends the process when it cannot be
// examined (other than ENOENT) or ends in a slash without being one.
bool target_directory_operand(const char *name);

// Resolves S's owner_name and group_name into its owner_id and group_id; an
// unknown name ends the process.
void get_ids(deploy_settings &s);

// True when M has set-user-ID, set-group-ID, sticky or higher bits.
bool extra_mode(mode_t m);
// False only when DEST_NAME, which is DEST_BASE relative to DEST_DIR_FD,
// already holds what placing SRC_NAME would make.
[[nodiscard]] bool need_copy(const char *src_name, int dest_dir_fd, const char *dest_base,
               const char *dest_name, const deploy_settings &s, const cp_options *x);
// True when the two descriptors yield the same bytes up to the source's end.
bool have_same_content(int src_fd, int dest_fd);

// Directory mode.  OPTIONS points to a dir_context.
int process_dir(char *dir, savewd *wd, void *options);
int make_ancestor(const char *dir, const char *component, void *options);
void announce_mkdir(const char *dir, void *options);

}  // namespace fieldkit
