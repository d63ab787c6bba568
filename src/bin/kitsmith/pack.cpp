/*
 * pack.cpp: --pack (a directory of prebuilt files into a package) and
 * --build (a source tree through PGXS into a package).
 *
 * Libraries for this platform get the same CPU and magic-block checks as at
 * install, so a package that packs also installs. The build tool and
 * pg_config are started directly, never through a shell: the paths given on
 * the command line reach them as single arguments whatever characters they
 * hold, and only the user's own environment (MAKE, PATH, TMPDIR) is used.
 */
#include "kitsmith.h"

#include <dirent.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern "C" {
#include "common/file_perm.h"
}

#include "zip.h"

// Turns a directory with extension/, lib/ and doc/ into a zip package with a manifest, and can
// first produce that directory from a source tree. build_package asks pg_config for the server
// version, runs make twice into a temporary stage, rearranges the result and hands it to
// pack_package. That function collects the files in a PackList, settles name and version, checks
// and hashes each file for the manifest, and then writes the zip. Errors end the program through
// pg_fatal, so the steps do not pass failures back.
typedef struct PackFile
{
	// Path inside the zip, which is also the key in the manifest; src is where the file is read
	// from.
	char	   *zpath;
	char	   *src;
} PackFile;

typedef struct PackList
{
	PackFile   *v;
	int			n;
} PackList;

// Adds the plain files directly in dir; subdirectories are skipped without a message. A directory
// that cannot be opened adds nothing, which makes each of the package's directories optional.
static void
add_dir_files(PackList *files, const char *dir, const char *prefix, const char *suffix)
{
	DIR *d = opendir(dir);
	struct dirent *de;

	if (!d)
		return;
	while ((de = readdir(d)) != NULL)
	{
		const char *n = de->d_name;
		if (n[0] == '.')
			continue;
		char *src = psprintf("%s/%s", dir, n);
		if (is_dir(src))
			continue;
		// With a suffix given, other files are left out with a warning instead of stopping the
		// run.
		if (suffix && !ends_with_ci(n, suffix))
		{
			pg_log_warning("not packaging \"%s\"", src);
			continue;
		}
		bool ok = strlen(n) <= 255;
		// The cast is needed because isalnum is undefined for negative char values. The loop ends
		// at the first character that is not allowed.
		for (const char *p = n; ok && *p; p++)
			ok = isalnum((unsigned char) *p) || strchr("_.+-", *p);
		if (!ok)
			pg_fatal("cannot package \"%s\": file names may only contain letters, digits, \"_\", \".\", \"+\" and \"-\"", src);
		files->v = (PackFile *) pg_realloc(files->v, sizeof(PackFile) * (files->n + 1));
		files->v[files->n].zpath = psprintf("%s%s", prefix, n);
		files->v[files->n].src = src;
		files->n++;
	}
	closedir(d);
}

// Orders by zip path, so the manifest and the archive do not depend on the order in which readdir
// returns names.
static int
packfile_cmp(const void *a, const void *b)
{
	return strcmp(((const PackFile *) a)->zpath, ((const PackFile *) b)->zpath);
}

