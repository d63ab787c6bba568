/*
 * maint.cpp: --list, --remove, --delete and --restore.
 *
 * Removal sets a unit's files aside under the removed store together with a
 * receipt, so --restore can put back exactly what was taken; deletion is for
 * good. Nothing that a database, a preload setting or a replication slot
 * still uses, and nothing another installed extension requires, is removed;
 * a failed move rolls back the unit at hand before the program stops.
 */
#include "kitsmith.h"

#include <unistd.h>

extern "C" {
#include "norvane/extension_conflicts.h"
}

// Shows, sets aside, deletes and puts back units, each a package or a built-in group of extensions
// with its files. Every command loads the inventory first; listing and removal then gather server
// information before asking unit_usage, while restoring works from the inventory alone. Removal
// collects its units in a set, so the checks can tell users inside the set from users outside it,
// and the first file is touched after those checks, the dry-run exit and any confirmation. A
// removed copy lives in a directory named after the unit under removed_dir, with a receipt beside
// a files/ tree that mirrors the installed paths; restoring moves that tree back.
static void
print_unit(const Unit *u)
{
	const char *status;
	char *usage = nullptr;

	// The order matters: a removed unit shows as removed even offline, and offline is tested
	// before unit_usage, so missing server data is not reported as "unused".
	if (u->removed)
		status = "removed (restore with --restore)";
	else if (offline)
		status = "? (offline)";
	else if ((usage = unit_usage(u)) != NULL)
		status = psprintf("used: %s", usage);
	else
		status = "unused";
	const char *source = u->is_package ? psprintf("package (%s)", u->abi ? printable(u->abi) : "?") : "built-in";
	printf("%-28s %-12s %-24s %s\n", u->name, u->version ? printable(u->version) : "", source, status);
	// A second line appears unless the unit holds just one extension of its own name; a package
	// "geo" with "geo" and "geo_topo" gets one.
	if (!(u->exts.n == 1 && strcmp(u->exts.v[0], u->name) == 0))
		printf("%-28s %-12s %-24s   extensions: %s\n", "", "", "", sl_join(&u->exts, ", "));
}

void
list_extensions(void)
{
	load_inventory();
	gather_server_info(true);
	if (unchecked_dbs > 0)
		pg_log_warning("%d database(s) do not allow connections; their extensions are not shown as used", unchecked_dbs);
	printf("%-28s %-12s %-24s %s\n", "NAME", "VERSION", "SOURCE", "STATUS");
	// Pass 0 prints the installed units and pass 1 the removed ones, so the removed ones come
	// last.
	for (int pass = 0; pass < 2; pass++)
		for (int i = 0; i < nunits; i++)
		{
			Unit *u = units[i];
			if (u->removed != (pass == 1))
				continue;
			if (only_unused && (u->removed || unit_usage(u)))
				continue;
			print_unit(u);
		}
}

static bool
in_set(Unit **set, int n, const Unit *u)
{
	// Compares pointers, not names, so a unit must be represented by the same Unit object
	// throughout.
	for (int i = 0; i < n; i++)
		if (set[i] == u)
			return true;
	return false;
}

static void
confirm(const char *question)
{
	char line[16];

	if (assume_yes)
		return;
	// Tested after --yes, so a script can proceed with that option, while piped input is never
	// taken as an answer.
	if (!isatty(fileno(stdin)))
		pg_fatal("%s: use --yes to confirm when not running interactively", question);
	printf("%s [y/N] ", question);
	fflush(stdout);
	// Just the first character counts: "y" and "Yes" pass; an empty line or end of input cancels.
	if (!fgets(line, sizeof(line), stdin) || (line[0] != 'y' && line[0] != 'Y'))
		pg_fatal("cancelled");
}

