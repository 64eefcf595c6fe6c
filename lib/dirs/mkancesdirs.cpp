#include "mkancesdirs.h"

#include <cerrno>
#include <fcntl.h>
#include <string>

namespace fieldkit {

namespace {

bool is_dot(const char *component, const char *end)
{
    return end - component == 1 && component[0] == '.';
}

bool is_dot_dot(const char *component, const char *end)
{
    return end - component == 2 && component[0] == '.' && component[1] == '.';
}

// Makes (unless it is "..") and enters the component that ends at END, which
// is a NUL for the duration of the step.  0, -1 with errno, or -2.
int make_and_enter(char *name, char *component, char *end, savewd *wd,
                   mkancesdirs_make_dir make_dir, void *options, bool *made_dir,
                   walk_report *report)
{
    int chdir_options = 0;
    int make_dir_errno = 0;

    *end = '\0';
    if (is_dot_dot(component, end)) {
        *made_dir = false;
    } else {
        switch (make_dir(name, component, options)) {
        case -1:
            make_dir_errno = errno;
            break;
        case 0:
            *made_dir = true;
            chdir_options |= WDCHDIR_MUST_OPEN;
            break;
        case 1:
            *made_dir = true;
            break;
        }
    }
    // Below a directory made here, nothing may be put in place of one:
    // a symbolic link there is refused rather than followed.
    if (*made_dir)
        chdir_options |= WDCHDIR_NOFOLLOW;

    // A refused link is named as NAME has it.
    if (report)
        report->written_dir.assign(name, static_cast<size_t>(component - name));
    int result = savewd_chdir(wd, component, chdir_options, nullptr, report);
    // The caller names the whole operand in its messages, so the slash goes
    // back even when the step failed.
    int chdir_errno = errno;
    *end = '/';
    errno = chdir_errno;

    if (result != 0 && make_dir_errno != 0 && errno == ENOENT)
        errno = make_dir_errno;
    return result;
}

}  // namespace

ptrdiff_t mkancesdirs(char *name, savewd *wd, mkancesdirs_make_dir make_dir, void *options,
                      walk_report *report)
{
    char *component = name;
    char *end = nullptr;  // the first slash after the current component
    bool made_dir = false;

    for (char *p = name; *p; p++) {
        char c = p[0];
        char n = p[1];
        if (n == '/') {
            if (c != '/')
                end = p + 1;
        } else if (c == '/' && n != '\0' && end) {
            if (!is_dot(component, end)) {
                int result = make_and_enter(name, component, end, wd, make_dir, options,
                                            &made_dir, report);
                if (result != 0)
                    return result;
            }
            component = p + 1;
        }
    }
    return component - name;
}

int mkancesdirs_open(const char *name, ptrdiff_t *base, walk_report *report)
{
    // Where the walk would stop: the start of the last component that
    // follows a slash after some other component.
    const char *last = name;
    bool seen_component = false;
    for (const char *p = name; *p; p++) {
        if (p[0] != '/' && p[1] == '/')
            seen_component = true;
        else if (p[0] == '/' && p[1] != '/' && p[1] != '\0' && seen_component)
            last = p + 1;
    }
    *base = last - name;
    if (last == name)
        return AT_FDCWD;

    // "PREFIX/." is looked up inside the last ancestor, so that it too must
    // be searchable, as entering it would require.
    std::string ancestors(name, static_cast<size_t>(last - name));
    ancestors += '.';
    if (report)
        report->written_dir.clear();
    return safe_open(AT_FDCWD, ancestors.c_str(), O_PATH | O_DIRECTORY, report);
}

}  // namespace fieldkit
