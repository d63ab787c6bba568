/*
 * restapi_realtime_cdc.cpp: postgres_changes subscriptions. A join's request is
 * checked against the catalog and the channel's role and compiled into a
 * subscription whose filter is an SQL condition over the table's columns;
 * the registry of live subscriptions is what the change poller walks.
 *
 * A filter value reaches SQL only as a quoted literal cast to the column's
 * type, and the column only as a quoted identifier found in the catalog, so
 * nothing a client sends can change what the condition does. The cast
 * leaves out the column's type modifier: varchar(10) or numeric(6,2) would
 * first cut or round the client's value, and a longer value would then
 * wrongly compare equal.
 */
#include "restapi_realtime_cdc.h"

#include <cstring>

extern "C" {
#include "access/xlog.h"
#include "catalog/pg_type_d.h"
#include "executor/spi.h"
#include "utils/builtins.h"
#include "utils/memutils.h"
#include "utils/timestamp.h"
}

// The live subscriptions, linked through RtPgSub.node. deliver_change and deliver_truncate walk
// this list for a change, so an entry must be unlinked by rt_cdc_remove_sub before its memory goes
// away.
dlist_head  rt_subs = DLIST_STATIC_INIT(rt_subs);
// Must equal the length of rt_subs at all times: deliver_change sizes its array of matches from
// this count and does not check bounds while filling it. rt_cdc_add_sub and rt_cdc_remove_sub keep
// the two in step and pass the new count to the bus.
int         rt_nsubs = 0;
CdcState    cdc_state = CDC_NOSLOT;
TimestampTz cdc_retry_at = 0;
TimestampTz cdc_idle_since = 0;

