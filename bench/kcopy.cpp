// The limit deploy is measured against: the least a copier must do.  Copies
// each SOURCE to DEST (or into DEST when it is a directory, or when several
// sources are given) with copy_file_range; with -s it copies only the data
// regions found by SEEK_DATA/SEEK_HOLE and keeps the holes.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>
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

static bool copy_one(const char *src, const std::string &dst, bool sparse)
{
    int in = open(src, O_RDONLY);
    if (in < 0)
        return false;
    struct stat st;
    fstat(in, &st);
    unlink(dst.c_str());
    int out = open(dst.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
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

int main(int argc, char **argv)
{
    bool sparse = argc > 1 && strcmp(argv[1], "-s") == 0;
    int first = sparse ? 2 : 1;
    if (argc - first < 2) {
        fprintf(stderr, "usage: kcopy [-s] SOURCE... DEST\n");
        return 2;
    }
    std::string dest = argv[argc - 1];
    struct stat st;
    bool into_dir = stat(dest.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    int status = 0;
    for (int i = first; i < argc - 1; i++) {
        std::string target = dest;
        if (into_dir) {
            const char *base = strrchr(argv[i], '/');
            target = dest + "/" + (base ? base + 1 : argv[i]);
        }
        if (!copy_one(argv[i], target, sparse)) {
            fprintf(stderr, "kcopy: %s: %s\n", argv[i], strerror(errno));
            status = 1;
        }
    }
    return status;
}
