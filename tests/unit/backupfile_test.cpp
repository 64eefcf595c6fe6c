/*
 * Checks how backup names are formed: a plain suffix, or a number one above the highest already in
 * the file's directory. Most tests fill a scratch directory with chosen names, ask for a backup
 * name and compare the whole path. Others start from a given name and count up without reading a
 * directory, or call numbered_backup directly to see its result code and its handling of the
 * buffer. Names near the 255-byte limit are tested apart, since they can lose their number. The
 * tests that depend on privileges or on that limit are skipped where the prerequisite is lacking.
 */
#include "backupfile.h"
#include "xalloc.h"

#include "test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <random>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace fieldkit {
namespace {

using testing_support::make_dir;
using testing_support::prerequisite;
using testing_support::scratch_dir;
using testing_support::write_file;

// Copies the result into a string before unique_cstr releases the allocated name.
std::string backup_name(const std::string &file, backup_type type, const char *suffix = "~")
{
    unique_cstr name(find_backup_file_name(file.c_str(), type, suffix));
    return name.get();
}

TEST(find_backup_file_name, simple_appends_the_suffix_without_reading_the_directory)
{
    scratch_dir dir;
    write_file(dir / "f", "");
    // This numbered backup tells the methods apart: BACKUP_SIMPLE ignores it, while
    // BACKUP_EXISTING follows it to number 4 and leaves the ".bak" suffix unused.
    write_file(dir / "f.~3~", "");

    EXPECT_EQ(backup_name(dir / "f", BACKUP_SIMPLE), dir / "f~");
    EXPECT_EQ(backup_name(dir / "f", BACKUP_SIMPLE, ".bak"), dir / "f.bak");
    EXPECT_EQ(backup_name(dir / "f", BACKUP_EXISTING, ".bak"), dir / "f.~4~");
    // The copy engine copes with a backup name equal to the file's.
    EXPECT_EQ(backup_name(dir / "f", BACKUP_SIMPLE, ""), dir / "f");
    // Longer than the buffer's first guess.
    EXPECT_EQ(backup_name(dir / "f", BACKUP_SIMPLE, ".a-rather-long-backup-suffix"),
              dir / "f.a-rather-long-backup-suffix");
}

TEST(find_backup_file_name, numbered_and_existing_follow_the_highest_number)
{
    struct row {
        std::vector<std::string> present;
        backup_type type;
        const char *expected;
    };
    // Numbers compare by value, not as text: "f.~10~" beats "f.~3~" in either order of creation
    // and gives 11. The rows of nines make the number one digit longer, as from 99 to 100, and
    // 999999999999 goes past 32 bits. With no valid number present, BACKUP_NUMBERED starts at 1
    // and BACKUP_EXISTING falls back to "f~".
    const row rows[] = {
        {{}, BACKUP_NUMBERED, "f.~1~"},
        {{"f.~1~", "f.~3~", "f.~10~"}, BACKUP_NUMBERED, "f.~11~"},
        {{"f.~10~", "f.~3~", "f.~1~"}, BACKUP_NUMBERED, "f.~11~"},
        {{"f.~9~"}, BACKUP_NUMBERED, "f.~10~"},
        {{"f.~99~"}, BACKUP_NUMBERED, "f.~100~"},
        {{"f.~99~", "f.~100~"}, BACKUP_NUMBERED, "f.~101~"},
        {{"f.~99999~"}, BACKUP_NUMBERED, "f.~100000~"},
        {{"f.~123456789~", "f.~8~"}, BACKUP_NUMBERED, "f.~123456790~"},
        {{"f.~999999999999~"}, BACKUP_NUMBERED, "f.~1000000000000~"},
        {{}, BACKUP_EXISTING, "f~"},
        {{"f.~2~"}, BACKUP_EXISTING, "f.~3~"},
        {{"f.~9~"}, BACKUP_EXISTING, "f.~10~"},
        {{"f.~01~", "f.~0~", "f.~1~x", "f.~1", "f.~~", "f.~a~", "g.~5~", "ff.~5~"},
         BACKUP_EXISTING, "f~"},
    };
    for (const row &r : rows) {
        scratch_dir dir;
        write_file(dir / "f", "");
        for (const std::string &name : r.present)
            write_file(dir / name, "");
        EXPECT_EQ(backup_name(dir / "f", r.type), dir / r.expected)
            << "type " << r.type << ", first present " << (r.present.empty() ? "-" : r.present[0]);
    }
}

TEST(find_backup_file_name, ignores_names_that_are_no_numbered_backup_of_the_file)
{
    const char *const ignored[] = {
        "f.~01~", "f.~0~", "f.~1~x", "f.~1", "f.~~", "f.~a~", "g.~5~", "ff.~5~",
        "f.~5~~", "f~", ".~5~",
    };
    for (const char *name : ignored) {
        scratch_dir dir;
        write_file(dir / "f", "");
        // A real backup beside the odd name makes a wrong match visible: if "f.~5~~" were counted
        // as 5, the result would be 6 instead of 3.
        write_file(dir / "f.~2~", "");
        write_file(dir / name, "");
        EXPECT_EQ(backup_name(dir / "f", BACKUP_NUMBERED), dir / "f.~3~") << name;
    }
}

TEST(find_backup_file_name, reads_the_directory_the_name_is_in)
{
    scratch_dir dir;
    make_dir(dir / "sub");
    // The two directories hold different numbers, so the result shows which one was read: 5 for
    // the outer "f", 8 for "sub/f".
    write_file(dir / "f.~4~", "");
    write_file(dir / "sub/f.~7~", "");

    char *cwd = getcwd(nullptr, 0);
    ASSERT_NE(cwd, nullptr);
    ASSERT_EQ(chdir(dir.path.c_str()), 0);
    EXPECT_EQ(backup_name("f", BACKUP_NUMBERED), "f.~5~");
    EXPECT_EQ(backup_name("sub/f", BACKUP_NUMBERED), "sub/f.~8~");
    EXPECT_EQ(backup_name("./sub/f", BACKUP_EXISTING), "./sub/f.~8~");
    EXPECT_EQ(backup_name("sub/g", BACKUP_EXISTING), "sub/g~");
    // The working directory belongs to the whole process, so it is put back before later tests
    // run.
    EXPECT_EQ(chdir(cwd), 0);
    free(cwd);

    EXPECT_EQ(backup_name(dir / "sub/f", BACKUP_NUMBERED), dir / "sub/f.~8~");
}

TEST(find_backup_file_name, unreadable_directory_counts_as_holding_none)
{
    SKIP_UNLESS(prerequisite::unprivileged);
    scratch_dir dir;
    make_dir(dir / "sub", 0711);
    write_file(dir / "sub/f", "");
    write_file(dir / "sub/f.~3~", "");
    // Mode 0311 leaves the owner write and search permission but no read permission: files inside
    // can be reached by name, yet the directory can't be listed.
    ASSERT_EQ(chmod((dir / "sub").c_str(), 0311), 0);

    int err_pipe[2];
    ASSERT_EQ(pipe(err_pipe), 0);
    const std::string file = dir / "sub/f";
    // The child can give up root, which would bypass the permission bits, without changing the
    // parent. It drops the group before the user, since the right to change groups goes with the
    // user. Exit status 2 means that the conditions could not be set up, 1 that a name was wrong.
    // Leaving through _exit keeps the child from running the parent's cleanup.
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        dup2(err_pipe[1], STDERR_FILENO);
        close(err_pipe[0]);
        close(err_pipe[1]);
        if (geteuid() == 0
            && (setgid(testing_support::nobody_gid) != 0
                || setuid(testing_support::nobody_uid) != 0))
            _exit(2);
        // The directory must be searchable but not readable for this user.
        struct stat st;
        if (stat((file + ".~3~").c_str(), &st) != 0 || access((dir / "sub").c_str(), R_OK) == 0)
            _exit(2);
        char *name = find_backup_file_name(file.c_str(), BACKUP_NUMBERED, "~");
        char *simple = find_backup_file_name(file.c_str(), BACKUP_EXISTING, "~");
        bool ok = name == file + ".~1~" && simple == file + "~";
        if (!ok)
            dprintf(STDOUT_FILENO, "numbered %s, existing %s\n", name, simple);
        _exit(ok ? 0 : 1);
    }
    // While the parent holds a write end open, the read loop below would never see end of file.
    close(err_pipe[1]);
    std::string err;
    char chunk[256];
    ssize_t n;
    // Drained before waitpid, so that a child writing more than the pipe holds can't block while
    // the parent waits for it.
    while ((n = read(err_pipe[0], chunk, sizeof chunk)) > 0)
        err.append(chunk, static_cast<size_t>(n));
    close(err_pipe[0]);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    // Read permission comes back before the assertions below, which can leave the test early.
    chmod((dir / "sub").c_str(), 0755);

    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_NE(WEXITSTATUS(status), 2) << "the child could read the directory or not see in it";
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(err, "");
}