void
pack_package(const char *dir, const char *name, const char *version, const char *abi,
			 const char *platform, const char *output)
{
	PackList files = {};
	char *plat = normalize_platform(platform);
	char *libdir = psprintf("%s/lib", dir);

	/* 1-3 */
	add_dir_files(&files, psprintf("%s/extension", dir), "extension/", nullptr);
	add_dir_files(&files, psprintf("%s/doc", dir), "doc/", nullptr);
	// Loose libraries are filed under the requested platform, so lib/foo.so becomes
	// lib/linux-x86_64/foo.so. Subdirectories are skipped here and handled by the loop below,
	// where their names give the platform.
	add_dir_files(&files, libdir, psprintf("lib/%s/", plat), KS_LIB_SUFFIX);
	DIR *d = opendir(libdir);
	if (d)
	{
		struct dirent *de;
		while ((de = readdir(d)) != NULL)
		{
			if (de->d_name[0] == '.')
				continue;
			char *sub = psprintf("%s/%s", libdir, de->d_name);
			if (!is_dir(sub))
				continue;
			if (!valid_name(de->d_name))
				pg_fatal("\"%s\" is not a platform name", sub);
			add_dir_files(&files, sub, psprintf("lib/%s/", normalize_platform(de->d_name)), nullptr);
		}
		closedir(d);
	}
	if (files.n == 0)
		pg_fatal("nothing to package in \"%s\" (expected extension/, lib/ and doc/)", dir);

	/* 4-5 */
	qsort(files.v, files.n, sizeof(PackFile), packfile_cmp);
	StrList ctls = {};
	for (int i = 0; i < files.n; i++)
	{
		const char *z = files.v[i].zpath;
		// Names with "--" are control files for a single version and do not count as extensions.
		// The arithmetic strips "extension/" (10) and ".control" (8): "extension/foo.control" has
		// 21 characters, which leaves 3 for "foo".
		if (strncmp(z, "extension/", 10) == 0 && ends_with_ci(z, ".control") && !strstr(z, "--"))
			sl_add(&ctls, pnstrdup(z + 10, strlen(z) - 10 - 8));
	}
	if (ctls.n == 0)
		pg_fatal("no extension control file in \"%s/extension\"", dir);

	/* 6-7 */
	if (!name)
	{
		if (ctls.n > 1)
			pg_fatal("the package has several extensions; name it with --name");
		name = ctls.v[0];
	}
	if (!valid_name(name))
		pg_fatal("invalid package name \"%s\"", printable(name));
	char *ctlpath = psprintf("%s/extension/%s.control", dir, name);
	// A package may be named differently from its extension; with a single control file there is
	// no doubt which one is meant.
	if (!path_exists(ctlpath) && ctls.n == 1)
		ctlpath = psprintf("%s/extension/%s.control", dir, ctls.v[0]);
	char *description = nullptr;
	size_t clen;
	char *ctext = (char *) read_file(ctlpath, &clen);
	if (ctext)
	{
		Control c;
		parse_control(name, ctext, &c);
		description = c.comment;
		// A version from the command line wins over the control file's default. If no control file
		// could be read, the version must come from the caller.
		if (!version)
			version = c.default_version;
	}
	if (!version || !valid_version(version))
		pg_fatal("missing or invalid package version; give one with --package-version");

	/* 8 */
	if (!output)
		output = is_dir(libdir) ? psprintf("%s-%s-%s-%s.zip", name, version, abi, plat)
			: psprintf("%s-%s-%s.zip", name, version, abi);

	/* 9 */
	PQExpBufferData mf;
	initPQExpBuffer(&mf);
	appendPQExpBufferStr(&mf, "{\n  \"format\": 1,\n  \"name\": ");
	append_json_string(&mf, name);
	appendPQExpBufferStr(&mf, ",\n  \"version\": ");
	append_json_string(&mf, version);
	appendPQExpBufferStr(&mf, ",\n  \"abi\": ");
	append_json_string(&mf, abi);
	if (description)
	{
		appendPQExpBufferStr(&mf, ",\n  \"description\": ");
		append_json_string(&mf, description);
	}
	appendPQExpBufferStr(&mf, ",\n  \"files\": {");
	// Built from KS_PLATFORM and not from plat, so the checks apply to libraries for this machine
	// even when the package is made for another; files for other platforms are hashed without
	// them.
	char *native_prefix = psprintf("lib/%s/", normalize_platform(KS_PLATFORM));
	for (int i = 0; i < files.n; i++)
	{
		size_t len;
		unsigned char *data = read_file(files.v[i].src, &len);
		if (!data)
			pg_fatal("could not read file \"%s\": %m", files.v[i].src);
		if (strncmp(files.v[i].zpath, native_prefix, strlen(native_prefix)) == 0)
		{
			char *err;
			if ((err = check_library_arch(files.v[i].src, data, len)) != NULL ||
				(err = check_library_abi(files.v[i].src, data, len, abi)) != NULL)
				pg_fatal("%s", err);
		}
		// The comma goes before each entry except the first, as JSON allows none after the last.
		appendPQExpBufferStr(&mf, i ? ",\n    " : "\n    ");
		append_json_string(&mf, files.v[i].zpath);
		appendPQExpBuffer(&mf, ": \"%s\"", sha256_hex(data, len));
		free(data);
	}
	appendPQExpBufferStr(&mf, "\n  }\n}\n");

	/* 10 */
	char *err;
	// Created after every file has been read and checked, so a rejected library does not leave a
	// new archive behind.
	ZipWriter *zw = zip_create(output, &err);
	if (!zw)
		pg_fatal("%s", err);
	if (!zip_add(zw, "manifest.json", mf.data, mf.len, &err))
		pg_fatal("%s", err);
	for (int i = 0; i < files.n; i++)
	{
		// The files are read again instead of being held in memory. The manifest has the hashes of
		// the first reading, so the directory must not change in between.
		size_t len;
		unsigned char *data = read_file(files.v[i].src, &len);
		if (!data)
			pg_fatal("could not read file \"%s\": %m", files.v[i].src);
		if (!zip_add(zw, files.v[i].zpath, data, len, &err))
			pg_fatal("%s", err);
		free(data);
	}
	if (!zip_finish(zw, &err))
		pg_fatal("%s", err);

	/* 11 */
	printf("wrote %s (%d files, %s)\n", output, files.n, abi);
}

