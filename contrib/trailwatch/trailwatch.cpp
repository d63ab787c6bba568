/*
 * trailwatch.cpp: the audit trail's hooks, its settings and the day files.
 *
 * One line per INSERT, UPDATE or DELETE executed (also inside data-modifying
 * WITH clauses) and per role, grant, database or ALTER SYSTEM statement that
 * succeeded, appended with a single write so that concurrent processes never
 * interleave. Writing must never fail or abort the audited statement: every
 * problem is a warning and the line is lost or written in plain text. Runs
 * that did not happen (EXPLAIN without ANALYZE) and the partial runs of
 * parallel workers are not audited.
 */
#include "trailwatch.h"

extern "C" {
#include "access/parallel.h"
#include "access/xact.h"
#include "catalog/namespace.h"
#include "commands/dbcommands.h"
#include "common/file_perm.h"
#include "executor/executor.h"
#include "executor/instrument.h"
#include "fmgr.h"
#include "funcapi.h"
#include "libpq/libpq-be.h"
#include "miscadmin.h"
#include "nodes/nodeFuncs.h"
#include "parser/parsetree.h"
#include "pgtime.h"
#include "tcop/tcopprot.h"
#include "tcop/utility.h"
#include "utils/builtins.h"
#include "utils/datetime.h"
#include "utils/elog.h"
#include "utils/guc.h"
#include "utils/lsyscache.h"
#include "utils/timestamp.h"

#include "norvane/module_magic.h"

NORVANE_MODULE_MAGIC;

extern void _PG_init(void);
PG_FUNCTION_INFO_V1(audit_log_status);
}

#include "norvane/common.h"
#include "norvane/log_redact.h"
#include "norvane/json_text.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

enum AuditFormat
{
    AUDIT_FORMAT_CSV = 0,
    AUDIT_FORMAT_JSON = 1
};

const struct config_enum_entry audit_format_options[] = {
    {"csv", AUDIT_FORMAT_CSV, false},
    {"json", AUDIT_FORMAT_JSON, false},
    {NULL, 0, false},
};

// These variables back the settings registered in _PG_init, and the hooks read them afresh at each
// use, so a configuration reload takes effect without a restart. The string ones stay NULL until
// registered, which is why their readers test for NULL as well as for an empty string.
bool        audit_enabled = false;
char       *audit_log_directory = NULL;
// An int rather than an AuditFormat because the server's enum settings store their value through
// an int pointer.
int         audit_log_format = AUDIT_FORMAT_CSV;
char       *audit_databases = NULL;
char       *audit_operations = NULL;
bool        audit_log_query_text = true;
char       *audit_encryption_key = NULL;

// The hooks that were installed before this module's, or NULL when there were none. The module's
// hooks must pass control on through them, or to the standard function, since otherwise the
// statement itself would not be executed.
ExecutorStart_hook_type prev_ExecutorStart = NULL;
ExecutorEnd_hook_type prev_ExecutorEnd = NULL;
ProcessUtility_hook_type prev_ProcessUtility = NULL;

// Only the blank counts as trimmable: a tab or line feed in a list setting stays part of the entry
// and keeps it from matching.
bool
is_trim_space(char c)
{
    return c == ' ';
}

/* Whether item is one of the comma-separated entries of list. */
bool
list_has(const char *list, const char *item, bool ignore_case)
{
    const char *p = list;
    size_t      itemlen = strlen(item);

    // With list "insert, update" and item "UPDATE", the first entry has the right length of 6 but
    // other letters. The second pass starts after the comma, skips the blank and matches when
    // ignore_case is set. An empty list never enters the loop, and a trailing comma ends it.
    while (*p)
    {
        const char *end = strchr(p, ',');
        const char *e = end ? end : p + strlen(p);
        const char *s = p;

        while (s < e && is_trim_space(*s))
            s++;
        while (e > s && is_trim_space(e[-1]))
            e--;
        // Lengths are compared first, so an entry must match whole: "grant" (5) does not match the
        // entry "grant_role" (10), although it is a prefix of it.
        if ((size_t) (e - s) == itemlen &&
            (ignore_case ? pg_strncasecmp(s, item, itemlen) == 0 : strncmp(s, item, itemlen) == 0))
            return true;
        if (!end)
            break;
        p = end + 1;
    }
    return false;
}

