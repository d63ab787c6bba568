/*
 * inventory.cpp: what the installation holds (package receipts, built-in
 * extensions grouped by shared library, removed copies), what the running
 * server uses, and the file operations every mode shares.
 *
 * The inventory is read once per run, after the lock where the mode takes
 * one; the server is asked at most once. Paths are only ever built from
 * install-relative paths that begin with share/, lib/ or doc/ and from names
 * that passed the naming rule, so nothing here can reach outside the
 * installation's directories and the state directory.
 */
#include "kitsmith.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

extern "C" {
#include "common/file_perm.h"
#include "common/file_utils.h"
}

// Holds the tool's in-memory picture of the installation and the file operations used to change
// it. load_inventory reads package receipts, then control files and their scripts, joins built-in
// extensions that share a library into units, adds the removed copies and sorts the result.
// gather_server_info fills a second set of globals from the server: preloaded libraries and which
// database has which extension. required_by and unit_usage then answer from both sets without
// further reading, so the loaders have to run first. Most file helpers end the process on failure,
// while read_file, copy_path and try_move_path report it to the caller.
Unit	  **units;
int			nunits;
Control   **controls;
int			ncontrols;
bool		server_checked;
// Null until the server has been asked; "none" when the server does not know the setting.
char	   *server_abi_compat;
StrList		server_preload;
int			unchecked_dbs;
// One entry per extension and database, so an extension created in three databases appears three
// times.
Usage	   *ext_usage;
int			nusage;

// Maps the three install-relative prefixes to the real directories, which main must have filled
// in. For example "lib/x.so" becomes lib_dir followed by "/x.so". The prefix test includes the
// slash, so "library/x" matches none of them and ends the process. The result is newly allocated.
char *
abs_path(const char *rel)
{
	if (strncmp(rel, "share/", 6) == 0)
		return psprintf("%s/%s", share_dir, rel + 6);
	if (strncmp(rel, "lib/", 4) == 0)
		return psprintf("%s/%s", lib_dir, rel + 4);
	if (strncmp(rel, "doc/", 4) == 0)
		return psprintf("%s/%s", doc_dir, rel + 4);
	pg_fatal("internal error: bad install path \"%s\"", rel);
}

/* ---- files ---- */

unsigned char *
read_file(const char *path, size_t *len)
{
	// A null return covers a file that is missing, is not a regular file, or ends before the size
	// seen by fstat. An empty file is not a failure: it gives a non-null buffer and length 0.
	int fd = open(path, O_RDONLY | PG_BINARY, 0);
	struct stat st;

	*len = 0;
	if (fd < 0)
		return nullptr;
	if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))
	{
		close(fd);
		return nullptr;
	}
	size_t size = (size_t) st.st_size;
	// The extra byte holds a terminating NUL, which lets callers such as scan_script_libs run
	// string functions over the content. The buffer belongs to the caller.
	unsigned char *buf = (unsigned char *) pg_malloc(size + 1);
	size_t got = 0;
	while (got < size)
	{
		// One read may return less than was asked for, so the loop goes on from buf + got. A
		// return of 0 here means the file shrank after fstat, and the partial content is dropped.
		ssize_t r = read(fd, buf + got, size - got);
		if (r <= 0)
		{
			close(fd);
			free(buf);
			return nullptr;
		}
		got += (size_t) r;
	}
	close(fd);
	buf[size] = '\0';
	*len = size;
	return buf;
}

static int
open_for_write(const char *path, mode_t mode, bool exclusive)
{
	// O_NOFOLLOW makes the open fail if the last path component is a symbolic link, so the write
	// cannot land in the link's target. With exclusive set an existing file is an error; otherwise
	// it is emptied.
	int flags = O_WRONLY | O_CREAT | PG_BINARY | O_NOFOLLOW | (exclusive ? O_EXCL : O_TRUNC);
	int fd = open(path, flags, mode);

	if (fd < 0)
		pg_fatal("could not create file \"%s\": %m", path);
	// The mode given to open is reduced by the umask, and is ignored for a file that already
	// exists. With umask 077 a requested 0644 would come out as 0600; fchmod sets exactly what was
	// asked.
	if (fchmod(fd, mode) != 0)
		pg_fatal("could not create file \"%s\": %m", path);
	return fd;
}

