// Directory operands (-d) and the ancestors that -D creates.
#include "deploy.h"

#include "copy.h"
#include "error.h"
#include "mkdir-p.h"
#include "quotearg.h"

#include <sys/stat.h>

namespace fieldkit {

// Ancestors are searchable and readable by everyone, whatever --mode says.
enum { DEFAULT_MODE = S_IRWXU | S_IRGRP | S_IXGRP | S_IROTH | S_IXOTH };

void announce_mkdir(const char *dir, void *options)
{
    const cp_options *x = static_cast<const cp_options *>(options);
    if (x->verbose)
        prog_fprintf(stdout, "creating directory %s", quote(dir));
}

int make_ancestor(const char *dir, const char *component, void *options)
{
    int r = mkdir(component, DEFAULT_MODE);
    if (r == 0)
        announce_mkdir(dir, options);
    return r;
}

int process_dir(char *dir, savewd *wd, void *options)
{
    return make_dir_parents(dir, wd, make_ancestor, options, dir_mode, announce_mkdir,
                            dir_mode_bits, owner_id, group_id, false)
               ? 0
               : 1;
}

}  // namespace fieldkit
