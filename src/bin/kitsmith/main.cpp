/*
 * main.cpp: kitsmith's command line: options and their checks, help and
 * version, the installation's directories, the lock file and the dispatch
 * to the modes.
 *
 * Every error ends the process with status 1; the lock is released by an
 * exit handler so that an error never leaves this run's lock behind.
 */
#include "kitsmith.h"

#include <fcntl.h>
#include <unistd.h>

extern "C" {
#include "getopt_long.h"
}

// Turns the command line into one mode and a set of global options, works out the installation's
// directories, and hands over to the function for that mode. Option names are checked first, then
// parsed, and combinations that make no sense are refused before a directory is looked up or a
// mode started. The globals defined here are how the options and paths reach the other modules.
// main does not take the lock itself: a mode that changes something calls acquire_lock, which also
// arranges for its release at exit.
const char *progname;
char		my_exec_path[MAXPGPATH];
char		share_dir[MAXPGPATH];
char		lib_dir[MAXPGPATH];
char		doc_dir[MAXPGPATH];
char		ext_dir[MAXPGPATH];
char		state_dir[MAXPGPATH];
char		pkgs_dir[MAXPGPATH];
char		removed_dir[MAXPGPATH];
char		lock_path[MAXPGPATH];
// Globals start out zeroed, so each of these is false unless its option is given.
bool		dry_run, force, assume_yes, offline, all_unused, only_unused;
ConnParams	cparams;
bool		lock_held;

static void
release_lock(void)
{
	// Without this test an exit could remove a lock file that belongs to another process.
	if (lock_held)
	{
		unlink(lock_path);
		lock_held = false;
	}
}

void
acquire_lock(void)
{
	// The lock file lies in the state directory, which may not exist before the first run.
	make_dirs(state_dir, 0755);
	// O_EXCL makes the check and the creation one step: of two processes starting together only
	// one gets the file, and the other sees EEXIST.
	int fd = open(lock_path, O_WRONLY | O_CREAT | O_EXCL, 0644);
	if (fd < 0)
	{
		if (errno == EEXIST)
			pg_fatal("another kitsmith is running (lock file \"%s\" exists); remove it if not", lock_path);
		pg_fatal("could not create lock file \"%s\": %m", lock_path);
	}
	char buf[32];
	int n = snprintf(buf, sizeof(buf), "%d\n", (int) getpid());
	// The existence of the file is the lock, not its content, so failing to record the process ID
	// only gives a warning.
	if (write(fd, buf, n) != n)
		pg_log_warning("could not write lock file \"%s\": %m", lock_path);
	close(fd);
	// Set and registered only after the file was created here, so the failure exits above leave
	// another process's lock in place. A kill that bypasses exit handlers leaves the file behind,
	// which is why the message above says when to remove it.
	lock_held = true;
	atexit(release_lock);
}

// The text is kept by hand, so a change to long_options or to a default needs a matching change
// here.
static void
help(void)
{
	printf(_("%s installs, removes and packages extensions for Norvane.\n\n"), progname);
	printf(_("Usage:\n"));
	printf(_("  %s [OPTION]... PACKAGE.zip        install a package\n"), progname);
	printf(_("  %s --info PACKAGE.zip             show what a package contains\n"), progname);
	printf(_("  %s --list [--unused]              list extensions and where they are used\n"), progname);
	printf(_("  %s --remove NAME...               set unused extensions aside (restorable)\n"), progname);
	printf(_("  %s --restore NAME...              put removed extensions back\n"), progname);
	printf(_("  %s --delete NAME...               permanently delete unused or removed extensions\n"), progname);
	printf(_("  %s --remove --all-unused          set aside every unused extension\n"), progname);
	printf(_("  %s --build SRCDIR [-o FILE]       build with PGXS and package the result\n"), progname);
	printf(_("  %s --pack DIR [-o FILE]           package prebuilt files (extension/, lib/, doc/)\n"), progname);
	printf(_("\nOptions:\n"));
	printf(_("  -n, --dry-run              show what would happen without changing anything\n"));
	printf(_("  -f, --force                reinstall a package of the same version\n"));
	printf(_("  -y, --yes                  do not ask for confirmation\n"));
	printf(_("      --offline              do not contact the server (skips the in-use checks)\n"));
	printf(_("      --name NAME            package name (--build/--pack; default: the extension)\n"));
	printf(_("      --package-version VER  package version (default: the control file's)\n"));
	printf(_("      --abi ABI              --pack: %s (default) or %s\n"), KS_NATIVE_ABI, KS_FOREIGN_ABI);
	printf(_("      --platform PLATFORM    --pack: platform of a flat lib/ (default %s)\n"), KS_PLATFORM);
	printf(_("      --pg-config PATH       --build: pg_config to build with (default: this installation's)\n"));
	printf(_("  -o, --output FILE          --build/--pack: package file to write\n"));
	printf(_("  -V, --version              output version information, then exit\n"));
	printf(_("  -?, --help                 show this help, then exit\n"));
	printf(_("\nConnection options (to check which extensions are in use):\n"));
	printf(_("  -d, --dbname=DBNAME        database to connect to first (default: postgres)\n"));
	printf(_("  -h, --host=HOSTNAME        database server host or socket directory\n"));
	printf(_("  -p, --port=PORT            database server port\n"));
	printf(_("  -U, --username=USERNAME    user name to connect as (a superuser)\n"));
	printf(_("  -w, --no-password          never prompt for password\n"));
	printf(_("  -W, --password             force password prompt\n"));
	printf(_("\nExtensions that conflict with built-in ones are refused until the built-in\nextension is removed. See the Norvane documentation.\n"));
}

