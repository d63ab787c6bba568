/*
 * kitsmith.h: state and helpers shared by kitsmith's modes.
 *
 * kitsmith is a frontend program: errors are reported through PostgreSQL's
 * frontend logging and end the process (pg_fatal), so no C++ object with a
 * destructor may be alive where one of those calls can happen. Records are
 * plain structs allocated with pg_malloc and live until exit.
 */
#ifndef KITSMITH_H
#define KITSMITH_H

extern "C" {
#include "postgres_fe.h"
#include "common/logging.h"
#include "fe_utils/connect_utils.h"
#include "fe_utils/simple_list.h"
#include "libpq-fe.h"
#include "pqexpbuffer.h"
}

#include "platform.h"

/* A growable list of strings (pg_malloc'd, never freed before exit). */
typedef struct StrList
{
	/* Entries are v[0] to v[n-1]. A zeroed struct is a valid empty list, which is how the lists in
	   units and controls begin. */
	char	  **v;
	int			n;
	int			cap;
} StrList;

void		sl_add(StrList *l, const char *s);
void		sl_add_unique(StrList *l, const char *s);
bool		sl_has(const StrList *l, const char *s);
char	   *sl_join(const StrList *l, const char *sep);

typedef enum Mode
{
	/* The default when no mode option is given; it has no option of its own. */
	MODE_INSTALL = 0,
	MODE_INFO,
	MODE_LIST,
	MODE_REMOVE,
	MODE_RESTORE,
	MODE_DELETE,
	MODE_BUILD,
	MODE_PACK,
} Mode;

typedef struct Manifest
{
	int			format;
	char	   *name;
	char	   *version;
	char	   *abi;
	char	   *description;
	bool		preload;
	StrList		paths;
	StrList		hashes;
} Manifest;

/* One extension as its control file describes it, together with the scripts found for it.
   load_inventory creates one for each accepted control file, whether a package owns the extension
   or not. */
typedef struct Control
{
	char	   *name;
	/* May be null when the control file gives no version. */
	char	   *default_version;
	char	   *module_pathname;
	/* Null means the scripts are in share/extension, a relative path is taken below the share
	   directory, and an absolute one leaves the scripts unmanaged. */
	char	   *directory;
	char	   *comment;
	/* The trailing underscore is needed because "requires" is a keyword from C++20 on. */
	StrList		requires_;
	/* Library names without directory or suffix; load_inventory adds "lib/" and the suffix to get
	   the file. Two built-in extensions with an entry in common end up in the same unit. */
	StrList		libs;
	/* Install-relative paths that begin with share/, in the form abs_path takes. */
	StrList		files;
} Control;

/* What is removed or restored as a whole: a package, a group of built-in extensions tied together
   by shared libraries, or a removed copy of either. */
typedef struct Unit
{
	char	   *name;
	/* Stays false for the built-in groups that load_inventory puts together. */
	bool		is_package;
	/* Set by load_inventory according to the directory the receipt was found in, replacing
	   whatever read_receipt left there. */
	bool		removed;
	/* Null for a built-in group whose representative has no default version. */
	char	   *version;
	/* Left null for built-in groups, so check it before use. */
	char	   *abi;
	StrList		exts;
	/* Install-relative paths. For built-in groups some may not exist, since bitcode paths are
	   added without looking for them. */
	StrList		files;
	StrList		libs;
} Unit;

/* States that one extension exists in one database; unit_usage matches ext against a unit's
   extensions. */
typedef struct Usage
{
	char	   *ext;
	char	   *db;
} Usage;

/* Process-wide state set up by main. */
extern const char *progname;
extern char my_exec_path[MAXPGPATH];
/* This and the paths below are empty until main has parsed and checked the options, so code that
   runs earlier must not build paths from them. */
extern char share_dir[MAXPGPATH];
extern char lib_dir[MAXPGPATH];
extern char doc_dir[MAXPGPATH];
extern char ext_dir[MAXPGPATH];
extern char state_dir[MAXPGPATH];
extern char pkgs_dir[MAXPGPATH];
extern char removed_dir[MAXPGPATH];
extern char lock_path[MAXPGPATH];
extern bool dry_run, force, assume_yes, offline, all_unused, only_unused;
extern ConnParams cparams;
/* True only while this process owns the lock file; the exit handler removes the file on the
   strength of it. */
extern bool lock_held;

/* main.cpp */
void		acquire_lock(void);

/* formats.cpp: names, manifests, receipts, control files, library checks */
bool		valid_name(const char *s);
bool		valid_version(const char *s);
bool		valid_filename(const char *s);
char	   *normalize_platform(const char *tag);
bool		same_platform(const char *a, const char *b);
const char *abi_display(const char *abi);
void		append_json_string(PQExpBuffer buf, const char *s);
char	   *parse_manifest(const char *text, size_t len, Manifest *m);
void		write_receipt(const char *path, const Unit *u);
/* On false, load_inventory ends the run rather than leave the unit out. */
bool		read_receipt(const char *path, Unit *u);
void		parse_control(const char *name, const char *text, Control *c);
/* The result may be an empty string, which callers have to test before using it as a name. */
char	   *library_base(const char *ref);
char	   *check_library_arch(const char *name, const unsigned char *bytes, size_t len);
bool		library_has_magic(const unsigned char *bytes, size_t len, int version);
char	   *check_library_abi(const char *name, const unsigned char *bytes, size_t len, const char *abi);
char	   *sha256_hex(const unsigned char *bytes, size_t len);
char	   *printable(const char *s);
bool		ends_with_ci(const char *s, const char *suffix);

/* inventory.cpp: state directory, inventory, server facts, file operations */
extern Unit **units;
extern int	nunits;
extern Control **controls;
extern int	ncontrols;
extern bool server_checked;
extern char *server_abi_compat;
extern StrList server_preload;
extern int	unchecked_dbs;
extern Usage *ext_usage;
extern int	nusage;

char	   *abs_path(const char *rel);
void		load_inventory(void);
/* Does nothing once a call has completed, so a mode that needs usage must pass true the first
   time. */
void		gather_server_info(bool need_usage);
Unit	   *add_unit(void);
Unit	   *find_unit(const char *name, bool removed);
Unit	   *unit_of_extension(const char *ext);
/* *which is set only when the result is not null. */
const char *required_by(Unit **set, int count, const Unit *u, const char **which);
char	   *unit_usage(const Unit *u);
/* Returns null on failure and does not log, so the caller decides whether that is an error. */
unsigned char *read_file(const char *path, size_t *len);
void		write_file(const char *path, const void *bytes, size_t len, mode_t mode);
void		write_file_durably(const char *path, const void *bytes, size_t len, mode_t mode);
bool		is_dir(const char *path);
bool		path_exists(const char *path);
void		make_parent_dir(const char *path);
void		make_dirs(const char *path, mode_t mode);
bool		copy_path(const char *from, const char *to);
/* Logs the failure and returns false, for callers with something to undo; move_path exits instead. */
bool		try_move_path(const char *from, const char *to);
void		move_path(const char *from, const char *to);
void		delete_path(const char *path);
void		delete_temporary(const char *path);

/* install.cpp */
void		install_package(const char *zip_path, bool info_only);

/* maint.cpp */
void		list_extensions(void);
void		remove_or_delete(SimpleStringList *names, bool do_delete);
void		restore_units(SimpleStringList *names);

/* pack.cpp */
void		pack_package(const char *dir, const char *name, const char *version,
						 const char *abi, const char *platform, const char *output);
void		build_package(const char *srcdir, const char *pg_config, const char *name,
						  const char *version, const char *output);
char	   *shell_quote(const char *arg);

#endif
