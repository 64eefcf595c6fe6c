#include "deploy.h"

#include "argmatch.h"
#include "backup-numbers.h"
#include "backupfile.h"
#include "closein.h"
#include "compare.h"
#include "copy.h"
#include "cp-hash.h"
#include "dir-flush.h"
#include "dirmode.h"
#include "dirname.h"
#include "env-locale.h"
#include "error.h"
#include "ids.h"
#include "jobs.h"
#include "modechange.h"
#include "place.h"
#include "quotearg.h"
#include "safe-walk.h"
#include "same.h"
#include "savewd.h"
#include "selinux.h"
#include "settings.h"
#include "signal-undo.h"
#include "unique-fd.h"
#include "version-etc.h"
#include "xalloc.h"

#include <cerrno>
#include <climits>
#include <clocale>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <getopt.h>
#include <sys/stat.h>
#include <unistd.h>

namespace fieldkit {

static const char Version[] = "8.22";
static const char PACKAGE_NAME[] = "Tessel fieldkit";
static const char AUTHOR[] = "the Tessel fieldkit developers";
static const char HOME_PAGE[] = "https://tessel.example/fieldkit/";
static const char TRANSLATION_PAGE[] = "https://tessel.example/fieldkit/translations/";

enum {
    PRESERVE_CONTEXT_OPTION = 128,
    STRIP_PROGRAM_OPTION = 129,
    ATOMIC_OPTION = 132,
    SYNC_OPTION = 133,
    VALIDATE_OPTION = 134,
    JOBS_OPTION = 135,
    GETOPT_HELP_CHAR = -130,
    GETOPT_VERSION_CHAR = -131,
};

static const char short_options[] = "bcCsDdg:m:o:pt:TvS:Z";

static const struct option long_options[] = {
    {"atomic", no_argument, nullptr, ATOMIC_OPTION},
    {"backup", optional_argument, nullptr, 'b'},
    {"compare", no_argument, nullptr, 'C'},
    {"context", optional_argument, nullptr, 'Z'},
    {"directory", no_argument, nullptr, 'd'},
    {"group", required_argument, nullptr, 'g'},
    {"jobs", required_argument, nullptr, JOBS_OPTION},
    {"mode", required_argument, nullptr, 'm'},
    {"no-target-directory", no_argument, nullptr, 'T'},
    {"owner", required_argument, nullptr, 'o'},
    {"preserve-timestamps", no_argument, nullptr, 'p'},
    {"preserve-context", no_argument, nullptr, PRESERVE_CONTEXT_OPTION},
    {"strip", no_argument, nullptr, 's'},
    {"strip-program", required_argument, nullptr, STRIP_PROGRAM_OPTION},
    {"suffix", required_argument, nullptr, 'S'},
    {"sync", no_argument, nullptr, SYNC_OPTION},
    {"target-directory", required_argument, nullptr, 't'},
    {"validate", required_argument, nullptr, VALIDATE_OPTION},
    {"verbose", no_argument, nullptr, 'v'},
    {"help", no_argument, nullptr, GETOPT_HELP_CHAR},
    {"version", no_argument, nullptr, GETOPT_VERSION_CHAR},
    {nullptr, 0, nullptr, 0},
};

void cp_option_init(cp_options *x)
{
    cp_options_default(x);
    x->backup_type = BACKUP_NONE;
    x->follow_mode = FOLLOW_ALWAYS;
    x->prompt_mode = PROMPT_UNSET;
    x->sparse_mode = SPARSE_AUTO;
    x->reflink_mode = REFLINK_NEVER;
    // Owner read and write only, so that the strip step can rewrite the copy
    // and nobody else can read it before its final mode is set.
    x->forced_mode = S_IRUSR | S_IWUSR;
    x->force_mode = true;
    x->specials_as_regular = true;
    x->remove_dest_first = true;
    x->copy_contents = true;
    x->created_dests = nullptr;
    x->seen_sources = nullptr;
}

// What the scan of the command line collects beyond the placement settings.
struct run_state {
    const char *specified_mode = nullptr;
    bool make_backups = false;
    const char *version_control_string = nullptr;
    const char *target_directory = nullptr;
    int target_fd = -1;  // the target directory, opened when it was checked
    bool no_target_directory = false;
    bool strip_program_specified = false;
    const char *scontext = nullptr;
    const char *backup_suffix = nullptr;
};

// The directory is opened when it is checked, and every file is placed
// relative to that descriptor.
static void set_target_directory(run_state &run, const char *dir)
{
    if (run.target_directory)
        error(EXIT_FAILURE, 0, "multiple target directories specified");
    walk_report report;
    int err;
    int fd = open_directory_operand(dir, &report, &err);
    if (!report.refused_link.empty())
        error(EXIT_FAILURE, 0, REFUSED_LINK_FORMAT, quote(report.refused_link.c_str()));
    if (err)
        error(EXIT_FAILURE, err, "failed to access %s", quote(dir));
    if (fd < 0)
        error(EXIT_FAILURE, 0, "target %s is not a directory", quote(dir));
    run.target_directory = dir;
    run.target_fd = fd;
}

// N of --jobs=N: a decimal number of at least 1 (a larger one than any run
// could use is as good as the largest); anything else ends the run.
static unsigned number_of_jobs(const char *text)
{
    unsigned long n = 0;
    bool digits = *text != '\0' && strspn(text, "0123456789") == strlen(text);
    for (const char *p = text; digits && *p && n <= UINT_MAX; p++)
        n = n * 10 + static_cast<unsigned long>(*p - '0');
    if (!digits || n == 0) {
        error(0, 0, "invalid number of jobs: %s", quote(text));
        usage(EXIT_FAILURE);
    }
    return n > UINT_MAX ? UINT_MAX : static_cast<unsigned>(n);
}

static void print_version()
{
    use_environment_locale();
    version_etc(stdout, "deploy", PACKAGE_NAME, Version, AUTHOR, static_cast<const char *>(nullptr));
}

// The scanner words its own messages, in the locale's language: the scan
// is silent, and one that fails is run again with the locale set, only to
// have the scanner say why.
[[noreturn]] static void report_option_error(int argc, char **argv)
{
    use_environment_locale();
    optind = 0;
    opterr = 1;
    int optc;
    while ((optc = getopt_long(argc, argv, short_options, long_options, nullptr)) != '?'
           && optc != -1)
        continue;
    usage(EXIT_FAILURE);
}

static void scan_options(int argc, char **argv, run_state &run, deploy_settings &s,
                         cp_options &x)
{
    opterr = 0;
    int optc;
    while ((optc = getopt_long(argc, argv, short_options, long_options, nullptr)) != -1) {
        switch (optc) {
        case 'b':
            run.make_backups = true;
            if (optarg)
                run.version_control_string = optarg;
            break;
        case 'c':
            break;
        case 'C':
            s.copy_only_if_needed = true;
            break;
        case 's':
            s.strip_files = true;
            break;
        case STRIP_PROGRAM_OPTION:
            // Argument texts live as long as the process.
            s.strip_program = optarg;
            run.strip_program_specified = true;
            break;
        case 'd':
            s.dir_arg = true;
            break;
        case 'D':
            s.mkdir_and_install = true;
            break;
        case ATOMIC_OPTION:
            s.atomic = true;
            break;
        case SYNC_OPTION:
            s.sync = true;
            break;
        case VALIDATE_OPTION:
            s.validate_command = optarg;
            break;
        case JOBS_OPTION:
            s.jobs = number_of_jobs(optarg);
            break;
        case 'v':
            x.verbose = true;
            break;
        case 'g':
            s.group_name = optarg;
            break;
        case 'm':
            run.specified_mode = optarg;
            break;
        case 'o':
            s.owner_name = optarg;
            break;
        case 'p':
            x.preserve_timestamps = true;
            break;
        case 'S':
            run.make_backups = true;
            run.backup_suffix = optarg;
            break;
        case 't':
            set_target_directory(run, optarg);
            break;
        case 'T':
            run.no_target_directory = true;
            break;
        case PRESERVE_CONTEXT_OPTION:
            if (!s.selinux_enabled) {
                error(0, 0, "WARNING: ignoring --preserve-context; "
                            "this kernel is not SELinux-enabled");
                break;
            }
            x.preserve_security_context = true;
            s.use_default_selinux_context = false;
            break;
        case 'Z':
            if (s.selinux_enabled) {
                s.use_default_selinux_context = false;
                if (optarg)
                    run.scontext = optarg;
                else
                    x.set_security_context = true;
            } else if (optarg) {
                error(0, 0, "warning: ignoring --context; "
                            "it requires an SELinux-enabled kernel");
            }
            break;
        case GETOPT_HELP_CHAR:
            usage(EXIT_SUCCESS);
        case GETOPT_VERSION_CHAR:
            print_version();
            exit(EXIT_SUCCESS);
        default:
            report_option_error(argc, argv);
        }
    }
}

static void check_combinations(const run_state &run, const deploy_settings &s, cp_options &x)
{
    if (s.dir_arg && s.strip_files)
        error(EXIT_FAILURE, 0, "the strip option may not be used when deploying a directory");
    if (s.dir_arg && s.atomic)
        error(EXIT_FAILURE, 0, "the --atomic option may not be used when deploying a directory");
    if (s.dir_arg && s.validate_command)
        error(EXIT_FAILURE, 0, "the --validate option may not be used when deploying a directory");
    if (s.dir_arg && run.target_directory)
        error(EXIT_FAILURE, 0, "target directory not allowed when deploying a directory");

    // Argument and environment texts live as long as the process.
    if (run.backup_suffix)
        x.backup_suffix = run.backup_suffix;

    x.backup_type = run.make_backups ? xget_version("backup type", run.version_control_string)
                                     : BACKUP_NONE;
    // A suffix names a sibling of the file, never a path: one with a slash
    // would put the backup in another directory or onto an unrelated file.
    if (x.backup_type != BACKUP_NONE && strchr(x.backup_suffix, '/'))
        error(EXIT_FAILURE, 0, "invalid suffix %s, contains directory separator",
              quote(x.backup_suffix));

    if (x.preserve_security_context && (x.set_security_context || run.scontext))
        error(EXIT_FAILURE, 0, "cannot set target context and preserve it");
    if (run.scontext && setfscreatecon(run.scontext) < 0)
        error(EXIT_FAILURE, errno, "failed to set default file creation context to %s",
              quote(run.scontext));
}

static void check_operand_count(int n_files, char **file, const run_state &run,
                                const deploy_settings &s)
{
    int needed = s.dir_arg || run.target_directory ? 1 : 2;
    if (n_files >= needed)
        return;
    if (n_files <= 0)
        error(0, 0, "missing file operand");
    else
        error(0, 0, "missing destination file operand after %s", quote(file[0]));
    usage(EXIT_FAILURE);
}

// Decides whether the last operand is the target directory; returns the
// number of operands left to place.
static int resolve_operands(int n_files, char **file, run_state &run, const deploy_settings &s)
{
    if (run.no_target_directory) {
        if (run.target_directory)
            error(EXIT_FAILURE, 0,
                  "cannot combine --target-directory (-t) and --no-target-directory (-T)");
        if (n_files > 2) {
            error(0, 0, "extra operand %s", quote(file[2]));
            usage(EXIT_FAILURE);
        }
    } else if (!run.target_directory && !s.dir_arg) {
        if (n_files >= 2 && target_directory_operand(file[n_files - 1], &run.target_fd))
            run.target_directory = file[--n_files];
        else if (n_files > 2)
            error(EXIT_FAILURE, 0, "target %s is not a directory", quote(file[n_files - 1]));
    }
    return n_files;
}

static void compile_mode(const run_state &run, deploy_settings &s)
{
    if (!run.specified_mode)
        return;
    mode_change *change = mode_compile(run.specified_mode);
    if (!change)
        error(EXIT_FAILURE, 0, "invalid mode %s", quote(run.specified_mode));
    s.mode = mode_adjust(0, false, 0, change, nullptr);
    s.dir_mode = mode_adjust(0, true, 0, change, &s.dir_mode_bits);
    free(change);
}

static void check_late_combinations(const run_state &run, const deploy_settings &s,
                                    const cp_options &x)
{
    if (run.strip_program_specified && !s.strip_files)
        error(0, 0, "WARNING: ignoring --strip-program option as -s option was not specified");
    if (s.copy_only_if_needed && x.preserve_timestamps) {
        error(0, 0, "options --compare (-C) and --preserve-timestamps are mutually exclusive");
        usage(EXIT_FAILURE);
    }
    if (s.copy_only_if_needed && s.strip_files) {
        error(0, 0, "options --compare (-C) and --strip are mutually exclusive");
        usage(EXIT_FAILURE);
    }
    if (s.copy_only_if_needed && extra_mode(s.mode))
        error(0, 0, "the --compare (-C) option is ignored when you specify a mode "
                    "with non-permission bits");
}

// Files of one run from which --sync flushes the whole file system once, at
// the end, instead of each file (a single file or a few cost less flushed
// themselves, and wait for nobody else's data).
constexpr int files_worth_one_flush = 64;

// Places the files of the one-file or the target-directory form.
static int place_files(int n_files, char **file, const run_state &run, const deploy_settings &s,
                       cp_options &x)
{
    if (!run.target_directory) {
        bool ok = s.mkdir_and_install ? deploy_file_in_file_parents(file[0], file[1], s, &x)
                                      : deploy_file_in_file(file[0], file[1], s, &x);
        return ok ? EXIT_SUCCESS : EXIT_FAILURE;
    }

    int exit_status = EXIT_SUCCESS;
    // A destination can meet a file this run made only where two sources end
    // in the same name; elsewhere the record of made files would never be
    // asked anything it could answer yes to, and costs a lookup and a copy of
    // the name per file.
    if (last_components_may_coincide(file, static_cast<size_t>(n_files)))
        dest_info_init(&x);
    // Opened once for all the sources, when it was checked; -1 has each file
    // open it again.  A path descriptor: nothing is written through it.
    unique_fd target_fd(run.target_fd);
    target_dir to_dir{run.target_directory, target_fd.get()};
    // Under --sync, many files into one directory: one flush of its file
    // system at the end costs less than one per file.  Under --atomic each
    // file is flushed before it replaces anything, as always.  Where the
    // directory cannot be held, each file is flushed as it is placed.
    if (s.held_flushes && !s.atomic && n_files >= files_worth_one_flush && to_dir.fd >= 0)
        (void) flush_file_system_at_end(s.held_flushes, to_dir.fd);
    unsigned jobs = jobs_for_run(n_files, file, to_dir.fd, s, x);
    if (jobs > 1)
        return place_files_at_once(n_files, file, to_dir, s, &x, jobs);
    for (int i = 0; i < n_files; i++) {
        if (!deploy_file_in_dir(file[i], to_dir, s, &x))
            exit_status = EXIT_FAILURE;
    }
    return exit_status;
}

static int run_placements(int n_files, char **file, const run_state &run,
                          const deploy_settings &s, cp_options &x)
{
    if (s.dir_arg) {
        dir_context context{&s, &x};
        return savewd_process_files(n_files, file, process_dir, &context);
    }

    hash_init();
    // Each directory that numbered backups go into is read once for the run.
    backup_numbers numbers;
    if (x.backup_type == BACKUP_NUMBERED || x.backup_type == BACKUP_EXISTING)
        x.backup_numbers = &numbers;
    // Whether the run's destinations have been new, for the order of the
    // calls that make the next one.
    creation_hint creation;
    x.creation = run.target_directory ? &creation : nullptr;
    int exit_status = place_files(n_files, file, run, s, x);
    x.creation = nullptr;
    x.backup_numbers = nullptr;
    return exit_status;
}

void deploy_main(int argc, char **argv)
{
    install_xalloc_new_handler();
    deploy_settings s;
    s.selinux_enabled = is_selinux_enabled();
    set_program_name(argv[0]);
    argmatch_die = [] { usage(EXIT_FAILURE); };
    set_locale_when_needed();
    atexit(close_stdin);

    cp_options x;
    cp_option_init(&x);
    // From here on every file and directory gets exactly the bits asked for.
    umask(0);
    // Every child is waited for, the strip program's and the directory
    // saver's alike: an inherited "ignore" would have the system reap them
    // and their status could not be had.
    signal(SIGCHLD, SIG_DFL);
    // A fatal signal takes back what the placement in flight made aside.
    install_signal_undo();

    run_state run;
    run.backup_suffix = getenv("SIMPLE_BACKUP_SUFFIX");
    scan_options(argc, argv, run, s, x);

    check_combinations(run, s, x);
    // A copy is checked before it replaces anything: it is written aside.
    if (s.validate_command)
        s.atomic = true;
    int n_files = argc - optind;
    char **file = argv + optind;
    check_operand_count(n_files, file, run, s);
    n_files = resolve_operands(n_files, file, run, s);
    compile_mode(run, s);
    check_late_combinations(run, s, x);
    get_ids(s);

    // --sync flushes each directory once, for all the files placed in it,
    // before the run ends.
    directory_flushes flushes;
    if (s.sync && !s.dir_arg)
        s.held_flushes = &flushes;
    int exit_status = run_placements(n_files, file, run, s, x);
    if (s.held_flushes && !flush_held_directories(s.held_flushes))
        exit_status = EXIT_FAILURE;
    exit(exit_status);
}

static void emit_try_help()
{
    fprintf(stderr, "Try '%s --help' for more information.\n", program_name);
}

static void emit_mandatory_arg_note()
{
    fputs("\nMandatory arguments to long options are mandatory for short options too.\n",
          stdout);
}

static void emit_ancillary_info()
{
    const char *base = last_component(program_name);
    printf("\n%s online help: <%s>\n", PACKAGE_NAME, HOME_PAGE);
    const char *lc_messages = setlocale(LC_MESSAGES, nullptr);
    if (lc_messages && strncmp(lc_messages, "en_", 3) != 0)
        printf("Report %s translation bugs to <%s>\n", base, TRANSLATION_PAGE);
    printf("For complete documentation, run: info fieldkit '%s invocation'\n", base);
}

void usage(int status)
{
    use_environment_locale();
    if (status != EXIT_SUCCESS) {
        emit_try_help();
        exit(status);
    }

    printf("Usage: %s [OPTION]... [-T] SOURCE DEST\n"
           "  or:  %s [OPTION]... SOURCE... DIRECTORY\n"
           "  or:  %s [OPTION]... -t DIRECTORY SOURCE...\n"
           "  or:  %s [OPTION]... -d DIRECTORY...\n",
           program_name, program_name, program_name, program_name);
    fputs("\n"
          "This program copies files, usually ones just built, into the places you\n"
          "name, and gives each copy its final mode, owner and group.  To download\n"
          "and set up a ready-to-use package, use your system's package manager\n"
          "instead: this program places files that you have built yourself.\n",
          stdout);
    fputs("\n"
          "In the first three forms, copy SOURCE to DEST or multiple SOURCE(s) to\n"
          "the existing DIRECTORY, while setting permission modes and owner/group.\n"
          "In the 4th form, create all components of the given DIRECTORY(ies).\n",
          stdout);
    emit_mandatory_arg_note();
    fputs("      --atomic        write each file under a temporary name, then rename it\n"
          "                        over DEST, so DEST is never missing or partial\n"
          "      --backup[=CONTROL]  make a backup of each existing destination file\n"
          "  -b                  like --backup but does not accept an argument\n"
          "  -c                  (ignored)\n"
          "  -C, --compare       compare each pair of source and destination files, and\n"
          "                        in some cases, do not modify the destination at all\n"
          "  -d, --directory     treat all arguments as directory names; create all\n"
          "                        components of the specified directories\n",
          stdout);
    fputs("  -D                  create all leading components of DEST except the last,\n"
          "                        then copy SOURCE to DEST\n"
          "  -g, --group=GROUP   set group ownership, instead of process' current group\n"
          "      --jobs=N        place up to N files at once (default: one per CPU, up to 8)\n"
          "  -m, --mode=MODE     set permission mode (as in chmod), instead of rwxr-xr-x\n"
          "  -o, --owner=OWNER   set ownership (super-user only)\n",
          stdout);
    fputs("  -p, --preserve-timestamps   apply access/modification times of SOURCE files\n"
          "                        to corresponding destination files\n"
          "  -s, --strip         strip symbol tables\n"
          "      --strip-program=PROGRAM  program used to strip binaries\n"
          "  -S, --suffix=SUFFIX  override the usual backup suffix\n"
          "      --sync          flush each placed file and its directory to disk\n"
          "  -t, --target-directory=DIRECTORY  copy all SOURCE arguments into DIRECTORY\n"
          "  -T, --no-target-directory  treat DEST as a normal file\n"
          "      --validate=COMMAND  run COMMAND on each copy (%s is its name) and place\n"
          "                        it only if COMMAND succeeds; implies --atomic\n"
          "  -v, --verbose       print the name of each directory as it is created\n",
          stdout);
    fputs("      --preserve-context  preserve SELinux security context\n"
          "  -Z, --context[=CTX]     set SELinux security context of destination file to\n"
          "                            default type, or to CTX if specified\n",
          stdout);
    fputs("      --help     display this help and exit\n"
          "      --version  output version information and exit\n",
          stdout);
    fputs("\n"
          "The backup suffix is '~', unless set with --suffix or SIMPLE_BACKUP_SUFFIX.\n"
          "The version control method may be selected via the --backup option or through\n"
          "the VERSION_CONTROL environment variable.  Here are the values:\n"
          "\n",
          stdout);
    fputs("  none, off       never make backups (even if --backup is given)\n"
          "  numbered, t     make numbered backups\n"
          "  existing, nil   numbered if numbered backups exist, simple otherwise\n"
          "  simple, never   always make simple backups\n",
          stdout);
    emit_ancillary_info();
    exit(status);
}

}  // namespace fieldkit