TEST(find_backup_file_name, shortens_names_too_long_for_the_file_system)
{
    SKIP_UNLESS(prerequisite::name_max_255);
    scratch_dir dir;

    struct row {
        size_t length;
        backup_type type;
        std::string expected_base;
    };
    // The limit is 255 bytes. With 251 bytes ".~1~" just fits; with 253 it would make 257, so the
    // number is dropped for a lone "~". With 255 bytes even "~" is too much, and it replaces the
    // last character, leaving 254 and the tilde.
    const row rows[] = {
        {253, BACKUP_NUMBERED, std::string(253, 'a') + "~"},
        {255, BACKUP_NUMBERED, std::string(254, 'a') + "~"},
        {251, BACKUP_NUMBERED, std::string(251, 'a') + ".~1~"},
        {254, BACKUP_SIMPLE, std::string(254, 'a') + "~"},
        {255, BACKUP_SIMPLE, std::string(254, 'a') + "~"},
        {255, BACKUP_EXISTING, std::string(254, 'a') + "~"},
    };
    for (const row &r : rows) {
        std::string got = backup_name(dir / std::string(r.length, 'a'), r.type);
        EXPECT_EQ(got, dir / r.expected_base) << r.length << " bytes, type " << r.type;
    }
}

TEST(next_numbered_backup_name, counts_up_from_the_refused_number)
{
    struct row {
        const char *file;
        const char *name;
        const char *next;
    };
    // Nothing is created here: the next number comes from the name alone. Carries run through
    // trailing nines, so 199 becomes 200 and 999 gains a digit. In the last row the file is itself
    // named like a backup, and just the final number counts.
    const row rows[] = {
        {"f", "f.~1~", "f.~2~"},
        {"f", "f.~9~", "f.~10~"},
        {"f", "f.~199~", "f.~200~"},
        {"f", "f.~999~", "f.~1000~"},
        {"sub/f", "sub/f.~41~", "sub/f.~42~"},
        {"a.~1~", "a.~1~.~7~", "a.~1~.~8~"},
    };
    for (const row &r : rows) {
        EXPECT_TRUE(is_numbered_backup_name(r.file, r.name)) << r.name;
        unique_cstr next(next_numbered_backup_name(r.file, r.name));
        ASSERT_NE(next, nullptr) << r.name;
        EXPECT_STREQ(next.get(), r.next);
    }
}

