/*
 * repotree_store.cpp: the versioned store's SQL functions: writes with a
 * version each, reads, history, diff, revert, branches and merge, file
 * locks, search, and the agent policies that redirect or restrict writes.
 *
 * Everything runs through SPI in the caller's transaction with caller
 * values as statement parameters. No function may make a version's content
 * unreachable: contents that were moved to archive files are read back (and
 * checked against their recorded hash) rather than treated as empty.
 */
extern "C" {
#include "postgres.h"
#include "fmgr.h"
#include "funcapi.h"
#include "catalog/pg_type_d.h"
#include "commands/extension.h"
#include "commands/trigger.h"
#include "storage/proc.h"
#include "utils/lsyscache.h"
#include "common/cryptohash.h"
#include "executor/spi.h"
#include "mb/pg_wchar.h"
#include "miscadmin.h"
#include "utils/acl.h"
#include "utils/builtins.h"
#include "utils/rel.h"
#include "utils/memutils.h"
#include "utils/snapmgr.h"
#include "access/xact.h"
#include "utils/tuplestore.h"

#include "repotree.h"

// These macros sit inside the extern "C" block because the server looks up each function's info
// record in the loaded library by its plain name, which C++ name mangling would change.
PG_FUNCTION_INFO_V1(repotree_write);
PG_FUNCTION_INFO_V1(repotree_read);
PG_FUNCTION_INFO_V1(repotree_delete);
PG_FUNCTION_INFO_V1(repotree_rename);
PG_FUNCTION_INFO_V1(repotree_list);
PG_FUNCTION_INFO_V1(repotree_commit);
PG_FUNCTION_INFO_V1(repotree_history);
PG_FUNCTION_INFO_V1(repotree_diff);
PG_FUNCTION_INFO_V1(repotree_revert);
PG_FUNCTION_INFO_V1(repotree_branch_create);
PG_FUNCTION_INFO_V1(repotree_branch_list);
PG_FUNCTION_INFO_V1(repotree_branch_merge);
PG_FUNCTION_INFO_V1(repotree_branch_delete);
PG_FUNCTION_INFO_V1(repotree_lock_file);
PG_FUNCTION_INFO_V1(repotree_unlock_file);
PG_FUNCTION_INFO_V1(repotree_search);
PG_FUNCTION_INFO_V1(repotree_dml_guard);
}

#include "norvane/run_as.h"

#include <string_view>

/* ---- SPI helpers ---- */

void
rt_text_len(RtParams *p, const char *s, size_t len)
{
    // Each call appends one parameter, so the calls have to follow the order of $1, $2 and so on
    // in the statement. A null pointer is bound as SQL NULL: SPI reads 'n' in the nulls array as
    // null and a space as a value. The text is copied, so the caller's buffer need not outlive the
    // call.
    p->types[p->n] = TEXTOID;
    p->values[p->n] = s ? PointerGetDatum(cstring_to_text_with_len(s, (int) len)) : (Datum) 0;
    p->nulls[p->n] = s ? ' ' : 'n';
    p->n++;
}

// For strings that end in a NUL byte. A null pointer passes through as SQL NULL, which callers use
// for optional arguments such as the commit message.
void
rt_text(RtParams *p, const char *s)
{
    rt_text_len(p, s, s ? strlen(s) : 0);
}

// The integer and boolean binders have no null form; an optional value needs its default chosen
// before the call.
void
rt_int8(RtParams *p, int64 v)
{
    p->types[p->n] = INT8OID;
    p->values[p->n] = Int64GetDatum(v);
    p->nulls[p->n++] = ' ';
}

void
rt_int4(RtParams *p, int32 v)
{
    p->types[p->n] = INT4OID;
    p->values[p->n] = Int32GetDatum(v);
    p->nulls[p->n++] = ' ';
}

void
rt_bool(RtParams *p, bool v)
{
    p->types[p->n] = BOOLOID;
    p->values[p->n] = BoolGetDatum(v);
    p->nulls[p->n++] = ' ';
}

namespace {

/*
 * The statements are a fixed set: each is planned once per process and
 * kept, since parsing and planning cost more than running most of them. The
 * server's plan cache re-plans a kept plan when a table it depends on
 * changes.
 *
 * The extension's tables are named with the extension's schema: a caller's
 * search_path (a temporary table is found first) must never put another
 * table in place of the policy or the files.
 */
struct CachedPlan
{
    // The statement as the caller wrote it, before table names are qualified. It is the lookup
    // key, so cached_plan can compare it without building the qualified text again.
    char       *sql;
    int         nargs;
    // Holds at most 16 parameter types; cached_plan copies nargs of them without a check, so a
    // statement with more parameters needs a larger array.
    Oid         types[16];
    SPIPlanPtr  plan;
};

// Per-process state: entries 0 to plan_cache_used - 1 are filled. They are discarded together when
// the extension's schema changes, not one at a time.
constexpr int PLAN_CACHE_SIZE = 64;
CachedPlan  plan_cache[PLAN_CACHE_SIZE];
int         plan_cache_used = 0;
Oid         plan_cache_schema = InvalidOid;
// The local transaction id in which the schema was last looked up. A new transaction has another
// id, which is what makes extension_schema look again.
LocalTransactionId schema_checked_in = InvalidLocalTransactionId;
/* the extension (by OID) in which this process has seen branch "main" */
Oid         checked_extension = InvalidOid;
// Compared with checked_extension by OID, so dropping and creating the extension again, which
// gives it a new OID, makes ensure_main_branch look for the row once more.
Oid         main_branch_seen_in = InvalidOid;

// A table the statements use must be listed here, or qualify_tables leaves its name bare and it is
// resolved through the search path instead.
constexpr const char *table_names[] = {
    "repotree_files", "repotree_versions", "repotree_branches", "repotree_locks",
    "repotree_policies",
};

/* The statement with every table of the extension qualified by its schema. */
char *
qualify_tables(const char *sql, const char *schema)
{
    // Scans the statement byte by byte and puts the schema in front of listed names. With schema
    // s, "FROM repotree_files f" becomes "FROM s.repotree_files f". Quotes are not parsed, so a
    // listed name inside a string literal would be changed as well.
    StringInfoData out;
    const char *c = sql;

    initStringInfo(&out);
    while (*c)
    {
        bool        done = false;

        // A name counts only at the start of a word. A preceding letter, digit or underscore means
        // the middle of a longer identifier, and a preceding dot means the name is already
        // qualified.
        if (strncmp(c, "repotree_", 9) == 0 && (c == sql || !(isalnum((unsigned char) c[-1]) ||
                                                              c[-1] == '_' || c[-1] == '.')))
        {
            for (const char *t : table_names)
            {
                size_t      n = strlen(t);

                // The character after the name must end the word too, so a longer name that starts
                // with a listed one is left alone. The role name 'repotree_agent' in the policy
                // queries matches no entry and stays as it is.
                if (strncmp(c, t, n) == 0 && !(isalnum((unsigned char) c[n]) || c[n] == '_'))
                {
                    appendStringInfo(&out, "%s.%s", quote_identifier(schema), t);
                    c += n;
                    done = true;
                    break;
                }
            }
        }
        // No table name starts here, so one byte is copied and the scan moves on by one.
        if (!done)
            appendStringInfoChar(&out, *c++);
    }
    return out.data;
}

/* Once per transaction: the extension's schema, and kept plans dropped if it moved. */
Oid
extension_schema(void)
{
    // Repeated calls in one transaction return the remembered schema without touching the
    // catalogs.
    if (schema_checked_in != MyProc->vxid.lxid || !OidIsValid(plan_cache_schema))
    {
        // The lookup is told to accept a missing extension, so that the clearer error below is
        // raised instead of the catalog function's own.
        Oid         ext = get_extension_oid("repotree", true);
        Oid         schema = OidIsValid(ext) ? get_extension_schema(ext) : InvalidOid;

        checked_extension = ext;

        if (!OidIsValid(schema))
            ereport(ERROR, (errcode(ERRCODE_UNDEFINED_OBJECT),
                            errmsg("repotree: extension \"repotree\" is not installed")));
        // Kept plans were prepared from text naming the old schema, so none of them may be used
        // after a move. Plan and key string are both freed because both outlive the transaction.
        if (schema != plan_cache_schema)
        {
            for (int i = 0; i < plan_cache_used; i++)
            {
                SPI_freeplan(plan_cache[i].plan);
                pfree(plan_cache[i].sql);
            }
            plan_cache_used = 0;
            plan_cache_schema = schema;
        }
        schema_checked_in = MyProc->vxid.lxid;
    }
    return plan_cache_schema;
}

// Returns a plan for the statement, preparing it on first use. It calls extension_schema before
// searching, since that call may empty the cache. Needs an open SPI connection.
SPIPlanPtr
cached_plan(const char *sql, int nargs, const Oid *types)
{
    SPIPlanPtr  plan;
    Oid         schema = extension_schema();

    for (int i = 0; i < plan_cache_used; i++)
    {
        CachedPlan *c = &plan_cache[i];

        // The parameter types are part of the key: the same text with other types is a different
        // plan.
        if (c->nargs == nargs && memcmp(c->types, types, sizeof(Oid) * nargs) == 0 &&
            strcmp(c->sql, sql) == 0)
            return c->plan;
    }
    plan = SPI_prepare(qualify_tables(sql, get_namespace_name(schema)), nargs,
                       const_cast<Oid *>(types));
    if (plan == NULL)
        elog(ERROR, "repotree: cannot prepare statement: %s",
             SPI_result_code_string(SPI_result));
    // With all 64 slots taken the plan is still usable, but it is not kept: it belongs to the
    // current SPI connection and goes away at SPI_finish. Later calls with that statement prepare
    // it again.
    if (plan_cache_used == PLAN_CACHE_SIZE)
        return plan;
    // Without this the plan would be released at SPI_finish and the cache would hold a dangling
    // pointer. The key is copied to TopMemoryContext for the same reason, and because policy_flag
    // builds its statement in a stack buffer.
    SPI_keepplan(plan);
    plan_cache[plan_cache_used].sql = MemoryContextStrdup(TopMemoryContext, sql);
    plan_cache[plan_cache_used].nargs = nargs;
    memcpy(plan_cache[plan_cache_used].types, types, sizeof(Oid) * nargs);
    plan_cache[plan_cache_used].plan = plan;
    plan_cache_used++;
    return plan;
}

} // namespace