/* the three files a library L may have in lib/ */
static const char *
library_of_file(const Unit *u, const char *rel)
{
	for (int i = 0; i < u->libs.n; i++)
	{
		const char *L = u->libs.v[i];
		if (strcmp(rel, psprintf("lib/%s%s", L, KS_LIB_SUFFIX)) == 0 ||
			strcmp(rel, psprintf("lib/bitcode/%s", L)) == 0 ||
			strcmp(rel, psprintf("lib/bitcode/%s.index.bc", L)) == 0)
			return L;
	}
	return nullptr;
}

// Tells whether L must stay when the set goes: it is preloaded, or an extension whose unit lies
// outside the set lists it. If extensions a and b both use L, removing a alone keeps L, removing
// both does not. A control file without a unit does not count.
static bool
library_shared(Unit **set, int n, const char *L)
{
	if (sl_has(&server_preload, L))
		return true;
	for (int i = 0; i < ncontrols; i++)
	{
		if (!sl_has(&controls[i]->libs, L))
			continue;
		Unit *owner = unit_of_extension(controls[i]->name);
		if (owner && !in_set(set, n, owner))
			return true;
	}
	return false;
}

void
remove_or_delete(SimpleStringList *names, bool do_delete)
{
	Unit **set;
	int nset = 0;
	StrList copies = {};

	if (!dry_run)
		acquire_lock();
	load_inventory();
	if (offline)
		pg_log_warning("--offline: not checking whether the extensions are in use");
	gather_server_info(true);
	if (unchecked_dbs > 0)
	{
		if (!force)
		{
			pg_log_error("%d database(s) do not allow connections, so their extensions cannot be checked", unchecked_dbs);
			pg_log_error_hint("Allow connections for a moment (ALTER DATABASE ... WITH ALLOW_CONNECTIONS true), or use --force if you know they do not use these extensions.");
			exit(1);
		}
		pg_log_warning("--force: not checking %d database(s) that do not allow connections", unchecked_dbs);
	}

	// Each unit enters at most once, so nunits slots suffice; the extra one keeps the allocation
	// non-empty when there are no units.
	set = (Unit **) pg_malloc0(sizeof(Unit *) * (nunits + 1));
	if (all_unused)
	{
		for (int i = 0; i < nunits; i++)
			if (!units[i]->removed && !unit_usage(units[i]))
				set[nset++] = units[i];
		// Dropping one unit can expose another, so the search restarts after each drop. If
		// something outside the set requires B, and B requires A, the first round drops B and the
		// next drops A.
		for (;;)
		{
			int drop = -1;
			for (int i = 0; i < nset && drop < 0; i++)
			{
				const char *which;
				if (required_by(set, nset, set[i], &which))
					drop = i;
			}
			if (drop < 0)
				break;
			// The last entry fills the gap, so the set does not keep inventory order.
			set[drop] = set[nset - 1];
			nset--;
		}
	}

	for (SimpleStringListCell *cell = names->head; cell; cell = cell->next)
	{
		const char *name = cell->val;
		// Installed units are looked up first, by unit name and then by extension name; a name
		// that exists both installed and removed therefore means the installed one.
		Unit *u = find_unit(name, false);
		if (!u)
		{
			u = unit_of_extension(name);
			if (u)
				pg_log_info("extension \"%s\" belongs to %s \"%s\"; acting on all of it (%s)", name,
							u->is_package ? "package" : "the built-in group", u->name, sl_join(&u->exts, ", "));
		}
		if (u)
		{
			// Two extensions of the same package lead to the same unit, which must be processed
			// once.
			if (!in_set(set, nset, u))
				set[nset++] = u;
			continue;
		}
		if (do_delete && find_unit(name, true))
		{
			sl_add_unique(&copies, name);
			continue;
		}
		if (find_unit(name, true))
			pg_fatal("\"%s\" is already removed; use --delete to delete it permanently", name);
		pg_fatal("no installed extension or package named \"%s\"", printable(name));
	}

	if (nset == 0 && copies.n == 0)
	{
		printf("nothing to do\n");
		return;
	}

	// Named units were added without checks, so the complete set is tested here. Naming a unit
	// together with the one that requires it passes, since both are in the set.
	for (int i = 0; i < nset; i++)
	{
		char *usage = unit_usage(set[i]);
		const char *which;
		const char *by;
		if (usage)
			pg_fatal("\"%s\" is in use (%s); drop it from those databases (DROP EXTENSION) or settings first",
					 set[i]->name, usage);
		if ((by = required_by(set, nset, set[i], &which)) != NULL)
			pg_fatal("\"%s\" cannot be removed: extension \"%s\" requires \"%s\"", set[i]->name, by, which);
	}

	/* library files of built-in groups that something outside still uses stay */
	for (int i = 0; i < nset; i++)
	{
		Unit *u = set[i];
		if (u->is_package)
			continue;
		StrList keep = {};
		for (int k = 0; k < u->files.n; k++)
		{
			const char *rel = u->files.v[k];
			const char *L = strncmp(rel, "lib/", 4) == 0 ? library_of_file(u, rel) : nullptr;
			if (L && library_shared(set, nset, L))
			{
				pg_log_info("keeping \"%s\": another extension uses it", rel);
				continue;
			}
			sl_add(&keep, rel);
		}
		// The shortened list replaces the old one before anything uses it, so the dry run, the
		// deletion, the moves and the receipt agree on the files.
		u->files = keep;
	}

	printf("%s:\n", do_delete ? "will permanently delete" : "will remove (restorable with --restore)");
	for (int i = 0; i < nset; i++)
		printf("  %s %s (%s)\n", set[i]->is_package ? "package" : "built-in extension", set[i]->name,
			   sl_join(&set[i]->exts, ", "));
	for (int i = 0; i < copies.n; i++)
		printf("  removed copy of %s\n", copies.v[i]);
	if (dry_run)
	{
		for (int i = 0; i < nset; i++)
			for (int k = 0; k < set[i]->files.n; k++)
				printf("    %s\n", abs_path(set[i]->files.v[k]));
		return;
	}
	// Deletion asks each time; a removal can be restored, so it asks just for --all-unused or for
	// two or more units.
	if (do_delete)
		confirm("Delete these permanently?");
	else if (all_unused || nset >= 2)
		confirm("Remove these?");

	for (int i = 0; i < nset; i++)
	{
		Unit *u = set[i];
		if (do_delete)
		{
			for (int k = 0; k < u->files.n; k++)
			{
				delete_path(abs_path(u->files.v[k]));
				delete_temporary(abs_path(u->files.v[k]));
			}
			if (u->is_package)
				delete_path(psprintf("%s/%s.receipt", pkgs_dir, u->name));
			printf("deleted %s\n", u->name);
			continue;
		}
		char *copy = psprintf("%s/%s", removed_dir, u->name);
		Unit *older = find_unit(u->name, true);
		// An older copy gives way only when both are built-in groups. Otherwise an existing
		// directory stops the program before this unit's files move, though units earlier in the
		// loop are already done.
		if (older && !older->is_package && !u->is_package)
		{
			pg_log_info("replacing the older removed copy of %s", u->name);
			delete_path(copy);
		}
		else if (is_dir(copy))
			pg_fatal("\"%s\" already exists; delete the old removed copy first (--delete %s)", copy, u->name);
		write_receipt(psprintf("%s/receipt", copy), u);
		StrList moved = {};
		for (int k = 0; k < u->files.n; k++)
		{
			char *from = abs_path(u->files.v[k]);
			// A file that is already gone is skipped and not recorded in moved, so a rollback
			// handles just what this run moved.
			if (!path_exists(from))
				continue;
			if (!try_move_path(from, psprintf("%s/files/%s", copy, u->files.v[k])))
			{
				for (int j = moved.n - 1; j >= 0; j--)
					try_move_path(psprintf("%s/files/%s", copy, moved.v[j]), abs_path(moved.v[j]));
				delete_path(copy);
				pg_log_error_hint("Nothing was removed for %s.", u->name);
				exit(1);
			}
			sl_add(&moved, u->files.v[k]);
		}
		// The installed receipt goes after the last file has moved; from then on the one in the
		// copy describes the package.
		if (u->is_package)
			delete_path(psprintf("%s/%s.receipt", pkgs_dir, u->name));
		printf("removed %s\n", u->name);
	}
	for (int i = 0; i < copies.n; i++)
	{
		delete_path(psprintf("%s/%s", removed_dir, copies.v[i]));
		printf("deleted removed copy of %s\n", copies.v[i]);
	}
}

