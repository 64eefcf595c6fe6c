#include "make-backup.h"

#include "dirname.h"
#include "rename.h"
#include "temp-name.h"
#include "xalloc.h"

#include <cerrno>
#include <cstdio>

namespace fieldkit {

namespace {

// Tries for a fresh temporary name before the run of taken ones counts as a
// failure.
constexpr int temporary_name_tries = 100;

// NAME, which names a file beside the destination as messages do, relative
// to the directory the destination is acted on in.
std::string beside_destination(const kept_file &k, const std::string &name)
{
    if (k.dst_at == k.dst_name)
        return name;
    return leading_part(k.dst_at.c_str()) + last_component(name.c_str());
}

// Moves on to the next numbered name after a taken one.
void next_number(kept_file *k)
{
    unique_cstr next(next_numbered_backup_name(k->dst_name.c_str(), k->name.c_str()));
    k->name = next.get();
    k->at = beside_destination(*k, k->name);
}

// Renames FROM (in FROM_DIR) to the numbered backup name in DIR_FD, never
// over an existing file: a taken number is followed by the next, within
// numbered_backup_tries.
int rename_to_free_number(int from_dir, const char *from, int dir_fd, kept_file *k)
{
    for (int tries = 1;; ++tries) {
        if (rename_noreplace_between(from_dir, from, dir_fd, k->at.c_str()) == 0) {
            // Taken numbers were counted past: the record goes on from here.
            note_backup_name(k->method.numbers, k->dir, k->at.c_str());
            return 0;
        }
        if (errno != EEXIST || tries == numbered_backup_tries)
            return -1;
        next_number(k);
    }
}

// A fresh temporary name beside the destination.
std::string temporary_beside(const kept_file &k)
{
    return leading_part(k.dst_at.c_str()) + temporary_name();
}

// Renames FROM to the temporary name *ASIDE, or to a fresh one when that is
// taken.
int rename_to_temporary(int dir_fd, const char *from, const kept_file &k, std::string *aside)
{
    for (int tries = 1;; ++tries) {
        if (tries > 1)
            *aside = temporary_beside(k);
        if (rename_noreplace_at(dir_fd, from, aside->c_str()) == 0)
            return 0;
        if (errno != EEXIST || tries == temporary_name_tries) {
            aside->clear();
            return -1;
        }
    }
}

}  // namespace

kept_file plan_backup(int dir_fd, const char *dst_name, const char *dst_at,
                      const backup_method &method)
{
    kept_file k;
    k.dst_name = dst_name;
    k.dst_at = dst_at;
    k.method = method;
    bool dir_known = false;
    unique_cstr name(find_backup_file_name_at(method.numbers, dir_fd, dst_at, dst_name,
                                              method.type, method.suffix, &k.dir, &dir_known));
    if (!dir_known)
        k.method.numbers = nullptr;
    k.name = name.get();
    k.at = beside_destination(k, k.name);
    k.replaces = backup_replaces(dst_name, k.name.c_str(), method.type, method.suffix);
    k.is_destination = k.name == k.dst_name;
    if (k.replaces && !k.is_destination)
        k.aside = temporary_beside(k);
    return k;
}

int set_destination_aside(int dir_fd, kept_file *k)
{
    if (k->is_destination) {
        k->held = true;
        return 0;
    }
    int result = k->replaces ? rename_to_temporary(dir_fd, k->dst_at.c_str(), *k, &k->aside)
                             : rename_to_free_number(dir_fd, k->dst_at.c_str(), dir_fd, k);
    k->held = result == 0;
    return result;
}

int keep_replaced(int from_dir, const char *replaced_at, int dir_fd, kept_file *k)
{
    k->aside.clear();
    int result = !k->replaces ? rename_to_free_number(from_dir, replaced_at, dir_fd, k)
                 : from_dir == dir_fd ? rename_at(dir_fd, replaced_at, k->at.c_str())
                                      : renameat(from_dir, replaced_at, dir_fd, k->at.c_str());
    k->held = result == 0;
    // A simple name may look numbered too (a suffix such as ".~1~").
    if (result == 0 && k->replaces)
        note_backup_name(k->method.numbers, k->dir, k->at.c_str());
    return result;
}

int commit_backup(int dir_fd, kept_file *k)
{
    if (k->aside.empty())
        return 0;
    if (rename_at(dir_fd, k->aside.c_str(), k->at.c_str()) != 0)
        return -1;
    k->aside.clear();
    note_backup_name(k->method.numbers, k->dir, k->at.c_str());
    return 0;
}

int restore_backup(int dir_fd, kept_file *k, bool over)
{
    if (k->is_destination) {
        k->held = false;
        return 0;
    }
    const char *from = k->aside.empty() ? k->at.c_str() : k->aside.c_str();
    int result = over ? rename_at(dir_fd, from, k->dst_at.c_str())
                      : rename_noreplace_at(dir_fd, from, k->dst_at.c_str());
    if (result == 0) {
        // Back from its backup name, which is free again.
        if (k->aside.empty())
            forget_backup_name(k->method.numbers, k->dir, k->at.c_str());
        k->held = false;
        k->aside.clear();
    }
    return result;
}

}  // namespace fieldkit