/*
 * Nonzero while a statement of this library runs. The store's tables are
 * written only by its functions, which check the agent policy, the write
 * scope and the locks and keep versions and checksums in step; their rows
 * are granted to every role only so that the functions can run as the
 * caller. The guard trigger refuses every other write. A counter of the
 * library's own, so no setting a user could change opens the tables.
 */
static int  rt_writing = 0;

/*
 * The library's statements resolve functions and operators with the path
 * pinned to pg_catalog, pg_temp: with the tables open to its own statements,
 * a caller's function first on the path (a now() of its own) would
 * otherwise run inside one of them and write the tables directly.
 */
uint64
rt_exec(const char *sql, RtParams *p)
{
    // Gives cached_plan a valid pointer to compare and copy from when there are no parameters;
    // zero bytes are read from it.
    static const Oid no_types[1] = {InvalidOid};
    int         n = p ? p->n : 0;
    // Volatile because it is set inside PG_TRY and read after it; a plain local could lose its
    // value across the longjmp that error handling uses.
    volatile int rc = 0;
    NorvaneRunAs scope;

    norvane_run_as_enter(&scope, InvalidOid, 0);
    // Raised before planning and execution, so that the guard trigger, which fires inside the
    // statement, finds it nonzero. It is a counter, so nested calls each undo just their own step.
    rt_writing++;
    PG_TRY();
    {
        SPIPlanPtr  plan = cached_plan(sql, n, n ? p->types : no_types);

        // The false argument means not read-only: SPI then advances the command counter and takes
        // a new snapshot for the statement. Later statements thus see the rows of earlier ones,
        // and repotree_write depends on this to see what was committed before it got its lock. The
        // 0 sets no row limit.
        rc = SPI_execute_plan(plan, n ? p->values : NULL, n ? p->nulls : NULL, false, 0);
    }
    PG_FINALLY();
    {
        // Runs on success and on error alike. If an error left the counter raised, direct writes
        // would pass the guard for the rest of the session.
        rt_writing--;
    }
    PG_END_TRY();
    norvane_run_as_leave(&scope);
    if (rc < 0)
        elog(ERROR, "repotree: statement failed: %s", SPI_result_code_string(rc));
    // The count and the rows stay in SPI's globals until the next rt_exec replaces them. Callers
    // must take what they need first, or save SPI_tuptable as repotree_branch_merge does.
    return SPI_processed;
}

// Rows count from 0 and columns from 1. NULL stands for a missing row as well as an SQL NULL, so
// callers can read row 0 without testing the row count. The string is a fresh copy that outlives
// the next statement but not spi_end.
char *
rt_get(uint64 row, int col)
{
    if (SPI_tuptable == NULL || row >= SPI_processed)
        return NULL;
    return SPI_getvalue(SPI_tuptable->vals[row], SPI_tuptable->tupdesc, col);
}

bool
rt_get_bool(uint64 row, int col, bool dflt)
{
    char       *v = rt_get(row, col);

    // Relies on the server's text form of a boolean, which is "t" or "f".
    return v ? (v[0] == 't') : dflt;
}

int64
rt_get_int8(uint64 row, int col, int64 dflt)
{
    char       *v = rt_get(row, col);

    return v ? strtoll(v, NULL, 10) : dflt;
}

/* ---- helpers shared with the workers ---- */

bool
repotree_path_is_valid(const char *path)
{
    // The same four rules as repotree_validate_path, answered with true or false instead of an
    // error. The two have to be changed together, or a path accepted by one would be refused by
    // the other.
    return path != NULL && path[0] != '\0' && strlen(path) <= REPOTREE_MAX_PATH &&
        path[0] != '/' && strstr(path, "..") == NULL;
}

void
repotree_validate_path(const char *path)
{
    if (path == NULL || path[0] == '\0')
        ereport(ERROR, (errcode(ERRCODE_INVALID_PARAMETER_VALUE),
                        errmsg("repotree: path cannot be empty")));
    // strlen counts bytes, so a path with multibyte characters reaches the limit with fewer
    // characters.
    if (strlen(path) > REPOTREE_MAX_PATH)
        ereport(ERROR, (errcode(ERRCODE_INVALID_PARAMETER_VALUE),
                        errmsg("repotree: path exceeds %d characters", REPOTREE_MAX_PATH)));
    if (path[0] == '/')
        ereport(ERROR, (errcode(ERRCODE_INVALID_PARAMETER_VALUE),
                        errmsg("repotree: absolute paths not allowed")));
    // Any two dots in a row are refused, not just a ".." directory step: "a..b" fails as well as
    // "../b".
    if (strstr(path, "..") != NULL)
        ereport(ERROR, (errcode(ERRCODE_INVALID_PARAMETER_VALUE),
                        errmsg("repotree: path traversal (..) not allowed")));
}

// Writes 64 lowercase hex digits and a terminating NUL, so out must have room for 65 bytes. The
// result is the checksum stored with files and versions and compared in a merge.
void
repotree_compute_sha256(const char *data, size_t len, char *out)
{
    pg_cryptohash_ctx *ctx = pg_cryptohash_create(PG_SHA256);
    uint8       digest[32];

    if (ctx == NULL || pg_cryptohash_init(ctx) < 0 ||
        pg_cryptohash_update(ctx, (const uint8 *) data, len) < 0 ||
        pg_cryptohash_final(ctx, digest, sizeof(digest)) < 0)
    {
        // Also reached when creating the context failed; freeing a null context is allowed. It is
        // freed before elog because elog does not return.
        pg_cryptohash_free(ctx);
        elog(ERROR, "repotree: could not compute SHA-256");
    }
    pg_cryptohash_free(ctx);
    // Each byte prints two digits and a NUL at offset 2 * i, and the next byte overwrites that
    // NUL. The last one lands at out[64] and ends the string.
    for (int i = 0; i < 32; i++)
        snprintf(out + 2 * i, 3, "%02x", digest[i]);
}

bool
is_binary_content(const char *data, size_t len)
{
    // A NUL byte marks content as binary. Only the first 8192 bytes are examined, which bounds the
    // cost for large contents.
    return memchr(data, '\0', Min(len, (size_t) 8192)) != NULL;
}

namespace {

struct MimeEntry
{
    std::string_view ext;
    const char *type;
};

// Extensions are compared exactly, dot and letter case included, so ".PY" does not match ".py".
constexpr MimeEntry mime_table[] = {
    {".py", "text/x-python"}, {".js", "text/javascript"}, {".ts", "text/typescript"},
    {".c", "text/x-c"}, {".h", "text/x-c"}, {".sql", "text/x-sql"}, {".java", "text/x-java"},
    {".go", "text/x-go"}, {".rs", "text/x-rust"}, {".rb", "text/x-ruby"},
    {".sh", "text/x-shellscript"}, {".md", "text/markdown"}, {".zip", "application/zip"},
    {".json", "application/json"}, {".yaml", "text/yaml"}, {".yml", "text/yaml"},
    {".xml", "text/xml"}, {".html", "text/html"}, {".css", "text/css"}, {".csv", "text/csv"},
    {".txt", "text/plain"}, {".png", "image/png"}, {".jpg", "image/jpeg"},
    {".jpeg", "image/jpeg"}, {".gif", "image/gif"}, {".pdf", "application/pdf"},
    {".tar", "application/x-tar"},
};

} // namespace

