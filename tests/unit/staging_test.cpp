#include "private-dir.h"
#include "signal-undo.h"
#include "staging.h"
#include "test_support.h"
#include "unique-fd.h"

#include <cstdio>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace fieldkit {
namespace {

using testing_support::exists;
using testing_support::list_dir;
using testing_support::read_file;
using testing_support::scratch_dir;
using testing_support::write_file;

// A fatal signal while a worker has exchanged an old file into its staging
// directory: the exchange is taken back before the directory, which the
// main thread made and noted first, is emptied and removed.  Taken back the
// other way round, the old file would go with the directory.
TEST(staging, a_workers_exchange_is_taken_back_before_its_directory_goes)
{
    scratch_dir dir;
    write_file(dir / "name", "old\n");
    unique_fd dfd(open(dir.path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(dfd);
    staging_dirs sd;
    ASSERT_TRUE(make_staging_dirs(dfd.get(), dir.path.c_str(), 1, &sd));
    const std::string temp = sd.dirs[0].name + "/t";

    std::thread worker([&] {
        undo_use_slot(1);
        write_file(dir / temp, "new\n");
        struct stat ours {};
        ASSERT_EQ(stat((dir / temp).c_str(), &ours), 0);
        (void) undo_add({.kind = undo_kind::exchange_back,
                         .dir_fd = dfd.get(),
                         .a = temp.c_str(),
                         .b = "name",
                         .dev = ours.st_dev,
                         .ino = ours.st_ino});
        ASSERT_EQ(renameat2(dfd.get(), temp.c_str(), dfd.get(), "name", RENAME_EXCHANGE), 0);
    });
    worker.join();
    undo_all_now();

    EXPECT_EQ(read_file(dir / "name"), "old\n");
    EXPECT_EQ(list_dir(dir.path), std::vector<std::string>{"name"});
}

// Each worker has a directory of its own, known only where it lies; what a
// failed placement left in one goes with it.
TEST(staging, each_worker_has_its_own_and_all_go_at_the_end)
{
    scratch_dir dir;
    unique_fd dfd(open(dir.path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(dfd);
    staging_dirs sd;
    ASSERT_TRUE(make_staging_dirs(dfd.get(), dir.path.c_str(), 3, &sd));
    EXPECT_EQ(list_dir(dir.path).size(), 3u);

    std::string seen[4];
    for (int slot = 1; slot <= 3; slot++) {
        std::thread worker([&, slot] {
            use_staging_dir(&sd, slot);
            const char *in = staging_dir_in(dfd.get());
            seen[slot] = in ? in : "";
            EXPECT_EQ(staging_dir_in(AT_FDCWD), nullptr);
        });
        worker.join();
    }
    EXPECT_EQ(staging_dir_in(dfd.get()), nullptr) << "the main thread places nothing there";
    EXPECT_NE(seen[1], seen[2]);
    EXPECT_NE(seen[2], seen[3]);
    EXPECT_NE(seen[1], seen[3]);
    for (int slot = 1; slot <= 3; slot++)
        EXPECT_TRUE(exists(dir / seen[slot])) << seen[slot];

    write_file(dir / (seen[2] + "/left"), "a failed placement's file\n");
    EXPECT_TRUE(remove_staging_dirs(&sd));
    EXPECT_TRUE(list_dir(dir.path).empty());
}

}  // namespace
}  // namespace fieldkit