// Does not return, which check_long_option_names relies on when it uses match after the test for
// null.
static void
misuse(void)
{
	pg_log_error_hint("Try \"%s --help\" for more information.", progname);
	exit(1);
}

/*
 * Long options are taken by their full name only: a C library that accepts
 * abbreviations would let "--rem" mean --remove today and something else
 * once another option starting with those letters is added.
 */
static void
check_long_option_names(int argc, char **argv, const struct option *opts, const char *shortopts)
{
	// Walks the words the way getopt_long will, including which words are values of the option
	// before them. A value that looks like an option must not be checked as one.
	for (int i = 1; i < argc; i++)
	{
		const char *w = argv[i];

		// Everything after "--" is an operand.
		if (strcmp(w, "--") == 0)
			return;
		// Plain words and a single "-" are operands and need no check.
		if (w[0] != '-' || w[1] == '\0')
			continue;
		if (w[1] != '-')
		{
			/* a cluster of short options; the last may take the next word */
			for (const char *p = w + 1; *p; p++)
			{
				// A colon behind the letter in shortopts means it takes a value. In "-yo out.zip"
				// the y takes none, and the o ends the word, so the next word is skipped. In
				// "-oout.zip" the rest of the word is the value, and scanning stops there.
				const char *o = strchr(shortopts, *p);
				if (o && o[1] == ':')
				{
					if (p[1] == '\0')
						i++;
					break;
				}
			}
			continue;
		}
		// Measures the name without a value: "--name=foo" gives n = 4, and w[2 + n] is then the
		// "=".
		size_t n = strcspn(w + 2, "=");
		const struct option *match = NULL;
		// Comparing the length as well as the characters is what rules out abbreviations: "rem"
		// has 3 characters and "remove" has 6.
		for (const struct option *o = opts; o->name; o++)
			if (strlen(o->name) == n && strncmp(o->name, w + 2, n) == 0)
				match = o;
		if (!match)
		{
			fprintf(stderr, _("%s: unrecognized option '%s'\n"), progname, w);
			misuse();
		}
		// The value is the next word, so it is stepped over. With "=" it is part of this word.
		if (match->has_arg == required_argument && w[2 + n] != '=')
			i++;
	}
}