const char *
guess_mime_type(const char *path)
{
    const char *dot = strrchr(path, '.');

    // The two fallbacks differ: a path with no dot, such as "Makefile", is taken as plain text,
    // while an extension missing from the table gives the generic binary type.
    if (dot == NULL)
        return "text/plain";
    for (const MimeEntry &m : mime_table)
        if (m.ext == dot)
            return m.type;
    return "application/octet-stream";
}

namespace {

/* Glob matching without flags: '*' crosses '/', a leading '.' is ordinary. */
bool
glob_match(const char *p, const char *s)
{
    // Each turn consumes one pattern element and the text it matches. The pattern must cover the
    // whole string, not just a part of it.
    while (*p)
    {
        switch (*p)
        {
            case '*':
                // A run of stars means the same as one star. Skipping it here avoids a further
                // level of recursion for each extra star.
                while (*p == '*')
                    p++;
                if (*p == '\0')
                    return true;
                // Tries the rest of the pattern at every position, the empty end included. For
                // "*.c" against "src/a.c" the remainder ".c" fails at "src/a.c", "rc/a.c" and so
                // on until it matches at ".c".
                for (const char *t = s;; t++)
                {
                    if (glob_match(p, t))
                        return true;
                    if (*t == '\0')
                        return false;
                }
            case '?':
                if (*s == '\0')
                    return false;
                p++, s++;
                break;
            case '[':
                {
                    const char *q = p + 1;
                    bool        negate = false;
                    bool        matched = false;

                    if (*q == '!' || *q == '^')
                        negate = true, q++;
                    /* find the closing bracket; the first member may be ']' */
                    const char *end = q + (*q == ']' ? 1 : 0);

                    // In "[]a]" the search starts after the first ']', so the set holds ']' and
                    // 'a'. For "[]" it finds no second bracket, and the '[' is then matched
                    // literally.
                    while (*end && *end != ']')
                        end++;
                    if (*end != ']')
                    {
                        /* no closing bracket: a literal '[' */
                        if (*s != '[')
                            return false;
                        p++, s++;
                        break;
                    }
                    if (*s == '\0')
                        return false;
                    for (const char *m = q; m < end; m++)
                    {
                        // A dash makes a range only with a member on both sides before the
                        // bracket. "[a-c]" accepts a, b and c, while "[a-]" accepts 'a' or '-'.
                        // The bounds are compared as unsigned bytes, so bytes above 127 sort after
                        // ASCII.
                        if (m[1] == '-' && m + 2 < end)
                        {
                            if ((unsigned char) *s >= (unsigned char) m[0] &&
                                (unsigned char) *s <= (unsigned char) m[2])
                                matched = true;
                            // Moves to the upper bound; the loop's own m++ then steps past it.
                            m += 2;
                        }
                        else if (*m == *s)
                            matched = true;
                    }
                    // Fails in both wrong cases: not in a plain set, or in a negated one. "[!a]"
                    // against 'a' has matched and negate both true, so it returns false.
                    if (matched == negate)
                        return false;
                    p = end + 1, s++;
                    break;
                }
            case '\\':
                // A backslash makes the next pattern character literal, so "\*" matches a star. A
                // backslash at the very end of the pattern has nothing to escape and matches
                // itself.
                if (p[1] != '\0')
                    p++;
                /* FALLTHROUGH */
            default:
                // Also covers the end of the string: *p is not NUL here, so it differs from a NUL
                // in *s and the match fails before s can run past the end.
                if (*p != *s)
                    return false;
                p++, s++;
                break;
        }
    }
    return *s == '\0';
}

bool
repotree_check_scope(const char *path, const char *scope)
{
    const char *c = scope;

    if (scope[0] == '\0' || strcmp(scope, "*") == 0)
        return true;
    while (*c)
    {
        const char *comma = strchr(c, ',');
        size_t      n = comma ? (size_t) (comma - c) : strlen(c);
        char       *pat;

        // Spaces after a comma are dropped so that a list may be written "a, b". Spaces before a
        // comma stay part of the pattern.
        while (n > 0 && *c == ' ')
            c++, n--;
        pat = pnstrdup(c, n);
        if (glob_match(pat, path))
            return true;
        if (!comma)
            break;
        // After a trailing comma this points at the terminating NUL, so the loop ends without
        // testing an empty pattern.
        c = comma + 1;
    }
    return false;
}

char *
current_user_name(void)
{
    // The effective user, so it follows SET ROLE rather than naming the login role. An unknown id
    // raises an error instead of returning NULL.
    return GetUserNameFromId(GetUserId(), false);
}

bool
current_user_is_agent(void)
{
    // Looks for a direct membership row in the role; membership through another role does not
    // count. If the role does not exist, the join is empty and the answer is false.
    rt_exec("SELECT 1 FROM pg_catalog.pg_auth_members m "
            "JOIN pg_catalog.pg_roles r ON r.oid = m.roleid "
            "WHERE r.rolname = 'repotree_agent' AND m.member = "
            "(SELECT oid FROM pg_catalog.pg_roles WHERE rolname = current_user)", NULL);
    return SPI_processed > 0;
}

/* The default policy's boolean column, false when there is no row or it is NULL. */
bool
policy_flag(const char *column)
{
    char        sql[256];

    // The column name is pasted into the SQL, so callers must pass a fixed name and not user
    // input. Each column gives a different statement and so takes its own slot in the plan cache.
    snprintf(sql, sizeof(sql),
             "SELECT %s FROM repotree_policies WHERE policy_name = 'default'", column);
    rt_exec(sql, NULL);
    return rt_get_bool(0, 1, false);
}

// Decides which branch a write really goes to. A request for "main" by an agent, with
// auto_branch_on_agent set, becomes "agent/" plus the user name: user bot1 gets "agent/bot1". Any
// other request is returned unchanged. Callers must use the returned name in all later statements.
const char *
check_branch_policy(const char *requested)
{
    char       *user;
    char       *branch;
    RtParams    p = {};

    // The cheap string test comes first, so writes to other branches run no policy or membership
    // query here.
    if (strcmp(requested, "main") != 0 || !policy_flag("auto_branch_on_agent") ||
        !current_user_is_agent())
        return requested;
    user = current_user_name();
    branch = psprintf("agent/%s", user);
    rt_text(&p, branch);
    rt_text(&p, user);
    // The conflict clause lets later writes by the same user reuse the branch instead of failing
    // on its name.
    rt_exec("INSERT INTO repotree_branches (name, parent_branch, is_agent, agent_name, status, "
            "created_by) VALUES ($1, 'main', true, $2, 'active', current_user) "
            "ON CONFLICT (name) DO NOTHING", &p);
    ereport(NOTICE, (errmsg("repotree: agent auto-branched to '%s'", branch)));
    return branch;
}

void
check_agent_scope_policy(const char *path)
{
    char       *scope;

    rt_exec("SELECT agent_write_scope FROM repotree_policies WHERE policy_name = 'default'", NULL);
    scope = rt_get(0, 1);
    // A missing policy row or a NULL scope means no restriction. The caller's role is not looked
    // at here, so a scope that is set applies to whoever calls. The error aborts the transaction,
    // undoing anything written before the check.
    if (scope != NULL && !repotree_check_scope(path, scope))
        ereport(ERROR, (errcode(ERRCODE_INSUFFICIENT_PRIVILEGE),
                        errmsg("repotree: path '%s' outside agent_write_scope '%s'", path, scope)));
}

// A 31-based rolling hash over path and then branch, wrapping at 32 bits, so the key is never
// negative. Path "a" with branch "b" gives 97 * 31 + 98 = 3105. Two files with equal keys share a
// lock, which makes them block each other but mixes no data. Write, lock and unlock must compute
// the same key.
int64
get_advisory_lock_key(const char *path, const char *branch)
{
    uint32      h = 0;

    // Read as unsigned char so that bytes above 127 add the same amount on platforms where plain
    // char is signed.
    for (const unsigned char *c = (const unsigned char *) path; *c; c++)
        h = h * 31 + *c;
    for (const unsigned char *c = (const unsigned char *) branch; *c; c++)
        h = h * 31 + *c;
    return (int64) h;
}

char *
arg_text(FunctionCallInfo fcinfo, int n)
{
    // The argument count is tested first, so an SQL declaration with fewer arguments acts as if
    // the remaining ones were NULL.
    return (PG_NARGS() > n && !PG_ARGISNULL(n)) ? text_to_cstring(PG_GETARG_TEXT_PP(n)) : NULL;
}

const char *
arg_branch(FunctionCallInfo fcinfo, int n)
{
    char       *b = arg_text(fcinfo, n);

    // The one place where the default branch is chosen for the SQL functions: a NULL or absent
    // argument means "main".
    return b ? b : "main";
}

void
null_error(const char *msg)
{
    ereport(ERROR, (errcode(ERRCODE_NULL_VALUE_NOT_ALLOWED), errmsg("%s", msg)));
}

/*
 * Branch "main" is made on first use, not by the install script: its row is
 * users' data (they update it) and is dumped with the others, so a restore,
 * which runs the script before loading the rows, would otherwise meet a
 * second "main". A read-only transaction leaves it to the next writer.
 */
void
ensure_main_branch(void)
{
    // Called for its side effect: it refreshes checked_extension, which the next line compares.
    extension_schema();
    if (main_branch_seen_in == checked_extension)
        return;
    rt_exec("SELECT 1 FROM repotree_branches WHERE name = 'main'", NULL);
    if (SPI_processed == 0)
    {
        // Returns without setting main_branch_seen_in, so the next call in this process looks for
        // the row again.
        if (XactReadOnly)
            return;
        rt_exec("INSERT INTO repotree_branches (name) VALUES ('main') "
                "ON CONFLICT (name) DO NOTHING", NULL);
    }
    main_branch_seen_in = checked_extension;
}

// Opens the SPI connection that the rt_ functions need. From here palloc uses SPI's own memory,
// which SPI_finish frees, so a value returned to the caller must be allocated before this call,
// after spi_end, or in the caller's context.
void
spi_begin(void)
{
    SPI_connect();
    PushActiveSnapshot(GetTransactionSnapshot());
    ensure_main_branch();
}

// Undoes spi_begin in reverse order. Error paths do not reach it; the transaction's abort releases
// the snapshot and the SPI connection.
void
spi_end(void)
{
    PopActiveSnapshot();
    SPI_finish();
}

/* Adds the next version of a file; NULL content records a deletion. */
void
add_version(int64 file_id, const char *content, size_t len, const char *checksum,
            const char *msg)
{
    RtParams    p = {};

    // The number comes from max + 1 over the file's own versions. An aggregate without GROUP BY
    // returns a row even over no rows, so a file with no versions gets 0 + 1 = 1. A NULL content
    // with a NULL checksum is what fetch_version later reads as a deletion.
    rt_int8(&p, file_id);
    rt_text_len(&p, content, len);
    rt_text(&p, checksum);
    rt_int8(&p, content ? (int64) len : 0);
    rt_text(&p, msg);
    rt_exec("INSERT INTO repotree_versions (file_id, version_num, content, checksum, size_bytes, "
            "commit_msg, committed_by) "
            "SELECT $1, coalesce(max(version_num), 0) + 1, $2, $3, $4, $5, current_user "
            "FROM repotree_versions WHERE file_id = $1", &p);
}

/* Copies the current result's rows into the set-returning function's store. */
void
emit_rows(ReturnSetInfo *rsinfo, int ncols)
{
    for (uint64 r = 0; r < SPI_processed; r++)
    {
        // Room for 8 columns, so ncols must not exceed that; the callers pass 5 or 6.
        // InitMaterializedSRF must have run first, as it creates the store and the descriptor.
        Datum       values[8];
        bool        nulls[8];

        for (int c = 0; c < ncols; c++)
            values[c] = SPI_getbinval(SPI_tuptable->vals[r], SPI_tuptable->tupdesc, c + 1,
                                      &nulls[c]);
        // The values are passed in binary form, so the query's column types and order must match
        // the function's declared result. The store makes its own copy of each row, which is why
        // the rows survive spi_end.
        tuplestore_putvalues(rsinfo->setResult, rsinfo->setDesc, values, nulls);
    }
}

// What fetch_version found. When found is false the rest is zero or null. The strings are in SPI
// memory and must be used before spi_end.
struct VersionContent
{
    bool        found;
    bool        deletion;
    char       *content;
    size_t      len;
    char       *checksum;
};

/*
 * The content of one version of a file, read back from its archive when the
 * policy worker moved it out of the table.
 */
VersionContent
fetch_version(const char *path, const char *branch, int32 version)
{
    VersionContent vc = {};
    RtParams    p = {};

    rt_text(&p, path);
    rt_text(&p, branch);
    rt_int4(&p, version);
    rt_exec("SELECT v.content, v.checksum, v.is_archived, v.archive_path "
            "FROM repotree_versions v JOIN repotree_files f ON f.file_id = v.file_id "
            "WHERE f.path = $1 AND f.branch = $2 AND v.version_num = $3", &p);
    if (SPI_processed == 0)
        return vc;
    vc.found = true;
    // Content and checksum are read before the archive call, since repotree_archived_content runs
    // a statement of its own and replaces the current result.
    vc.content = rt_get(0, 1);
    vc.checksum = rt_get(0, 2);
    if (rt_get_bool(0, 3, false))
        vc.content = repotree_archived_content(path, version, rt_get(0, 4), vc.checksum, &vc.len);
    else if (vc.content)
        vc.len = strlen(vc.content);
    // A deletion is recognised by both values missing, which is how add_version stores one.
    // Missing content alone does not make a version a deletion.
    vc.deletion = vc.content == NULL && vc.checksum == NULL;
    return vc;
}

} // namespace