/*
 * Quotes an argument for showing a command line (and for a command
 * interpreter, were one used): double quotes around it, with the
 * characters the interpreter still interprets there escaped.
 */
char *
shell_quote(const char *arg)
{
	PQExpBufferData b;

	if (strchr(arg, '"'))
		pg_fatal("cannot use a path containing a double quote: %s", arg);
#if !KS_POSIX_SHELL
	if (strchr(arg, '%'))
		pg_fatal("cannot use a path containing a percent sign: %s", arg);
#endif
	initPQExpBuffer(&b);
	appendPQExpBufferChar(&b, '"');
	for (const char *p = arg; *p; p++)
	{
#if KS_POSIX_SHELL
		// Inside double quotes a POSIX shell still acts on these, so /a b/$x comes out as "/a
		// b/\$x".
		if (*p == '$' || *p == '`' || *p == '\\')
			appendPQExpBufferChar(&b, '\\');
#endif
		appendPQExpBufferChar(&b, *p);
	}
	appendPQExpBufferChar(&b, '"');
	return b.data;
}

// Argument list for execvp: v ends with a NULL that n does not count.
typedef struct Argv
{
	char	  **v;
	int			n;
} Argv;

static void
argv_add(Argv *a, const char *s)
{
	// Room for the new word and the NULL. Terminating after each addition lets build_package run
	// the list, extend it and run it again.
	a->v = (char **) pg_realloc(a->v, sizeof(char *) * (a->n + 2));
	a->v[a->n++] = pg_strdup(s);
	a->v[a->n] = NULL;
}

/* The build tool command may carry options of its own: words split at blanks. */
static void
argv_add_words(Argv *a, const char *cmd)
{
	// strtok writes into its input, so it works on a copy. MAKE="gmake -j4" gives two words;
	// quotes have no special meaning.
	char *s = pg_strdup(cmd);

	for (char *w = strtok(s, " \t"); w; w = strtok(NULL, " \t"))
		argv_add(a, w);
}

static char *
argv_display(const Argv *a, int nplain)
{
	PQExpBufferData b;

	initPQExpBuffer(&b);
	for (int i = 0; i < a->n; i++)
	{
		const char *w = a->v[i];
		// The first nplain words are the user's make command and are shown as given. In later
		// words just the value is quoted, so USE_PGXS=1 is shown as USE_PGXS="1"; the result is
		// for display, and spawn gets the unquoted words.
		const char *eq = i >= nplain ? strchr(w, '=') : nullptr;
		if (i)
			appendPQExpBufferChar(&b, ' ');
		if (i < nplain || (eq == nullptr && w[0] != '/' && strspn(w, "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_-") == strlen(w)))
			appendPQExpBufferStr(&b, w);
		else if (eq)
		{
			appendPQExpBuffer(&b, "%.*s", (int) (eq - w + 1), w);
			appendPQExpBufferStr(&b, shell_quote(eq + 1));
		}
		else
			appendPQExpBufferStr(&b, shell_quote(w));
	}
	return b.data;
}

/*
 * A make variable given on the command line is expanded by make wherever
 * the makefile uses it, so a "$" in a path would run make functions such as
 * $(shell ...); doubled, make hands the path on as it is.
 */
