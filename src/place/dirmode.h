// Directory operands (-d) and the ancestors that -D creates: the callbacks
// the directory walk calls.  They report their own failures.
#pragma once

#include "mkdir-p.h"
#include "savewd.h"
#include "settings.h"

namespace fieldkit {

struct cp_options;

// What the directory callbacks receive as their options argument.
struct dir_context {
    const deploy_settings *settings;
    const cp_options *x; // its verbose field announces each created directory
    // Under --sync: set when a directory made could not be flushed in its
    // parent (reported already).
    mutable bool flush_failed = false;
    // The directory that held the last operand, for the next one in it.
    mutable parent_dir_cache parents {};
};

// make_dir_parents (mkdir-p.h) of DIR; false after reporting why, naming
// DIR: "cannot create directory %s", "cannot change permissions of %s",
// "cannot change owner and permissions of %s" or "cannot synchronize %s";
// or naming the link: "not following symbolic link %s owned by another
// user".
[[nodiscard]] bool make_directory(char *dir, savewd *wd, const mkdir_p_request &request);

// Makes the directory operand DIR with its ancestors; 0, or 1 after
// reporting.  OPTIONS points to a dir_context.
int process_dir(char *dir, savewd *wd, void *options);
// Makes COMPONENT, an ancestor that the walk found missing (DIR names it
// whole); the result of mkdir, errno set.
int make_ancestor(const char *dir, const char *component, void *options);
// "creating directory %s" under -v.
void announce_mkdir(const char *dir, void *options);

}  // namespace fieldkit