/*
 * Archives live only under the default policy's archive directory: a row
 * naming anything else is not followed.
 */
char *
repotree_archived_content(const char *path, int32 version, const char *archive_path,
                          const char *checksum, size_t *len)
{
    char       *dir;
    char       *why = NULL;
    char       *data;

    rt_exec("SELECT archive_storage_path FROM repotree_policies WHERE policy_name = 'default'",
            NULL);
    dir = rt_get(0, 1);
    // The directory must be a whole leading part of the path: with "/var/a" the file "/var/a/x"
    // passes, but "/var/ab/x" fails because the character after the prefix is not '/'. Without a
    // checksum there is nothing to verify the file against, so that is refused too.
    if (archive_path == NULL || checksum == NULL || dir == NULL || dir[0] == '\0' ||
        strncmp(archive_path, dir, strlen(dir)) != 0 || archive_path[strlen(dir)] != '/' ||
        strstr(archive_path, "/../") != NULL)
        ereport(ERROR, (errcode(ERRCODE_OBJECT_NOT_IN_PREREQUISITE_STATE),
                        errmsg("repotree: version %d of '%s' is archived outside the archive directory",
                               version, path),
                        errdetail("Archive file: \"%s\".", archive_path ? archive_path : "")));
    data = rt_read_archive(archive_path, checksum, len, &why);
    if (data == NULL)
        ereport(ERROR, (errcode(ERRCODE_DATA_CORRUPTED),
                        errmsg("repotree: cannot read archived version %d of '%s': %s",
                               version, path, why),
                        errdetail("Archive file: \"%s\".", archive_path)));
    // Archive bytes come from disk and have not passed the server's text input checks. A NUL would
    // cut the content short wherever it is used as a C string, and invalid encoding must not enter
    // a text column. The true argument asks for a result instead of an error.
    if (memchr(data, '\0', *len) != NULL || !pg_verifymbstr(data, (int) *len, true))
        ereport(ERROR, (errcode(ERRCODE_DATA_CORRUPTED),
                        errmsg("repotree: archived version %d of '%s' is not valid text",
                               version, path)));
    return data;
}

/*
 * The file row and its next version, written only when lk.locked: $1 path,
 * $2 content, $3 size, $4 type, $5 binary flag, $6 hash, $7 branch, $8
 * message. New content replaces an offloaded copy, whose disk name then no
 * longer applies.
 */
#define WRITE_ROW_CTES \
    "f AS (INSERT INTO repotree_files AS f (path, content, size_bytes, mime_type, is_binary, " \
    "checksum, branch, created_by, updated_at) " \
    "SELECT $1, $2, $3, $4, $5, $6, $7, current_user, now() FROM lk WHERE lk.locked " \
    "ON CONFLICT (path, branch) DO UPDATE SET content = excluded.content, " \
    "size_bytes = excluded.size_bytes, mime_type = excluded.mime_type, " \
    "is_binary = excluded.is_binary, checksum = excluded.checksum, updated_at = now(), " \
    "is_deleted = false, metadata = f.metadata - 'binary_disk_path' RETURNING file_id), " \
    "v AS (INSERT INTO repotree_versions (file_id, version_num, content, checksum, size_bytes, " \
    "commit_msg, committed_by) " \
    "SELECT f.file_id, coalesce((SELECT max(w.version_num) FROM repotree_versions w " \
    "WHERE w.file_id = f.file_id), 0) + 1, $2, $6, $3, $8, current_user FROM f " \
    "RETURNING file_id) "

