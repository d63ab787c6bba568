/*
 * install.cpp: installing a package, and --info.
 *
 * The whole package is validated in memory first (archive, manifest, member
 * paths, checksums, libraries); then it is checked against the installation
 * and the running server; only then are files written, each beside its
 * target and renamed into place at the end. The receipt written before the
 * switch names every file that may exist during it, so a failed install can
 * always be completed with --force or removed with --delete.
 */
#include "kitsmith.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

extern "C" {
#include "common/file_utils.h"
#include "norvane/extension_conflicts.h"
}

#include "zip.h"

// Installs one package by building a plan in memory and then carrying it out on disk.
// install_package turns each manifest path into a PlanFile through map_package_path, and the later
// checks, the receipt, the temporaries and the renames all walk that same array. Checks against
// the installation use the unit list filled by load_inventory, and those against the server use
// what gather_server_info collects, so both calls must precede them. Most failures end the process
// on the spot; once files are being written, failures first clean up the temporaries.
typedef struct PlanFile
{
	// Target relative to the installation, such as lib/foo.so; abs_path turns it into a full path.
	char	   *rel;
	unsigned char *data;
	size_t		len;
} PlanFile;

/*
 * Maps a member path to its install-relative target. Returns NULL for a
 * path of another shape; sets *platform for library members, and *skip
 * when the library is for another platform (not installed here).
 */
static char *
map_package_path(const char *p, char **platform, bool *skip)
{
	*platform = nullptr;
	*skip = false;
	// valid_filename refuses slashes, so extension/a/b.sql fits no branch and ends as NULL. Note
	// the changed root: extension/x.sql goes to share/extension/x.sql.
	if (strncmp(p, "extension/", 10) == 0 && valid_filename(p + 10))
		return psprintf("share/extension/%s", p + 10);
	if (strncmp(p, "doc/", 4) == 0 && valid_filename(p + 4))
		return psprintf("doc/extension/%s", p + 4);
	if (strncmp(p, "lib/", 4) == 0)
	{
		// The part up to the next slash is the platform and is dropped from the target:
		// lib/linux-amd64/foo.so becomes lib/foo.so.
		const char *slash = strchr(p + 4, '/');
		if (!slash)
			return nullptr;
		char *plat = pnstrdup(p + 4, slash - (p + 4));
		if (!valid_name(plat) || !valid_filename(slash + 1))
			return nullptr;
		*platform = plat;
		if (!same_platform(plat, KS_PLATFORM))
		{
			*skip = true;
			// An empty string, not NULL, since NULL would make the caller refuse the whole package
			// as having an invalid path.
			return pg_strdup("");
		}
		return psprintf("lib/%s", slash + 1);
	}
	return nullptr;
}

/* Writes one temporary file and flushes it; returns a message on failure. */
static char *
write_temporary(const char *abs, const char *tmp, const unsigned char *data, size_t len, mode_t mode)
{
	char dir[MAXPGPATH];

	strlcpy(dir, abs, sizeof(dir));
	get_parent_directory(dir);
	// The second is_dir covers another process creating the directory in between, which makes
	// pg_mkdir_p fail although the directory is there.
	if (!is_dir(dir) && pg_mkdir_p(dir, 0755) != 0 && !is_dir(dir))
		return psprintf("could not create directory \"%s\": %m", dir);
	// A killed install may have left this file, and the O_EXCL below would fail on it. ENOENT is
	// the normal case.
	if (unlink(tmp) != 0 && errno != ENOENT)
		return psprintf("could not create file \"%s\": %m", tmp);
	// O_EXCL and O_NOFOLLOW make sure that a new file is written, not an existing one or the
	// target of a link.
	int fd = open(tmp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | PG_BINARY, mode);
	if (fd < 0)
		return psprintf("could not create file \"%s\": %m", tmp);
	// open applies the umask, so 0755 under umask 077 would give 0700 and the server's account
	// might not be able to read the library; fchmod sets the exact mode.
	if (fchmod(fd, mode) != 0)
	{
		close(fd);
		return psprintf("could not create file \"%s\": %m", tmp);
	}
	// write may take only part of the data: of 10000 bytes it may accept 4096, and the loop goes
	// on with the other 5904. An empty file skips the loop but is still flushed.
	while (len > 0)
	{
		errno = 0;
		ssize_t w = write(fd, data, len);
		if (w <= 0)
		{
			// A write of zero bytes need not set errno, so a full disk is assumed to give %m
			// something to report.
			if (errno == 0)
				errno = ENOSPC;
			// The message is built before close, which could change errno.
			char *msg = psprintf("could not write file \"%s\": %m", tmp);
			close(fd);
			return msg;
		}
		data += w;
		len -= (size_t) w;
	}
	// The data must be on disk before the rename, or a crash could leave the final name on an
	// incomplete file. An error that only close reports counts too.
	if (fsync(fd) != 0 || close(fd) != 0)
		return psprintf("could not write file \"%s\": %m", tmp);
	return nullptr;
}