namespace {

// The refusal text in compile_condition spells out 100, so a change here has to be made there too.
constexpr int kMaxInValues = 100;
// The longest identifier PostgreSQL stores, in bytes: NAMEDATALEN is 64 and one byte is the
// terminator. A longer name could not match a catalog row.
constexpr int kMaxNameLen = 63;

uint32      rt_next_sub_id = 0;

// Carries the three inputs of filter_probe through the single void pointer that a probe callback
// receives.
typedef struct FilterProbe
{
    const char *role;
    const char *claims;
    const char *sql;
} FilterProbe;

/*
 * Splits s at commas outside double quotes and parentheses; inside quotes a
 * backslash protects the next character.
 */
List *
split_top(const char *s)
{
    // Quotes and backslashes are copied through untouched, since unquote_value removes them later.
    // For example id=in.(1,2),name=eq.x gives two pieces, because the comma between 1 and 2 is at
    // depth 1. An empty input gives one empty piece rather than an empty list, and an unclosed
    // quote or parenthesis takes in the rest of the string.
    List       *out = NIL;
    StringInfoData cur;
    bool        inq = false;
    int         depth = 0;

    initStringInfo(&cur);
    for (const char *p = s; *p != '\0'; p++)
    {
        char        c = *p;

        if (inq)
        {
            appendStringInfoChar(&cur, c);
            // Copying the protected character here keeps an escaped quote from ending the quoted
            // part. A backslash at the very end has nothing to protect and stands as an ordinary
            // character.
            if (c == '\\' && p[1] != '\0')
                appendStringInfoChar(&cur, *++p);
            else if (c == '"')
                inq = false;
            continue;
        }
        if (c == '"')
            inq = true;
        else if (c == '(')
            depth++;
        else if (c == ')' && depth > 0)
            depth--;
        else if (c == ',' && depth == 0)
        {
            // The piece has to be duplicated because cur's buffer is reused for the next one.
            out = lappend(out, pstrdup(cur.data));
            resetStringInfo(&cur);
            continue;
        }
        appendStringInfoChar(&cur, c);
    }
    out = lappend(out, pstrdup(cur.data));
    return out;
}

/* A value in double quotes loses them; inside, a backslash escapes. */
char *
unquote_value(const char *v)
{
    size_t      n = strlen(v);
    StringInfoData out;

    // Quotes are dropped just when they enclose the whole value; a value such as a"b, or a lone
    // quote, is returned as it came.
    if (n < 2 || v[0] != '"' || v[n - 1] != '"')
        return pstrdup(v);
    initStringInfo(&out);
    for (size_t i = 1; i < n - 1; i++)
    {
        // The bound leaves out the closing quote, so a backslash right before it is kept as a
        // character instead of swallowing the quote. In the normal case "a\"b" becomes a"b.
        if (v[i] == '\\' && i + 1 < n - 1)
            appendStringInfoChar(&out, v[++i]);
        else
            appendStringInfoChar(&out, v[i]);
    }
    return out.data;
}

char *
star_to_percent(const char *v)
{
    // Runs on the value after unquoting, so a star inside double quotes is a wildcard as well: jo*
    // and "jo*" both become jo%. A percent sign or underscore from the client keeps its LIKE
    // meaning.
    char       *out = pstrdup(v);

    for (char *p = out; *p != '\0'; p++)
        if (*p == '*')
            *p = '%';
    return out;
}

void
filter_probe(void *arg)
{
    FilterProbe *p = (FilterProbe *) arg;

    // The identity is set before the statement runs, so the filter is judged with the rights of
    // the role that will later evaluate it in the delivery query.
    rt_set_identity(p->role, p->claims);
    if (SPI_execute(p->sql, true, 0) != SPI_OK_SELECT)
        ereport(ERROR, (errmsg("filter check failed")));
}

/*
 * The column's type as a cast target without its modifier, and whether the
 * role may read it; false when there is no live column of that name. The
 * name is always schema-qualified: the filter is parsed under the session's
 * path, where pg_temp comes first for types.
 */
bool
lookup_column(Oid relid, const char *role, const char *col, char **type, bool *can_read)
{
    Oid         types[3] = {OIDOID, NAMEOID, NAMEOID};
    Datum       vals[3] = {ObjectIdGetDatum(relid), CStringGetDatum(role), CStringGetDatum(col)};
    bool        isnull;

    if (SPI_execute_with_args("SELECT pg_catalog.format('%I.%I', n.nspname, t.typname), "
                              "pg_catalog.has_column_privilege($2, a.attrelid, a.attnum, 'SELECT') "
                              "FROM pg_catalog.pg_attribute a "
                              "JOIN pg_catalog.pg_type t ON t.oid = a.atttypid "
                              "JOIN pg_catalog.pg_namespace n ON n.oid = t.typnamespace "
                              "WHERE a.attrelid = $1 "
                              "AND a.attname = $3 AND a.attnum > 0 AND NOT a.attisdropped",
                              3, types, vals, NULL, true, 0) != SPI_OK_SELECT)
        ereport(ERROR, (errmsg("catalog lookup failed")));
    // Neither output is written on this path, so a caller must test the result before it reads
    // type or can_read.
    if (SPI_processed != 1)
        return false;
    // A caller that needs just the privilege, as for selected columns, passes NULL for type. The
    // string is allocated in the current memory context and so outlasts the next SPI call, which
    // replaces SPI_tuptable.
    if (type != NULL)
        *type = SPI_getvalue(SPI_tuptable->vals[0], SPI_tuptable->tupdesc, 1);
    *can_read = DatumGetBool(SPI_getbinval(SPI_tuptable->vals[0], SPI_tuptable->tupdesc, 2,
                                           &isnull)) && !isnull;
    return true;
}

/* Appends one condition to buf; NULL on success, else the refusal. */
char *
compile_condition(StringInfo buf, const char *cond, const char *qtable, Oid relid,
                  const char *role, List **filter_cols)
{
    const char *eq = strchr(cond, '=');
    const char *op;
    const char *dot;
    char       *colname;
    char       *opname;
    const char *val;
    char       *typ;
    bool        can_read;
    bool        neg = false;
    char       *col;
    StringInfoData c;

    // The first equals sign ends the column name, so later ones belong to the value. A condition
    // that starts with the sign has an empty name and is refused.
    if (eq == NULL || eq == cond)
        return psprintf("invalid filter \"%s\" (expected column=operator.value)", cond);
    op = eq + 1;
    if (strncmp(op, "not.", 4) == 0)
    {
        neg = true;
        op += 4;
    }
    // The first dot after the operator is the separator, and later dots stay in the value:
    // price=eq.1.5 is read as operator eq with value 1.5.
    dot = strchr(op, '.');
    if (dot == NULL)
        return psprintf("invalid filter \"%s\" (expected column=operator.value)", cond);
    colname = pnstrdup(cond, eq - cond);
    opname = pnstrdup(op, dot - op);
    val = dot + 1;

    if (!lookup_column(relid, role, colname, &typ, &can_read))
        return psprintf("column \"%s\" does not exist", colname);
    if (!can_read)
        return psprintf("permission denied for column \"%s\"", colname);
    *filter_cols = lappend(*filter_cols, colname);
    // The column is qualified with the bare table name, not the schema. Both the probe in
    // rt_cdc_prepare_sub and the query in deliver_change give their row source that name as alias,
    // and the condition resolves in neither if one of them changes.
    col = psprintf("%s.%s", qtable, quote_identifier(colname));

    initStringInfo(&c);
    if (strcmp(opname, "eq") == 0 || strcmp(opname, "neq") == 0 || strcmp(opname, "lt") == 0 ||
        strcmp(opname, "lte") == 0 || strcmp(opname, "gt") == 0 || strcmp(opname, "gte") == 0 ||
        strcmp(opname, "isdistinct") == 0)
    {
        const char *sqlop =
            strcmp(opname, "eq") == 0 ? "=" :
            strcmp(opname, "neq") == 0 ? "<>" :
            strcmp(opname, "lt") == 0 ? "<" :
            strcmp(opname, "lte") == 0 ? "<=" :
            strcmp(opname, "gt") == 0 ? ">" :
            strcmp(opname, "gte") == 0 ? ">=" : "IS DISTINCT FROM";

        // With table t and an int4 column a, the condition a=eq.5 becomes t.a =
        // '5'::pg_catalog.int4. A value the type cannot take is not noticed here; the probe that
        // follows in rt_cdc_prepare_sub refuses it.
        appendStringInfo(&c, "%s %s %s::%s", col, sqlop, quote_literal_cstr(unquote_value(val)),
                         typ);
    }
    else if (strcmp(opname, "in") == 0)
    {
        size_t      n = strlen(val);
        List       *items;
        ListCell   *lc;
        bool        first = true;
        StringInfoData arr;

        if (n < 2 || val[0] != '(' || val[n - 1] != ')')
            return psprintf("invalid filter \"%s\" (in needs a list: in.(a,b))", cond);
        // Dropping the outer parentheses first brings the list's commas to depth 0, where
        // split_top cuts. For in.(a,"b,c") that yields two items, the second still quoted until
        // unquote_value runs on it below.
        items = split_top(pnstrdup(val + 1, n - 2));
        if (list_length(items) > kMaxInValues)
            return pstrdup("in filter has more than 100 values");
        /*
         * One array constant, not a cast per value: the filter is parsed
         * again for every change of its table.
         */
        initStringInfo(&arr);
        appendStringInfoChar(&arr, '{');
        foreach(lc, items)
        {
            if (!first)
                appendStringInfoChar(&arr, ',');
            first = false;
            // Every element is quoted, so a comma, a brace or the word NULL in a value stays plain
            // text to the array parser. Quotes and backslashes are escaped for that parser;
            // quote_literal_cstr then escapes the whole array for SQL.
            appendStringInfoChar(&arr, '"');
            for (const char *p = unquote_value((const char *) lfirst(lc)); *p != '\0'; p++)
            {
                if (*p == '"' || *p == '\\')
                    appendStringInfoChar(&arr, '\\');
                appendStringInfoChar(&arr, *p);
            }
            appendStringInfoChar(&arr, '"');
        }
        appendStringInfoChar(&arr, '}');
        appendStringInfo(&c, "%s = ANY (%s::%s[])", col, quote_literal_cstr(arr.data), typ);
    }
    else if (strcmp(opname, "like") == 0 || strcmp(opname, "ilike") == 0)
        appendStringInfo(&c, "%s::pg_catalog.text %s %s", col,
                         opname[0] == 'i' ? "ILIKE" : "LIKE",
                         quote_literal_cstr(star_to_percent(unquote_value(val))));
    else if (strcmp(opname, "match") == 0 || strcmp(opname, "imatch") == 0)
        appendStringInfo(&c, "%s::pg_catalog.text %s %s", col, opname[0] == 'i' ? "~*" : "~",
                         quote_literal_cstr(unquote_value(val)));
    else if (strcmp(opname, "is") == 0)
    {
        // The keyword is chosen from fixed strings and the client's text is never copied into the
        // SQL, since IS takes no quoted literal. Whether the column's type allows IS TRUE is left
        // to the probe.
        char       *v = unquote_value(val);
        const char *kw = pg_strcasecmp(v, "null") == 0 ? "NULL" :
            pg_strcasecmp(v, "true") == 0 ? "TRUE" :
            pg_strcasecmp(v, "false") == 0 ? "FALSE" :
            pg_strcasecmp(v, "unknown") == 0 ? "UNKNOWN" : NULL;

        if (kw == NULL)
            return psprintf("invalid filter \"%s\" (is takes null, true, false or unknown)", cond);
        appendStringInfo(&c, "%s IS %s", col, kw);
    }
    else
        return psprintf("unsupported filter operator \"%s\"", opname);

    // The parentheses keep the condition in one piece when it is joined with AND or put under NOT.
    // For a=not.eq.5 the result is (NOT (t.a = '5'::pg_catalog.int4)). A null in a makes both this
    // and the plain form null, which filter_element turns into no match. buf is written to only
    // here, after the last possible refusal.
    if (neg)
        appendStringInfo(buf, "(NOT (%s))", c.data);
    else
        appendStringInfo(buf, "((%s))", c.data);
    return NULL;
}

} // namespace

