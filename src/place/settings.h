// The placement settings: what the command line asks of every placed file
// and every directory made.  The option scan fills them, get_ids completes
// the owner and group, and every later step reads them through a const
// reference; nothing changes them once the first operand is processed.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

namespace fieldkit {

struct directory_flushes;

// The copy engine keeps its own record, cp_options, which also carries -v
// and -p.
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
    // Under --sync, the run's directories whose flush waits for its end
    // (dir-flush.h), or null to flush each directory with each file.
    directory_flushes *held_flushes = nullptr;
    // --validate: the command each copy must pass before it goes in (it
    // implies --atomic), or null.
    const char *validate_command = nullptr;
    // --jobs: how many files may be placed at once; 0 until the run decides.
    unsigned jobs = 0;
    bool selinux_enabled = false;             // the kernel's answer, asked once at start
    bool use_default_selinux_context = true;  // false under -Z or --preserve-context
};

}  // namespace fieldkit
