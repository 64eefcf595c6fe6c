// The limit deploy is measured against: the least a copier must do.  Copies
// each SOURCE to DEST (or into DEST when it is a directory, or when several
// sources are given) with open, open, copy_file_range, fchmod, close, close
// (an existing destination is unlinked first); with -s it copies only the
// data regions found by SEEK_DATA/SEEK_HOLE and keeps the holes.  With -D it
// first makes DEST's missing leading directories: one mkdir of the parent,
// and a walk from the top only when that parent's own parent is missing.
// With -d it makes each operand a directory with one mkdir and one chmod.
// Plain C calls only, and nothing of the C++ library, so that its start-up
// is that of a C program.
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

static bool copy_range(int in, int out, off_t start, off_t end)
{
    off_t in_off = start, out_off = start;
    while (in_off < end) {
        ssize_t n = copy_file_range(in, &in_off, out, &out_off, end - in_off, 0);
        if (n <= 0)
            return false;
    }
    return true;
}

static bool copy_one(const char *src, const char *dst, bool sparse)
{
    int in = open(src, O_RDONLY);
    if (in < 0)
        return false;
    struct stat st;
    fstat(in, &st);
    unlink(dst);
    int out = open(dst, O_WRONLY | O_CREAT | O_EXCL, 0600);
    if (out < 0)
        return false;
    bool ok = true;
    if (!sparse) {
        ok = copy_range(in, out, 0, st.st_size);
    } else {
        for (off_t pos = 0; ok && pos < st.st_size;) {
            off_t data = lseek(in, pos, SEEK_DATA);
            if (data < 0)
                break;
            off_t hole = lseek(in, data, SEEK_HOLE);
            ok = copy_range(in, out, data, hole);
            pos = hole;
        }
        ok = ok && ftruncate(out, st.st_size) == 0;
    }
    ok = fchmod(out, 0755) == 0 && ok;
    ok = close(out) == 0 && ok;
    close(in);
    return ok;
}

// Makes the directory PATH, and its missing ancestors when it cannot be made
// for want of them.
static bool make_dirs(char *path)
{
    if (mkdir(path, 0755) == 0 || errno == EEXIST)
        return true;
    char *slash = strrchr(path, '/');
    if (errno != ENOENT || !slash || slash == path)
        return false;
    *slash = '\0';
    bool ok = make_dirs(path);
    *slash = '/';
    return ok && (mkdir(path, 0755) == 0 || errno == EEXIST);
}

static bool leading_dirs(const char *dst)
{
    char parent[PATH_MAX];
    snprintf(parent, sizeof parent, "%s", dst);
    char *slash = strrchr(parent, '/');
    if (!slash || slash == parent)
        return true;
    *slash = '\0';
    return make_dirs(parent);
}

static bool make_dir(const char *path)
{
    return mkdir(path, 0700) == 0 && chmod(path, 0755) == 0;
}

int main(int argc, char **argv)
{
    char mode = argc > 1 && argv[1][0] == '-' ? argv[1][1] : 0;
    int first = mode ? 2 : 1;
    int status = 0;
    if (mode == 'd') {
        for (int i = first; i < argc; i++) {
            if (!make_dir(argv[i])) {
                fprintf(stderr, "kcopy: %s: %s\n", argv[i], strerror(errno));
                status = 1;
            }
        }
        return status;
    }
    if (argc - first < 2) {
        fprintf(stderr, "usage: kcopy [-s|-D] SOURCE... DEST\n       kcopy -d DIR...\n");
        return 2;
    }
    const char *dest = argv[argc - 1];
    if (mode == 'D' && !leading_dirs(dest)) {
        fprintf(stderr, "kcopy: %s: %s\n", dest, strerror(errno));
        return 1;
    }
    struct stat st;
    bool into_dir = argc - first > 2 || (stat(dest, &st) == 0 && S_ISDIR(st.st_mode));
    for (int i = first; i < argc - 1; i++) {
        char target[PATH_MAX];
        if (into_dir) {
            const char *base = strrchr(argv[i], '/');
            snprintf(target, sizeof target, "%s/%s", dest, base ? base + 1 : argv[i]);
        } else {
            snprintf(target, sizeof target, "%s", dest);
        }
        if (!copy_one(argv[i], target, mode == 's')) {
            fprintf(stderr, "kcopy: %s: %s\n", argv[i], strerror(errno));
            status = 1;
        }
    }
    return status;
}