TEST(next_numbered_backup_name, refuses_names_that_are_no_numbered_backup_of_the_file)
{
    // "sub/f.~1~" is refused as well, because the name must begin with the file's path as given,
    // here "f".
    const char *const others[] = {
        "f", "f~", "f.~01~", "f.~0~", "f.~1~x", "f.~1", "f.~~", "f.~a~", "g.~1~", "ff.~1~",
        "f.~1~~", ".~1~", "sub/f.~1~",
    };
    for (const char *name : others) {
        EXPECT_FALSE(is_numbered_backup_name("f", name)) << name;
        EXPECT_EQ(next_numbered_backup_name("f", name), nullptr) << name;
    }
}

TEST(next_numbered_backup_name, shortens_a_name_grown_too_long)
{
    SKIP_UNLESS(prerequisite::name_max_255);
    scratch_dir dir;
    // 250 bytes and ".~10~" make exactly 255. With 251 the longer number would make 256, so "~"
    // takes its place; that result is no numbered name, and counting can't go on from it.
    const std::string fits = dir / std::string(250, 'a');
    unique_cstr next(next_numbered_backup_name(fits.c_str(), (fits + ".~9~").c_str()));
    EXPECT_EQ(std::string(next.get()), fits + ".~10~");
    const std::string longer = dir / std::string(251, 'a');
    next.reset(next_numbered_backup_name(longer.c_str(), (longer + ".~9~").c_str()));
    EXPECT_EQ(std::string(next.get()), longer + "~");
    EXPECT_FALSE(is_numbered_backup_name(longer.c_str(), next.get()));
}