// Stores new content as the file's current row and next version, and returns the file id. The lock
// is tried without waiting, so a concurrent writer of the same path and branch gets an error at
// once. The lock lasts until the transaction ends, so the version number stays unique until it is
// visible to others.
extern "C" Datum
repotree_write(PG_FUNCTION_ARGS)
{
    char       *path;
    text       *content;
    const char *branch;
    char       *msg;
    char        sum[65];
    const char *data;
    size_t      len;
    int64       file_id = 0;
    const char *requested;
    char       *scope;
    bool        redirect;
    bool        locked;
    RtParams    p = {};
    RtParams    lock_params = {};

    if (PG_ARGISNULL(0) || PG_ARGISNULL(1))
        null_error("repotree: path and content cannot be NULL");
    path = text_to_cstring(PG_GETARG_TEXT_PP(0));
    content = PG_GETARG_TEXT_PP(1);
    data = VARDATA_ANY(content);
    len = VARSIZE_ANY_EXHDR(content);
    msg = arg_text(fcinfo, 3);
    repotree_validate_path(path);
    repotree_compute_sha256(data, len, sum);

    requested = arg_branch(fcinfo, 2);
    spi_begin();

    /*
     * Policy, agent redirect and the path lock come first, in a statement of
     * their own: the rows are written by the next statement, whose snapshot
     * is taken after the lock is held, so it sees the version the previous
     * holder committed. Read in the lock's own statement, the latest version
     * could predate it and two writers would number their versions alike.
     */
    rt_text(&p, path);
    // The argument's own datum is bound directly, which saves rt_text_len's extra copy of what may
    // be a large content.
    p.types[p.n] = TEXTOID;
    p.values[p.n] = PointerGetDatum(content);
    p.nulls[p.n++] = ' ';
    rt_int8(&p, (int64) len);
    rt_text(&p, guess_mime_type(path));
    rt_bool(&p, is_binary_content(data, len));
    rt_text(&p, sum);
    rt_text(&p, requested);
    rt_text(&p, msg);
    // Parameters 9 and 10 are the lock key and the is-main flag. They do not belong to the row
    // statement; they are kept here to be copied into lock_params, and dropped when p.n is set to
    // 8.
    rt_int8(&p, get_advisory_lock_key(path, requested));
    rt_bool(&p, strcmp(requested, "main") == 0);
    lock_params.n = 2;
    lock_params.types[0] = INT8OID;
    lock_params.values[0] = p.values[8];
    lock_params.nulls[0] = ' ';
    lock_params.types[1] = BOOLOID;
    lock_params.values[1] = p.values[9];
    lock_params.nulls[1] = ' ';
    // Scope, redirect and lock in one round trip. The LEFT JOIN from a single row gives a result
    // even with no default policy: scope is then NULL and redirect false. When the write will be
    // redirected the CASE yields NULL and takes no lock, because the requested branch is not the
    // one that will be written.
    rt_exec("WITH pol AS MATERIALIZED (SELECT p.agent_write_scope AS scope, "
            "$2 AND coalesce(p.auto_branch_on_agent, false) "
            "AND EXISTS (SELECT 1 FROM pg_catalog.pg_auth_members m "
            "JOIN pg_catalog.pg_roles ar ON ar.oid = m.roleid "
            "WHERE ar.rolname = 'repotree_agent' AND m.member = "
            "(SELECT oid FROM pg_catalog.pg_roles WHERE rolname = current_user)) AS redirect "
            "FROM (SELECT 1) one LEFT JOIN repotree_policies p ON p.policy_name = 'default') "
            "SELECT pol.scope, pol.redirect, CASE WHEN NOT pol.redirect "
            "THEN pg_catalog.pg_try_advisory_xact_lock($1) END FROM pol", &lock_params);
    scope = rt_get(0, 1);
    redirect = rt_get_bool(0, 2, false);
    locked = rt_get_bool(0, 3, false);
    if (scope != NULL && !repotree_check_scope(path, scope))
        ereport(ERROR, (errcode(ERRCODE_INSUFFICIENT_PRIVILEGE),
                        errmsg("repotree: path '%s' outside agent_write_scope '%s'", path, scope)));
    branch = requested;
    // The branch has changed, so the branch parameter and the lock key are replaced together and
    // the lock is tried for the new branch. Left with the old key, the write would not exclude
    // other writers of the agent branch.
    if (redirect)
    {
        branch = check_branch_policy(requested);
        p.values[6] = PointerGetDatum(cstring_to_text(branch));
        p.values[8] = Int64GetDatum(get_advisory_lock_key(path, branch));
        lock_params.n = 1;
        lock_params.values[0] = p.values[8];
        rt_exec("SELECT pg_catalog.pg_try_advisory_xact_lock($1)", &lock_params);
        locked = rt_get_bool(0, 1, false);
    }
    if (locked)
    {
        // The row statement refers to $1 to $8, so the two extra parameters are cut off before
        // planning. One statement upserts the file and inserts the version: a file at version 3
        // gets version 4, and a new one gets 1.
        p.n = 8;
        rt_exec("WITH lk AS (SELECT true AS locked), " WRITE_ROW_CTES
                "SELECT (SELECT file_id FROM v)", &p);
        file_id = rt_get_int8(0, 1, 0);
    }
    if (!locked)
        ereport(ERROR, (errcode(ERRCODE_LOCK_NOT_AVAILABLE),
                        errmsg("repotree: could not acquire lock on '%s' branch '%s'", path, branch)));
    spi_end();
    PG_RETURN_INT64(file_id);
}

extern "C" Datum
repotree_read(PG_FUNCTION_ARGS)
{
    MemoryContext caller = CurrentMemoryContext;
    char       *path;
    const char *branch;
    char       *v;
    text       *result = NULL;
    RtParams    p = {};

    if (PG_ARGISNULL(0))
        null_error("repotree: path cannot be NULL");
    path = text_to_cstring(PG_GETARG_TEXT_PP(0));
    repotree_validate_path(path);
    branch = arg_branch(fcinfo, 1);
    spi_begin();
    rt_text(&p, path);
    rt_text(&p, branch);
    // Without a version argument the file's current row answers. A missing or deleted file gives
    // no row, and the function then returns NULL.
    if (PG_ARGISNULL(2))
        rt_exec("SELECT content FROM repotree_files "
                "WHERE path = $1 AND branch = $2 AND NOT is_deleted", &p);
    else
    {
        rt_int4(&p, PG_GETARG_INT32(2));
        rt_exec("SELECT v.content FROM repotree_versions v "
                "JOIN repotree_files f ON f.file_id = v.file_id "
                "WHERE f.path = $1 AND f.branch = $2 AND v.version_num = $3 "
                "AND NOT v.is_archived", &p);
    }
    v = rt_get(0, 1);
    if (v)
    {
        // The result is built in the caller's memory context because spi_end frees everything
        // allocated since spi_begin, v included.
        MemoryContext old = MemoryContextSwitchTo(caller);

        result = cstring_to_text(v);
        MemoryContextSwitchTo(old);
    }
    spi_end();
    if (result == NULL)
        PG_RETURN_NULL();
    PG_RETURN_TEXT_P(result);
}

// Marks the file deleted and records that as a version of its own; the row and its earlier
// versions stay. Returns false when there is no live file, so deleting twice adds one version, not
// two.
extern "C" Datum
repotree_delete(PG_FUNCTION_ARGS)
{
    char       *path;
    const char *branch;
    char       *msg;
    bool        done = false;
    RtParams    p = {};

    if (PG_ARGISNULL(0))
        null_error("repotree: path cannot be NULL");
    path = text_to_cstring(PG_GETARG_TEXT_PP(0));
    repotree_validate_path(path);
    msg = arg_text(fcinfo, 2);
    spi_begin();
    check_agent_scope_policy(path);
    branch = check_branch_policy(arg_branch(fcinfo, 1));
    rt_text(&p, path);
    rt_text(&p, branch);
    rt_exec("UPDATE repotree_files SET is_deleted = true, updated_at = now() "
            "WHERE path = $1 AND branch = $2 AND NOT is_deleted RETURNING file_id", &p);
    if (SPI_processed > 0)
    {
        // The default message means a deletion never has a NULL message, so a later
        // repotree_commit, which fills in NULL messages, leaves it alone.
        add_version(rt_get_int8(0, 1, 0), NULL, 0, NULL, msg ? msg : "file deleted");
        done = true;
    }
    spi_end();
    PG_RETURN_BOOL(done);
}