int
main(int argc, char **argv)
{
	// Options without a short form use the numbers 1 to 15, which cannot collide with the letters;
	// the others return their short letter, so both spellings reach the same case below.
	static struct option long_options[] = {
		{"list", no_argument, NULL, 1},
		{"unused", no_argument, NULL, 2},
		{"remove", no_argument, NULL, 3},
		{"restore", no_argument, NULL, 4},
		{"delete", no_argument, NULL, 5},
		{"all-unused", no_argument, NULL, 6},
		{"info", no_argument, NULL, 7},
		{"build", no_argument, NULL, 8},
		{"pack", no_argument, NULL, 9},
		{"offline", no_argument, NULL, 10},
		{"name", required_argument, NULL, 11},
		{"package-version", required_argument, NULL, 12},
		{"abi", required_argument, NULL, 13},
		{"platform", required_argument, NULL, 14},
		{"pg-config", required_argument, NULL, 15},
		{"output", required_argument, NULL, 'o'},
		{"dry-run", no_argument, NULL, 'n'},
		{"force", no_argument, NULL, 'f'},
		{"yes", no_argument, NULL, 'y'},
		{"dbname", required_argument, NULL, 'd'},
		{"host", required_argument, NULL, 'h'},
		{"port", required_argument, NULL, 'p'},
		{"username", required_argument, NULL, 'U'},
		{"no-password", no_argument, NULL, 'w'},
		{"password", no_argument, NULL, 'W'},
		{"version", no_argument, NULL, 'V'},
		{"help", no_argument, NULL, '?'},
		{NULL, 0, NULL, 0}
	};
	Mode mode = MODE_INSTALL;
	// Counts mode options rather than comparing modes, so giving the same one twice is refused
	// too.
	int nmodes = 0;
	const char *pkg_name = NULL, *pkg_version = NULL, *abi = KS_NATIVE_ABI;
	const char *platform = KS_PLATFORM, *pg_config = NULL, *output = NULL;
	SimpleStringList args = {NULL, NULL};
	int c;

	// Logging has to be set up before anything can report an error through pg_fatal or
	// pg_log_error.
	pg_logging_init(argv[0]);
	set_pglocale_pgservice(argv[0], PG_TEXTDOMAIN("kitsmith"));
	progname = get_progname(argv[0]);
	cparams.prompt_password = TRI_DEFAULT;

	if (argc > 1)
	{
		// Help and version are answered only as the first argument, before other options are
		// looked at. Later on the line they fall into the default case below and end in misuse.
		if (strcmp(argv[1], "--help") == 0 || strcmp(argv[1], "-?") == 0)
		{
			help();
			exit(0);
		}
		if (strcmp(argv[1], "--version") == 0 || strcmp(argv[1], "-V") == 0)
		{
			puts("kitsmith (PostgreSQL) " KS_VERSION_STRING);
			exit(0);
		}
	}

	// Must get the same tables as getopt_long below; if they differed, the two would disagree on
	// which words are values.
	check_long_option_names(argc, argv, long_options, "d:fh:no:p:U:wWy");
	while ((c = getopt_long(argc, argv, "d:fh:no:p:U:wWy", long_options, NULL)) != -1)
	{
		switch (c)
		{
			case 1:
				mode = MODE_LIST;
				nmodes++;
				break;
			case 2:
				only_unused = true;
				break;
			case 3:
				mode = MODE_REMOVE;
				nmodes++;
				break;
			case 4:
				mode = MODE_RESTORE;
				nmodes++;
				break;
			case 5:
				mode = MODE_DELETE;
				nmodes++;
				break;
			case 6:
				all_unused = true;
				break;
			case 7:
				mode = MODE_INFO;
				nmodes++;
				break;
			case 8:
				mode = MODE_BUILD;
				nmodes++;
				break;
			case 9:
				mode = MODE_PACK;
				nmodes++;
				break;
			case 10:
				offline = true;
				break;
			case 11:
				pkg_name = pg_strdup(optarg);
				break;
			case 12:
				pkg_version = pg_strdup(optarg);
				break;
			case 13:
				abi = pg_strdup(optarg);
				break;
			case 14:
				platform = pg_strdup(optarg);
				break;
			case 15:
				pg_config = pg_strdup(optarg);
				break;
			case 'o':
				output = pg_strdup(optarg);
				break;
			case 'n':
				dry_run = true;
				break;
			case 'f':
				force = true;
				break;
			case 'y':
				assume_yes = true;
				break;
			case 'd':
				cparams.dbname = pg_strdup(optarg);
				break;
			case 'h':
				cparams.pghost = pg_strdup(optarg);
				break;
			case 'p':
				cparams.pgport = pg_strdup(optarg);
				break;
			case 'U':
				cparams.pguser = pg_strdup(optarg);
				break;
			case 'w':
				cparams.prompt_password = TRI_NO;
				break;
			case 'W':
				cparams.prompt_password = TRI_YES;
				break;
			// Reached for unknown letters and missing values, which getopt_long has already
			// reported.
			default:
				misuse();
		}
	}
	// getopt_long leaves optind at the first word that is not an option; what remains are package
	// files, directories or names.
	for (; optind < argc; optind++)
		simple_string_list_append(&args, argv[optind]);

	if (nmodes > 1)
		pg_fatal("choose only one of --list, --info, --remove, --restore, --delete, --build and --pack");
	if (only_unused && mode != MODE_LIST)
		pg_fatal("--unused works with --list; to act on unused extensions use --all-unused");
	if (all_unused)
	{
		if (mode != MODE_REMOVE && mode != MODE_DELETE)
			pg_fatal("--all-unused works with --remove or --delete");
		// Whether something is unused is known only from the server, so without it everything
		// would look unused.
		if (offline)
			pg_fatal("finding unused extensions needs the server; do not use --offline");
	}
	else if (only_unused && offline)
		pg_fatal("finding unused extensions needs the server; do not use --offline");
	// Checked in each mode, not just --pack; the defaults let a command line without these options
	// pass.
	if (strcmp(abi, KS_ABI_NORVANE) != 0 && strcmp(abi, KS_ABI_PG18) != 0)
		pg_fatal("--abi must be %s or %s", KS_NATIVE_ABI, KS_FOREIGN_ABI);
	if (!valid_name(platform) || !strchr(platform, '-'))
		pg_fatal("--platform must look like %s", KS_PLATFORM);

	// The directories are derived from where this executable lies, so the tool works on the
	// installation it belongs to.
	if (find_my_exec(argv[0], my_exec_path) < 0)
		pg_fatal("could not locate my own executable path");
	get_share_path(my_exec_path, share_dir);
	get_pkglib_path(my_exec_path, lib_dir);
	get_doc_path(my_exec_path, doc_dir);
	// The order matters: ext_dir and state_dir build on share_dir, and the three after them on
	// state_dir. With share_dir "/x/share" the lock is "/x/share/kitsmith/lock".
	snprintf(ext_dir, MAXPGPATH, "%s/extension", share_dir);
	snprintf(state_dir, MAXPGPATH, "%s/kitsmith", share_dir);
	snprintf(pkgs_dir, MAXPGPATH, "%s/packages", state_dir);
	snprintf(removed_dir, MAXPGPATH, "%s/removed", state_dir);
	snprintf(lock_path, MAXPGPATH, "%s/lock", state_dir);

	int nargs = 0;
	for (SimpleStringListCell *cell = args.head; cell; cell = cell->next)
		nargs++;

	switch (mode)
	{
		case MODE_INSTALL:
		case MODE_INFO:
			if (nargs != 1)
				pg_fatal("give exactly one package file (see \"%s --help\")", progname);
			// Exactly one argument was counted, so args.head is not null. Info and install share
			// one function, told apart by the flag.
			install_package(args.head->val, mode == MODE_INFO);
			break;
		case MODE_LIST:
			if (nargs != 0)
				pg_fatal("--list takes no arguments");
			list_extensions();
			break;
		case MODE_REMOVE:
		case MODE_DELETE:
			// Names may be left out only with --all-unused. If both are given, the names are
			// passed on as well.
			if (nargs == 0 && !all_unused)
				pg_fatal("name the extensions or packages to %s, or use --all-unused",
						 mode == MODE_REMOVE ? "remove" : "delete");
			remove_or_delete(&args, mode == MODE_DELETE);
			break;
		case MODE_RESTORE:
			if (nargs == 0)
				pg_fatal("name the extensions or packages to restore");
			restore_units(&args);
			break;
		case MODE_BUILD:
			if (nargs != 1)
				pg_fatal("give exactly one source directory");
			// Options that were not given arrive as null, and it is left to build_package to
			// choose the defaults.
			build_package(args.head->val, pg_config, pkg_name, pkg_version, output);
			break;
		case MODE_PACK:
			if (nargs != 1)
				pg_fatal("give exactly one directory");
			pack_package(args.head->val, pkg_name, pkg_version, abi, platform, output);
			break;
	}
	// Returning from main runs the exit handlers just as exit does, so a lock taken by the mode is
	// released here too.
	return 0;
}