// Decides whether the current database is audited. An unset or empty setting audits none. The
// asterisk works only when it is the entire setting; inside a list it is compared as a database
// name. Names are compared case-sensitively, because quoted database names may differ only in
// case.
bool
audit_check_database(void)
{
    char       *db;

    if (!audit_databases || !audit_databases[0])
        return false;
    if (strcmp(audit_databases, "*") == 0)
        return true;
    db = get_database_name(MyDatabaseId);
    return db && list_has(audit_databases, db, false);
}

// Case is ignored because callers pass upper-case names such as "CREATE_ROLE" while the setting's
// documented entries are lower-case. The two must otherwise agree letter for letter, underscores
// included.
bool
audit_check_operation(const char *op)
{
    return audit_operations && audit_operations[0] && list_has(audit_operations, op, true);
}

// Appends s as one CSV field. NULL adds nothing, so the field is empty but its separators, written
// by the caller, keep the columns in place. A value with a comma, quote or line break is wrapped
// in quotes and its own quotes doubled: a "b", c becomes "a ""b"", c". Line breaks are kept, so
// one record can span several physical lines.
void
audit_csv_escape(StringInfo out, const char *s)
{
    if (!s)
        return;
    if (!strpbrk(s, ",\"\r\n"))
    {
        appendStringInfoString(out, s);
        return;
    }
    appendStringInfoChar(out, '"');
    for (const char *p = s; *p; p++)
    {
        if (*p == '"')
            appendStringInfoChar(out, '"');
        appendStringInfoChar(out, *p);
    }
    appendStringInfoChar(out, '"');
}

// Breaks an instant into calendar fields in the session's TimeZone setting. It returns false when
// the instant cannot be represented, and both callers then fall back to the text "unknown".
bool
local_time(TimestampTz t, struct pg_tm *tm, fsec_t *fsec, int *tz)
{
    return timestamp2tm(t, tz, tm, fsec, NULL, NULL) == 0;
}

char *
audit_get_timestamp(TimestampTz now)
{
    struct pg_tm tm;
    fsec_t      fsec;
    int         tz;
    int         off;

    if (!local_time(now, &tm, &fsec, &tz))
        return pstrdup("unknown");
    // The server's tz counts seconds west of Greenwich, while ISO 8601 is positive to the east,
    // hence the negation. For UTC+05:30, tz is -19800 and off is 19800: 19800 / 3600 gives 5 and
    // the remaining 1800 seconds give 30, printed as "+05:30". The sign is printed separately from
    // the absolute value so that an offset such as -00:30 keeps it.
    off = -tz;
    return psprintf("%04d-%02d-%02dT%02d:%02d:%02d.%03d%c%02d:%02d",
                    tm.tm_year, tm.tm_mon, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                    (int) (fsec / 1000), off < 0 ? '-' : '+', abs(off) / 3600,
                    (abs(off) % 3600) / 60);
}