// Changes the path on the existing row. The versions refer to the file's id, so the history
// follows the file to its new path. Returns false when there is no live file at the old path.
extern "C" Datum
repotree_rename(PG_FUNCTION_ARGS)
{
    char       *from;
    char       *to;
    const char *branch;
    bool        done;
    RtParams    p = {};

    if (PG_ARGISNULL(0) || PG_ARGISNULL(1))
        null_error("repotree: paths cannot be NULL");
    from = text_to_cstring(PG_GETARG_TEXT_PP(0));
    to = text_to_cstring(PG_GETARG_TEXT_PP(1));
    repotree_validate_path(from);
    repotree_validate_path(to);
    spi_begin();
    // Both ends are checked, so a file can be moved neither out of the allowed scope nor into it
    // from outside.
    check_agent_scope_policy(from);
    check_agent_scope_policy(to);
    branch = check_branch_policy(arg_branch(fcinfo, 2));
    rt_text(&p, from);
    rt_text(&p, to);
    // The type is derived from the name, so it is recomputed for the new one: renaming "a.txt" to
    // "a.md" changes text/plain to text/markdown.
    rt_text(&p, guess_mime_type(to));
    rt_text(&p, branch);
    done = rt_exec("UPDATE repotree_files SET path = $2, mime_type = $3, updated_at = now() "
                   "WHERE path = $1 AND branch = $4 AND NOT is_deleted", &p) > 0;
    spi_end();
    PG_RETURN_BOOL(done);
}

extern "C" Datum
repotree_list(PG_FUNCTION_ARGS)
{
    ReturnSetInfo *rsinfo = (ReturnSetInfo *) fcinfo->resultinfo;
    const char *branch = arg_branch(fcinfo, 0);
    char       *pattern = arg_text(fcinfo, 1);
    RtParams    p = {};

    InitMaterializedSRF(fcinfo, 0);
    spi_begin();
    rt_text(&p, branch);
    if (pattern == NULL || strcmp(pattern, "*") == 0)
        rt_exec("SELECT path, size_bytes, mime_type, updated_at, created_by FROM repotree_files "
                "WHERE branch = $1 AND NOT is_deleted ORDER BY path", &p);
    else
    {
        StringInfoData like;

        initStringInfo(&like);
        for (const char *c = pattern; *c; c++)
        {
            if (*c == '%' || *c == '_' || *c == '\\')
                appendStringInfoChar(&like, '\\'), appendStringInfoChar(&like, *c);
            else if (*c == '*')
                appendStringInfoChar(&like, '%');
            else if (*c == '?')
                appendStringInfoChar(&like, '_');
            else
                appendStringInfoChar(&like, *c);
        }
        rt_text(&p, like.data);
        rt_exec("SELECT path, size_bytes, mime_type, updated_at, created_by FROM repotree_files "
                "WHERE branch = $1 AND NOT is_deleted AND path LIKE $2 ORDER BY path", &p);
    }
    emit_rows(rsinfo, 5);
    spi_end();
    return (Datum) 0;
}

// Gives a message to the versions on a branch that have none yet; versions that already carry one
// are not changed. Returns the number of versions updated, which can exceed the number of files.
extern "C" Datum
repotree_commit(PG_FUNCTION_ARGS)
{
    char       *paths;
    uint64      n;
    RtParams    p = {};

    if (PG_ARGISNULL(0) || PG_ARGISNULL(1))
        null_error("repotree: branch and message cannot be NULL");
    paths = arg_text(fcinfo, 2);
    spi_begin();
    rt_text(&p, text_to_cstring(PG_GETARG_TEXT_PP(0)));
    rt_text(&p, text_to_cstring(PG_GETARG_TEXT_PP(1)));
    if (paths)
    {
        // The paths arrive as text and are cast by the server, so they are written as an array
        // literal such as {src/a.c,src/b.c}. A malformed literal raises an error there.
        rt_text(&p, paths);
        n = rt_exec("UPDATE repotree_versions v SET commit_msg = $2 FROM repotree_files f "
                    "WHERE f.file_id = v.file_id AND f.branch = $1 AND v.commit_msg IS NULL "
                    "AND f.path = ANY ($3::text[])", &p);
    }
    else
        n = rt_exec("UPDATE repotree_versions v SET commit_msg = $2 FROM repotree_files f "
                    "WHERE f.file_id = v.file_id AND f.branch = $1 AND v.commit_msg IS NULL", &p);
    spi_end();
    PG_RETURN_INT64((int64) n);
}

// Lists versions newest first, 20 unless a limit is given. Deleted files are not filtered out, so
// the history of a removed file, its deletion included, can still be listed.
extern "C" Datum
repotree_history(PG_FUNCTION_ARGS)
{
    ReturnSetInfo *rsinfo = (ReturnSetInfo *) fcinfo->resultinfo;
    char       *path;
    RtParams    p = {};

    if (PG_ARGISNULL(0))
        null_error("repotree: path cannot be NULL");
    path = text_to_cstring(PG_GETARG_TEXT_PP(0));
    repotree_validate_path(path);
    InitMaterializedSRF(fcinfo, 0);
    spi_begin();
    rt_text(&p, path);
    rt_text(&p, arg_branch(fcinfo, 1));
    rt_int4(&p, PG_ARGISNULL(2) ? 20 : PG_GETARG_INT32(2));
    rt_exec("SELECT v.version_num, v.commit_msg, v.committed_by, v.committed_at, v.size_bytes "
            "FROM repotree_versions v JOIN repotree_files f ON f.file_id = v.file_id "
            "WHERE f.path = $1 AND f.branch = $2 ORDER BY v.version_num DESC LIMIT $3", &p);
    emit_rows(rsinfo, 5);
    spi_end();
    return (Datum) 0;
}

namespace {

/* Non-empty lines of a text, in place. */
char **
split_lines(char *s, int *n)
{
    int         cap = 16;
    // Allocated before the null test, so callers get a valid array and a count of 0 for missing
    // content and need no special case.
    char      **lines = (char **) palloc(sizeof(char *) * cap);
    char       *tok;
    char       *save = NULL;

    *n = 0;
    if (s == NULL)
        return lines;
    // strtok_r writes NULs into s, and the returned pointers refer to that buffer. The caller must
    // pass a private copy and keep it as long as the lines are used.
    for (tok = strtok_r(s, "\n", &save); tok; tok = strtok_r(NULL, "\n", &save))
    {
        if (*n == cap)
        {
            cap *= 2;
            lines = (char **) repalloc(lines, sizeof(char *) * cap);
        }
        lines[(*n)++] = tok;
    }
    return lines;
}

} // namespace

// Compares two versions position by position and does not search for moved or inserted lines. From
// "x, y" to "x, z, y" it reports y replaced by z at position 2 and then an added y. A version with
// no content, such as a deletion, counts as having no lines.
extern "C" Datum
repotree_diff(PG_FUNCTION_ARGS)
{
    MemoryContext caller = CurrentMemoryContext;
    char       *path;
    const char *branch;
    int32       va,
                vb;
    VersionContent a,
                b;
    StringInfoData out;
    char      **la,
              **lb;
    int         na,
                nb,
                i;
    text       *result;

    if (PG_ARGISNULL(0) || PG_ARGISNULL(1) || PG_ARGISNULL(2))
        null_error("repotree: path and versions cannot be NULL");
    path = text_to_cstring(PG_GETARG_TEXT_PP(0));
    va = PG_GETARG_INT32(1);
    vb = PG_GETARG_INT32(2);
    branch = arg_branch(fcinfo, 3);
    repotree_validate_path(path);
    spi_begin();
    a = fetch_version(path, branch, va);
    b = fetch_version(path, branch, vb);

    initStringInfo(&out);
    appendStringInfo(&out, "--- %s (v%d)\n+++ %s (v%d)\n", path, va, path, vb);
    la = split_lines(a.content, &na);
    lb = split_lines(b.content, &nb);
    // The index is declared outside the loop because the two loops below continue from it.
    for (i = 0; i < na && i < nb; i++)
        if (strcmp(la[i], lb[i]) != 0)
            appendStringInfo(&out, "@@ line %d @@\n-%s\n+%s\n", i + 1, la[i], lb[i]);
    // At most one of these two loops runs, since the first loop ended when the shorter side ran
    // out. The longer side's remainder is then all added or all removed lines.
    for (int j = i; j < nb; j++)
        appendStringInfo(&out, "+%s\n", lb[j]);
    for (int j = i; j < na; j++)
        appendStringInfo(&out, "-%s\n", la[j]);
    {
        MemoryContext old = MemoryContextSwitchTo(caller);

        result = cstring_to_text_with_len(out.data, out.len);
        MemoryContextSwitchTo(old);
    }
    spi_end();
    PG_RETURN_TEXT_P(result);
}