TEST(check_extension, leaves_names_up_to_255_bytes_alone)
{
    // Whatever the directory, a short enough name is never looked at.
    std::string name = "/nonexistent/" + std::string(255, 'b');
    std::vector<char> buf(name.begin(), name.end());
    buf.push_back('\0');
    check_extension(buf.data(), name.size() - 4, '~');
    EXPECT_EQ(std::string(buf.data()), name);
}

std::string file_name_with_number(const std::string &file, unsigned long n)
{
    return file + ".~" + std::to_string(n) + "~";
}

// True when adding one needs another digit, as from 99 to 100.
bool all_nines(unsigned long n)
{
    std::string digits = std::to_string(n);
    return digits.find_first_not_of('9') == std::string::npos;
}

TEST(numbered_backup, next_number_is_one_above_the_highest_in_generated_directories)
{
    // The fixed seed makes the generated directories the same in each run, so a failing round can
    // be repeated.
    std::mt19937 random(20240611);
    const unsigned long nines[] = {9, 99, 999, 9999, 99999, 999999};
    for (int round = 0; round < 150; ++round) {
        scratch_dir dir;
        const std::string file = dir / "f";
        write_file(file, "");
        // Decoys that share the file's prefix.
        write_file(dir / "f.~07~", "");
        write_file(dir / "fx.~500000000~", "");

        // Numbers may repeat, which leaves the highest unchanged.
        std::vector<unsigned long> numbers;
        int count = static_cast<int>(random() % 8);
        for (int i = 0; i < count; ++i) {
            unsigned long n;
            switch (random() % 3) {
            case 0: n = 1 + random() % 20; break;
            case 1: n = nines[random() % 6]; break;
            default: n = 1 + random() % 2000000; break;
            }
            numbers.push_back(n);
            write_file(file_name_with_number(file, n), "");
        }

        // Five extra bytes hold ".~", one digit, "~" and the terminating null. A longer number
        // doesn't fit, so numbered_backup must be able to enlarge the buffer, which is why it gets
        // the pointer's address.
        size_t size = file.size() + 5;
        char *buf = static_cast<char *>(xmalloc(size));
        memcpy(buf, file.c_str(), file.size() + 1);
        int result = numbered_backup(&buf, size, file.size());
        // Ownership is taken after the call, because the buffer may have moved during it.
        unique_cstr owner(buf);

        unsigned long highest =
            numbers.empty() ? 0 : *std::max_element(numbers.begin(), numbers.end());
        // With no backups the code is BACKUP_NUMBER_NONE, though the buffer still receives number
        // 1. With 20 and 99 present, the name gets 100 and the code is BACKUP_NUMBER_WIDER; with
        // 20 alone it gets 21 at the same width.
        int expected_result = numbers.empty() ? BACKUP_NUMBER_NONE
                              : all_nines(highest) ? BACKUP_NUMBER_WIDER
                                                   : BACKUP_NUMBER_SAME_WIDTH;
        EXPECT_EQ(std::string(buf), file_name_with_number(file, highest + 1)) << "round " << round;
        EXPECT_EQ(result, expected_result) << "round " << round << ", highest " << highest;
    }
}

}  // namespace
}  // namespace fieldkit