/* Appends line (a buffer of the caller's, given its line feed here) to the day file. */
void
audit_write_log(StringInfo line)
{
    TimestampTz now = GetCurrentTimestamp();
    char        path[1024];
    char        date[32];
    struct pg_tm tm;
    fsec_t      fsec;
    int         tz;
    StringInfo  out = line;
    StringInfoData enc_line;
    int         fd;

    // Without a directory there is nowhere to write, and the line is dropped without a warning.
    if (!audit_log_directory || !audit_log_directory[0])
        return;
    if (local_time(now, &tm, &fsec, &tz))
        snprintf(date, sizeof(date), "%04d-%02d-%02d", tm.tm_year, tm.tm_mon, tm.tm_mday);
    else
        strlcpy(date, "unknown", sizeof(date));

    // The date is that of the session's time zone, so sessions with different TimeZone settings
    // can write to different day files at the same moment. A typical name is audit-2024-03-09.log.
    snprintf(path, sizeof(path), "%s/audit-%s.log", audit_log_directory, date);
    if (audit_encryption_key && audit_encryption_key[0])
    {
        char       *enc = audit_encrypt_line(line->data, audit_encryption_key);

        if (enc)
        {
            // Wraps the encrypted text in a StringInfo so that the code below handles both cases
            // alike. The buffer is exactly full, with maxlen one above len for the terminator, so
            // appending the line feed makes it grow by repalloc; audit_encrypt_line must therefore
            // return palloc'd memory.
            enc_line.data = enc;
            enc_line.len = (int) strlen(enc);
            enc_line.maxlen = enc_line.len + 1;
            enc_line.cursor = 0;
            out = &enc_line;
            // Encrypted lines go to a file of their own, so that a reader need not tell ciphertext
            // from plain text within one file. When encryption fails, path and out keep their
            // plain values and the line goes to the ordinary file.
            snprintf(path, sizeof(path), "%s/audit-%s.enc.log", audit_log_directory, date);
        }
        else
            ereport(WARNING, errmsg("trailwatch: encryption failed, writing plaintext"));
    }

    // Added after encryption so that the line feed stays outside the ciphertext and still
    // separates the records.
    appendStringInfoChar(out, '\n');

    /*
     * The directory is made when the file cannot be opened for want of it:
     * the same as making it before every line, without the system calls.
     * The file is a transient file of the server's: should anything raise an
     * error while it is open, the end of the transaction closes it.
     */
    fd = OpenTransientFilePerm(path, O_WRONLY | O_APPEND | O_CREAT | PG_BINARY, pg_file_create_mode);
    // O_CREAT already makes a missing file, so ENOENT here points to a missing directory.
    if (fd < 0 && errno == ENOENT)
    {
        // pg_mkdir_p may modify the path it is given, so it works on a copy and the setting's own
        // string stays intact for later lines and for the warning below.
        char       *dir = pstrdup(audit_log_directory);

        // EEXIST is not a failure: another process may have created the directory in the meantime.
        if (pg_mkdir_p(dir, pg_dir_create_mode) != 0 && errno != EEXIST)
        {
            ereport(WARNING,
                    errcode_for_file_access(),
                    errmsg("trailwatch: could not create directory \"%s\": %m",
                           audit_log_directory));
            return;
        }
        fd = OpenTransientFilePerm(path, O_WRONLY | O_APPEND | O_CREAT | PG_BINARY, pg_file_create_mode);
    }
    if (fd < 0)
    {
        ereport(WARNING,
                errcode_for_file_access(),
                errmsg("trailwatch: could not open \"%s\": %m", path));
        return;
    }
    if (write(fd, out->data, out->len) != out->len)
        ereport(WARNING,
                errcode_for_file_access(),
                errmsg("trailwatch: could not write to \"%s\": %m", path));
    CloseTransientFile(fd);
}