// For the extension hstore this accepts hstore.control, hstore--1.4.sql and hstore--1.4.control.
// The dashes must follow the name directly, so hstore_plperl--1.0.sql is not taken for a file of
// hstore.
static bool
is_own_script(const char *file, const StrList *exts)
{
	for (int i = 0; i < exts->n; i++)
	{
		const char *e = exts->v[i];
		size_t el = strlen(e);
		char *ctl = psprintf("%s.control", e);
		if (strcmp(file, ctl) == 0)
			return true;
		if (strncmp(file, e, el) == 0 && strncmp(file + el, "--", 2) == 0 &&
			(ends_with_ci(file, ".sql") || ends_with_ci(file, ".control")))
			return true;
	}
	return false;
}

static void
check_extension_name_conflicts(const char *ext, PlanFile *plan, int nplan)
{
	Control ctl;
	char *rel = psprintf("share/extension/%s.control", ext);

	// Needed for the case that no planned file matches: requires_.n is then 0 and the loop over
	// requirements does nothing.
	memset(&ctl, 0, sizeof(ctl));
	for (int i = 0; i < nplan; i++)
		if (strcmp(plan[i].rel, rel) == 0)
			parse_control(ext, (const char *) plan[i].data, &ctl);

	if (!valid_name(ext))
		pg_fatal("invalid extension name \"%s\" in the package", printable(ext));

	// A conflict without a builtin name is with the server itself and cannot be resolved by
	// removing anything. One with a builtin name counts only while that extension's control file
	// is installed.
	const ExtensionConflict *c = find_extension_conflict(ext);
	if (c && !c->builtin)
		pg_fatal("extension \"%s\" conflicts with the Norvane core server: %s", ext, c->reason);
	if (c && c->builtin)
	{
		char *ctlpath = psprintf("%s/%s.control", ext_dir, c->builtin);
		if (path_exists(ctlpath))
		{
			pg_log_error("extension \"%s\" conflicts with the built-in extension \"%s\": %s", ext, c->builtin, c->reason);
			pg_log_error_hint("Remove the built-in extension first with \"%s --remove %s\", or do not install \"%s\".",
							  progname, c->builtin, ext);
			exit(1);
		}
	}
	// Only requirements that clash with the core server are refused; one that clashes with a
	// built-in extension does not stop the install.
	for (int i = 0; i < ctl.requires_.n; i++)
	{
		const ExtensionConflict *rc = find_extension_conflict(ctl.requires_.v[i]);
		if (rc && !rc->builtin)
			pg_fatal("extension \"%s\" requires \"%s\", which conflicts with the Norvane core server: %s",
					 ext, printable(ctl.requires_.v[i]), rc->reason);
	}

	// Covers built-in holders only. An extension held by another package is caught by the caller,
	// which knows the package name.
	Unit *holder = unit_of_extension(ext);
	if (holder && !holder->is_package)
	{
		pg_log_error("extension \"%s\" is already installed as a built-in extension", ext);
		pg_log_error_hint("Remove the built-in extension first with \"%s --remove %s\", or do not install this package.",
						  progname, ext);
		exit(1);
	}
}

