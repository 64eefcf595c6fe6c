// Several runs with numbered backups onto one destination at once.  Each
// picks its backup name from a reading of the directory, so two may pick the
// same; and one may find the name taken again when it creates its copy.
// Whatever the interleaving, the original and the copy of every run that
// succeeded must each be found exactly once, as the destination or one of
// its backups, every file with its final mode, and a run that lost says so
// and exits with status 1.
#include "test_support.h"

#include <gtest/gtest.h>

#include <iostream>
#include <thread>
#include <unistd.h>

using namespace testing_support;

namespace {

constexpr int runs_at_once = 8;
constexpr int rounds = 20;

TEST(race, concurrent_numbered_backups_lose_no_file)
{
    scratch_dir dir;
    run_options in_dir;
    in_dir.cwd = dir.path;
    make_dir(dir / "out");
    // Distinct, sizeable contents, so that the copies overlap in time.
    std::vector<std::string> contents;
    for (int i = 0; i < runs_at_once; i++) {
        contents.push_back("run " + std::to_string(i) + "\n" + std::string(200000, 'a' + i));
        write_file(dir / ("src" + std::to_string(i)), contents.back());
    }
    const std::string original = "original\n";

    int lost = 0;
    for (int round = 0; round < rounds; round++) {
        SCOPED_TRACE(round);
        for (const std::string &n : list_dir(dir / "out"))
            unlink((dir / ("out/" + n)).c_str());
        write_file(dir / "out/dst", original);

        std::vector<run_result> results(runs_at_once);
        std::vector<std::thread> threads;
        for (int i = 0; i < runs_at_once; i++)
            threads.emplace_back([&, i] {
                results[i] = run({"--backup=numbered", "src" + std::to_string(i), "out/dst"},
                                 in_dir);
            });
        for (std::thread &t : threads)
            t.join();

        std::map<std::string, int> found;
        for (const std::string &n : list_dir(dir / "out")) {
            EXPECT_TRUE(n == "dst" || n.rfind("dst.~", 0) == 0) << n;
            std::string content = read_file(dir / ("out/" + n));
            found[content]++;
            // Each run's mode lands on its own file: the original keeps its
            // mode, and every copy has the placement's.
            EXPECT_EQ(mode_of(dir / ("out/" + n)), content == original ? 0644u : 0755u) << n;
        }
        EXPECT_EQ(found[original], 1) << "the original";
        for (int i = 0; i < runs_at_once; i++) {
            const run_result &r = results[i];
            EXPECT_TRUE(r.status == 0 || r.status == 1) << r.status;
            if (r.status == 0) {
                EXPECT_EQ(r.err, "");
                EXPECT_EQ(found[contents[i]], 1) << "the copy of run " << i;
            } else {
                EXPECT_NE(r.err, "") << "run " << i << " failed silently";
                EXPECT_LE(found[contents[i]], 1) << "the copy of run " << i;
                lost++;
            }
        }
        if (HasFailure())
            break;
    }
    std::cout << "race summary: " << rounds << " rounds of " << runs_at_once
              << " runs, " << lost << " runs lost a race and said so\n";
}

}  // namespace