// Builds one record in the chosen format and hands it to audit_write_log. The ExecutorEnd hook,
// the WITH clause walker and the utility hook all end here. They have already checked the database
// and operation filters, which are not repeated. table may be "" but not NULL, since the JSON
// branch takes its length.
void
audit_log_entry(const char *op, const char *table, uint64 rows, const char *source)
{
    TimestampTz now = GetCurrentTimestamp();
    char       *ts = audit_get_timestamp(now);
    char       *db = get_database_name(MyDatabaseId);
    // The effective user, which SET ROLE or a security definer function can make different from
    // the login user. The second argument asks for NULL instead of an error when the role no
    // longer exists, and "unknown" then stands in.
    char       *user = GetUserNameFromId(GetUserId(), true);
    const char *client = "";
    char       *query = NULL;
    // Reads the transaction's id without assigning one, so that auditing consumes no ids. The
    // record shows 0 when none was assigned, as can happen for an UPDATE that matched no rows.
    TransactionId xid = GetTopTransactionIdIfAny();
    StringInfoData line;

    // Processes without a client connection have no MyProcPort and log an empty client. The
    // resolved host name is preferred to the address when there is one.
    if (MyProcPort)
        client = MyProcPort->remote_hostname ? MyProcPort->remote_hostname
            : MyProcPort->remote_host ? MyProcPort->remote_host : "";
    if (!user)
        user = pstrdup("unknown");
    // The text is redacted before formatting, so both formats and the encrypted file receive the
    // redacted version. query stays NULL when the text is switched off or not available.
    if (audit_log_query_text && source)
        query = audit_redact_sql(source);

    initStringInfo(&line);
    if (audit_log_format == AUDIT_FORMAT_JSON)
    {
        /* control bytes and DEL escaped: each line is one JSON value, safe on a terminal */
        auto json_line_string = [](StringInfo out, const char *s) {
            norvane::json_escape_bytes(out, s, strlen(s), norvane::JSON_ESCAPE_DEL);
        };

        appendStringInfo(&line, "{\"ts\":\"%s\",\"db\":", ts);
        if (db)
            json_line_string(&line, db);
        else
            appendStringInfoString(&line, "null");
        appendStringInfoString(&line, ",\"user\":");
        json_line_string(&line, user);
        appendStringInfoString(&line, ",\"client\":");
        json_line_string(&line, client);
        // op is inserted without escaping, which holds only as long as callers pass the fixed
        // names of cmd_name and utility_operation.
        appendStringInfo(&line, ",\"op\":\"%s\",\"table\":", op);
        json_line_string(&line, table);
        appendStringInfo(&line, ",\"rows\":" UINT64_FORMAT, rows);
        // JSON leaves the key out when there is no query, whereas the CSV branch writes an empty
        // field to keep its ten columns aligned.
        if (query)
        {
            appendStringInfoString(&line, ",\"query\":");
            json_line_string(&line, query);
        }
        appendStringInfo(&line, ",\"xid\":%u,\"pid\":%d}", xid, MyProcPid);
    }
    else
    {
        appendStringInfo(&line, "%s,", ts);
        audit_csv_escape(&line, db);
        appendStringInfoChar(&line, ',');
        audit_csv_escape(&line, user);
        appendStringInfoChar(&line, ',');
        audit_csv_escape(&line, client);
        appendStringInfo(&line, ",%s,", op);
        audit_csv_escape(&line, table);
        appendStringInfo(&line, "," UINT64_FORMAT ",", rows);
        audit_csv_escape(&line, query);
        appendStringInfo(&line, ",%u,%d", xid, MyProcPid);
    }
    audit_write_log(&line);
}

// Names the data-changing commands that are audited. NULL for any other command, such as SELECT,
// tells the callers to write no entry for it.
const char *
cmd_name(CmdType cmd)
{
    switch (cmd)
    {
        case CMD_INSERT:
            return "INSERT";
        case CMD_UPDATE:
            return "UPDATE";
        case CMD_DELETE:
            return "DELETE";
        default:
            return NULL;
    }
}

/* schema.name of a plain relation of the range table, or "". */
void
table_name(PlannedStmt *ps, Index rti, char *buf, size_t len)
{
    RangeTblEntry *rte;
    char       *rel;
    char       *nsp;

    buf[0] = '\0';
    // Range table indexes start at 1, so the 0 that audit_ExecutorEnd passes when it finds no
    // target leaves the name empty.
    if (rti < 1 || rti > (Index) list_length(ps->rtable))
        return;
    rte = rt_fetch(rti, ps->rtable);
    if (rte->rtekind != RTE_RELATION)
        return;
    rel = get_rel_name(rte->relid);
    if (!rel)
        return;
    nsp = get_namespace_name(get_rel_namespace(rte->relid));
    if (nsp)
        snprintf(buf, len, "%s.%s", nsp, rel);
    else
        snprintf(buf, len, "%s", rel);
}