void
restore_units(SimpleStringList *names)
{
	if (!dry_run)
		acquire_lock();
	load_inventory();

	// Each name is checked and restored before the next is looked at, so a refusal leaves the
	// earlier units restored.
	for (SimpleStringListCell *cell = names->head; cell; cell = cell->next)
	{
		const char *name = cell->val;
		Unit *u = find_unit(name, true);
		if (!u)
			pg_fatal("there is no removed extension or package named \"%s\"", printable(name));
		for (int i = 0; i < u->exts.n; i++)
		{
			const char *E = u->exts.v[i];
			if (unit_of_extension(E))
				pg_fatal("cannot restore \"%s\": extension \"%s\" is installed again", u->name, E);
			// Conflicts are checked from both sides: first the entries that name E as their
			// built-in, then E's own entry. An own entry without a built-in means a conflict with
			// the server itself and is refused whatever is installed.
			for (const ExtensionConflict *c = next_conflict_for_builtin(E, NULL); c;
				 c = next_conflict_for_builtin(E, c))
				if (unit_of_extension(c->extname))
					pg_fatal("cannot restore \"%s\": it conflicts with the installed extension \"%s\" (%s)",
							 E, c->extname, c->reason);
			const ExtensionConflict *own = find_extension_conflict(E);
			if (own && !own->builtin)
				pg_fatal("cannot restore \"%s\": it conflicts with %s (%s)", E, EXTENSION_CONFLICT_CORE_SERVER, own->reason);
			if (own && own->builtin && unit_of_extension(own->builtin))
				pg_fatal("cannot restore \"%s\": it conflicts with %s (%s)", E, own->builtin, own->reason);
		}
		// All target paths are checked before the first move, so a unit is not half restored when
		// one of them is taken.
		for (int k = 0; k < u->files.n; k++)
		{
			char *abs = abs_path(u->files.v[k]);
			if (path_exists(abs))
				pg_fatal("cannot restore \"%s\": \"%s\" exists", u->name, abs);
		}
		if (dry_run)
		{
			printf("would restore %s\n", u->name);
			continue;
		}
		char *copy = psprintf("%s/%s", removed_dir, u->name);
		StrList moved = {};
		for (int k = 0; k < u->files.n; k++)
		{
			char *from = psprintf("%s/files/%s", copy, u->files.v[k]);
			if (!path_exists(from))
				continue;
			if (!try_move_path(from, abs_path(u->files.v[k])))
			{
				// Files go back in reverse order, and the copy with its receipt stays, so the
				// restore can be tried again.
				for (int j = moved.n - 1; j >= 0; j--)
					try_move_path(abs_path(moved.v[j]), psprintf("%s/files/%s", copy, moved.v[j]));
				pg_log_error_hint("Nothing was restored for %s.", u->name);
				exit(1);
			}
			sl_add(&moved, u->files.v[k]);
		}
		if (u->is_package)
		{
			// Cleared before writing, because the receipt is made from u and must describe an
			// installed package. Built-in groups have no receipt in pkgs_dir.
			u->removed = false;
			write_receipt(psprintf("%s/%s.receipt", pkgs_dir, u->name), u);
		}
		delete_path(copy);
		printf("restored %s\n", u->name);
	}
}