static char *
make_assignment(const char *var, const char *value)
{
	PQExpBufferData b;

	initPQExpBuffer(&b);
	appendPQExpBuffer(&b, "%s=", var);
	for (const char *p = value; *p; p++)
	{
		if (*p == '$')
			appendPQExpBufferChar(&b, '$');
		appendPQExpBufferChar(&b, *p);
	}
	return b.data;
}

/*
 * PGXS makefiles run $(PG_CONFIG) through the shell unquoted and put the
 * install directories between single quotes. A path holding a character
 * the shell would act on there cannot build at all, and it would make the
 * shell run something else, so it is refused before anything runs.
 */
static void
refuse_shell_text(const char *what, const char *path, const char *chars)
{
#if KS_POSIX_SHELL
	for (const char *p = path; *p; p++)
		if (strchr(chars, *p))
			pg_fatal("cannot use %s \"%s\": PGXS hands it to the shell, which would interpret the character '%s'",
					 what, printable(path), *p == '\n' ? "\\n" : *p == '\t' ? "\\t" : psprintf("%c", *p));
#else
	(void) what;
	(void) path;
	(void) chars;
#endif
}

/* Runs argv without a shell; output_fd >= 0 receives the child's stdout. */
static int
spawn(const Argv *a, int *output_fd)
{
	// output_fd is a pointer: null leaves the child's stdout alone, otherwise it receives the read
	// end of a pipe, which the caller must close. The caller must also wait for the returned
	// process.
	int pipefd[2] = {-1, -1};

	// Text still buffered at the fork would exist in both processes; flushing also puts it ahead
	// of the child's output.
	fflush(stdout);
	fflush(stderr);
	if (output_fd && pipe(pipefd) != 0)
		pg_fatal("could not create pipe: %m");
	pid_t pid = fork();
	if (pid < 0)
		pg_fatal("could not fork: %m");
	if (pid == 0)
	{
		if (output_fd)
		{
			dup2(pipefd[1], 1);
			close(pipefd[0]);
			close(pipefd[1]);
		}
		// Returns only on failure. _exit then ends the child without running the exit handlers
		// inherited from the parent.
		execvp(a->v[0], a->v);
		fprintf(stderr, "%s: could not execute \"%s\": %s\n", progname, a->v[0], strerror(errno));
		_exit(127);
	}
	if (output_fd)
	{
		// While the parent held the write end open, its reads would never see end of file.
		close(pipefd[1]);
		*output_fd = pipefd[0];
	}
	return (int) pid;
}

static void
run_command(const Argv *a, int nplain)
{
	int status;

	printf("%s\n", argv_display(a, nplain));
	pid_t pid = spawn(a, nullptr);
	// Any status other than zero, be it an exit code or a signal, stops the build.
	if (waitpid(pid, &status, 0) < 0 || status != 0)
		pg_fatal("command failed: %s", wait_result_to_str(status));
}