// EXPLAIN ANALYZE does execute the statement and does not set the explain-only flag, so it counts
// as real. Worker processes are excluded because the leader reports for the whole statement.
bool
execution_is_real(QueryDesc *qd)
{
    if (IsParallelWorker())
        return false;
    return !(qd->estate && (qd->estate->es_top_eflags & EXEC_FLAG_EXPLAIN_ONLY));
}

/* The ModifyTable nodes of WITH clauses, which never set es_processed. */
bool
audit_cte_writers(PlanState *ps, void *context)
{
    QueryDesc  *qd = (QueryDesc *) context;

    if (ps == NULL)
        return false;
    // canSetTag is false for a modification inside WITH, whose rows do not count towards the
    // statement's result. The main ModifyTable has it set and is logged by audit_ExecutorEnd, so
    // skipping it here avoids a second entry.
    if (IsA(ps, ModifyTableState) && !((ModifyTableState *) ps)->canSetTag)
    {
        ModifyTableState *mt = (ModifyTableState *) ps;
        ModifyTable *plan = (ModifyTable *) ps->plan;
        const char *op = cmd_name(mt->operation);

        if (op && audit_check_operation(op))
        {
            PlanState  *sub = outerPlanState(mt);
            // Stays 0 when the input node has no instrumentation, for example when auditing was
            // switched on after the statement had started. Otherwise ntuples holds the finished
            // cycles and tuplecount the current one: 0 and 3 give 3 rows.
            uint64      rows = 0;
            char        table[256];

            /* the rows fed to the modification, as EXPLAIN ANALYZE counts them */
            if (sub && sub->instrument)
                rows = (uint64) (sub->instrument->ntuples + sub->instrument->tuplecount);
            table_name(qd->plannedstmt, plan->nominalRelation, table, sizeof(table));
            audit_log_entry(op, table, rows, qd->sourceText);
        }
    }
    // A true result would stop the walk, so the function returns only what the walker gives back
    // and goes on below a matching node too.
    return planstate_tree_walker(ps, audit_cte_writers, context);
}

void
audit_ExecutorStart(QueryDesc *qd, int eflags)
{
    /*
     * Rows written inside WITH clauses are counted by no one else; row
     * instrumentation (no timing) gives the count that EXPLAIN ANALYZE shows.
     */
    if (audit_enabled && qd->plannedstmt->hasModifyingCTE &&
        !(eflags & EXEC_FLAG_EXPLAIN_ONLY) && !IsParallelWorker())
        qd->instrument_options |= INSTRUMENT_ROWS;
    // Must follow the change to instrument_options: the executor sets up its nodes' counters
    // during start, and an option added later would leave them without any.
    if (prev_ExecutorStart)
        prev_ExecutorStart(qd, eflags);
    else
        standard_ExecutorStart(qd, eflags);
}

// Writes the entries for a finished statement: one for its main command, then those for
// modifications in WITH clauses. This has to precede the call to the previous or standard
// ExecutorEnd, which releases the executor state holding the row count and the plan nodes.
void
audit_ExecutorEnd(QueryDesc *qd)
{
    if (audit_enabled && execution_is_real(qd) && audit_check_database())
    {
        const char *op = cmd_name(qd->operation);

        if (op && audit_check_operation(op))
        {
            PlannedStmt *ps = qd->plannedstmt;
            char        table[256];
            Index       rti = 0;

            // nominalRelation is the table the statement names; for a partitioned table that is
            // the parent and not the partition written to. When the top node is not a ModifyTable,
            // the first result relation is used instead.
            if (IsA(ps->planTree, ModifyTable))
                rti = ((ModifyTable *) ps->planTree)->nominalRelation;
            else if (ps->resultRelations)
                rti = linitial_int(ps->resultRelations);
            table_name(ps, rti, table, sizeof(table));
            audit_log_entry(op, table, qd->estate ? qd->estate->es_processed : 0, qd->sourceText);
        }
        // Kept outside the test of op: for WITH x AS (INSERT ...) SELECT, the main command is a
        // SELECT and op is NULL, yet the INSERT must be logged. WITH queries are run as subplans,
        // so the walk starts from their states.
        if (qd->plannedstmt->hasModifyingCTE && qd->estate)
        {
            ListCell   *lc;

            foreach(lc, qd->estate->es_subplanstates)
                (void) audit_cte_writers((PlanState *) lfirst(lc), qd);
        }
    }
    if (prev_ExecutorEnd)
        prev_ExecutorEnd(qd);
    else
        standard_ExecutorEnd(qd);
}

