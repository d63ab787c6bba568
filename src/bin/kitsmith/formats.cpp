/*
 * formats.cpp: the data formats and checks of packages and installed files:
 * naming rules, platform tags, manifest.json, receipts, control files, the
 * CPU and magic-block tests of libraries, and SHA-256 checksums.
 *
 * Everything here is pure or reads a single file. Receipts name the files
 * that remove and restore act on, so they are written beside their target,
 * flushed and renamed: a crash leaves the old receipt or the new one, never
 * a torn one. Names read from receipts end up in paths and are held to the
 * package naming rule.
 */
#include "kitsmith.h"

extern "C" {
#include "common/cryptohash.h"
#include "common/jsonapi.h"
#include "common/sha2.h"
#include "mb/pg_wchar.h"
}

// Turns package and receipt bytes into Manifest, Unit and Control structures and judges whether
// names, paths and libraries are acceptable. StrList is the growable list those structures are
// built on. A manifest is read through JSON callbacks that share one ManifestParse, while receipts
// and control files are scanned with plain pointers. Functions that return an error text give NULL
// for success and leave stopping to the caller; read_receipt instead ends the program on a bad
// path or name. Nothing is remembered between calls.
void
sl_add(StrList *l, const char *s)
{
	// Capacity goes 8, 16, 32 and so on. A zeroed list needs no setup, because pg_realloc accepts
	// the null v of the first growth.
	if (l->n == l->cap)
	{
		l->cap = l->cap ? l->cap * 2 : 8;
		l->v = (char **) pg_realloc(l->v, sizeof(char *) * l->cap);
	}
	// The list keeps its own copy, so s may point into a buffer that is cut up later, as the
	// values in read_receipt do.
	l->v[l->n++] = pg_strdup(s);
}

bool
sl_has(const StrList *l, const char *s)
{
	for (int i = 0; i < l->n; i++)
		if (strcmp(l->v[i], s) == 0)
			return true;
	return false;
}

void
sl_add_unique(StrList *l, const char *s)
{
	if (!sl_has(l, s))
		sl_add(l, s);
}

// The separator goes before each item except the first; an empty list gives an empty string. The
// caller owns the buffer.
char *
sl_join(const StrList *l, const char *sep)
{
	PQExpBufferData b;

	initPQExpBuffer(&b);
	for (int i = 0; i < l->n; i++)
		appendPQExpBuffer(&b, "%s%s", i ? sep : "", l->v[i]);
	return b.data;
}

bool
ends_with_ci(const char *s, const char *suffix)
{
	size_t n = strlen(s), m = strlen(suffix);

	// The length test must come first: with a longer suffix, s + n - m would point before the
	// string.
	return n >= m && pg_strcasecmp(s + n - m, suffix) == 0;
}