// Makes an old version current by adding a new one on top, so nothing in the history is removed:
// reverting a file at version 5 to version 2 creates version 6. Returns false when the version
// does not exist.
extern "C" Datum
repotree_revert(PG_FUNCTION_ARGS)
{
    char       *path;
    const char *branch;
    int32       version;
    VersionContent vc;
    char       *msg;
    bool        done = false;
    RtParams    p = {};

    if (PG_ARGISNULL(0) || PG_ARGISNULL(1))
        null_error("repotree: path and version cannot be NULL");
    path = text_to_cstring(PG_GETARG_TEXT_PP(0));
    version = PG_GETARG_INT32(1);
    repotree_validate_path(path);
    spi_begin();
    check_agent_scope_policy(path);
    // The version is looked up after the redirect, so an agent's revert is resolved against the
    // versions of its own branch and not those of "main".
    branch = check_branch_policy(arg_branch(fcinfo, 2));
    vc = fetch_version(path, branch, version);
    msg = psprintf("reverted to version %d", version);
    if (vc.found)
    {
        rt_text(&p, path);
        rt_text(&p, branch);
        if (vc.deletion)
        {
            /* the version was a deletion: the file goes away again */
            rt_exec("UPDATE repotree_files SET is_deleted = true, updated_at = now() "
                    "WHERE path = $1 AND branch = $2 RETURNING file_id", &p);
            if (SPI_processed > 0)
            {
                add_version(rt_get_int8(0, 1, 0), NULL, 0, NULL, msg);
                done = true;
            }
        }
        else
        {
            // These become $3 to $5 after the path and branch bound above; the deletion case
            // leaves them out. Content that came from an archive file is stored in the table again
            // by this write.
            rt_text_len(&p, vc.content, vc.len);
            rt_int8(&p, (int64) vc.len);
            rt_text(&p, vc.checksum);
            rt_exec("UPDATE repotree_files SET content = $3, size_bytes = $4, checksum = $5, "
                    "updated_at = now(), metadata = metadata - 'binary_disk_path' "
                    "WHERE path = $1 AND branch = $2 RETURNING file_id", &p);
            if (SPI_processed > 0)
            {
                add_version(rt_get_int8(0, 1, 0), vc.content, vc.len, vc.checksum, msg);
                done = true;
            }
        }
    }
    spi_end();
    PG_RETURN_BOOL(done);
}

// Registers a branch and copies each live file row of the parent into it. The copies are rows of
// their own, so later writes on either branch do not affect the other. A name already in use
// raises an error, because no conflict clause absorbs it. A given agent name also marks the branch
// as an agent's.
extern "C" Datum
repotree_branch_create(PG_FUNCTION_ARGS)
{
    char       *name;
    const char *parent;
    char       *agent;
    RtParams    p = {};

    if (PG_ARGISNULL(0))
        null_error("repotree: branch name cannot be NULL");
    // Read before spi_begin, so the name is in the caller's memory and is still valid for the
    // return value after spi_end.
    name = text_to_cstring(PG_GETARG_TEXT_PP(0));
    parent = arg_branch(fcinfo, 1);
    agent = arg_text(fcinfo, 2);
    spi_begin();
    rt_text(&p, name);
    rt_text(&p, parent);
    rt_bool(&p, agent != NULL);
    rt_text(&p, agent);
    rt_exec("INSERT INTO repotree_branches (name, parent_branch, is_agent, agent_name, status, "
            "created_by) VALUES ($1, $2, $3, $4, 'active', current_user)", &p);
    p = {};
    rt_text(&p, name);
    rt_text(&p, parent);
    // created_at is not in the column list and takes the column's default. repotree_branch_merge
    // compares that time with the target's updated_at to tell whether the target changed since.
    rt_exec("INSERT INTO repotree_files (path, content, size_bytes, mime_type, is_binary, "
            "checksum, branch, created_by, metadata) "
            "SELECT path, content, size_bytes, mime_type, is_binary, checksum, $1, created_by, "
            "metadata FROM repotree_files WHERE branch = $2 AND NOT is_deleted", &p);
    spi_end();
    PG_RETURN_TEXT_P(cstring_to_text(name));
}

extern "C" Datum
repotree_branch_list(PG_FUNCTION_ARGS)
{
    ReturnSetInfo *rsinfo = (ReturnSetInfo *) fcinfo->resultinfo;

    InitMaterializedSRF(fcinfo, 0);
    spi_begin();
    // The name breaks ties between branches created at the same moment, which keeps the order
    // stable.
    rt_exec("SELECT name, parent_branch, created_by, created_at, is_agent, status "
            "FROM repotree_branches ORDER BY created_at, name", NULL);
    emit_rows(rsinfo, 6);
    spi_end();
    return (Datum) 0;
}

// Brings the source branch's files into the target and returns one row for each file that is not
// unchanged, with path, action and status. A file that conflicts is left as it is in the target,
// and the returned row tells the caller so.
extern "C" Datum
repotree_branch_merge(PG_FUNCTION_ARGS)
{
    ReturnSetInfo *rsinfo = (ReturnSetInfo *) fcinfo->resultinfo;
    char       *source;
    const char *target;
    SPITupleTable *rows;
    uint64      nrows;
    RtParams    p = {};

    if (PG_ARGISNULL(0))
        null_error("repotree: source branch cannot be NULL");
    source = text_to_cstring(PG_GETARG_TEXT_PP(0));
    target = arg_branch(fcinfo, 1);
    InitMaterializedSRF(fcinfo, 0);
    spi_begin();
    if (policy_flag("require_human_merge") && current_user_is_agent())
        ereport(ERROR, (errcode(ERRCODE_INSUFFICIENT_PRIVILEGE),
                        errmsg("repotree: agents cannot merge; require_human_merge is enabled")));

    rt_text(&p, source);
    rt_text(&p, target);
    // Deleted target rows are excluded in the join condition, not in WHERE, so a source file whose
    // target is missing or deleted still appears, with null target columns. Deleted source rows
    // are kept, since a deletion has to be carried over.
    rt_exec("SELECT s.path, s.is_deleted, t.file_id IS NOT NULL, "
            "s.checksum IS DISTINCT FROM t.checksum, t.updated_at > s.created_at, t.file_id "
            "FROM repotree_files s LEFT JOIN repotree_files t "
            "ON t.path = s.path AND t.branch = $2 AND NOT t.is_deleted "
            "WHERE s.branch = $1 ORDER BY s.path", &p);
    // Saved because the statements run inside the loop overwrite SPI's globals. The table itself
    // stays allocated until SPI_finish.
    rows = SPI_tuptable;
    nrows = SPI_processed;
    for (uint64 r = 0; r < nrows; r++)
    {
        HeapTuple   tup = rows->vals[r];
        char       *path = SPI_getvalue(tup, rows->tupdesc, 1);
        // Indexed without a null test: the third column is an IS NOT NULL test, which cannot be
        // null, and the second relies on is_deleted being non-null. The last two are tested
        // because the time comparison is null where there is no target.
        bool        src_deleted = SPI_getvalue(tup, rows->tupdesc, 2)[0] == 't';
        bool        has_target = SPI_getvalue(tup, rows->tupdesc, 3)[0] == 't';
        char       *differs_s = SPI_getvalue(tup, rows->tupdesc, 4);
        char       *newer_s = SPI_getvalue(tup, rows->tupdesc, 5);
        bool        differs = differs_s && differs_s[0] == 't';
        bool        target_newer = newer_s && newer_s[0] == 't';
        const char *action;
        const char *status;
        Datum       values[3];
        bool        nulls[3] = {false, false, false};

        /* a deletion has nothing to bring where the file is already gone */
        if (!has_target)
            action = src_deleted ? "unchanged" : "add";
        else if (differs && target_newer)
            action = "conflict";
        else if (src_deleted)
            action = "delete";
        else if (differs)
            action = "modify";
        else
            action = "unchanged";

        // Files with nothing to do are neither written nor reported.
        if (strcmp(action, "unchanged") == 0)
            continue;
        p = {};
        rt_text(&p, path);
        rt_text(&p, target);
        if (strcmp(action, "conflict") == 0)
            status = "skipped: conflict";
        else if (strcmp(action, "delete") == 0)
        {
            // Deletion marks the row and keeps its checksum. A file deleted on the source without
            // edits therefore counts as the same content as an unchanged target and is deleted
            // there, whereas a target edited since is caught earlier as a conflict.
            rt_exec("UPDATE repotree_files SET is_deleted = true, updated_at = now() "
                    "WHERE path = $1 AND branch = $2 AND NOT is_deleted", &p);
            status = "deleted";
        }
        else
        {
            rt_text(&p, source);
            /* an add onto a deleted row brings the file back whole */
            rt_exec("INSERT INTO repotree_files AS f (path, content, size_bytes, mime_type, "
                    "is_binary, checksum, branch, created_by, metadata) "
                    "SELECT path, content, size_bytes, mime_type, is_binary, checksum, $2, "
                    "current_user, metadata FROM repotree_files WHERE path = $1 AND branch = $3 "
                    "ON CONFLICT (path, branch) DO UPDATE SET content = excluded.content, "
                    "size_bytes = excluded.size_bytes, checksum = excluded.checksum, "
                    "updated_at = now(), is_deleted = false, is_binary = excluded.is_binary, "
                    "mime_type = excluded.mime_type, metadata = excluded.metadata", &p);
            status = "merged";
        }
        values[0] = PointerGetDatum(cstring_to_text(path));
        values[1] = PointerGetDatum(cstring_to_text(action));
        values[2] = PointerGetDatum(cstring_to_text(status));
        tuplestore_putvalues(rsinfo->setResult, rsinfo->setDesc, values, nulls);
    }
    p = {};
    rt_text(&p, source);
    rt_exec("UPDATE repotree_branches SET status = 'merged', merged_at = now(), "
            "merged_by = current_user WHERE name = $1", &p);
    spi_end();
    return (Datum) 0;
}