// Maps a statement to its audit name by its node type alone, so variants sharing a node type share
// a name: REVOKE is a GrantStmt and is logged as GRANT, and CREATE USER is logged as CREATE_ROLE.
// NULL means the statement is not audited. A new name here must also be usable as an entry of
// trailwatch.operations.
const char *
utility_operation(Node *stmt)
{
    switch (nodeTag(stmt))
    {
        case T_GrantStmt:
            return "GRANT";
        case T_GrantRoleStmt:
            return "GRANT_ROLE";
        case T_CreateRoleStmt:
            return "CREATE_ROLE";
        case T_AlterRoleStmt:
            return "ALTER_ROLE";
        case T_DropRoleStmt:
            return "DROP_ROLE";
        case T_CreatedbStmt:
            return "CREATE_DATABASE";
        case T_AlterDatabaseStmt:
            return "ALTER_DATABASE";
        case T_DropdbStmt:
            return "DROP_DATABASE";
        case T_AlterSystemStmt:
            return "ALTER_SYSTEM";
        default:
            return NULL;
    }
}

void
audit_ProcessUtility(PlannedStmt *pstmt, const char *queryString, bool readOnlyTree,
                     ProcessUtilityContext context, ParamListInfo params,
                     QueryEnvironment *queryEnv, DestReceiver *dest, QueryCompletion *qc)
{
    Node       *stmt = pstmt->utilityStmt;

    // The statement runs first. If it fails, the error leaves this function at once and no entry
    // is written, so only statements that succeeded are recorded.
    if (prev_ProcessUtility)
        prev_ProcessUtility(pstmt, queryString, readOnlyTree, context, params, queryEnv,
                            dest, qc);
    else
        standard_ProcessUtility(pstmt, queryString, readOnlyTree, context, params, queryEnv,
                                dest, qc);

    if (audit_enabled && stmt && !IsParallelWorker() && audit_check_database())
    {
        const char *op = utility_operation(stmt);

        // Utility entries carry no table name and a row count of 0; what they acted on can be seen
        // only in the query text.
        if (op && audit_check_operation(op))
            audit_log_entry(op, "", 0, queryString);
    }
}

} // namespace