static void
write_all_fd(int fd, const char *path, const void *bytes, size_t len)
{
	const char *p = (const char *) bytes;

	while (len > 0)
	{
		// A write that returns 0 does not set errno. Clearing it first lets that case be told
		// apart and reported as a full disk instead of with a stale error.
		errno = 0;
		ssize_t w = write(fd, p, len);
		if (w <= 0)
		{
			if (errno == 0)
				errno = ENOSPC;
			pg_fatal("could not write file \"%s\": %m", path);
		}
		// A short write is normal: the pointer and the remaining length move on by what was
		// accepted, and the loop tries the rest.
		p += w;
		len -= (size_t) w;
	}
}

// Writes in place: the old content is gone as soon as the file is opened, and nothing is flushed
// to disk. Use write_file_durably where a crash must not lose the old content.
void
write_file(const char *path, const void *bytes, size_t len, mode_t mode)
{
	int fd = open_for_write(path, mode, false);

	write_all_fd(fd, path, bytes, len);
	// Some file systems report a failed write only at close, so this result counts as part of the
	// write.
	if (close(fd) != 0)
		pg_fatal("could not write file \"%s\": %m", path);
}

/*
 * Replaces path as a whole: the new content goes to a file beside it, is
 * flushed, and is renamed over the old one, whose directory is then
 * flushed, so a crash leaves either the old content or the new one.
 */
void
write_file_durably(const char *path, const void *bytes, size_t len, mode_t mode)
{
	// The temporary sits in the target's own directory, because rename replaces a file in one step
	// only within a single file system. delete_temporary builds the same suffix, so the two must
	// change together.
	char *tmp = psprintf("%s.kitsmith-tmp", path);

	// A leftover from an interrupted run would make the exclusive create below fail, so it is
	// removed first. Having none is the normal case.
	if (unlink(tmp) != 0 && errno != ENOENT)
		pg_fatal("could not remove file \"%s\": %m", tmp);
	int fd = open_for_write(tmp, mode, true);
	write_all_fd(fd, tmp, bytes, len);
	// The content must reach the disk before the rename. Otherwise a crash could leave the final
	// name pointing at data that was not yet written.
	if (fsync(fd) != 0)
		pg_fatal("could not fsync file \"%s\": %m", tmp);
	if (close(fd) != 0)
		pg_fatal("could not write file \"%s\": %m", tmp);
	if (rename(tmp, path) != 0)
		pg_fatal("could not rename file \"%s\" to \"%s\": %m", tmp, path);

	char dir[MAXPGPATH];
	strlcpy(dir, path, sizeof(dir));
	get_parent_directory(dir);
	// A path without a directory part leaves an empty string, which open would refuse; the file
	// then lies in the current directory.
	if (dir[0] == '\0')
		strlcpy(dir, ".", sizeof(dir));
	// The rename is a change to the directory, so it survives a crash for certain only once the
	// directory itself has been flushed.
	int dfd = open(dir, O_RDONLY, 0);
	if (dfd < 0 || fsync(dfd) != 0)
		pg_fatal("could not fsync directory \"%s\": %m", dir);
	close(dfd);
}