// Copies both the list cells and the strings into cxt, in the same order, so nothing points back
// at the request's memory. An empty list stays NIL, which matters for select_cols, where NIL means
// every column.
List *
copy_str_list(MemoryContext cxt, List *list)
{
    MemoryContext old = MemoryContextSwitchTo(cxt);
    List       *out = NIL;
    ListCell   *lc;

    foreach(lc, list)
        out = lappend(out, pstrdup((const char *) lfirst(lc)));
    MemoryContextSwitchTo(old);
    return out;
}

bool
rt_cdc_available(const char **why)
{
    // why is written only on the refusing path, so callers may read it only after a false result.
    if (XLogLogicalInfoActive())
        return true;
    if (why != NULL)
        *why = "postgres_changes need wal_level = logical";
    return false;
}

const char *
rt_cdc_prepare_sub(RtChannel *ch, struct RtPgSub *sub, const char *event, const char *schema,
                   const char *table, const char *filter, List *select_cols)
{
    char       *sch = NULL;
    char       *tab = NULL;
    Oid         relid = InvalidOid;
    char       *filter_sql = NULL;
    List       *filter_cols = NIL;
    List       *sel = NIL;
    ListCell   *lc;

    // Returns NULL when the subscription is ready, else a message for the client. Needs an open
    // SPI connection. The subscription is not yet live afterwards: rt_cdc_add_sub links it. After
    // a refusal ch and possibly events are set, but no id has been used and nothing was copied
    // into the channel's context.
    sub->ch = ch;
    if (event != NULL && strcmp(event, "*") == 0)
        sub->events = RT_EV_INSERT | RT_EV_UPDATE | RT_EV_DELETE | RT_EV_TRUNCATE;
    else if (event != NULL && pg_strcasecmp(event, "INSERT") == 0)
        sub->events = RT_EV_INSERT;
    else if (event != NULL && pg_strcasecmp(event, "UPDATE") == 0)
        sub->events = RT_EV_UPDATE;
    else if (event != NULL && pg_strcasecmp(event, "DELETE") == 0)
        sub->events = RT_EV_DELETE;
    else if (event != NULL && pg_strcasecmp(event, "TRUNCATE") == 0)
        sub->events = RT_EV_TRUNCATE;
    else
        return psprintf("invalid event \"%s\" (INSERT, UPDATE, DELETE, TRUNCATE or *)",
                        event != NULL ? event : "");

    if (schema == NULL || schema[0] == '\0')
        return "schema is required";
    // A star leaves sch NULL, and likewise tab below, which is how the delivery recognises a
    // subscription that takes every schema or table.
    if (strcmp(schema, "*") != 0)
        sch = pstrdup(schema);
    if (table != NULL && strcmp(table, "*") != 0)
        tab = pstrdup(table);
    if ((sch != NULL && strlen(sch) > kMaxNameLen) ||
        (tab != NULL && (tab[0] == '\0' || strlen(tab) > kMaxNameLen)))
        return "invalid schema or table name";
    if (tab != NULL && sch == NULL)
        return "a table needs a schema";

    // Without one table there is no column list to check against, so filters and selections are
    // refused. The schema must exist at this moment, but no privilege is tested here; the delivery
    // asks for the role's rights on each changed table.
    if (tab == NULL)
    {
        if (filter != NULL && filter[0] != '\0')
            return "filters need a specific table";
        if (select_cols != NIL)
            return "select needs a specific table";
        if (sch != NULL)
        {
            Oid         types[1] = {NAMEOID};
            Datum       vals[1] = {CStringGetDatum(sch)};

            if (SPI_execute_with_args("SELECT 1 FROM pg_catalog.pg_namespace WHERE nspname = $1",
                                      1, types, vals, NULL, true, 0) != SPI_OK_SELECT)
                ereport(ERROR, (errmsg("catalog lookup failed")));
            if (SPI_processed == 0)
                return psprintf("schema %s does not exist", sch);
        }
    }
    else
    {
        Oid         types[3] = {NAMEOID, NAMEOID, NAMEOID};
        Datum       vals[3] = {CStringGetDatum(sch), CStringGetDatum(tab),
                               CStringGetDatum(ch->role)};
        bool        isnull;
        bool        can;

        // One readable column is enough to subscribe; the columns named in the filter and the
        // selection are checked one by one below. Relation kinds r and p limit this to ordinary
        // and partitioned tables, so a view is reported as not existing.
        if (SPI_execute_with_args("SELECT c.oid, pg_catalog.has_any_column_privilege($3, c.oid, "
                                  "'SELECT') FROM pg_catalog.pg_class c JOIN pg_catalog.pg_namespace n "
                                  "ON n.oid = c.relnamespace WHERE n.nspname = $1 AND c.relname = $2 "
                                  "AND c.relkind IN ('r', 'p')",
                                  3, types, vals, NULL, true, 0) != SPI_OK_SELECT)
            ereport(ERROR, (errmsg("catalog lookup failed")));
        if (SPI_processed != 1)
            return psprintf("table %s.%s does not exist", sch, tab);
        relid = DatumGetObjectId(SPI_getbinval(SPI_tuptable->vals[0], SPI_tuptable->tupdesc, 1,
                                               &isnull));
        can = DatumGetBool(SPI_getbinval(SPI_tuptable->vals[0], SPI_tuptable->tupdesc, 2, &isnull));
        if (!can)
            return psprintf("permission denied for table %s.%s", sch, tab);

        if (filter != NULL && filter[0] != '\0')
        {
            const char *qtable = quote_identifier(tab);
            StringInfoData buf;
            bool        first = true;
            FilterProbe probe;
            char       *err = NULL;

            initStringInfo(&buf);
            foreach(lc, split_top(filter))
            {
                char       *msg;

                if (!first)
                    appendStringInfoString(&buf, " AND ");
                first = false;
                msg = compile_condition(&buf, (const char *) lfirst(lc), qtable, relid, ch->role,
                                        &filter_cols);
                if (msg != NULL)
                    return msg;
            }
            filter_sql = buf.data;
            probe.role = ch->role;
            probe.claims = ch->claims;
            // A typed null row supplies the table's columns without reading the table. LIMIT 0
            // returns no rows, yet the statement is still parsed and planned, so a literal such as
            // 'abc' for an int4 column, or an operator the type lacks, is reported now instead of
            // at the first change.
            probe.sql = psprintf("SELECT 1 FROM (SELECT (NULL::%s.%s).*) AS %s WHERE %s LIMIT 0",
                                 quote_identifier(sch), qtable, qtable, filter_sql);
            if (!rt_subxact_probe(filter_probe, &probe, &err))
                return psprintf("invalid filter: %s", err);
        }
        foreach(lc, select_cols)
        {
            const char *col = (const char *) lfirst(lc);
            bool        can_read;

            if (!lookup_column(relid, ch->role, col, NULL, &can_read))
                return psprintf("column \"%s\" does not exist", col);
            if (!can_read)
                return psprintf("permission denied for column \"%s\"", col);
            sel = lappend(sel, (void *) col);
        }
    }

    // Zero is skipped when the counter wraps: after 4294967295 the next id is 1.
    if (++rt_next_sub_id == 0)
        rt_next_sub_id = 1;
    sub->id = rt_next_sub_id;
    // From here nothing can be refused. The strings move into the channel's context because the
    // subscription must outlive the memory this request works in.
    sub->schema = sch != NULL ? MemoryContextStrdup(ch->cxt, sch) : NULL;
    sub->table = tab != NULL ? MemoryContextStrdup(ch->cxt, tab) : NULL;
    sub->filter_sql = filter_sql != NULL ? MemoryContextStrdup(ch->cxt, filter_sql) : NULL;
    sub->filter_cols = copy_str_list(ch->cxt, filter_cols);
    sub->select_cols = copy_str_list(ch->cxt, sel);
    return NULL;
}