extern "C" {

void
_PG_init(void)
{
    // Outside shared preloading neither settings nor hooks are installed. audit_log_status can
    // still be called then and shows the initial values: disabled, with empty strings.
    if (!process_shared_preload_libraries_in_progress)
        return;

    // Auditing is off until this is set. PGC_SIGHUP lets the settings change through the
    // configuration and a reload but not through SET, so a session cannot switch off its own
    // auditing.
    DefineCustomBoolVariable("trailwatch.enabled", "Enable DML/DDL audit logging.", NULL,
                             &audit_enabled, false, PGC_SIGHUP, 0, NULL, NULL, NULL);
    DefineCustomStringVariable("trailwatch.log_directory", "Directory for audit log files.",
                               NULL, &audit_log_directory, "/var/log/norvane/audit",
                               PGC_SIGHUP, 0, NULL, NULL, NULL);
    DefineCustomEnumVariable("trailwatch.log_format",
                             "Format for audit log entries (csv or json).", NULL,
                             &audit_log_format, AUDIT_FORMAT_CSV, audit_format_options,
                             PGC_SIGHUP, 0, NULL, NULL, NULL);
    DefineCustomStringVariable("trailwatch.databases",
                               "Comma-separated list of databases to audit, or '*' for all.",
                               NULL, &audit_databases, "*", PGC_SIGHUP, 0, NULL, NULL, NULL);
    // The default leaves out grant_role, create_database, alter_database and drop_database; these
    // are audited only when listed.
    DefineCustomStringVariable("trailwatch.operations",
                               "Comma-separated list of operations to audit (insert,update,delete,"
                               "create_role,alter_role,drop_role,grant,grant_role,create_database,"
                               "alter_database,drop_database,alter_system).",
                               NULL, &audit_operations,
                               "insert,update,delete,create_role,alter_role,drop_role,grant,"
                               "alter_system",
                               PGC_SIGHUP, 0, NULL, NULL, NULL);
    DefineCustomBoolVariable("trailwatch.log_query_text",
                             "Include SQL query text in audit log entries.", NULL,
                             &audit_log_query_text, true, PGC_SIGHUP, 0, NULL, NULL, NULL);
    // GUC_SUPERUSER_ONLY hides the value from ordinary users who look at the settings.
    DefineCustomStringVariable("trailwatch.encryption_key",
                               "Hex-encoded 256-bit key for AES-256-GCM log encryption. "
                               "Empty = no encryption.",
                               NULL, &audit_encryption_key, "", PGC_SIGHUP,
                               GUC_SUPERUSER_ONLY, NULL, NULL, NULL);
    // Has to come after the definitions: it discards unknown settings with this prefix, so a
    // configured value for one defined later would be lost.
    MarkGUCPrefixReserved("trailwatch");

    // Each previous hook is saved before it is replaced; in the other order the module's hook
    // would save itself and call itself without end.
    prev_ExecutorStart = ExecutorStart_hook;
    ExecutorStart_hook = audit_ExecutorStart;
    prev_ExecutorEnd = ExecutorEnd_hook;
    ExecutorEnd_hook = audit_ExecutorEnd;
    prev_ProcessUtility = ProcessUtility_hook;
    ProcessUtility_hook = audit_ProcessUtility;
    /*
     * The key's value, and statements that set passwords or reach the key,
     * are kept out of the server log by the suite's shared redaction.
     */
    norvane_log_redact_install();
}

// Returns the current settings as one row. The order of values must match the columns of the SQL
// function's declaration. NULL strings become empty text, so no column is ever null.
Datum
audit_log_status(PG_FUNCTION_ARGS)
{
    TupleDesc   tupdesc;
    Datum       values[7];
    bool        nulls[7] = {false};

    if (get_call_result_type(fcinfo, NULL, &tupdesc) != TYPEFUNC_COMPOSITE)
        ereport(ERROR,
                errcode(ERRCODE_FEATURE_NOT_SUPPORTED),
                errmsg("function returning record called in context that cannot accept type record"));
    // Registers the row type so that the returned composite value can be interpreted by whoever
    // receives it.
    tupdesc = BlessTupleDesc(tupdesc);
    values[0] = BoolGetDatum(audit_enabled);
    values[1] = CStringGetTextDatum(audit_log_directory ? audit_log_directory : "");
    values[2] = CStringGetTextDatum(audit_log_format == AUDIT_FORMAT_JSON ? "json" : "csv");
    values[3] = CStringGetTextDatum(audit_databases ? audit_databases : "");
    values[4] = CStringGetTextDatum(audit_operations ? audit_operations : "");
    values[5] = BoolGetDatum(audit_log_query_text);
    // Reports only whether a key is set, never the key itself.
    values[6] = BoolGetDatum(audit_encryption_key && audit_encryption_key[0]);
    PG_RETURN_DATUM(HeapTupleGetDatum(heap_form_tuple(tupdesc, values, nulls)));
}

} // extern "C"