bool
is_dir(const char *path)
{
	struct stat st;

	// stat follows symbolic links, so a link to a directory counts as a directory here, unlike in
	// path_exists and delete_path, which look at the link itself.
	return stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

bool
path_exists(const char *path)
{
	struct stat st;

	// lstat makes a dangling symbolic link count as existing, since the name is taken even though
	// it leads nowhere.
	return lstat(path, &st) == 0;
}

void
make_dirs(const char *path, mode_t mode)
{
	char buf[MAXPGPATH];

	if (path[0] == '\0' || is_dir(path))
		return;
	// pg_mkdir_p works on the string it is given and may change it, so it gets a copy and path
	// stays usable for the check and the message.
	strlcpy(buf, path, sizeof(buf));
	// The second is_dir check accepts a directory that appeared in the meantime, for example one
	// made by another process.
	if (pg_mkdir_p(buf, mode) != 0 && !is_dir(path))
		pg_fatal("could not create directory \"%s\": %m", path);
}

void
make_parent_dir(const char *path)
{
	char dir[MAXPGPATH];
	const char *sep = strrchr(path, '/');

	// A bare file name has no parent to make. For "/x" the part before the slash is empty, and
	// make_dirs returns at once on an empty path.
	if (!sep)
		return;
	size_t n = (size_t) (sep - path);
	if (n >= sizeof(dir))
		n = sizeof(dir) - 1;
	memcpy(dir, path, n);
	dir[n] = '\0';
	make_dirs(dir, 0755);
}

// Copies a regular file or a whole directory tree and returns false at the first failure, leaving
// what was copied so far in place. It does not exit, so that try_move_path can clear the partial
// copy and log the error.
bool
copy_path(const char *from, const char *to)
{
	struct stat st;

	if (lstat(from, &st) != 0)
		return false;
	if (S_ISREG(st.st_mode))
	{
		size_t len;
		unsigned char *data = read_file(from, &len);
		if (!data)
			return false;
		// Permission bits come from the source, though the umask still applies because no fchmod
		// follows. A symbolic link at the destination is refused.
		int fd = open(to, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | PG_BINARY, st.st_mode & 07777);
		if (fd < 0)
		{
			free(data);
			return false;
		}
		const unsigned char *p = data;
		size_t left = len;
		while (left > 0)
		{
			ssize_t w = write(fd, p, left);
			if (w <= 0)
			{
				close(fd);
				free(data);
				return false;
			}
			p += w;
			left -= (size_t) w;
		}
		free(data);
		// The result of close decides success, since a delayed write error may first show up here.
		return close(fd) == 0;
	}
	if (S_ISDIR(st.st_mode))
	{
		// An existing destination directory is accepted, and the entries are merged into it.
		if (mkdir(to, 0755) != 0 && !is_dir(to))
			return false;
		DIR *d = opendir(from);
		if (!d)
			return false;
		struct dirent *de;
		bool ok = true;
		while (ok && (de = readdir(d)) != NULL)
		{
			if (strcmp(de->d_name, ".") == 0 || strcmp(de->d_name, "..") == 0)
				continue;
			char *f = psprintf("%s/%s", from, de->d_name);
			char *t = psprintf("%s/%s", to, de->d_name);
			// A symbolic link or special file inside the tree makes this call return false, which
			// ends the loop and fails the whole copy.
			ok = copy_path(f, t);
			pfree(f);
			pfree(t);
		}
		closedir(d);
		return ok;
	}
	/* symbolic links and special files are never copied */
	return false;
}

static bool
remove_quietly(const char *path)
{
	struct stat st;

	// A path that is already gone counts as removed; any other lstat failure does not.
	if (lstat(path, &st) != 0)
		return errno == ENOENT;
	if (S_ISDIR(st.st_mode))
		return rmtree(path, true);
	return unlink(path) == 0;
}

bool
try_move_path(const char *from, const char *to)
{
	char dir[MAXPGPATH];

	/* a parent that cannot be made shows up as the rename's failure */
	strlcpy(dir, to, sizeof(dir));
	get_parent_directory(dir);
	if (dir[0] && !is_dir(dir))
		(void) pg_mkdir_p(dir, 0755);
	if (rename(from, to) == 0)
		return true;
	// rename cannot cross file systems and says so with EXDEV. Only then is the move done as a
	// copy followed by removal of the source; other errors go straight to the message.
	if (errno == EXDEV)
	{
		if (copy_path(from, to))
		{
			// The source goes only after a complete copy. If it cannot be removed, the copy stays
			// too and the move is reported as failed.
			if (remove_quietly(from))
				return true;
		}
		else
		{
			// Clearing the partial copy may overwrite errno, and the message below needs the error
			// that stopped the copy.
			int save = errno;
			remove_quietly(to);
			errno = save;
		}
	}
	pg_log_error("could not move \"%s\" to \"%s\": %m", from, to);
	return false;
}

void
move_path(const char *from, const char *to)
{
	// try_move_path has already logged the reason, so only the exit remains. exit also runs the
	// handler that releases the lock.
	if (!try_move_path(from, to))
		exit(1);
}

void
delete_path(const char *path)
{
	struct stat st;

	// lstat keeps a symbolic link to a directory out of this branch: the link itself is unlinked
	// below and the directory it points to is untouched.
	if (lstat(path, &st) == 0 && S_ISDIR(st.st_mode))
	{
		if (!rmtree(path, true))
			pg_fatal("could not remove directory \"%s\"", path);
		return;
	}
	// A file that does not exist is accepted, so deleting a list of paths can be repeated after an
	// interruption.
	if (unlink(path) != 0 && errno != ENOENT)
		pg_fatal("could not remove file \"%s\": %m", path);
}

/*
 * The temporary an install writes beside path before its switch. An install
 * killed halfway leaves it, and the receipt names only the target.
 */
void
delete_temporary(const char *path)
{
	char	   *tmp = psprintf("%s.kitsmith-tmp", path);
	struct stat st;

	// A directory of that name is left alone, because write_file_durably creates only a plain file
	// there. Nothing to delete is not an error.
	if (lstat(tmp, &st) == 0 && !S_ISDIR(st.st_mode) && unlink(tmp) != 0 && errno != ENOENT)
		pg_fatal("could not remove file \"%s\": %m", tmp);
	pfree(tmp);
}

/* ---- inventory ---- */

Unit *
add_unit(void)
{
	// The array holds pointers, so a Unit keeps its address when the array grows or is sorted;
	// indexes hold only until the final sort.
	units = (Unit **) pg_realloc(units, sizeof(Unit *) * (nunits + 1));
	// Zeroed memory gives null strings, false flags and empty lists, which load_inventory relies
	// on when it builds a built-in unit.
	units[nunits] = (Unit *) pg_malloc0(sizeof(Unit));
	return units[nunits++];
}

// The same name may exist both installed and as a removed copy, so the caller has to say which of
// the two is wanted.
Unit *
find_unit(const char *name, bool removed)
{
	for (int i = 0; i < nunits; i++)
		if (units[i]->removed == removed && strcmp(units[i]->name, name) == 0)
			return units[i];
	return nullptr;
}

Unit *
unit_of_extension(const char *ext)
{
	// Removed copies are skipped, so null means that no installed unit contains the extension.
	for (int i = 0; i < nunits; i++)
		if (!units[i]->removed && sl_has(&units[i]->exts, ext))
			return units[i];
	return nullptr;
}

static bool
is_absolute_dir(const char *d)
{
	if (d[0] == '/' || d[0] == '\\')
		return true;
	// Accepts a drive letter form such as "C:/ext". The tests run left to right and stop at the
	// first mismatch, so a string of one character is not read past its NUL.
	return ((d[0] >= 'A' && d[0] <= 'Z') || (d[0] >= 'a' && d[0] <= 'z')) && d[1] == ':' &&
		(d[2] == '/' || d[2] == '\\');
}

// Adds to c the scripts that belong to it and the libraries those scripts load. The libraries
// found here decide later which built-in extensions form one unit.
static void
scan_script_libs(Control *c)
{
	char *dir;
	char *prefix;

	if (!c->directory)
	{
		dir = pg_strdup(ext_dir);
		prefix = pg_strdup("share/extension");
	}
	else if (is_absolute_dir(c->directory))
	{
		pg_log_warning("extension \"%s\" keeps its scripts in \"%s\", outside the installation; they are not managed",
					   c->name, c->directory);
		return;
	}
	else
	{
		// A relative directory is taken below the share directory. dir is where to look, while
		// prefix is the install-relative form that goes into the file list.
		dir = psprintf("%s/%s", share_dir, c->directory);
		prefix = psprintf("share/%s", c->directory);
	}
	DIR *d = opendir(dir);
	if (!d)
		return;
	// The two dashes are part of the match, so an extension "foo" takes "foo--1.0.sql" but not
	// "foobar--1.0.sql".
	char *head = psprintf("%s--", c->name);
	size_t hl = strlen(head);
	struct dirent *de;
	while ((de = readdir(d)) != NULL)
	{
		if (strncmp(de->d_name, head, hl) != 0 ||
			!(ends_with_ci(de->d_name, ".sql") || ends_with_ci(de->d_name, ".control")))
			continue;
		// The file is recorded before it is read, so a script that cannot be read still belongs to
		// the extension.
		sl_add(&c->files, psprintf("%s/%s", prefix, de->d_name));
		size_t len;
		char *path = psprintf("%s/%s", dir, de->d_name);
		char *text = (char *) read_file(path, &len);
		if (!text)
			continue;
		// Finds each "$libdir/" in the text, steps over its 8 characters and takes the run of name
		// characters behind it. In '$libdir/foo-1' the run is "foo-1", ended by the quote. The
		// search then goes on from there, so one script may name several libraries.
		for (char *p = text; (p = strstr(p, "$libdir/")) != NULL;)
		{
			p += 8;
			char *s = p;
			while (*p && (isalnum((unsigned char) *p) || *p == '_' || *p == '-' || *p == '.'))
				p++;
			char *run = pnstrdup(s, p - s);
			char *base = library_base(run);
			// An empty base, as when a quote directly follows the slash, names no library.
			if (*base)
				sl_add_unique(&c->libs, base);
		}
		free(text);
	}
	closedir(d);
}

// Follows parent links up to the group's representative, the element that is its own parent. The
// walk ends because load_inventory links only one representative to another, which cannot make a
// loop.
static int
find_rep(int *parent, int i)
{
	while (parent[i] != i)
		i = parent[i];
	return i;
}

static bool
share_library(const Control *a, const Control *b)
{
	for (int i = 0; i < a->libs.n; i++)
		if (sl_has(&b->libs, a->libs.v[i]))
			return true;
	return false;
}

static int
unit_cmp(const void *a, const void *b)
{
	// qsort passes the addresses of array elements, and the elements are themselves pointers,
	// hence the double indirection.
	return strcmp((*(Unit *const *) a)->name, (*(Unit *const *) b)->name);
}

// Fills units and controls from disk. The order of the steps matters: step 4 needs units to hold
// nothing but packages, step 6 renames from first_builtin to the end and so must precede the
// removed copies, and sorting comes last because earlier steps use indexes into units.
void
load_inventory(void)
{
	DIR *d;
	struct dirent *de;
	int npackages;

	/* 1. package receipts */
	if ((d = opendir(pkgs_dir)) != NULL)
	{
		while ((de = readdir(d)) != NULL)
		{
			if (strlen(de->d_name) < 8 || !ends_with_ci(de->d_name, ".receipt"))
				continue;
			char *path = psprintf("%s/%s", pkgs_dir, de->d_name);
			Unit tmp;
			// An unreadable receipt stops the run, since going on would make the package's
			// extensions look built in.
			if (!read_receipt(path, &tmp))
				pg_fatal("could not read receipt \"%s/%s\"", pkgs_dir, de->d_name);
			Unit *u = add_unit();
			*u = tmp;
			u->removed = false;
		}
		closedir(d);
	}
	npackages = nunits;

	/* 2, 3. control files and their scripts */
	if ((d = opendir(ext_dir)) == NULL)
		pg_fatal("could not open directory \"%s\": %m", ext_dir);
	while ((de = readdir(d)) != NULL)
	{
		size_t n = strlen(de->d_name);
		// Names with "--" are the control files of single versions, such as "foo--1.1.control".
		// scan_script_libs collects those as files of the main extension.
		if (n < 8 || !ends_with_ci(de->d_name, ".control") || strstr(de->d_name, "--"))
			continue;
		char *name = pnstrdup(de->d_name, n - 8);
		/* the name would become a directory under the removed store */
		if (!valid_name(name))
		{
			pg_log_warning("ignoring control file \"%s/%s\": not a valid extension name", ext_dir,
						   printable(de->d_name));
			continue;
		}
		char *path = psprintf("%s/%s.control", ext_dir, name);
		size_t len;
		char *text = (char *) read_file(path, &len);
		if (!text)
			pg_fatal("could not read file \"%s\": %m", path);
		Control *c = (Control *) pg_malloc0(sizeof(Control));
		parse_control(name, text, c);
		sl_add(&c->files, psprintf("share/extension/%s.control", name));
		free(text);
		controls = (Control **) pg_realloc(controls, sizeof(Control *) * (ncontrols + 1));
		controls[ncontrols++] = c;
	}
	closedir(d);
	for (int i = 0; i < ncontrols; i++)
		scan_script_libs(controls[i]);

	/* 4. built-in controls, grouped by shared libraries */
	bool *builtin = (bool *) pg_malloc0(sizeof(bool) * (ncontrols + 1));
	// Starts with each control as a group of its own. The extra element keeps the allocation from
	// being empty when there are no controls.
	int *parent = (int *) pg_malloc(sizeof(int) * (ncontrols + 1));
	for (int i = 0; i < ncontrols; i++)
	{
		builtin[i] = true;
		// An extension listed in a package receipt belongs to that package and takes no part in
		// the grouping.
		for (int u = 0; u < npackages; u++)
			if (sl_has(&units[u]->exts, controls[i]->name))
				builtin[i] = false;
		parent[i] = i;
	}
	for (int i = 0; i < ncontrols; i++)
		for (int j = i + 1; j < ncontrols; j++)
			if (builtin[i] && builtin[j] && share_library(controls[i], controls[j]))
			{
				// Joins whole groups, not just the pair. If 0 and 1 share one library and 1 and 2
				// share another, parent becomes 0, 0, 0, and all three form one unit although 0
				// and 2 have nothing in common.
				int ri = find_rep(parent, i), rj = find_rep(parent, j);
				if (ri != rj)
					parent[rj] = ri;
			}

	/* 5. one unit per group, in order of the groups' first members */
	int *unit_of_rep = (int *) pg_malloc(sizeof(int) * (ncontrols + 1));
	for (int i = 0; i < ncontrols; i++)
		unit_of_rep[i] = -1;
	int first_builtin = nunits;
	for (int i = 0; i < ncontrols; i++)
	{
		if (!builtin[i])
			continue;
		// The representative need not be the first member met, so the unit is looked up through it
		// and created when the first member arrives.
		int r = find_rep(parent, i);
		if (unit_of_rep[r] < 0)
		{
			Unit *u = add_unit();
			u->name = pg_strdup(controls[r]->name);
			u->version = controls[r]->default_version ? pg_strdup(controls[r]->default_version) : nullptr;
			unit_of_rep[r] = nunits - 1;
		}
		Unit *u = units[unit_of_rep[r]];
		Control *c = controls[i];
		sl_add(&u->exts, c->name);
		for (int k = 0; k < c->files.n; k++)
			sl_add_unique(&u->files, c->files.v[k]);
		for (int k = 0; k < c->libs.n; k++)
		{
			const char *L = c->libs.v[k];
			sl_add_unique(&u->libs, L);
			char *rel = psprintf("lib/%s%s", L, KS_LIB_SUFFIX);
			// A library is listed as a file only if it is present. The two bitcode paths hang on
			// that same check and have none of their own, so a unit's file list may name paths
			// that do not exist.
			if (path_exists(abs_path(rel)))
			{
				sl_add_unique(&u->files, rel);
				sl_add_unique(&u->files, psprintf("lib/bitcode/%s", L));
				sl_add_unique(&u->files, psprintf("lib/bitcode/%s.index.bc", L));
			}
		}
	}

	/* 6. a group is named after its extension that carries the library's name */
	for (int i = first_builtin; i < nunits; i++)
	{
		Unit *u = units[i];
		// For a group of "a" and "b" whose only library is "b", the unit is named "b". With no
		// match it keeps the representative's name, and with several the first extension wins.
		for (int k = 0; k < u->exts.n; k++)
			if (sl_has(&u->libs, u->exts.v[k]))
			{
				u->name = pg_strdup(u->exts.v[k]);
				break;
			}
	}

	/* 7. removed copies */
	if ((d = opendir(removed_dir)) != NULL)
	{
		while ((de = readdir(d)) != NULL)
		{
			// Skips "." and ".." along with hidden entries.
			if (de->d_name[0] == '.')
				continue;
			char *path = psprintf("%s/%s/receipt", removed_dir, de->d_name);
			// A directory without a receipt is passed over, while one whose receipt cannot be read
			// stops the run.
			if (!path_exists(path))
				continue;
			Unit tmp;
			if (!read_receipt(path, &tmp))
				pg_fatal("could not read receipt \"%s\"", path);
			Unit *u = add_unit();
			*u = tmp;
			u->removed = true;
		}
		closedir(d);
	}

	/* 8. */
	if (nunits > 1)
		qsort(units, nunits, sizeof(Unit *), unit_cmp);
}

/* ---- server ---- */

/*
 * dbname NULL connects to what -d names as it was given: were a connection
 * string placed in override_dbname it would be taken as a database name.
 */
static PGconn *
connect_to(const char *dbname)
{
	// Works on a copy, so the choice of database for one connection does not carry over to the
	// next.
	ConnParams cp = cparams;

	if (!dbname)
		;
	else if (cparams.dbname)
		cp.override_dbname = dbname;
	else
	{
		/*
		 * libpq reads the first dbname it is given as a connection string
		 * when it looks like one. The databases checked for extensions are
		 * named by the server, by whoever may create a database, so such a
		 * name must never come first: a plain fixed name does, and the real
		 * one replaces it as a database name only.
		 */
		cp.dbname = "postgres";
		cp.override_dbname = dbname;
	}
	// A failed connection comes back as null rather than ending the process, so each caller can
	// try another database or give its own message.
	return connectDatabase(&cp, progname, false, true, true);
}

// For queries that must return rows; any other outcome ends the process. The caller clears the
// result.
static PGresult *
must_query(PGconn *conn, const char *sql)
{
	PGresult *res = PQexec(conn, sql);

	if (PQresultStatus(res) != PGRES_TUPLES_OK)
		pg_fatal("query failed: %s", PQerrorMessage(conn));
	return res;
}

/* Both directories, resolved and tidied, compare equal ignoring case. */
static bool
same_dir(const char *a, const char *b)
{
	char ca[MAXPGPATH], cb[MAXPGPATH];
	char *ra = realpath(a, NULL), *rb = realpath(b, NULL);

	// A path that cannot be resolved is compared as it was written.
	strlcpy(ca, ra ? ra : a, sizeof(ca));
	strlcpy(cb, rb ? rb : b, sizeof(cb));
	free(ra);
	free(rb);
	canonicalize_path(ca);
	canonicalize_path(cb);
	return pg_strcasecmp(ca, cb) == 0;
}

// Splits one setting value at commas and strips blanks and double quotes from both ends of each
// piece. The value "a", b gives the pieces a and b; an empty value gives nothing.
static void
add_preload_value(const char *value)
{
	char *s = pg_strdup(value);

	for (char *piece = s;;)
	{
		char *comma = strchr(piece, ',');
		if (comma)
			*comma = '\0';
		char *b = piece;
		while (*b == ' ' || *b == '"')
			b++;
		char *e = b + strlen(b);
		while (e > b && (e[-1] == ' ' || e[-1] == '"'))
			*--e = '\0';
		if (*b)
			sl_add(&server_preload, library_base(b));
		if (!comma)
			break;
		piece = comma + 1;
	}
}

void
gather_server_info(bool need_usage)
{
	PGconn *conn;
	PGresult *res;

	// The first completed call settles what is known: later calls return here, even if they ask
	// for usage and the first did not. With --offline the globals stay empty.
	if (server_checked || offline)
		return;
	if (cparams.dbname)
		conn = connect_to(NULL);
	else
	{
		conn = connect_to("postgres");
		// template1 is tried only when the user named no database and "postgres" could not be
		// reached.
		if (!conn)
			conn = connect_to("template1");
	}
	if (!conn)
	{
		pg_log_error("could not connect to the server that uses this installation");
		pg_log_error_hint("Check the connection options (-h, -p, -U), or use --offline to skip the server checks.");
		exit(1);
	}

	res = must_query(conn, "SELECT current_setting('server_version_num')::int / 10000");
	// The integer division leaves the major version: 180004 becomes 18.
	if (atoi(PQgetvalue(res, 0, 0)) != KS_SERVER_MAJOR)
		pg_fatal("the server is version %s, but this installation is %s %s; connect to the right server",
				 PQgetvalue(res, 0, 0), KS_SERVER_PRODUCT, KS_SERVER_MAJOR_STR);
	PQclear(res);

	res = PQexec(conn, "SELECT setting FROM pg_catalog.pg_config WHERE name = 'SHAREDIR'");
	// Being unable to read the directory only gives a warning, but a directory that differs is
	// fatal, because the answers would then describe another installation.
	if (PQresultStatus(res) != PGRES_TUPLES_OK || PQntuples(res) != 1)
		pg_log_warning("could not check which installation the server uses (needs superuser or pg_read_all_settings)");
	else if (!same_dir(PQgetvalue(res, 0, 0), share_dir))
		pg_fatal("the server uses the installation in \"%s\", not this one (\"%s\"); run that installation's kitsmith or connect to the right server",
				 PQgetvalue(res, 0, 0), share_dir);
	PQclear(res);

	// The second argument makes an unknown setting come back as null instead of raising an error.
	res = must_query(conn, "SELECT current_setting('" KS_ABI_COMPAT_SETTING "', true)");
	server_abi_compat = pg_strdup(PQgetisnull(res, 0, 0) ? "none" : PQgetvalue(res, 0, 0));
	PQclear(res);

	// Collects libraries from three places: the settings in effect for this session, values stored
	// per database or role, and the output plugins of replication slots. Stored settings have the
	// form name=value, so the part behind the first "=" is taken.
	res = must_query(conn,
					 "SELECT coalesce(current_setting(n, true), '') FROM unnest(ARRAY['shared_preload_libraries', 'session_preload_libraries', 'local_preload_libraries', 'archive_library']) n "
					 "UNION ALL SELECT substr(c, strpos(c, '=') + 1) FROM pg_catalog.pg_db_role_setting, unnest(setconfig) c WHERE split_part(c, '=', 1) IN ('shared_preload_libraries', 'session_preload_libraries', 'local_preload_libraries') "
					 "UNION ALL SELECT plugin::text FROM pg_catalog.pg_replication_slots WHERE plugin IS NOT NULL");
	for (int i = 0; i < PQntuples(res); i++)
		if (!PQgetisnull(res, i, 0))
			add_preload_value(PQgetvalue(res, i, 0));
	PQclear(res);

	if (need_usage)
	{
		// Databases that refuse connections cannot be looked into, so they are counted instead.
		res = must_query(conn, "SELECT count(*) FROM pg_catalog.pg_database WHERE NOT datallowconn AND datname <> 'template0'");
		unchecked_dbs = atoi(PQgetvalue(res, 0, 0));
		PQclear(res);
		PGresult *dbs = must_query(conn, "SELECT datname FROM pg_catalog.pg_database WHERE datallowconn ORDER BY 1");
		for (int i = 0; i < PQntuples(dbs); i++)
		{
			const char *db = PQgetvalue(dbs, i, 0);
			PGconn *c2 = connect_to(db);
			// Skipping the database could make an extension look unused while it is in use there,
			// so the run stops.
			if (!c2)
				pg_fatal("could not connect to database \"%s\" to check its extensions", printable(db));
			res = must_query(c2, "SELECT extname FROM pg_catalog.pg_extension");
			for (int r = 0; r < PQntuples(res); r++)
			{
				ext_usage = (Usage *) pg_realloc(ext_usage, sizeof(Usage) * (nusage + 1));
				// Both strings are copied because PQclear frees the results they come from.
				ext_usage[nusage].ext = pg_strdup(PQgetvalue(res, r, 0));
				ext_usage[nusage].db = pg_strdup(db);
				nusage++;
			}
			PQclear(res);
			PQfinish(c2);
		}
		PQclear(dbs);
	}
	PQfinish(conn);
	server_checked = true;
}

/* ---- in use, required by ---- */

static bool
in_set(Unit **set, int count, const Unit *u)
{
	for (int i = 0; i < count; i++)
		if (set[i] == u)
			return true;
	return false;
}

// Looks for an installed extension outside the set that requires one of u's extensions. It returns
// that extension's name and puts the required one in *which. If "earthdistance" requires "cube"
// and only the unit with "cube" is in the set, the result is "earthdistance" with *which "cube".
// On null, *which is not written.
const char *
required_by(Unit **set, int count, const Unit *u, const char **which)
{
	for (int i = 0; i < ncontrols; i++)
	{
		Unit *owner = unit_of_extension(controls[i]->name);
		// Units in the set go together, so their needs do not count against one another.
		if (!owner || in_set(set, count, owner))
			continue;
		for (int k = 0; k < controls[i]->requires_.n; k++)
			if (sl_has(&u->exts, controls[i]->requires_.v[k]))
			{
				*which = controls[i]->requires_.v[k];
				return controls[i]->name;
			}
	}
	return nullptr;
}

static bool
library_used_elsewhere(const Unit *u, const char *lib)
{
	for (int i = 0; i < ncontrols; i++)
		if (!sl_has(&u->exts, controls[i]->name) && sl_has(&controls[i]->libs, lib))
			return true;
	return false;
}

// Builds a readable list of the places where the unit is in use, or returns null if there are
// none. It reads only what gather_server_info stored, so null means little if usage was not
// gathered. The caller owns the returned string.
char *
unit_usage(const Unit *u)
{
	PQExpBufferData b;

	initPQExpBuffer(&b);
	for (int i = 0; i < u->exts.n; i++)
		for (int k = 0; k < nusage; k++)
			if (strcmp(ext_usage[k].ext, u->exts.v[i]) == 0)
				appendPQExpBuffer(&b, "%s%s in database \"%s\"", b.len ? ", " : "", u->exts.v[i], printable(ext_usage[k].db));
	for (int i = 0; i < u->libs.n; i++)
	{
		if (!sl_has(&server_preload, u->libs.v[i]))
			continue;
		// For a built-in unit, a preloaded library that another unit's extension also loads does
		// not count as use of this unit. For a package it counts in either case.
		if (!u->is_package && library_used_elsewhere(u, u->libs.v[i]))
			continue;
		appendPQExpBuffer(&b, "%slibrary %s is preloaded or used by a replication slot", b.len ? ", " : "", u->libs.v[i]);
	}
	if (b.len == 0)
	{
		termPQExpBuffer(&b);
		return nullptr;
	}
	// The buffer's memory passes to the caller, so it is not terminated on this path.
	return b.data;
}
