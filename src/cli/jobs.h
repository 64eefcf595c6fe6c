// Placing several files of one run at once (--jobs), so that what anyone
// can see is what placing them one after another gives: the messages and
// reports of each operand are collected while it is placed and written in
// the order of the operands, operands that could meet are placed one after
// another, and the exit status is the same.
#pragma once

#include "place.h"
#include "settings.h"

namespace fieldkit {

struct cp_options;

// The number of files the run of the N operands FILE into the directory
// DIR_FD (a path descriptor will do; -1: not open) places at once: the
// --jobs number, or by default one per processor up to 8 where there are
// enough files for it to pay, no external program to run and the directory
// is not on btrfs (asked of the file system only then); never more than 8
// or N.  Under --sync the bound is 64, and under --atomic --sync, whose
// workers mostly wait for each file's flush, so is the default on a
// machine of two processors or more, on any file system.  1 where two
// operands could meet: the same last name (also when cut to the shortest
// name limit), or one's name another's backup name.
unsigned jobs_for_run(int n, char *const *file, int dir_fd, const deploy_settings &s,
                      const cp_options &x);

// Places the N operands FILE into TO_DIR with JOBS threads (JOBS > 1), and
// writes what each printed in the order of the operands.  EXIT_SUCCESS when
// every operand succeeded, EXIT_FAILURE otherwise.
int place_files_at_once(int n, char *const *file, const target_dir &to_dir,
                        const deploy_settings &s, const cp_options *x, unsigned jobs);

}  // namespace fieldkit
