/*
 * extension_conflicts.h: extensions from outside the product that cannot
 * live beside one of its built-in extensions or the core server.
 *
 * The installer consults the table before it installs a package and before
 * it restores a removed built-in extension. Plain data and lookups only: no
 * allocation, no I/O.
 */
#ifndef NORVANE_EXTENSION_CONFLICTS_H
#define NORVANE_EXTENSION_CONFLICTS_H

#ifdef __cplusplus
extern "C" {
#endif

typedef struct ExtensionConflict
{
	const char *extname;		/* extension name outside the product */
	const char *libname;		/* its library's base name */
	const char *builtin;		/* the built-in extension; NULL: the core server */
	const char *reason;
} ExtensionConflict;

/* Wording used where builtin is NULL. */
#define EXTENSION_CONFLICT_CORE_SERVER "the core server"

extern const ExtensionConflict *find_extension_conflict(const char *extname);
extern const ExtensionConflict *find_library_conflict(const char *libname);
extern const ExtensionConflict *next_conflict_for_builtin(const char *builtin,
														  const ExtensionConflict *prev);

#ifdef __cplusplus
}
#endif

#endif