// Lets code that does not see the struct's fields allocate one. The memory must be zeroed:
// rt_cdc_prepare_sub leaves node alone, and rt_cdc_remove_sub takes a null node.next to mean not
// registered.
size_t
rt_cdc_sub_size(void)
{
    return sizeof(RtPgSub);
}

unsigned
rt_cdc_sub_id(struct RtPgSub *sub)
{
    return sub->id;
}

// Call once, after rt_cdc_prepare_sub has returned NULL. A second call would link the same node
// twice and corrupt the list.
void
rt_cdc_add_sub(struct RtPgSub *sub)
{
    dlist_push_tail(&rt_subs, &sub->node);
    rt_nsubs++;
    /* the worker reading the change stream keeps its slot while any worker has subscribers */
    rt_bus_set_nsubs(rt_nsubs);
}

void
rt_cdc_remove_sub(struct RtPgSub *sub)
{
    /* a channel can go between its join reply and the registration */
    if (sub->node.next == NULL)
        return;
    dlist_delete(&sub->node);
    // Clearing the links turns a second removal into a no-op, so rt_nsubs cannot be lowered twice
    // for one subscription.
    sub->node.next = sub->node.prev = NULL;
    rt_nsubs--;
    rt_bus_set_nsubs(rt_nsubs);
}

void
rt_cdc_channel_joined(RtChannel *ch)
{
    const char *why;

    if (!rt_cdc_available(&why))
    {
        rt_channel_system(ch, "postgres_changes", "error", why);
        return;
    }
    // The client is told it is subscribed only when the change stream is ready, and pg_ready_sent
    // records that this was said. Otherwise the stream is kicked and the flag stays as it was.
    if (rt_bus_cdc_ready())
    {
        rt_channel_system(ch, "postgres_changes", "ok", "Subscribed to PostgreSQL");
        ch->pg_ready_sent = true;
        return;
    }
    rt_bus_cdc_kick();
}