// With info_only it returns before the inventory, the lock and the server are touched; with
// dry_run it makes all the checks and returns before the first write.
void
install_package(const char *zip_path, bool info_only)
{
	char *err;
	size_t mlen;
	Manifest m;
	PlanFile *plan;
	int nplan = 0;
	StrList exts = {}, libs = {}, platforms = {};
	bool has_libs = false;

	/* 1-3 */
	ZipReader *zr = zip_open(zip_path, &err);
	if (!zr)
		pg_fatal("%s", printable(err));
	const ZipEntry *me = zip_find(zr, "manifest.json");
	if (!me)
		pg_fatal("\"%s\" is not an extension package: manifest.json is missing", zip_path);
	char *mtext = (char *) zip_extract(zr, me, &mlen, &err);
	if (!mtext)
		pg_fatal("%s", printable(err));
	if ((err = parse_manifest(mtext, mlen, &m)) != NULL)
		pg_fatal("invalid manifest.json: %s", err);

	/* 4-8 */
	if (m.format != 1)
		pg_fatal("unsupported package format %d (this kitsmith reads format 1)", m.format);
	// The name becomes part of the receipt's path further down, so it has to be valid before
	// anything uses it.
	if (!m.name || !valid_name(m.name))
		pg_fatal("invalid or missing package name in manifest.json");
	if (!m.version || !valid_version(m.version))
		pg_fatal("invalid or missing package version in manifest.json");
	if (!m.abi)
		pg_fatal("missing \"abi\" in manifest.json");
	if (m.paths.n == 0)
		pg_fatal("the package contains no files");

	/* 9 */
	for (int i = 0; i < zr->nentries; i++)
	{
		const ZipEntry *e = &zr->entries[i];
		if (e->is_dir)
			continue;
		/*
		 * Other zip readers take the last of two equal names, kitsmith the
		 * first: a second manifest would show a reviewer another package
		 * than the one installed.
		 */
		if (strcmp(e->name, "manifest.json") == 0)
		{
			if (e != me)
				pg_fatal("the package contains \"%s\" twice", e->name);
			continue;
		}
		// Archive and manifest must agree both ways: an unlisted entry is refused here, and a
		// listed path without an entry in the next loop.
		if (!sl_has(&m.paths, e->name))
			pg_fatal("the package contains \"%s\", which manifest.json does not list", printable(e->name));
		for (int k = 0; k < i; k++)
			if (strcmp(zr->entries[k].name, e->name) == 0)
				pg_fatal("the package contains \"%s\" twice", printable(e->name));
	}

	/* 10 */
	plan = (PlanFile *) pg_malloc0(sizeof(PlanFile) * (m.paths.n + 1));
	for (int i = 0; i < m.paths.n; i++)
	{
		const char *path = m.paths.v[i];
		char *platform;
		bool skip;
		char *rel = map_package_path(path, &platform, &skip);

		if (!rel)
			pg_fatal("the package contains an invalid path \"%s\" (allowed: extension/FILE, lib/PLATFORM/FILE, doc/FILE)",
					 printable(path));
		/*
		 * Every install writes "%s.kitsmith-tmp" beside each target and
		 * renames it at the end, and delete and upgrade remove such
		 * leftovers; a member of that name would be overwritten by another
		 * member's bytes, or deleted with another package.
		 */
		if (ends_with_ci(path, ".kitsmith-tmp"))
			pg_fatal("the package contains \"%s\", a name kitsmith keeps for its temporary files", path);
		if (platform)
		{
			// Recorded for skipped libraries too. has_libs with an empty libs list therefore means
			// that the package has libraries, but none for this platform.
			sl_add_unique(&platforms, platform);
			has_libs = true;
		}
		const ZipEntry *e = zip_find(zr, path);
		if (!e)
			pg_fatal("manifest.json lists \"%s\", which the package does not contain", path);
		// Libraries for other platforms have to exist in the archive, but are neither extracted
		// nor compared with their checksums.
		if (skip)
			continue;
		// Different members can share a target: on linux-x86_64, lib/linux-amd64/x.so and
		// lib/linux-x86_64/x.so both map to lib/x.so.
		for (int k = 0; k < nplan; k++)
			if (strcmp(plan[k].rel, rel) == 0)
				pg_fatal("the package installs \"%s\" twice", rel);
		size_t len;
		unsigned char *data = zip_extract(zr, e, &len, &err);
		if (!data)
			pg_fatal("%s", printable(err));
		// The checksum is taken by manifest index i, not nplan, because skipped members shift the
		// two apart. Letter case is ignored, as sha256_hex writes lowercase digits only.
		if (pg_strcasecmp(sha256_hex(data, len), m.hashes.v[i]) != 0)
			pg_fatal("checksum mismatch for \"%s\": the package is corrupt or was modified", path);
		plan[nplan].rel = rel;
		plan[nplan].data = data;
		plan[nplan].len = len;
		nplan++;
		if (strncmp(rel, "share/extension/", 16) == 0)
		{
			const char *f = rel + 16;
			// The suffix .control has 8 characters, so hstore.control yields hstore. A name with a
			// double dash, such as hstore--1.4.control, belongs to one version and does not
			// announce an extension.
			if (ends_with_ci(f, ".control") && !strstr(f, "--"))
				sl_add_unique(&exts, pnstrdup(f, strlen(f) - 8));
		}
		else if (strncmp(rel, "lib/", 4) == 0)
			sl_add_unique(&libs, library_base(rel + 4));
	}

	/* 11 */
	if (info_only)
	{
		// Shown also for packages that could not be installed here, since the ABI and platform
		// checks come later.
		printf("package:      %s %s\n", m.name, m.version);
		if (m.description)
			printf("description:  %s\n", printable(m.description));
		printf("abi:          %s\n", printable(m.abi));
		printf("platforms:    %s\n", has_libs ? sl_join(&platforms, ", ") : "any (no libraries)");
		printf("extensions:   %s\n", sl_join(&exts, ", "));
		printf("files:\n");
		for (int i = 0; i < m.paths.n; i++)
			printf("  %s\n", m.paths.v[i]);
		zip_close(zr);
		return;
	}

	/* 12-16 */
	if (strcmp(m.abi, KS_ABI_NORVANE) != 0 && strcmp(m.abi, KS_ABI_PG18) != 0)
		pg_fatal("the package was built for \"%s\"; this installation accepts \"%s\" or \"%s\"",
				 printable(m.abi), KS_NATIVE_ABI, KS_FOREIGN_ABI);
	if (has_libs && libs.n == 0)
		pg_fatal("the package has no libraries for this platform (%s); it has: %s", KS_PLATFORM,
				 sl_join(&platforms, ", "));
	if (exts.n == 0)
		pg_fatal("the package contains no extension control file");
	for (int i = 0; i < nplan; i++)
	{
		if (strncmp(plan[i].rel, "lib/", 4) != 0)
			continue;
		const char *f = plan[i].rel + 4;
		if (!ends_with_ci(f, KS_LIB_SUFFIX))
			pg_fatal("library \"%s\" does not have the %s suffix this platform uses", f, KS_LIB_SUFFIX);
		// The CPU is tested first, so a library for another machine gets that message even if its
		// magic block is wrong as well.
		if ((err = check_library_arch(f, plan[i].data, plan[i].len)) != NULL ||
			(err = check_library_abi(f, plan[i].data, plan[i].len, m.abi)) != NULL)
			pg_fatal("%s", printable(err));
	}
	char *extlist = sl_join(&exts, ", ");
	// Keeps a package from adding scripts to an extension it does not contain, such as
	// plpgsql--9.sql in a package for hstore.
	for (int i = 0; i < nplan; i++)
		if (strncmp(plan[i].rel, "share/extension/", 16) == 0 && !is_own_script(plan[i].rel + 16, &exts))
			pg_fatal("the package contains \"extension/%s\", which is not a control or script file of its own extensions (%s)",
					 plan[i].rel + 16, extlist);

	/* 17-19 */
	if (!dry_run)
		acquire_lock();
	// Read after the lock is taken, so that the state being checked is the state being changed. A
	// dry run writes nothing and goes without the lock.
	load_inventory();
	if (find_unit(m.name, true))
		pg_fatal("a removed copy of \"%s\" exists; restore it or delete it with \"%s --delete %s\" first",
				 m.name, progname, m.name);
	// From here on old means an installed package of this name, that is, an upgrade or reinstall.
	// A built-in unit of the same name is not one.
	Unit *old = find_unit(m.name, false);
	if (old && !old->is_package)
		old = nullptr;
	// Only an equal version is stopped; any other version, lower ones included, goes ahead without
	// --force.
	if (old && old->version && strcmp(old->version, m.version) == 0 && !force)
		pg_fatal("package \"%s\" %s is already installed; use --force to reinstall it", m.name, m.version);

	/* 20 */
	for (int i = 0; i < exts.n; i++)
	{
		check_extension_name_conflicts(exts.v[i], plan, nplan);
		// A holder with this package's own name is the normal upgrade case and passes.
		Unit *holder = unit_of_extension(exts.v[i]);
		if (holder && holder->is_package && strcmp(holder->name, m.name) != 0)
			pg_fatal("extension \"%s\" is already installed by package \"%s\"; remove that package first",
					 exts.v[i], holder->name);
	}

	/* 21 */
	for (int i = 0; i < nplan; i++)
	{
		char *abs = abs_path(plan[i].rel);
		if (!path_exists(abs))
			continue;
		// An existing file may be replaced only if this package's receipt lists it. That is also
		// why --force can finish a partial install: the receipt written beforehand lists the files
		// already moved.
		Unit *owner = nullptr;
		for (int u = 0; u < nunits && !owner; u++)
			if (units[u]->is_package && !units[u]->removed && sl_has(&units[u]->files, plan[i].rel))
				owner = units[u];
		if (owner && strcmp(owner->name, m.name) == 0)
			continue;
		pg_fatal("the package would overwrite \"%s\", which belongs to %s%s", abs,
				 owner ? "package " : "a built-in extension", owner ? owner->name : "");
	}

	/* 22-24 */
	gather_server_info(old != nullptr);
	// Looks for what the upgrade would take away: extensions that databases still use and
	// libraries that the server preloads. Offline there is no server to ask, and --force overrides
	// both.
	if (old && !offline)
	{
		for (int i = 0; i < old->exts.n; i++)
		{
			if (sl_has(&exts, old->exts.v[i]) || force)
				continue;
			for (int k = 0; k < nusage; k++)
				if (strcmp(ext_usage[k].ext, old->exts.v[i]) == 0)
					pg_fatal("the new version no longer contains extension \"%s\", which database \"%s\" uses; drop it first or use --force",
							 old->exts.v[i], printable(ext_usage[k].db));
		}
		for (int i = 0; i < old->libs.n; i++)
			if (!sl_has(&libs, old->libs.v[i]) && !force && sl_has(&server_preload, old->libs.v[i]))
				pg_fatal("the new version no longer contains library \"%s\", which the server preloads; remove it from the settings first or use --force",
						 old->libs.v[i]);
	}
	// A running server has to accept the foreign ABI already, or the install stops. Offline the
	// setting is unknown, so a warning is all that is possible.
	if (strcmp(m.abi, KS_FOREIGN_ABI) == 0)
	{
		if (offline)
			pg_log_warning("the package's libraries were built for %s; the server loads them only with %s = '%s'",
						   abi_display(m.abi), KS_ABI_COMPAT_SETTING, KS_ABI_COMPAT_VALUE);
		else if (strcmp(server_abi_compat, KS_ABI_COMPAT_VALUE) != 0)
		{
			pg_log_error("the package's libraries were built for %s, and the server does not accept those",
						 abi_display(m.abi));
			pg_log_error_hint("Rebuild the extension against %s, or allow %s libraries with: ALTER SYSTEM SET %s = '%s'; SELECT pg_reload_conf();",
							  KS_SERVER_PRODUCT, abi_display(m.abi), KS_ABI_COMPAT_SETTING, KS_ABI_COMPAT_VALUE);
			exit(1);
		}
	}

	if (dry_run)
	{
		printf("would install package \"%s\" %s (%s) with extension(s) %s:\n", m.name, m.version, m.abi, extlist);
		for (int i = 0; i < nplan; i++)
			printf("  %s\n", abs_path(plan[i].rel));
		zip_close(zr);
		return;
	}

	/* 25-26 */
	Unit nu;
	memset(&nu, 0, sizeof(nu));
	nu.name = m.name;
	nu.is_package = true;
	nu.version = m.version;
	nu.abi = m.abi;
	nu.exts = exts;
	nu.libs = libs;
	for (int i = 0; i < nplan; i++)
		sl_add(&nu.files, plan[i].rel);
	Unit wide = nu;
	// The struct copy shares its list pointer with nu, so the list is cleared and filled anew;
	// otherwise adding the old files could write into the array that nu.files uses.
	memset(&wide.files, 0, sizeof(wide.files));
	for (int i = 0; i < nu.files.n; i++)
		sl_add(&wide.files, nu.files.v[i]);
	// If the old package has a--1.sql and a.so and the new one a--2.sql and a.so, wide lists all
	// three files and nu only the new two.
	if (old)
		for (int i = 0; i < old->files.n; i++)
			sl_add_unique(&wide.files, old->files.v[i]);
	char *receipt = psprintf("%s/%s.receipt", pkgs_dir, m.name);
	write_receipt(receipt, &wide);

	/*
	 * 27: temporaries beside their targets, flushed before the switch. Until
	 * the first rename nothing installed has changed, so a failure here
	 * takes the temporaries and the widened receipt back and leaves the
	 * installation as it was.
	 */
	for (int i = 0; i < nplan; i++)
	{
		char *abs = abs_path(plan[i].rel);
		char *tmp = psprintf("%s.kitsmith-tmp", abs);
		char *failure = write_temporary(abs, tmp, plan[i].data, plan[i].len,
										strncmp(plan[i].rel, "lib/", 4) == 0 ? 0755 : 0644);
		if (failure)
		{
			pg_log_error("%s", failure);
			// The loop includes i, because the failed call may have left a partial file. Where
			// none was created, unlink fails without effect.
			for (int k = 0; k <= i; k++)
				unlink(psprintf("%s.kitsmith-tmp", abs_path(plan[k].rel)));
			// An upgrade gets its previous receipt back; a first install had none, so the file is
			// deleted.
			if (old)
				write_receipt(receipt, old);
			else
				delete_path(receipt);
			pg_log_error_hint("Nothing was installed.");
			exit(1);
		}
	}

	/* 28 */
	for (int i = 0; i < nplan; i++)
	{
		char *abs = abs_path(plan[i].rel);
		char *tmp = psprintf("%s.kitsmith-tmp", abs);
		// The temporary lies in the target's own directory, so the rename stays within one file
		// system and needs no copying.
		if (rename(tmp, abs) != 0)
		{
			pg_log_error("could not move \"%s\" into place: %m", abs);
			pg_log_error_hint("A library that the server has loaded cannot be replaced on Windows; stop the server and try again.");
			// Starts at i because the earlier temporaries already carry their final names. The
			// widened receipt stays, so --delete still finds both old and new files.
			for (int k = i; k < nplan; k++)
				unlink(psprintf("%s.kitsmith-tmp", abs_path(plan[k].rel)));
			pg_log_error_hint("The package is partly installed: fix the problem and run kitsmith --force again, or remove it with kitsmith --delete %s.",
							  m.name);
			exit(1);
		}
	}
	// A rename is an entry in the directory, so the directories are flushed before the old files
	// are deleted and the receipt is narrowed.
	for (int i = 0; i < nplan; i++)
	{
		char dir[MAXPGPATH];
		strlcpy(dir, abs_path(plan[i].rel), sizeof(dir));
		get_parent_directory(dir);
		(void) fsync_fname(dir, true);
	}

	/* 29-30; an earlier install killed halfway may have left temporaries */
	if (old)
		for (int i = 0; i < old->files.n; i++)
		{
			// Files that the new version also has were replaced by the renames and must stay; only
			// dropped ones are deleted. Temporaries are cleared for both kinds.
			if (!sl_has(&nu.files, old->files.v[i]))
				delete_path(abs_path(old->files.v[i]));
			delete_temporary(abs_path(old->files.v[i]));
		}
	// Narrowed last: after a crash during the deletions, the wide receipt still names the old
	// files that remain.
	write_receipt(receipt, &nu);

	/* 31 */
	printf("installed package \"%s\" %s (%s)\n", m.name, m.version, m.abi);
	printf("To use it, run in each database that needs it:\n");
	for (int i = 0; i < exts.n; i++)
		printf("  %s EXTENSION \"%s\";\n", old ? "CREATE (or ALTER ... UPDATE)" : "CREATE", exts.v[i]);
	// The list holds only this platform's libraries, by base name, which is the form
	// shared_preload_libraries takes.
	if (m.preload)
		printf("The package asks to be preloaded: add %s to shared_preload_libraries and restart the server.\n",
			   sl_join(&libs, ", "));
	else if (old && libs.n > 0)
		printf("Sessions that already loaded the old library keep it until they reconnect.\n");
	if (strcmp(m.abi, KS_FOREIGN_ABI) == 0)
		printf("Its libraries were built for %s: test the extension before relying on it.\n", abi_display(m.abi));
	zip_close(zr);
}
