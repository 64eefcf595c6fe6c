#include "backup-numbers.h"
#include "make-backup.h"
#include "xalloc.h"

#include "test_support.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <fcntl.h>
#include <random>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace fieldkit {
namespace {

using testing_support::make_dir;
using testing_support::prerequisite;
using testing_support::read_file;
using testing_support::scratch_dir;
using testing_support::write_file;

// The backup name of FILE with its directory's numbers from NUMBERS.
std::string recorded_name(backup_numbers &numbers, const std::string &file, backup_type type,
                          const char *suffix = "~", int dir_fd = AT_FDCWD,
                          const char *at = nullptr)
{
    file_id dir{};
    bool known = false;
    unique_cstr name(find_backup_file_name_at(&numbers, dir_fd, at ? at : file.c_str(),
                                              file.c_str(), type, suffix, &dir, &known));
    return name.get();
}

// The backup name of FILE from a read of its directory now.
std::string scanned_name(const std::string &file, backup_type type, const char *suffix = "~")
{
    unique_cstr name(find_backup_file_name(file.c_str(), type, suffix));
    return name.get();
}

const backup_type numbered_methods[] = {BACKUP_NUMBERED, BACKUP_EXISTING};

// Every name in DIR_NAMES gets from one record, read once, the name a read
// of the directory for each of them gives.
void expect_record_gives_what_a_scan_gives(const scratch_dir &dir,
                                           const std::vector<std::string> &files,
                                           const std::string &label)
{
    for (backup_type type : numbered_methods) {
        backup_numbers numbers;
        for (const std::string &f : files)
            EXPECT_EQ(recorded_name(numbers, dir / f, type), scanned_name(dir / f, type))
                << label << ", file " << f << ", type " << type;
        EXPECT_EQ(numbers.dirs.size(), 1u) << label;
    }
}

TEST(backup_numbers, give_the_names_a_scan_of_the_directory_gives)
{
    const std::vector<std::vector<std::string>> contents = {
        {},
        {"f.~1~", "f.~3~", "f.~10~"},
        {"f.~10~", "f.~3~", "f.~1~"},
        {"f.~9~"},
        {"f.~99~"},
        {"f.~99~", "f.~100~"},
        {"f.~99999~"},
        {"f.~123456789~", "f.~8~"},
        {"f.~999999999999~"},
        {"f.~2~"},
        // Not numbered backups of f: the scan ignores them, and so must the record.
        {"f.~01~", "f.~0~", "f.~1~x", "f.~1", "f.~~", "f.~a~", "g.~5~", "ff.~5~"},
        {"f.~2~", "f.~5~~", "f~", ".~5~", "f.~7.~", "f.~-3~", "f.~ 4~", "f..~6~"},
        // Other files' backups, some of them backups of backups.
        {"f.~2~.~3~", "f.~2~", "g.~1~", "g.~1~.~4~", "fx.~500000000~", "x.~07~"},
        // Numbers at the edges of what the record keeps, and past it.
        {"f.~9999999999999999999~"},
        {"f.~1000000000000000000~", "g.~9999999999999999998~"},
        {"f.~99999999999999999999~", "g.~12345678901234567890123~", "g.~4~"},
    };
    const std::vector<std::string> files = {"f", "g", "ff", "fx", "f.~2~", "g.~1~", "x", "h"};
    for (const std::vector<std::string> &present : contents) {
        scratch_dir dir;
        for (const std::string &name : present)
            write_file(dir / name, "");
        expect_record_gives_what_a_scan_gives(dir, files,
                                              present.empty() ? "-" : present.front());
    }
}

TEST(backup_numbers, give_the_names_a_scan_gives_in_generated_directories)
{
    std::mt19937 random(20240611);
    const char *const files[] = {"f", "g", "f.~3~", "fx"};
    const unsigned long nines[] = {9, 99, 999, 9999, 99999, 999999};
    for (int round = 0; round < 60; ++round) {
        scratch_dir dir;
        int count = static_cast<int>(random() % 12);
        for (int i = 0; i < count; ++i) {
            unsigned long n;
            switch (random() % 3) {
            case 0: n = 1 + random() % 20; break;
            case 1: n = nines[random() % 6]; break;
            default: n = 1 + random() % 2000000; break;
            }
            write_file(dir / (std::string(files[random() % 4]) + ".~" + std::to_string(n) + "~"),
                       "");
        }
        expect_record_gives_what_a_scan_gives(dir, {files, files + 4},
                                              "round " + std::to_string(round));
    }
}

TEST(backup_numbers, simple_backups_take_nothing_from_the_record)
{
    scratch_dir dir;
    write_file(dir / "f.~3~", "");
    backup_numbers numbers;
    EXPECT_EQ(recorded_name(numbers, dir / "f", BACKUP_SIMPLE), dir / "f~");
    EXPECT_EQ(recorded_name(numbers, dir / "f", BACKUP_SIMPLE, ".bak"), dir / "f.bak");
    EXPECT_TRUE(numbers.dirs.empty());
}

TEST(backup_numbers, read_each_directory_once_by_identity)
{
    scratch_dir dir;
    make_dir(dir / "d");
    write_file(dir / "d/f.~4~", "");
    backup_numbers numbers;
    EXPECT_EQ(recorded_name(numbers, dir / "d/f", BACKUP_NUMBERED), dir / "d/f.~5~");

    // What appears behind the record's back is not seen: the directory is
    // not read again, whether named the same way, another way, or through a
    // descriptor of it.
    write_file(dir / "d/f.~8~", "");
    write_file(dir / "d/g.~2~", "");
    EXPECT_EQ(recorded_name(numbers, dir / "d/f", BACKUP_NUMBERED), dir / "d/f.~5~");
    EXPECT_EQ(recorded_name(numbers, dir / "d/../d/g", BACKUP_EXISTING), dir / "d/../d/g~");
    int fd = open((dir / "d").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(recorded_name(numbers, dir / "d/f", BACKUP_NUMBERED, "~", fd, "f"),
              dir / "d/f.~5~");
    EXPECT_EQ(numbers.dirs.size(), 1u);

    // Another directory put in its place under the same name is read afresh.
    ASSERT_EQ(rename((dir / "d").c_str(), (dir / "old").c_str()), 0);
    make_dir(dir / "d");
    write_file(dir / "d/f.~20~", "");
    EXPECT_EQ(recorded_name(numbers, dir / "d/f", BACKUP_NUMBERED), dir / "d/f.~21~");
    EXPECT_EQ(recorded_name(numbers, dir / "d/g", BACKUP_EXISTING), dir / "d/g~");
    // The old one, still open, keeps what was read of it.
    EXPECT_EQ(recorded_name(numbers, dir / "old/f", BACKUP_NUMBERED, "~", fd, "f"),
              dir / "old/f.~5~");
    EXPECT_EQ(numbers.dirs.size(), 2u);
    close(fd);
}

TEST(backup_numbers, an_unreadable_directory_holds_none_for_the_run)
{
    SKIP_UNLESS(prerequisite::unprivileged);
    scratch_dir dir;
    make_dir(dir / "sub", 0711);
    write_file(dir / "sub/f.~3~", "");
    ASSERT_EQ(chmod((dir / "sub").c_str(), 0311), 0);
    const std::string file = dir / "sub/f";

    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        if (geteuid() == 0
            && (setgid(testing_support::nobody_gid) != 0
                || setuid(testing_support::nobody_uid) != 0))
            _exit(2);
        if (access((dir / "sub").c_str(), R_OK) == 0)
            _exit(2);
        backup_numbers numbers;
        bool ok = recorded_name(numbers, file, BACKUP_NUMBERED) == file + ".~1~"
                  && recorded_name(numbers, file, BACKUP_EXISTING) == file + "~"
                  && numbers.dirs.size() == 1;
        _exit(ok ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    chmod((dir / "sub").c_str(), 0755);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_NE(WEXITSTATUS(status), 2) << "the child could read the directory";
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

// A directory descriptor and a record, with backups planned and made
// through make-backup.h as the engine makes them.
struct backups_in_dir : ::testing::Test {
    scratch_dir dir;
    backup_numbers numbers;
    int fd = -1;
    void SetUp() override
    {
        fd = open(dir.path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
    }
    void TearDown() override { close(fd); }
    kept_file plan(const std::string &file, backup_type type, const char *suffix = "~")
    {
        return plan_backup(fd, (dir / file).c_str(), file.c_str(), {type, suffix, &numbers});
    }
    // Replaces FILE as the engine does: the old file to its backup, a new one
    // at the name.  The backup name it went to.
    std::string replace(const std::string &file, backup_type type, const char *suffix = "~")
    {
        kept_file k = plan(file, type, suffix);
        EXPECT_EQ(set_destination_aside(fd, &k), 0) << file << ": " << strerror(errno);
        EXPECT_EQ(commit_backup(fd, &k), 0) << file;
        write_file(dir / file, "new\n");
        return k.at;
    }
};

TEST_F(backups_in_dir, numbers_taken_behind_the_records_back_are_counted_past)
{
    write_file(dir / "f", "old\n");
    write_file(dir / "f.~2~", "");
    kept_file k = plan("f", BACKUP_NUMBERED);
    EXPECT_EQ(k.name, dir / "f.~3~");
    // Another process takes the next numbers meanwhile.
    write_file(dir / "f.~3~", "theirs\n");
    write_file(dir / "f.~4~", "theirs\n");
    ASSERT_EQ(set_destination_aside(fd, &k), 0);
    EXPECT_EQ(k.at, "f.~5~");
    EXPECT_EQ(read_file(dir / "f.~5~"), "old\n");
    EXPECT_EQ(read_file(dir / "f.~3~"), "theirs\n");
    // The record goes on past the number the rename found free.
    write_file(dir / "f", "new\n");
    EXPECT_EQ(plan("f", BACKUP_NUMBERED).at, "f.~6~");
    EXPECT_EQ(plan("f", BACKUP_EXISTING).at, "f.~6~");
}

TEST_F(backups_in_dir, the_runs_own_backups_and_files_count_as_a_fresh_read_would)
{
    for (const char *name : {"a", "b", "c", "d"})
        write_file(dir / name, "old\n");
    write_file(dir / "b.~7~", "");
    // Existing: simple where no numbered backup is, numbered where one is.
    EXPECT_EQ(replace("a", BACKUP_EXISTING), "a~");
    EXPECT_EQ(replace("b", BACKUP_EXISTING), "b.~8~");
    EXPECT_EQ(replace("b", BACKUP_EXISTING), "b.~9~");
    EXPECT_EQ(replace("a", BACKUP_EXISTING), "a~");
    // Numbered backups the run made itself count for the next of the file.
    EXPECT_EQ(replace("c", BACKUP_NUMBERED), "c.~1~");
    EXPECT_EQ(replace("c", BACKUP_NUMBERED), "c.~2~");
    EXPECT_EQ(replace("c", BACKUP_EXISTING), "c.~3~");
    // So do files the run placed under a numbered backup name, and simple
    // backups whose suffix makes one.
    write_file(dir / "a.~4~", "placed\n");
    note_made_file(&numbers, fd, "a.~4~");
    EXPECT_EQ(replace("a", BACKUP_EXISTING), "a.~5~");
    EXPECT_EQ(replace("d", BACKUP_EXISTING, ".~3~"), "d.~3~");
    EXPECT_EQ(replace("d", BACKUP_EXISTING), "d.~4~");
    // Every name given is one a fresh read of the directory gives too.
    for (const char *name : {"a", "b", "c", "d"})
        EXPECT_EQ(plan(name, BACKUP_EXISTING).name, scanned_name(dir / name, BACKUP_EXISTING))
            << name;
}

TEST_F(backups_in_dir, a_backup_taken_back_frees_its_number)
{
    write_file(dir / "f", "old\n");
    write_file(dir / "f.~1~", "");
    kept_file k = plan("f", BACKUP_NUMBERED);
    ASSERT_EQ(set_destination_aside(fd, &k), 0);
    EXPECT_EQ(k.at, "f.~2~");
    ASSERT_EQ(restore_backup(fd, &k, false), 0);
    EXPECT_EQ(read_file(dir / "f"), "old\n");
    EXPECT_EQ(plan("f", BACKUP_NUMBERED).at, "f.~2~");
    EXPECT_EQ(plan("f", BACKUP_NUMBERED).name, scanned_name(dir / "f", BACKUP_NUMBERED));

    // The first number of a file without earlier ones: existing backups are
    // simple again.
    write_file(dir / "g", "old\n");
    kept_file g = plan("g", BACKUP_NUMBERED);
    ASSERT_EQ(set_destination_aside(fd, &g), 0);
    EXPECT_EQ(g.at, "g.~1~");
    ASSERT_EQ(restore_backup(fd, &g, false), 0);
    EXPECT_EQ(plan("g", BACKUP_EXISTING).at, "g~");
}

TEST_F(backups_in_dir, numbers_past_what_the_record_keeps_are_read_each_time)
{
    write_file(dir / "f", "old\n");
    write_file(dir / "f.~99999999999999999999~", "");
    // The widest number kept: the one after it still fits.
    write_file(dir / "g", "old\n");
    write_file(dir / "g.~9999999999999999999~", "");
    EXPECT_EQ(replace("f", BACKUP_NUMBERED), "f.~100000000000000000000~");
    EXPECT_EQ(replace("f", BACKUP_NUMBERED), "f.~100000000000000000001~");
    EXPECT_EQ(replace("g", BACKUP_NUMBERED), "g.~10000000000000000000~");
    EXPECT_EQ(replace("g", BACKUP_EXISTING), "g.~10000000000000000001~");
}

TEST(backup_numbers, shorten_names_too_long_as_a_scan_does)
{
    SKIP_UNLESS(prerequisite::name_max_255);
    struct row {
        size_t length;
        std::vector<std::string> numbers;  // present as backups of the file
    };
    const row rows[] = {
        {251, {}}, {252, {}}, {253, {}}, {255, {}},
        {249, {"5"}}, {250, {"9"}}, {251, {"8"}}, {251, {"9"}}, {250, {"99"}},
    };
    for (const row &r : rows) {
        scratch_dir dir;
        const std::string file = std::string(r.length, 'a');
        for (const std::string &n : r.numbers)
            write_file(dir / (file + ".~" + n + "~"), "");
        for (backup_type type : numbered_methods) {
            backup_numbers numbers;
            EXPECT_EQ(recorded_name(numbers, dir / file, type),
                      scanned_name(dir / file, type))
                << r.length << " bytes, type " << type;
        }
    }
}

TEST(backup_numbers, serve_several_threads_at_once)
{
    scratch_dir dir;
    constexpr int threads = 8;
    constexpr int rounds = 200;
    for (int t = 0; t < threads; ++t)
        write_file(dir / ("f" + std::to_string(t) + ".~1~"), "");
    int fd = open(dir.path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    backup_numbers numbers;
    std::vector<std::string> last(threads);
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t)
        workers.emplace_back([&, t] {
            const std::string f = "f" + std::to_string(t);
            for (int i = 0; i < rounds; ++i) {
                file_id id{};
                bool known = false;
                unique_cstr name(find_backup_file_name_at(&numbers, fd, f.c_str(), f.c_str(),
                                                          BACKUP_NUMBERED, "~", &id, &known));
                // Another thread's names, made and noted meanwhile.
                const std::string other = "g" + std::to_string(t) + "-" + std::to_string(i);
                note_backup_name(&numbers, id, (other + ".~1~").c_str());
                if (known)
                    note_backup_name(&numbers, id, name.get());
                last[t] = name.get();
            }
        });
    for (std::thread &w : workers)
        w.join();
    close(fd);
    for (int t = 0; t < threads; ++t)
        EXPECT_EQ(last[t], "f" + std::to_string(t) + ".~" + std::to_string(rounds + 1) + "~");
    ASSERT_EQ(numbers.dirs.size(), 1u);
    EXPECT_EQ(numbers.dirs[0].highest.size(), static_cast<size_t>(threads * (rounds + 1)));
}

TEST(split_numbered_backup_name, finds_the_file_and_its_number)
{
    struct row {
        const char *name;
        bool numbered;
        size_t file_len;
        uint64_t number;
    };
    const row rows[] = {
        {"f.~1~", true, 1, 1},
        {"f.~10~", true, 1, 10},
        {"a.~1~.~7~", true, 5, 7},
        {"x1.~23~", true, 2, 23},
        {"f.~9999999999999999999~", true, 1, 9999999999999999999u},
        {"f.~10000000000000000000~", true, 1, too_large_number},
        {".~5~", false, 0, 0},
        {"f.~01~", false, 0, 0},
        {"f.~0~", false, 0, 0},
        {"f.~1~x", false, 0, 0},
        {"f.~1", false, 0, 0},
        {"f.~~", false, 0, 0},
        {"f.~a~", false, 0, 0},
        {"f~", false, 0, 0},
        {"f.~5~~", false, 0, 0},
        {"f~5~", false, 0, 0},
        {"f.5~", false, 0, 0},
        {"", false, 0, 0},
        {"~", false, 0, 0},
    };
    for (const row &r : rows) {
        size_t file_len = 0;
        uint64_t number = 0;
        EXPECT_EQ(split_numbered_backup_name(r.name, &file_len, &number), r.numbered) << r.name;
        if (r.numbered) {
            EXPECT_EQ(file_len, r.file_len) << r.name;
            EXPECT_EQ(number, r.number) << r.name;
        }
    }
}

}  // namespace
}  // namespace fieldkit