// Abandons a branch without removing rows: its status changes and its files are marked deleted.
// "main" is refused because it is the default branch of the other functions. The result tells
// whether an active branch changed status, not whether files were affected.
extern "C" Datum
repotree_branch_delete(PG_FUNCTION_ARGS)
{
    char       *name;
    bool        changed;
    RtParams    p = {};

    if (PG_ARGISNULL(0))
        null_error("repotree: branch name cannot be NULL");
    name = text_to_cstring(PG_GETARG_TEXT_PP(0));
    if (strcmp(name, "main") == 0)
        ereport(ERROR, (errcode(ERRCODE_INVALID_PARAMETER_VALUE),
                        errmsg("repotree: cannot delete 'main' branch")));
    spi_begin();
    rt_text(&p, name);
    changed = rt_exec("UPDATE repotree_branches SET status = 'abandoned' "
                      "WHERE name = $1 AND status = 'active'", &p) > 0;
    rt_exec("UPDATE repotree_files SET is_deleted = true, updated_at = now() "
            "WHERE branch = $1 AND NOT is_deleted", &p);
    spi_end();
    PG_RETURN_BOOL(changed);
}

// Takes a lock that outlasts the transaction and returns at once with false if another session
// holds it. The key is the one repotree_write tries, so while it is held, writes to that path and
// branch from other sessions fail, while the holder's own writes go through.
extern "C" Datum
repotree_lock_file(PG_FUNCTION_ARGS)
{
    char       *path;
    const char *branch;
    bool        granted;
    RtParams    p = {};

    if (PG_ARGISNULL(0))
        null_error("repotree: path cannot be NULL");
    path = text_to_cstring(PG_GETARG_TEXT_PP(0));
    repotree_validate_path(path);
    branch = arg_branch(fcinfo, 1);
    spi_begin();
    rt_int8(&p, get_advisory_lock_key(path, branch));
    // A session-level lock: commit does not release it. The server counts repeated locks by one
    // session, so each needs its own unlock; the end of the session releases them all.
    rt_exec("SELECT pg_catalog.pg_try_advisory_lock($1)", &p);
    granted = rt_get_bool(0, 1, false);
    if (granted)
    {
        p = {};
        rt_text(&p, path);
        rt_text(&p, branch);
        rt_int4(&p, PG_ARGISNULL(2) ? 5 : PG_GETARG_INT32(2));
        // The row makes the lock visible to queries; the advisory lock is what excludes writers.
        // For a path with no live file the SELECT yields nothing, so the lock is held without a
        // row. Locking again updates the holder and the time in the existing row.
        rt_exec("INSERT INTO repotree_locks (file_id, branch, locked_by, lock_timeout) "
                "SELECT file_id, branch, current_user, make_interval(secs => $3) "
                "FROM repotree_files WHERE path = $1 AND branch = $2 AND NOT is_deleted "
                "ON CONFLICT (file_id, branch) DO UPDATE SET locked_by = current_user, "
                "locked_at = now()", &p);
    }
    spi_end();
    PG_RETURN_BOOL(granted);
}

extern "C" Datum
repotree_unlock_file(PG_FUNCTION_ARGS)
{
    char       *path;
    const char *branch;
    RtParams    p = {};

    if (PG_ARGISNULL(0))
        null_error("repotree: path cannot be NULL");
    path = text_to_cstring(PG_GETARG_TEXT_PP(0));
    repotree_validate_path(path);
    branch = arg_branch(fcinfo, 1);
    spi_begin();
    rt_int8(&p, get_advisory_lock_key(path, branch));
    rt_exec("SELECT pg_catalog.pg_advisory_unlock($1)", &p);
    p = {};
    rt_text(&p, path);
    rt_text(&p, branch);
    // Limited to the current user's rows, so the record of a lock held by somebody else stays.
    rt_exec("DELETE FROM repotree_locks l USING repotree_files f "
            "WHERE l.file_id = f.file_id AND f.path = $1 AND f.branch = $2 AND l.branch = $2 "
            "AND l.locked_by = current_user", &p);
    spi_end();
    PG_RETURN_BOOL(true);
}

extern "C" Datum
repotree_search(PG_FUNCTION_ARGS)
{
    ReturnSetInfo *rsinfo = (ReturnSetInfo *) fcinfo->resultinfo;
    char       *pattern;
    int32       max_results;
    int64       produced = 0;
    RtParams    p = {};

    if (PG_ARGISNULL(0))
        null_error("repotree: search pattern cannot be NULL");
    pattern = text_to_cstring(PG_GETARG_TEXT_PP(0));
    // The limit of 100 applies to result rows over all files together, not per file. Zero or less
    // returns nothing.
    max_results = PG_ARGISNULL(2) ? 100 : PG_GETARG_INT32(2);
    InitMaterializedSRF(fcinfo, 0);
    spi_begin();
    rt_text(&p, pattern);
    rt_text(&p, arg_branch(fcinfo, 1));
    rt_exec("SELECT path, content FROM repotree_files WHERE branch = $2 AND NOT is_deleted "
            "AND content IS NOT NULL AND content ~ $1 ORDER BY path", &p);
    // SPI_processed and the rows are read from SPI's globals on each turn, so no rt_exec may be
    // added inside this loop without saving them first. Both loops test the limit, so the scan
    // stops in the middle of a file once it is reached.
    for (uint64 r = 0; r < SPI_processed && produced < max_results; r++)
    {
        char       *path = rt_get(r, 1);
        char       *content = rt_get(r, 2);
        int         n;
        // Splitting overwrites the newlines in content, which is harmless because rt_get returned
        // a private copy.
        char      **lines = split_lines(content, &n);

        for (int i = 0; i < n && produced < max_results; i++)
        {
            Datum       values[3];
            bool        nulls[3] = {false, false, false};

            if (strstr(lines[i], pattern) == NULL)
                continue;
            values[0] = PointerGetDatum(cstring_to_text(path));
            values[1] = Int32GetDatum(i + 1);
            values[2] = PointerGetDatum(cstring_to_text(lines[i]));
            tuplestore_putvalues(rsinfo->setResult, rsinfo->setDesc, values, nulls);
            produced++;
        }
    }
    spi_end();
    return (Datum) 0;
}

/*
 * Statement trigger on the store's tables: a write that no statement of the
 * repotree functions or workers makes is refused, unless it comes from a
 * role with the tables' owner's rights (who could drop the trigger anyway).
 */
extern "C" Datum
repotree_dml_guard(PG_FUNCTION_ARGS)
{
    TriggerData *trigdata = (TriggerData *) fcinfo->context;

    if (!CALLED_AS_TRIGGER(fcinfo))
        ereport(ERROR, (errcode(ERRCODE_E_R_I_E_TRIGGER_PROTOCOL_VIOLATED),
                        errmsg("repotree_dml_guard: not called as a trigger")));
    // The counter is tested first, so the library's own statements skip the role lookup. Anyone
    // else needs the rights of the table's owner; superusers have the rights of every role and
    // pass too.
    if (rt_writing == 0 &&
        !has_privs_of_role(GetUserId(), trigdata->tg_relation->rd_rel->relowner))
        ereport(ERROR, (errcode(ERRCODE_INSUFFICIENT_PRIVILEGE),
                        errmsg("repotree: permission denied to change %s directly",
                               RelationGetRelationName(trigdata->tg_relation)),
                        errhint("Files, versions, branches and locks change only through the "
                                "repotree functions.")));
    // The server ignores the return value of a statement-level trigger for ordinary writes;
    // refusing one is done by the error above.
    return PointerGetDatum(NULL);
}