// Fixed ASCII ranges keep the result independent of the locale; bytes from 128 up do not match.
static bool
is_letter(unsigned char c)
{
	return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

static bool
is_digit(unsigned char c)
{
	return c >= '0' && c <= '9';
}

// Accepts 1 to 63 letters, digits, underscores, dots and dashes. Script files are named like
// hstore--1.4.sql, so a double dash or a dash at either end would blur where the name stops. With
// no slash and no leading dot, a valid name is one path component and cannot be "..".
bool
valid_name(const char *s)
{
	size_t n = strlen(s);

	if (n < 1 || n > 63 || s[0] == '-' || s[0] == '.' || s[n - 1] == '-' || strstr(s, "--"))
		return false;
	for (size_t i = 0; i < n; i++)
	{
		unsigned char c = s[i];
		if (!is_letter(c) && !is_digit(c) && c != '_' && c != '.' && c != '-')
			return false;
	}
	return true;
}

// Unlike a package name, a version may have 64 bytes, start with a dot and contain plus or tilde:
// 1.2~rc1+b3 passes, 1--2 does not.
bool
valid_version(const char *s)
{
	size_t n = strlen(s);

	if (n < 1 || n > 64 || s[0] == '-' || s[n - 1] == '-' || strstr(s, "--"))
		return false;
	for (size_t i = 0; i < n; i++)
	{
		unsigned char c = s[i];
		// The loop stops before the terminator, which matters because strchr would report a zero
		// byte as found.
		if (!is_letter(c) && !is_digit(c) && !strchr("_.+~-", c))
			return false;
	}
	return true;
}

// Double dashes are allowed here, since update scripts such as hstore--1.4--1.5.sql need them. A
// slash is not, so the result cannot name a subdirectory.
bool
valid_filename(const char *s)
{
	size_t n = strlen(s);

	if (n < 1 || n > 255 || s[0] == '.')
		return false;
	for (size_t i = 0; i < n; i++)
	{
		unsigned char c = s[i];
		if (!is_letter(c) && !is_digit(c) && !strchr("_.+-", c))
			return false;
	}
	return true;
}

// Brings the spellings of a platform to one form: Darwin-ARM64 becomes macos-arm64, linux-arm64
// becomes linux-aarch64 and osx-x64 becomes macos-x86_64. A tag without a dash is only lowercased.
char *
normalize_platform(const char *tag)
{
	char *t = pg_strdup(tag);

	for (char *p = t; *p; p++)
		*p = pg_ascii_tolower((unsigned char) *p);
	char *dash = strchr(t, '-');
	if (!dash)
		return t;
	*dash = '\0';
	const char *os = t;
	const char *arch = dash + 1;
	if (strcmp(os, "darwin") == 0 || strcmp(os, "osx") == 0)
		os = "macos";
	if (strcmp(arch, "amd64") == 0 || strcmp(arch, "x64") == 0)
		arch = "x86_64";
	else if (strcmp(arch, "arm64") == 0 || strcmp(arch, "aarch64") == 0)
		arch = strcmp(os, "macos") == 0 ? "arm64" : "aarch64";
	return psprintf("%s-%s", os, arch);
}

bool
same_platform(const char *a, const char *b)
{
	return strcmp(normalize_platform(a), normalize_platform(b)) == 0;
}

// Any value other than KS_ABI_PG18 gets the second name, so the caller must have checked the ABI
// before.
const char *
abi_display(const char *abi)
{
	return strcmp(abi, KS_ABI_PG18) == 0 ? "PostgreSQL 18" : "Norvane 21";
}

/*
 * Bytes that a terminal would act on (C0, DEL and the C1 controls in their
 * UTF-8 form) are dropped: package texts, archive entry names and database
 * names (any user allowed to create a database picks one) are shown to an
 * administrator and must not be able to move the cursor, retitle the
 * window or hide lines.
 */
char *
printable(const char *s)
{
	size_t n = strlen(s);
	char *out = (char *) pg_malloc(n + 1);
	size_t o = 0;

	for (size_t i = 0; i < n; i++)
	{
		unsigned char c = s[i];
		// ESC is 27, so a clear-screen sequence shrinks to the visible text [2J. Tabs and line
		// feeds are dropped too.
		if (c < 32 || c == 127)
			continue;
		if (c == 0xC2 && i + 1 < n && (unsigned char) s[i + 1] >= 0x80 && (unsigned char) s[i + 1] <= 0x9F)
		{
			i++;
			continue;
		}
		out[o++] = (char) c;
	}
	out[o] = '\0';
	return out;
}

void
append_json_string(PQExpBuffer buf, const char *s)
{
	appendPQExpBufferChar(buf, '"');
	// Reading unsigned bytes keeps UTF-8 text out of the control branch; as signed values, bytes
	// from 128 up would be below 32.
	for (const unsigned char *p = (const unsigned char *) s; *p; p++)
	{
		if (*p < 32)
			appendPQExpBuffer(buf, "\\u%04x", *p);
		else if (*p == '"' || *p == '\\')
		{
			appendPQExpBufferChar(buf, '\\');
			appendPQExpBufferChar(buf, (char) *p);
		}
		else
			appendPQExpBufferChar(buf, (char) *p);
	}
	appendPQExpBufferChar(buf, '"');
}

/* ---- manifest.json ---- */

typedef struct ManifestParse
{
	Manifest   *m;
	// Number of open objects: 0 before the top brace, 1 among the manifest's own keys, 2 inside
	// "files".
	int			depth;
	// Last key seen at depth 1. It stays "files" while that object is read, so errors further in
	// can still name it.
	char	   *field;
	char	   *file;
	bool		in_files;
	// Set by mp_fail and read only when parsing ends with JSON_SEM_ACTION_FAILED.
	char	   *error;
} ManifestParse;

static JsonParseErrorType
mp_fail(ManifestParse *mp, char *msg)
{
	mp->error = msg;
	return JSON_SEM_ACTION_FAILED;
}

// Two objects are allowed, the manifest itself and the value of "files". Any other is refused,
// even under a key that would be ignored with a scalar value.
static JsonParseErrorType
mp_object_start(void *state)
{
	ManifestParse *mp = (ManifestParse *) state;

	if (mp->depth == 0)
		;
	else if (mp->depth == 1 && mp->field && strcmp(mp->field, "files") == 0)
		mp->in_files = true;
	else
		return mp_fail(mp, psprintf("unexpected object in field \"%s\"", mp->field ? mp->field : ""));
	mp->depth++;
	return JSON_SUCCESS;
}

static JsonParseErrorType
mp_object_end(void *state)
{
	ManifestParse *mp = (ManifestParse *) state;

	// Closing "files" takes the depth from 2 to 1, and the keys that follow are manifest fields
	// again.
	mp->depth--;
	if (mp->depth == 1)
		mp->in_files = false;
	return JSON_SUCCESS;
}

static JsonParseErrorType
mp_field_start(void *state, char *fname, bool isnull)
{
	ManifestParse *mp = (ManifestParse *) state;

	(void) isnull;
	if (mp->depth == 1)
		mp->field = fname;
	else if (mp->in_files)
		mp->file = fname;
	return JSON_SUCCESS;
}

// No field takes an array, so one is refused wherever it stands, including as the whole document.
static JsonParseErrorType
mp_array_start(void *state)
{
	ManifestParse *mp = (ManifestParse *) state;

	return mp_fail(mp, psprintf("unexpected array in field \"%s\"",
								mp->depth >= 1 && mp->field ? mp->field : ""));
}

static JsonParseErrorType
mp_scalar(void *state, char *token, JsonTokenType type)
{
	ManifestParse *mp = (ManifestParse *) state;
	Manifest *m = mp->m;

	if (mp->depth == 0)
		return mp_fail(mp, pg_strdup("the manifest is not a JSON object"));
	if (mp->in_files)
	{
		if (type != JSON_TOKEN_STRING)
			return mp_fail(mp, psprintf("the checksum of \"%s\" is not a string", mp->file));
		// Both lists grow together, so paths.v[i] and hashes.v[i] belong to the same member;
		// install_package relies on this.
		sl_add(&m->paths, mp->file);
		sl_add(&m->hashes, token);
		return JSON_SUCCESS;
	}
	const char *f = mp->field;
	char **target = nullptr;

	if (strcmp(f, "format") == 0)
	{
		if (type != JSON_TOKEN_NUMBER)
			return mp_fail(mp, psprintf("field \"%s\" has the wrong type", f));
		double d = strtod(token, nullptr);
		// Converting a double outside the range of int is undefined in C++, so huge values are
		// clamped first: 1e300 becomes 1000000000, which the caller then reports as an unsupported
		// format.
		m->format = d > 1e9 ? 1000000000 : d < -1e9 ? -1000000000 : (int) d;
		return JSON_SUCCESS;
	}
	if (strcmp(f, "preload") == 0)
	{
		if (type != JSON_TOKEN_TRUE && type != JSON_TOKEN_FALSE)
			return mp_fail(mp, psprintf("field \"%s\" has the wrong type", f));
		m->preload = type == JSON_TOKEN_TRUE;
		return JSON_SUCCESS;
	}
	if (strcmp(f, "name") == 0)
		target = &m->name;
	else if (strcmp(f, "version") == 0)
		target = &m->version;
	else if (strcmp(f, "abi") == 0)
		target = &m->abi;
	else if (strcmp(f, "description") == 0)
		target = &m->description;
	else
		return JSON_SUCCESS;		/* "files" as a scalar, or an unknown key */
	// A JSON null is not a string either, so "name": null is an error rather than a missing name.
	if (type != JSON_TOKEN_STRING)
		return mp_fail(mp, psprintf("field \"%s\" has the wrong type", f));
	*target = token;
	return JSON_SUCCESS;
}

char *
parse_manifest(const char *text, size_t len, Manifest *m)
{
	ManifestParse mp;
	JsonSemAction sem;

	// Zeroing gives absent fields their defaults: null strings, format 0, preload false and empty
	// lists. Which fields are required is for the caller to check.
	memset(m, 0, sizeof(*m));
	memset(&mp, 0, sizeof(mp));
	memset(&sem, 0, sizeof(sem));
	mp.m = m;
	sem.semstate = &mp;
	sem.object_start = mp_object_start;
	sem.object_end = mp_object_end;
	sem.object_field_start = mp_field_start;
	sem.array_start = mp_array_start;
	sem.scalar = mp_scalar;

	// The final true asks the lexer for decoded strings, which the callbacks need for keys and
	// values.
	JsonLexContext *lex = makeJsonLexContextCstringLen(NULL, text, len, PG_UTF8, true);
	JsonParseErrorType rc = pg_parse_json(lex, &sem);
	char *err = nullptr;
	// Messages from the callbacks were allocated on their own, but the parser's detail text
	// belongs to the lexer context and is copied before that is freed.
	if (rc == JSON_SEM_ACTION_FAILED)
		err = mp.error;
	else if (rc != JSON_SUCCESS)
		err = pg_strdup(json_errdetail(rc, lex));
	freeJsonLexContext(lex);
	return err;
}

/* ---- receipts ---- */

static void
append_clean(PQExpBuffer b, const char *key, const char *value)
{
	// A line feed inside a value would start a new entry when the receipt is read back, so
	// "a\nfile x" is stored as "a?file x".
	appendPQExpBuffer(b, "%s ", key);
	for (const unsigned char *p = (const unsigned char *) value; *p; p++)
		appendPQExpBufferChar(b, *p < 32 ? '?' : (char) *p);
	appendPQExpBufferChar(b, '\n');
}

void
write_receipt(const char *path, const Unit *u)
{
	PQExpBufferData b;

	initPQExpBuffer(&b);
	// read_receipt compares this first line byte for byte, so the two must change together.
	appendPQExpBuffer(&b, "%s\nkind %s\n", "kitsmith-receipt 1", u->is_package ? "package" : "builtin");
	append_clean(&b, "name", u->name);
	if (u->version)
		append_clean(&b, "version", u->version);
	if (u->abi)
		append_clean(&b, "abi", u->abi);
	for (int i = 0; i < u->exts.n; i++)
		append_clean(&b, "extension", u->exts.v[i]);
	for (int i = 0; i < u->libs.n; i++)
		append_clean(&b, "library", u->libs.v[i]);
	for (int i = 0; i < u->files.n; i++)
		appendPQExpBuffer(&b, "file %s\n", u->files.v[i]);
	make_parent_dir(path);
	write_file_durably(path, b.data, b.len, 0644);
	termPQExpBuffer(&b);
}

// Accepts only paths below share/, lib/ or doc/. Any "..", even within a name, is refused, as are
// backslashes, empty components, a trailing slash and control characters, so a listed file stays
// under its root.
static bool
valid_receipt_path(const char *v)
{
	const char *rest;

	if (strncmp(v, "share/", 6) == 0)
		rest = v + 6;
	else if (strncmp(v, "lib/", 4) == 0)
		rest = v + 4;
	else if (strncmp(v, "doc/", 4) == 0)
		rest = v + 4;
	else
		return false;
	if (*rest == '\0' || strstr(v, "..") || strstr(v, "//") || strchr(v, '\\') || v[strlen(v) - 1] == '/')
		return false;
	for (const unsigned char *p = (const unsigned char *) v; *p; p++)
		if (*p < 32)
			return false;
	return true;
}

// Returns false when the file cannot be read, has another first line or lacks a name, so the
// caller can treat it as no receipt.
bool
read_receipt(const char *path, Unit *u)
{
	size_t len;

	memset(u, 0, sizeof(*u));
	char *text = (char *) read_file(path, &len);
	if (!text || strncmp(text, "kitsmith-receipt 1\n", 19) != 0)
		return false;
	char *p = text + 19;
	while (*p)
	{
		char *eol = strchr(p, '\n');
		// The next line is located before the line feed is overwritten, since strchr and strlen
		// stop at that zero afterwards.
		char *next = eol ? eol + 1 : p + strlen(p);
		if (eol)
			*eol = '\0';
		size_t n = strlen(p);
		if (n > 0 && p[n - 1] == '\r')
			p[n - 1] = '\0';
		// Only the first space splits, so values may contain spaces. Unknown keys are skipped;
		// repeated extension, library and file lines add up, while a repeated name replaces the
		// earlier one.
		char *sp = strchr(p, ' ');
		if (sp)
		{
			*sp = '\0';
			const char *key = p, *val = sp + 1;
			if (strcmp(key, "kind") == 0)
				u->is_package = strcmp(val, "package") == 0;
			else if (strcmp(key, "name") == 0)
				u->name = pg_strdup(val);
			else if (strcmp(key, "version") == 0)
				u->version = pg_strdup(val);
			else if (strcmp(key, "abi") == 0)
				u->abi = pg_strdup(val);
			else if (strcmp(key, "extension") == 0)
				sl_add(&u->exts, val);
			else if (strcmp(key, "library") == 0)
				sl_add(&u->libs, val);
			else if (strcmp(key, "file") == 0)
			{
				// A bad path stops the program instead of being skipped, because the file list
				// decides what later gets deleted or moved.
				if (!valid_receipt_path(val))
					pg_fatal("receipt \"%s\" contains an invalid path \"%s\"", path, val);
				sl_add(&u->files, val);
			}
		}
		p = next;
	}
	if (!u->name)
		return false;
	/* The name becomes part of paths under the state directory. */
	if (!valid_name(u->name))
		pg_fatal("receipt \"%s\" contains an invalid name \"%s\"", path, printable(u->name));
	return true;
}

/* ---- control files ---- */

void
parse_control(const char *name, const char *text, Control *c)
{
	const char *p = text;

	memset(c, 0, sizeof(*c));
	c->name = pg_strdup(name);
	for (;;)
	{
		while (*p == '\t' || *p == ' ' || *p == '\r' || *p == '\n')
			p++;
		if (*p == '\0')
			break;
		if (*p == '#')
		{
			while (*p && *p != '\n')
				p++;
			continue;
		}
		const char *k = p;
		while (is_letter(*p) || is_digit(*p) || *p == '_')
			p++;
		// A line starting with another character gives an empty key, which matches nothing; the
		// skip to the line's end below still moves the scan forward.
		char *key = pnstrdup(k, p - k);
		while (*p == '\t' || *p == ' ')
			p++;
		// The equals sign is optional: comment 'x' reads the same as comment = 'x'.
		if (*p == '=')
		{
			p++;
			while (*p == '\t' || *p == ' ')
				p++;
		}
		PQExpBufferData v;
		initPQExpBuffer(&v);
		if (*p == '\'')
		{
			p++;
			while (*p)
			{
				// Two quotes stand for one, so 'it''s' yields it's; a single quote ends the value.
				// Within quotes, # and line feeds are ordinary text.
				if (*p == '\'')
				{
					if (p[1] == '\'')
					{
						appendPQExpBufferChar(&v, '\'');
						p += 2;
						continue;
					}
					p++;
					break;
				}
				appendPQExpBufferChar(&v, *p++);
			}
		}
		else
		{
			while (*p && !strchr("\t\r #\n", *p))
				appendPQExpBufferChar(&v, *p++);
		}
		/* the rest of the line is ignored */
		while (*p && *p != '\n')
			p++;
		if (strcmp(key, "default_version") == 0)
			c->default_version = pg_strdup(v.data);
		else if (strcmp(key, "module_pathname") == 0)
			c->module_pathname = pg_strdup(v.data);
		else if (strcmp(key, "directory") == 0)
			c->directory = pg_strdup(v.data);
		else if (strcmp(key, "comment") == 0)
			c->comment = pg_strdup(v.data);
		else if (strcmp(key, "requires") == 0)
		{
			// strtok writes into its input, hence the copy. "cube, earthdistance" gives two
			// entries, because a run of separators counts as one.
			char *s = pg_strdup(v.data);
			for (char *tok = strtok(s, ", \t"); tok; tok = strtok(NULL, ", \t"))
				sl_add(&c->requires_, tok);
		}
		termPQExpBuffer(&v);
	}
	if (c->module_pathname)
	{
		// A module_pathname of $libdir/hstore adds the library hstore. A path ending in a slash
		// has no base name and adds nothing.
		char *base = library_base(c->module_pathname);
		if (*base)
			sl_add_unique(&c->libs, base);
	}
}

// Reduces a library reference to its bare name, accepting both kinds of slash and dropping the
// platform suffix in any letter case. Names from control files and package members thus compare
// equal.
char *
library_base(const char *ref)
{
	const char *b = ref;

	for (const char *p = ref; *p; p++)
		if (*p == '/' || *p == '\\')
			b = p + 1;
	char *r = pg_strdup(b);
	if (ends_with_ci(r, KS_LIB_SUFFIX))
		r[strlen(r) - strlen(KS_LIB_SUFFIX)] = '\0';
	return r;
}

/* ---- libraries ---- */

char *
check_library_arch(const char *name, const unsigned char *b, size_t len)
{
	const char *cpu = nullptr;

	// Each branch knows a format by its first bytes and checks the length before reading further.
	// A file of no known format leaves cpu null and is not refused here; check_library_abi still
	// has to find a magic block in it.
	if (len >= 20 && b[0] == 0x7F && b[1] == 'E' && b[2] == 'L' && b[3] == 'F')
	{
		// Byte 5 tells the byte order: 2 means the high byte comes first. The bytes 00 3E then
		// give 62, as 3E 00 do in the other order.
		unsigned m = b[5] == 2 ? (b[18] << 8) | b[19] : b[18] | (b[19] << 8);
		if (m != 62)
			cpu = m == 183 ? "aarch64" : "another CPU";
	}
	else if (len >= 8 && b[0] == 0xCF && b[1] == 0xFA && b[2] == 0xED && b[3] == 0xFE)
	{
		uint32 t = b[4] | (b[5] << 8) | (b[6] << 16) | ((uint32) b[7] << 24);
		if (t != 0x01000007)
			cpu = t == 0x0100000C ? "aarch64" : "another CPU";
	}
	else if (len >= 8 && b[0] == 0xCA && b[1] == 0xFE && b[2] == 0xBA && b[3] == 0xBE)
	{
		uint32 n = ((uint32) b[4] << 24) | (b[5] << 16) | (b[6] << 8) | b[7];
		bool found = false;
		// A universal file has an 8-byte header and 20-byte entries, so entry 0 needs 28 bytes and
		// entry 1 needs 48. The length bound stops the loop when the count claims more entries
		// than the file holds; one matching entry is enough.
		for (uint64 i = 0; i < n && len >= 28 + 20 * i; i++)
		{
			const unsigned char *r = b + 8 + 20 * i;
			uint32 t = ((uint32) r[0] << 24) | (r[1] << 16) | (r[2] << 8) | r[3];
			if (t == 0x01000007)
			{
				found = true;
				break;
			}
		}
		if (!found)
			cpu = "other CPUs";
	}
	else if (len >= 64 && b[0] == 'M' && b[1] == 'Z')
	{
		uint32 off = b[60] | (b[61] << 8) | (b[62] << 16) | ((uint32) b[63] << 24);
		// The sum is taken in 64 bits because an offset near 4 GB plus 6 would wrap in 32 and pass
		// the test.
		if ((uint64) off + 6 <= len && b[off] == 'P' && b[off + 1] == 'E' && b[off + 2] == 0 && b[off + 3] == 0)
		{
			unsigned m = b[off + 4] | (b[off + 5] << 8);
			if (m != 0x8664)
				cpu = m == 0xAA64 ? "aarch64" : "another CPU";
		}
	}
	if (!cpu)
		return nullptr;
	return psprintf("library \"%s\" is built for %s, not for this %s machine", name, cpu, KS_CPU_NAME);
}

// Searches the raw bytes for the start of a magic block, so the library is never loaded and none
// of its code runs.
bool
library_has_magic(const unsigned char *bytes, size_t len, int version)
{
	unsigned char head[56];
	const int32 ints[6] = {72, version, 100, 32, 64, 1};

	memset(head, 0, sizeof(head));
	for (int i = 0; i < 6; i++)
	{
		// The integers are laid out low byte first whatever the host's order: 1800 is 0x708 and
		// becomes 08 07 00 00.
		uint32 v = (uint32) ints[i];
		head[i * 4] = v & 0xff;
		head[i * 4 + 1] = (v >> 8) & 0xff;
		head[i * 4 + 2] = (v >> 16) & 0xff;
		head[i * 4 + 3] = v >> 24;
	}
	// The text follows the 24 bytes of integers, and the zeros after it up to byte 56 are part of
	// the comparison.
	memcpy(head + 24, "PostgreSQL", 10);
	if (len < 56)
		return false;
	// Every offset is tried, with no assumption about alignment; the one-byte test spares most
	// memcmp calls.
	for (size_t p = 0; p + 56 <= len; p++)
		if (bytes[p] == 72 && memcmp(bytes + p, head, 56) == 0)
			return true;
	return false;
}

char *
check_library_abi(const char *name, const unsigned char *bytes, size_t len, const char *abi)
{
	// The second version is searched for only to give a clearer message. A library holding the
	// wanted block passes even if it also holds the other.
	int wanted = strcmp(abi, KS_ABI_PG18) == 0 ? 1800 : 2100;
	int other = wanted == 1800 ? 2100 : 1800;

	if (library_has_magic(bytes, len, wanted))
		return nullptr;
	if (library_has_magic(bytes, len, other))
		return psprintf("library \"%s\" was built for %s, but the package says %s", name,
						other == 1800 ? "PostgreSQL 18" : "Norvane 21", abi);
	return psprintf("library \"%s\" has no magic block for %s on this platform (built for another PostgreSQL version or platform?)",
					name, abi);
}

char *
sha256_hex(const unsigned char *bytes, size_t len)
{
	uint8 digest[PG_SHA256_DIGEST_LENGTH];
	pg_cryptohash_ctx *ctx = pg_cryptohash_create(PG_SHA256);

	if (ctx == NULL)
		pg_fatal("could not compute SHA-256: %s", "out of memory");
	if (pg_cryptohash_init(ctx) < 0 || pg_cryptohash_update(ctx, bytes, len) < 0 ||
		pg_cryptohash_final(ctx, digest, sizeof(digest)) < 0)
		pg_fatal("could not compute SHA-256: %s", pg_cryptohash_error(ctx));
	pg_cryptohash_free(ctx);
	// Two digits per byte plus a terminator. Each snprintf writes three bytes, and the next one
	// overwrites the previous zero.
	char *hex = (char *) pg_malloc(PG_SHA256_DIGEST_LENGTH * 2 + 1);
	for (int i = 0; i < PG_SHA256_DIGEST_LENGTH; i++)
		snprintf(hex + i * 2, 3, "%02x", digest[i]);
	return hex;
}
