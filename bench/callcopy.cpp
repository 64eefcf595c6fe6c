// deploy's system calls for `deploy -t DIR SOURCE...` and nothing else, so
// that what deploy takes beyond it is its own work between the calls.
//
// usage: callcopy [-j N] [-x] SOURCE... DIR
//
// Once per run, as deploy: umask(0) at start, then newfstatat(DIR), its
// O_PATH descriptor, the default-ACL question through that descriptor's
// /proc entry, the two umask calls that read the mask, and at the end the
// descriptor's close.  Per file (bench/SYSCALLS.md, `deploy -t`): open the
// source, fstat it, examine the destination without following it, unlink
// it when it is there, create it exclusively with 0600, one copy_file_range
// asked for more than the size, close the source, fchmod 0755, close the
// destination: 8 calls for a new file, 9 for a replaced one.
//
// With -x a destination is created exclusively first and examined (and
// removed, and created again) only when the create says EEXIST: 7 calls
// for a new file, 10 for a replaced one.  With -j N, N threads take the
// files in turn from one shared counter.  Plain C calls only, like kcopy,
// so that its start-up is that of a C program.
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

namespace {

struct run {
    int dir = -1;
    char **sources = nullptr;
    int count = 0;
    bool excl_first = false;
    std::atomic<int> next{0};
    std::atomic<int> failed{0};
};

const char *base_name(const char *path)
{
    const char *slash = strrchr(path, '/');
    return slash ? slash + 1 : path;
}

bool copy_data(int in, int out, off_t size)
{
    // Asked for the most one call moves, as deploy asks: a move of exactly
    // the size ends the copy without a further call.
    const size_t most = 0x7ffff000;
    off_t moved = 0;
    while (moved < size) {
        ssize_t n = copy_file_range(in, nullptr, out, nullptr, most, 0);
        if (n <= 0)
            return n == 0;
        moved += n;
    }
    return true;
}

int create(int dir, const char *name)
{
    return openat(dir, name, O_WRONLY | O_CREAT | O_EXCL, 0600);
}

// The destination as deploy makes it: examined first, or with -x only when
// the exclusive create finds a file there.
int make_destination(const run &r, const char *name)
{
    struct stat st;
    if (r.excl_first) {
        int out = create(r.dir, name);
        if (out >= 0 || errno != EEXIST)
            return out;
    }
    if (fstatat(r.dir, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && unlinkat(r.dir, name, 0) != 0)
        return -1;
    return create(r.dir, name);
}

bool place(const run &r, const char *src)
{
    int in = open(src, O_RDONLY | O_NOCTTY | O_NONBLOCK);
    if (in < 0)
        return false;
    struct stat st;
    int out = fstat(in, &st) == 0 ? make_destination(r, base_name(src)) : -1;
    if (out < 0) {
        close(in);
        return false;
    }
    bool ok = copy_data(in, out, st.st_size);
    ok = close(in) == 0 && ok;
    ok = fchmod(out, 0755) == 0 && ok;
    return close(out) == 0 && ok;
}

void *worker(void *arg)
{
    run &r = *static_cast<run *>(arg);
    for (int i; (i = r.next.fetch_add(1)) < r.count;) {
        if (!place(r, r.sources[i])) {
            fprintf(stderr, "callcopy: %s: %s\n", r.sources[i], strerror(errno));
            r.failed = 1;
        }
    }
    return nullptr;
}

// The target as deploy takes it: examined, then held by an O_PATH descriptor.
int open_target(const char *dest)
{
    struct stat st;
    if (stat(dest, &st) != 0)
        return -1;
    if (!S_ISDIR(st.st_mode)) {
        errno = ENOTDIR;
        return -1;
    }
    return open(dest, O_RDONLY | O_CLOEXEC | O_PATH | O_DIRECTORY);
}

int usage()
{
    fprintf(stderr, "usage: callcopy [-j N] [-x] SOURCE... DIR\n");
    return 2;
}

}  // namespace

int main(int argc, char **argv)
{
    umask(0);
    run r;
    int jobs = 1, opt;
    while ((opt = getopt(argc, argv, "j:x")) != -1) {
        if (opt == 'j')
            jobs = atoi(optarg);
        else if (opt == 'x')
            r.excl_first = true;
        else
            return usage();
    }
    if (argc - optind < 2 || jobs < 1 || jobs > 64)
        return usage();
    const char *dest = argv[argc - 1];
    r.dir = open_target(dest);
    if (r.dir < 0) {
        fprintf(stderr, "callcopy: %s: %s\n", dest, strerror(errno));
        return 1;
    }
    char proc[64];
    snprintf(proc, sizeof proc, "/proc/self/fd/%d", r.dir);
    (void)getxattr(proc, "system.posix_acl_default", nullptr, 0);  // ENODATA expected
    umask(0);
    umask(0);
    r.sources = argv + optind;
    r.count = argc - optind - 1;
    pthread_t threads[64];
    for (int t = 1; t < jobs; t++)
        pthread_create(&threads[t], nullptr, worker, &r);
    worker(&r);
    for (int t = 1; t < jobs; t++)
        pthread_join(threads[t], nullptr);
    close(r.dir);
    return r.failed ? 1 : 0;
}