void
build_package(const char *srcdir, const char *pg_config, const char *name,
			  const char *version, const char *output)
{
	const char *make = getenv("MAKE");
	const char *tmpdir = getenv("TMPDIR");
	char pgc[MAXPGPATH];

	/* 1-2 */
	if (!make || !*make)
		make = "make";
	// An empty variable counts as unset; the order is TMPDIR, TEMP, /tmp.
	if (!tmpdir || !*tmpdir)
		tmpdir = getenv("TEMP");
	if (!tmpdir || !*tmpdir)
		tmpdir = "/tmp";
	if (pg_config)
		strlcpy(pgc, pg_config, sizeof(pgc));
	else
	{
		// By default pg_config is taken from the directory of the running program:
		// /opt/pg/bin/kitsmith leads to /opt/pg/bin/pg_config.
		strlcpy(pgc, my_exec_path, sizeof(pgc));
		get_parent_directory(pgc);
		strlcat(pgc, "/pg_config" KS_EXE_SUFFIX, sizeof(pgc));
	}
	if (!path_exists(pgc))
		pg_fatal("pg_config not found at \"%s\"", pgc);
	/* refused the same way the build command line would refuse them */
	(void) shell_quote(pgc);
	(void) shell_quote(srcdir);
	refuse_shell_text("the pg_config", pgc, " \t\n\r;&|<>()$`\\\"'");
	refuse_shell_text("the temporary directory", tmpdir, "'\n\r");

	/* 3 */
	Argv ver = {};
	argv_add(&ver, pgc);
	argv_add(&ver, "--version");
	int fd;
	pid_t pid = spawn(&ver, &fd);
	char line[256];
	size_t got = 0;
	ssize_t r;
	// A pipe may deliver the line in pieces, so reading goes on until end of file or until only
	// the byte for the terminator is left.
	while (got < sizeof(line) - 1 && (r = read(fd, line + got, sizeof(line) - 1 - got)) > 0)
		got += (size_t) r;
	line[got] = '\0';
	char junk[4096];
	// The rest is read and dropped, so a child that writes more does not block on a full pipe.
	while (read(fd, junk, sizeof(junk)) > 0)
		;
	close(fd);
	int status;
	waitpid(pid, &status, 0);
	line[strcspn(line, "\r\n")] = '\0';
	// A program that could not be started shows up here as empty output; status is collected but
	// not examined.
	if (got == 0)
		pg_fatal("could not run \"%s --version\"", pgc);
	int major;
	if (sscanf(line, "PostgreSQL %d", &major) != 1)
		pg_fatal("unexpected output from \"%s --version\": %s", pgc, printable(line));

	/* 4 */
	const char *abi;
	// The ABI follows the server that pg_config belongs to, not the one this program was built
	// for. "PostgreSQL 18.1" gives 18.
	if (major == 21)
		abi = KS_ABI_NORVANE;
	else if (major == 18)
		abi = KS_ABI_PG18;
	else
		pg_fatal("\"%s\" is for PostgreSQL %d; packages can be built for Norvane %s or PostgreSQL 18", pgc, major, "21");

	/* 5 */
	char *stage = psprintf("%s/kitsmith-build-XXXXXX", tmpdir);
	// mkdtemp replaces the X's in place, so stage holds the real path afterwards.
	if (!mkdtemp(stage))
		pg_fatal("could not create a temporary directory in \"%s\": %m", tmpdir);

	/* 6-7 */
	Argv b = {};
	argv_add_words(&b, make);
	int nplain = b.n;
	argv_add(&b, "-C");
	argv_add(&b, srcdir);
	argv_add(&b, "USE_PGXS=1");
	argv_add(&b, make_assignment("PG_CONFIG", pgc));
	// The first run compiles without the stage paths, which are added for the install run, so they
	// are not passed to make while it builds.
	run_command(&b, nplain);
	argv_add(&b, "install");
	argv_add(&b, "with_llvm=no");
	// Variables on make's command line override those set in makefiles, which sends the
	// installation into the stage instead of the server's directories.
	argv_add(&b, make_assignment("datadir", psprintf("%s/share", stage)));
	argv_add(&b, make_assignment("pkglibdir", psprintf("%s/lib", stage)));
	argv_add(&b, make_assignment("docdir", psprintf("%s/doc", stage)));
	argv_add(&b, make_assignment("bindir", psprintf("%s/bin", stage)));
	argv_add(&b, make_assignment("includedir_server", psprintf("%s/include", stage)));
	run_command(&b, nplain);

	/* 8-9 */
	char *pkg = psprintf("%s/pkg", stage);
	make_dirs(pkg, 0700);
	char *p;
	// PGXS installs control and SQL files in an extension directory below datadir. These moves
	// produce the layout pack_package reads; a part the extension does not install is skipped.
	if (is_dir(p = psprintf("%s/share/extension", stage)))
		move_path(p, psprintf("%s/extension", pkg));
	if (is_dir(p = psprintf("%s/lib", stage)))
		move_path(p, psprintf("%s/lib", pkg));
	if (is_dir(p = psprintf("%s/doc/extension", stage)))
		move_path(p, psprintf("%s/doc", pkg));
	if (is_dir(psprintf("%s/bin", stage)))
		pg_log_warning("the extension installs programs; they are not packaged");

	/* 10-11 */
	pack_package(pkg, name, version, abi, KS_PLATFORM, output);
	delete_path(stage);
}
