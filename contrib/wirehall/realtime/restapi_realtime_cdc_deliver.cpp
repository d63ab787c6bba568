/*
 * restapi_realtime_cdc_deliver.cpp: who receives a decoded row change, and what
 * of it. Visibility (privileges and row-level security), each
 * subscription's filter and the stripping of columns a role may not read
 * are all decided by the database: one read-only query per group of
 * subscribers sharing role, claims and column selection, run as that role
 * with those claims in a subtransaction that is always rolled back: what
 * the policies' code made there (a temporary domain among it) goes with it.
 * The statements name every type by its schema, since they are parsed under
 * the session's path, where pg_temp comes first for types.
 *
 * A role never receives a column it may not SELECT nor a row its policies
 * hide; a DELETE that carries only the key is the one exception the
 * protocol makes (the old row cannot be checked), and then only the key
 * goes out. A cancel that lands in a group's query is not a refusal: it
 * ends the poll, and the change is read again.
 */
#include "restapi_realtime_cdc.h"

#include <cstdlib>
#include <cstring>

extern "C" {
#include "access/xact.h"
#include "catalog/pg_type_d.h"
#include "executor/spi.h"
#include "miscadmin.h"
#include "utils/array.h"
#include "utils/builtins.h"
#include "utils/json.h"
#include "utils/memutils.h"
#include "utils/resowner.h"
}

namespace {

// A table's live columns as the catalog has them, in attnum order with dropped ones left out. The
// arrays share one index, which is not the index used in RtRel and RtTuple; rel_index translates
// between the two by name.
typedef struct RtCatInfo
{
    uint32      relid;
    int         natts;
    char      **names;
    char      **typnames;
    bool       *pk;
    // Decides in strip_list whether pk or the stream's own key flags say which columns identify a
    // row.
    bool        has_pk;
} RtCatInfo;

// What one role may see of one table. Entries are looked up by relid and role together and kept
// until the caches are reset.
typedef struct RtAuthInfo
{
    uint32      relid;
    char       *role;
    bool        can_select;
    bool        bypass;
    // An SQL condition placed in the group query's WHERE: "true" when row security does not apply
    // to the role, "false" when no permissive policy lets it read, else the policies' own
    // expressions.
    char       *policy;
    // Names of the columns the role may not SELECT. They are left out of the column list and the
    // row images, and a filter that uses one never matches.
    List       *hidden;
} RtAuthInfo;

// A subscription that wants the current change, with what is needed to sort it into its group.
typedef struct SubRef
{
    RtPgSub    *sub;
    char       *key;
    // Position in the registry walk. It breaks ties in subref_cmp, since qsort does not keep the
    // order of equal elements.
    int         order;
} SubRef;

// Input and result of one group's query, passed through group_probe. The caller zeroes it, so
// visible stays false and the strings stay null if no row comes back.
typedef struct GroupQuery
{
    const char *role;
    const char *claims;
    const char *sql;
    int         nargs;
    // An update that carries an old image uses all four: new row, its stripped columns, old row,
    // its stripped columns. The other cases use the first two.
    const char *args[4];
    bool        visible;
    char       *matches;
    char       *record;
    char       *old_record;
} GroupQuery;

typedef struct FilterElem
{
    const char *sql;
    // Index of the subscription within its group, kept so the answer can be found again after
    // sorting by SQL text.
    int         pos;
} FilterElem;

// Collects a channel's matching subscriptions, so that a truncate reaches the channel as one
// message with several ids.
typedef struct TruncTarget
{
    RtChannel  *ch;
    StringInfoData ids;
    List       *sel;
    bool        all_cols;
} TruncTarget;

// Owns both lists below and everything they point to. rt_cdc_poll_caches_reset has to run with the
// new context before the first delivery into it; entries left from a freed context would be
// dangling pointers.
MemoryContext poll_cxt = NULL;
List       *poll_catinfo = NIL;
List       *poll_auth = NIL;

bool
str_in_list(List *l, const char *s)
{
    ListCell   *lc;

    foreach(lc, l)
        if (strcmp((const char *) lfirst(lc), s) == 0)
            return true;
    return false;
}

RtCatInfo *
get_catinfo(uint32 relid)
{
    ListCell   *lc;
    RtCatInfo  *ci;
    Oid         types[1] = {OIDOID};
    Datum       vals[1] = {ObjectIdGetDatum(relid)};
    MemoryContext old;

    // A cached description is used until the next reset, so a catalog change made in between is
    // not seen. A relation that no longer exists is cached too, with natts 0.
    foreach(lc, poll_catinfo)
        if (((RtCatInfo *) lfirst(lc))->relid == relid)
            return (RtCatInfo *) lfirst(lc);
    if (SPI_execute_with_args("SELECT a.attname::pg_catalog.text, t.typname::pg_catalog.text, "
                              "COALESCE(a.attnum = ANY (i.indkey), false), i.indexrelid IS NOT NULL "
                              "FROM pg_catalog.pg_attribute a "
                              "JOIN pg_catalog.pg_type t ON t.oid = a.atttypid "
                              "LEFT JOIN pg_catalog.pg_index i ON i.indrelid = a.attrelid "
                              "AND i.indisprimary "
                              "WHERE a.attrelid = $1 AND a.attnum > 0 AND NOT a.attisdropped "
                              "ORDER BY a.attnum", 1, types, vals, NULL, true, 0) != SPI_OK_SELECT)
        ereport(ERROR, (errmsg("catalog lookup failed")));
    // The entry, its strings and the list cell have to be allocated in the poll's context, because
    // the caller's context may be gone by the next change.
    old = MemoryContextSwitchTo(poll_cxt);
    ci = (RtCatInfo *) palloc0(sizeof(RtCatInfo));
    ci->relid = relid;
    ci->natts = (int) SPI_processed;
    ci->names = (char **) palloc0(sizeof(char *) * (ci->natts + 1));
    ci->typnames = (char **) palloc0(sizeof(char *) * (ci->natts + 1));
    ci->pk = (bool *) palloc0(sizeof(bool) * (ci->natts + 1));
    for (int i = 0; i < ci->natts; i++)
    {
        HeapTuple   tup = SPI_tuptable->vals[i];
        TupleDesc   td = SPI_tuptable->tupdesc;
        bool        isnull;

        ci->names[i] = SPI_getvalue(tup, td, 1);
        ci->typnames[i] = SPI_getvalue(tup, td, 2);
        ci->pk[i] = DatumGetBool(SPI_getbinval(tup, td, 3, &isnull));
        // The flag is the same on every row of the result, as it tells whether the join found a
        // primary key index at all.
        ci->has_pk |= DatumGetBool(SPI_getbinval(tup, td, 4, &isnull));
    }
    poll_catinfo = lappend(poll_catinfo, ci);
    MemoryContextSwitchTo(old);
    SPI_freetuptable(SPI_tuptable);
    return ci;
}

RtAuthInfo *
get_auth(uint32 relid, const char *role)
{
    ListCell   *lc;
    RtAuthInfo *ai;
    Oid         types[2] = {OIDOID, NAMEOID};
    Datum       vals[2] = {ObjectIdGetDatum(relid), CStringGetDatum(role)};
    MemoryContext old;

    foreach(lc, poll_auth)
    {
        ai = (RtAuthInfo *) lfirst(lc);
        if (ai->relid == relid && strcmp(ai->role, role) == 0)
            return ai;
    }
    // Row security is bypassed when the table has it off, when the role is a superuser or has
    // BYPASSRLS, or when the role has the owner's rights and the table does not force it. Policies
    // count if they are for SELECT or ALL (r or *) and name the role, a role it belongs to, or
    // PUBLIC, which is stored as 0. Permissive ones are joined with OR, restrictive ones with AND.
    if (SPI_execute_with_args(
            "SELECT pg_catalog.has_any_column_privilege(r.oid, c.oid, 'SELECT'), "
            "NOT c.relrowsecurity OR r.rolbypassrls OR r.rolsuper "
            "OR (pg_catalog.pg_has_role(r.oid, c.relowner, 'USAGE') AND NOT c.relforcerowsecurity), "
            "ARRAY(SELECT a.attname::pg_catalog.text FROM pg_catalog.pg_attribute a "
            "WHERE a.attrelid = c.oid "
            "AND a.attnum > 0 AND NOT a.attisdropped AND NOT pg_catalog.has_column_privilege("
            "r.oid, c.oid, a.attnum, 'SELECT') ORDER BY a.attnum), "
            "(SELECT pg_catalog.string_agg('(' || pg_catalog.pg_get_expr(p.polqual, p.polrelid) "
            "|| ')', ' OR ' ORDER BY p.polname) FROM pg_catalog.pg_policy p WHERE p.polrelid = c.oid "
            "AND p.polpermissive AND p.polcmd IN ('r', '*') AND p.polqual IS NOT NULL "
            "AND EXISTS (SELECT 1 FROM pg_catalog.unnest(p.polroles) pr WHERE pr = 0 "
            "OR pg_catalog.pg_has_role(r.oid, pr, 'USAGE'))), "
            "(SELECT pg_catalog.string_agg('(' || pg_catalog.pg_get_expr(p.polqual, p.polrelid) "
            "|| ')', ' AND ' ORDER BY p.polname) FROM pg_catalog.pg_policy p WHERE p.polrelid = c.oid "
            "AND NOT p.polpermissive AND p.polcmd IN ('r', '*') AND p.polqual IS NOT NULL "
            "AND EXISTS (SELECT 1 FROM pg_catalog.unnest(p.polroles) pr WHERE pr = 0 "
            "OR pg_catalog.pg_has_role(r.oid, pr, 'USAGE'))) "
            "FROM pg_catalog.pg_class c, pg_catalog.pg_roles r WHERE c.oid = $1 AND r.rolname = $2",
            2, types, vals, NULL, true, 0) != SPI_OK_SELECT)
        ereport(ERROR, (errmsg("catalog lookup failed")));
    old = MemoryContextSwitchTo(poll_cxt);
    ai = (RtAuthInfo *) palloc0(sizeof(RtAuthInfo));
    ai->relid = relid;
    ai->role = pstrdup(role);
    // The starting point is refusal: a role or table that is gone keeps can_select false and this
    // policy, and so does the policy of a role that has restrictive policies but no permissive
    // one.
    ai->policy = pstrdup("false");
    if (SPI_processed == 1)
    {
        HeapTuple   tup = SPI_tuptable->vals[0];
        TupleDesc   td = SPI_tuptable->tupdesc;
        bool        isnull;
        Datum       d;
        char       *perm;
        char       *restr;

        ai->can_select = DatumGetBool(SPI_getbinval(tup, td, 1, &isnull)) && !isnull;
        ai->bypass = DatumGetBool(SPI_getbinval(tup, td, 2, &isnull)) && !isnull;
        d = SPI_getbinval(tup, td, 3, &isnull);
        if (!isnull)
        {
            Datum      *elems;
            bool       *nulls;
            int         n;

            deconstruct_array_builtin(DatumGetArrayTypeP(d), TEXTOID, &elems, &nulls, &n);
            for (int i = 0; i < n; i++)
                ai->hidden = lappend(ai->hidden, TextDatumGetCString(elems[i]));
        }
        perm = SPI_getvalue(tup, td, 4);
        restr = SPI_getvalue(tup, td, 5);
        if (ai->bypass)
            ai->policy = pstrdup("true");
        else if (perm != NULL)
            ai->policy = restr != NULL ? psprintf("(%s) AND %s", perm, restr)
                : psprintf("(%s)", perm);
    }
    poll_auth = lappend(poll_auth, ai);
    MemoryContextSwitchTo(old);
    SPI_freetuptable(SPI_tuptable);
    return ai;
}

int
rel_index(RtRel *rel, const char *name)
{
    // Matches by name because stream and catalog positions differ once a column has been dropped.
    // Returns -1 for a column the stream's description lacks, for instance one added after the
    // change was written.
    for (int j = 0; j < rel->natts; j++)
        if (rel->attnames[j] != NULL && strcmp(rel->attnames[j], name) == 0)
            return j;
    return -1;
}

/*
 * The row in the table's text form, in catalog column order; a column the
 * image does not carry is written as null and marked absent.
 */
char *
build_literal(RtRel *rel, RtCatInfo *ci, RtTuple *t, RtTuple *fallback, bool *present)
{
    // Nulls are empty fields and values are always quoted, so an empty string ("") stays distinct
    // from null. The values 5, null and x"y give ("5",,"x\"y"). A separator is written even for a
    // skipped column, because the record parser expects a field for each one.
    StringInfoData buf;

    initStringInfo(&buf);
    appendStringInfoChar(&buf, '(');
    for (int i = 0; i < ci->natts; i++)
    {
        int         j = rel_index(rel, ci->names[i]);
        const char *v = NULL;
        bool        isnull = false;

        present[i] = false;
        if (i > 0)
            appendStringInfoChar(&buf, ',');
        if (j < 0 || j >= t->ncols)
            continue;
        switch (t->kind[j])
        {
            case 't':
                v = t->vals[j];
                break;
            case 'n':
                isnull = true;
                break;
            case 'u':
                // An unchanged TOAST value is missing from the new image, but the old image may
                // hold it as text. If it does not, the column remains absent and strip_list
                // removes it, so the client is not shown a false null.
                if (fallback != NULL && j < fallback->ncols && fallback->kind[j] == 't')
                    v = fallback->vals[j];
                break;
            default:
                break;
        }
        if (isnull)
        {
            // A null the stream really sent counts as present, unlike a missing column, although
            // both leave the field empty.
            present[i] = true;
            continue;
        }
        if (v == NULL)
            continue;
        present[i] = true;
        appendStringInfoChar(&buf, '"');
        for (const char *p = v; *p != '\0'; p++)
        {
            if (*p == '"' || *p == '\\')
                appendStringInfoChar(&buf, '\\');
            appendStringInfoChar(&buf, *p);
        }
        appendStringInfoChar(&buf, '"');
    }
    appendStringInfoChar(&buf, ')');
    return buf.data;
}

char *
text_array_literal(List *items)
{
    StringInfoData buf;
    ListCell   *lc;
    bool        first = true;

    // Used for the lists of keys to strip and also for the selection part of a group key. Quoting
    // every element makes the text unambiguous, so different selections cannot produce the same
    // key. An empty list gives {}, which strips nothing.
    initStringInfo(&buf);
    appendStringInfoChar(&buf, '{');
    foreach(lc, items)
    {
        if (!first)
            appendStringInfoChar(&buf, ',');
        first = false;
        appendStringInfoChar(&buf, '"');
        for (const char *p = (const char *) lfirst(lc); *p != '\0'; p++)
        {
            if (*p == '"' || *p == '\\')
                appendStringInfoChar(&buf, '\\');
            appendStringInfoChar(&buf, *p);
        }
        appendStringInfoChar(&buf, '"');
    }
    appendStringInfoChar(&buf, '}');
    return buf.data;
}

// Sorting by key makes groups contiguous, and by channel within a key makes each channel's
// subscriptions contiguous, which the message loop in deliver_change relies on. The address order
// of channels has no meaning beyond that.
int
subref_cmp(const void *a, const void *b)
{
    const SubRef *x = (const SubRef *) a;
    const SubRef *y = (const SubRef *) b;
    int         c = strcmp(x->key, y->key);

    if (c != 0)
        return c;
    if (x->sub->ch != y->sub->ch)
        return (uintptr_t) x->sub->ch < (uintptr_t) y->sub->ch ? -1 : 1;
    return x->order - y->order;
}

// Puts equal filters side by side, so deliver_change finds duplicates by comparing neighbours.
int
filter_elem_cmp(const void *a, const void *b)
{
    const FilterElem *x = (const FilterElem *) a;
    const FilterElem *y = (const FilterElem *) b;
    int         c = strcmp(x->sql, y->sql);

    return c != 0 ? c : x->pos - y->pos;
}

void
group_probe(void *arg)
{
    GroupQuery *q = (GroupQuery *) arg;
    Oid         types[4] = {TEXTOID, TEXTOID, TEXTOID, TEXTOID};
    Datum       vals[4];

    for (int i = 0; i < q->nargs; i++)
        vals[i] = CStringGetTextDatum(q->args[i]);
    // Comes before the query and inside the subtransaction, so policies and filters run as the
    // subscriber and the identity is undone by the rollback in probe_group.
    rt_set_identity(q->role, q->claims);
    if (SPI_execute_with_args(q->sql, q->nargs, types, vals, NULL, true, 0) != SPI_OK_SELECT)
        ereport(ERROR, (errmsg("visibility check failed")));
    // The query's source is a single row built from a literal, so there is one result row if the
    // policy accepts it and none if it does not.
    if (SPI_processed == 1)
    {
        /* copied into the change context, which outlives the subtransaction */
        q->visible = true;
        q->matches = SPI_getvalue(SPI_tuptable->vals[0], SPI_tuptable->tupdesc, 1);
        q->record = SPI_getvalue(SPI_tuptable->vals[0], SPI_tuptable->tupdesc, 2);
        q->old_record = SPI_getvalue(SPI_tuptable->vals[0], SPI_tuptable->tupdesc, 3);
    }
}

/*
 * Like rt_subxact_probe, but a cancel is passed on: it must end the poll
 * so the change is read again, not count as a role's refusal.
 */
bool
probe_group(GroupQuery *q, char **errmsg)
{
    // Returns false with a message in errmsg when the query fails. Results and message are
    // allocated in the caller's context, which is why they survive the rollback.
    MemoryContext old = CurrentMemoryContext;
    ResourceOwner owner = CurrentResourceOwner;
    // Both are changed in the catch block and read after it, so they must be volatile to keep
    // their values across the longjmp.
    ErrorData  *volatile cancel = NULL;
    volatile bool ok = true;

    BeginInternalSubTransaction(NULL);
    // Starting a subtransaction switches to its own memory context; switching back keeps the
    // query's results out of memory that the rollback frees.
    MemoryContextSwitchTo(old);
    PG_TRY();
    {
        group_probe(q);
    }
    PG_CATCH();
    {
        ErrorData  *edata;

        // The error has to be copied outside the error context, which FlushErrorState then
        // empties.
        MemoryContextSwitchTo(old);
        edata = CopyErrorData();
        FlushErrorState();
        if (edata->sqlerrcode == ERRCODE_QUERY_CANCELED)
            cancel = edata;
        else
        {
            *errmsg = pstrdup(edata->message != NULL ? edata->message : "error");
            FreeErrorData(edata);
        }
        ok = false;
    }
    PG_END_TRY();
    // Runs after success as well as failure: the results are already copied out, and anything the
    // query's code did is meant to vanish.
    RollbackAndReleaseCurrentSubTransaction();
    MemoryContextSwitchTo(old);
    CurrentResourceOwner = owner;
    // Rethrown only now, when the subtransaction is closed and the resource owner restored, so the
    // poll's own error handling starts from the outer transaction's state.
    if (cancel != NULL)
        ReThrowError(cancel);
    return ok;
}

void
append_columns(StringInfo buf, RtCatInfo *ci, RtAuthInfo *ai, List *sel)
{
    bool        first = true;

    // Lists columns by catalog order, not by the order of the client's selection. Columns absent
    // from the row image are still listed, since this describes the table and not the row.
    appendStringInfoString(buf, "\"columns\":[");
    for (int i = 0; i < ci->natts; i++)
    {
        if (str_in_list(ai->hidden, ci->names[i]))
            continue;
        if (sel != NIL && !str_in_list(sel, ci->names[i]))
            continue;
        if (!first)
            appendStringInfoChar(buf, ',');
        first = false;
        appendStringInfoString(buf, "{\"name\":");
        escape_json(buf, ci->names[i]);
        appendStringInfoString(buf, ",\"type\":");
        escape_json(buf, ci->typnames[i]);
        appendStringInfoChar(buf, '}');
    }
    appendStringInfoChar(buf, ']');
}

void
append_head(StringInfo buf, RtRel *rel, const char *type)
{
    appendStringInfoString(buf, "\"schema\":");
    escape_json(buf, rel->nspname);
    appendStringInfoString(buf, ",\"table\":");
    escape_json(buf, rel->relname);
    appendStringInfoString(buf, ",\"commit_timestamp\":");
    escape_json(buf, poll_commit_ts);
    appendStringInfoString(buf, ",\"type\":");
    escape_json(buf, type);
    // The trailing comma belongs to the contract: a caller must append another member, which
    // append_columns does.
    appendStringInfoChar(buf, ',');
}

/* The filter element of one subscription in the group's query. */
const char *
filter_element(RtPgSub *s, RtCatInfo *ci, RtAuthInfo *ai, const bool *present)
{
    ListCell   *lc;
    bool        unknown = false;

    if (s->filter_sql == NULL)
        return "true";
    foreach(lc, s->filter_cols)
    {
        const char *col = (const char *) lfirst(lc);
        int         idx = -1;

        // A filter on a column the role may not read must not match, or the arrival of a message
        // would reveal something about its value. Privileges can change after the join, so the
        // check made there is not enough. It takes precedence over an absent column, as the loop
        // keeps going after one is found.
        if (str_in_list(ai->hidden, col))
            return "false";
        for (int i = 0; i < ci->natts; i++)
            if (strcmp(ci->names[i], col) == 0)
                idx = i;
        if (idx < 0 || !present[idx])
            unknown = true;
    }
    /* an unchanged TOAST value is not in the image: it counts as matching */
    if (unknown)
        return "true";
    // A filter that yields null, as a comparison with a null column does, is no match. It also
    // keeps nulls out of the array that deliver_change reads back.
    return psprintf("COALESCE((%s), false)", s->filter_sql);
}

List *
strip_list(RtCatInfo *ci, RtAuthInfo *ai, List *sel, const bool *present, RtRel *rel,
           bool key_only, bool rls)
{
    // Returns the names to remove from the row's JSON, not those to keep. A column absent from the
    // image is on the list because its field in the literal is merely a placeholder null.
    List       *out = NIL;

    for (int i = 0; i < ci->natts; i++)
    {
        const char *name = ci->names[i];
        bool        strip = str_in_list(ai->hidden, name) ||
            (sel != NIL && !str_in_list(sel, name)) || !present[i];

        // An old image of kind K carries just the key, so columns outside the stream's key are
        // removed whatever their field says.
        if (!strip && key_only)
        {
            int         j = rel_index(rel, name);

            strip = j < 0 || !rel->attkey[j];
        }
        // Under row security the old row is cut down to its identifying columns: the primary key,
        // or the stream's key flags when there is none. For a table with primary key id and
        // columns name and email, name and email are stripped and the client gets just id.
        if (!strip && rls)
        {
            if (ci->has_pk)
                strip = !ci->pk[i];
            else
            {
                int         j = rel_index(rel, name);

                strip = j < 0 || !rel->attkey[j];
            }
        }
        if (strip)
            out = lappend(out, (void *) name);
    }
    return out;
}

} // namespace

// Drops the cached entries without freeing them, because they belong to the previous context. Call
// it whenever the poll gets a new context.
void
rt_cdc_poll_caches_reset(MemoryContext cxt)
{
    poll_cxt = cxt;
    poll_catinfo = NIL;
    poll_auth = NIL;
}

void
deliver_change(MemoryContext change_cxt, char op, RtRel *rel, RtTuple *newt, RtTuple *oldt,
               char oldkind)
{
    int         bit = op == 'I' ? RT_EV_INSERT : op == 'U' ? RT_EV_UPDATE : RT_EV_DELETE;
    const char *type = op == 'I' ? "INSERT" : op == 'U' ? "UPDATE" : "DELETE";
    SubRef     *refs;
    int         nrefs = 0;
    RtCatInfo  *ci;
    bool       *new_present = NULL;
    bool       *old_present = NULL;
    char       *new_lit = NULL;
    char       *old_lit = NULL;
    const char *alias;
    char       *qual;

    (void) change_cxt;
    // One spare element, so the request is not for zero bytes when there are no subscriptions.
    refs = (SubRef *) palloc(sizeof(SubRef) * (rt_nsubs + 1));
    rt_foreach(it, &rt_subs)
    {
        RtPgSub    *s = rt_container(RtPgSub, node, it);

        if ((s->events & bit) == 0 ||
            (s->schema != NULL && strcmp(s->schema, rel->nspname) != 0) ||
            (s->table != NULL && strcmp(s->table, rel->relname) != 0) ||
            !rt_channel_alive(s->ch))
            continue;
        refs[nrefs].sub = s;
        refs[nrefs].order = nrefs;
        // Subscriptions with equal keys are answered by one query that uses the role and claims of
        // the first one's channel. So channels with equal ident must have the same role and
        // claims. The separator byte keeps the end of ident apart from the selection.
        refs[nrefs].key = s->select_cols != NIL ?
            psprintf("%s\x01%s", s->ch->ident, text_array_literal(s->select_cols)) :
            s->ch->ident;
        nrefs++;
    }
    // Leaves before any catalog query, so a change nobody wants costs no more than the walk.
    if (nrefs == 0)
        return;
    qsort(refs, nrefs, sizeof(SubRef), subref_cmp);
    ci = get_catinfo(rel->relid);
    if (ci->natts == 0)
        return;

    if (newt != NULL)
    {
        new_present = (bool *) palloc0(sizeof(bool) * ci->natts);
        // The old image serves as fallback for unchanged TOAST values. The old row below has no
        // fallback, so what it lacks stays absent.
        new_lit = build_literal(rel, ci, newt, oldt, new_present);
    }
    if (oldt != NULL)
    {
        old_present = (bool *) palloc0(sizeof(bool) * ci->natts);
        old_lit = build_literal(rel, ci, oldt, NULL, old_present);
    }
    // The bare table name is the alias of the row source, as the stored filters were compiled
    // against it. qual, with the schema, is used as the row type in the casts.
    alias = quote_identifier(rel->relname);
    qual = psprintf("%s.%s", quote_identifier(rel->nspname), alias);

    // Takes one group per round, from g up to but not including gend. Every way out of the body
    // has to set g to gend, or the loop would not advance.
    for (int g = 0; g < nrefs;)
    {
        int         gend = g + 1;
        RtChannel  *gch = refs[g].sub->ch;
        RtAuthInfo *ai;
        List       *sel = refs[g].sub->select_cols;
        bool        rls;
        const char *cond;
        StringInfoData q;
        GroupQuery  gq;
        char       *err = NULL;
        const bool *qpresent;
        char       *record;
        StringInfoData data;
        const char *mp;
        int        *slot;
        FilterElem *elems;
        int         nslots;

        CHECK_FOR_INTERRUPTS();
        while (gend < nrefs && strcmp(refs[gend].key, refs[g].key) == 0)
            gend++;
        ai = get_auth(rel->relid, gch->role);
        qpresent = op == 'D' ? old_present : new_present;
        // A missing image, such as a delete sent without an old row, leaves nothing to check or
        // deliver, so the group is passed over.
        if (!ai->can_select || qpresent == NULL)
        {
            g = gend;
            continue;
        }
        rls = !ai->bypass;
        // A key-only old row lacks the columns a policy may need, so the policy cannot be
        // evaluated on it and the strip list alone limits what goes out. A delete with the full
        // old row is still put to the policy.
        cond = (op == 'D' && oldkind == 'K' && rls) ? "true" : ai->policy;

        memset(&gq, 0, sizeof(gq));
        /*
         * Subscribers of one role often share a filter: each distinct one is
         * evaluated once, and every subscription reads its element's answer.
         */
        slot = (int *) palloc(sizeof(int) * (gend - g));
        elems = (FilterElem *) palloc(sizeof(FilterElem) * (gend - g));
        for (int i = g; i < gend; i++)
        {
            CHECK_FOR_INTERRUPTS();
            elems[i - g].sql = filter_element(refs[i].sub, ci, ai, qpresent);
            elems[i - g].pos = i - g;
        }
        qsort(elems, gend - g, sizeof(FilterElem), filter_elem_cmp);
        initStringInfo(&q);
        appendStringInfoString(&q, "SELECT ARRAY[");
        nslots = 0;
        for (int k = 0; k < gend - g; k++)
        {
            if (k == 0 || strcmp(elems[k].sql, elems[k - 1].sql) != 0)
            {
                if (nslots > 0)
                    appendStringInfoChar(&q, ',');
                appendStringInfoString(&q, elems[k].sql);
                nslots++;
            }
            // Filters A, B, A sort to A, A, B with positions 0, 2, 1. The query gets two elements,
            // and slot becomes 0, 1, 0, so the first and third subscription read the same answer.
            slot[elems[k].pos] = nslots - 1;
        }
        appendStringInfoString(&q, "]::pg_catalog.bool[], ");
        if (op == 'D')
        {
            // Column two is the new row and column three the old one in every variant, which is
            // what group_probe expects; a delete fills the new row with null. The minus operator
            // removes the keys listed in $2 from the JSON.
            appendStringInfo(&q, "NULL::pg_catalog.text, (pg_catalog.to_jsonb(%s.*) "
                             "OPERATOR(pg_catalog.-) $2::pg_catalog.text[])::pg_catalog.text ",
                             alias);
            gq.nargs = 2;
            gq.args[0] = old_lit;
            gq.args[1] = text_array_literal(strip_list(ci, ai, sel, old_present, rel,
                                                       oldkind == 'K', rls));
        }
        else
        {
            appendStringInfo(&q, "(pg_catalog.to_jsonb(%s.*) OPERATOR(pg_catalog.-) "
                             "$2::pg_catalog.text[])::pg_catalog.text, ", alias);
            gq.nargs = 2;
            gq.args[0] = new_lit;
            gq.args[1] = text_array_literal(strip_list(ci, ai, sel, new_present, rel, false, false));
            if (oldt != NULL)
            {
                // The old row is fetched by a subquery in the select list, so the policy in WHERE
                // is applied to the new row alone. That is why strip_list is given rls for the old
                // image but not for the new one.
                appendStringInfo(&q, "(SELECT (pg_catalog.to_jsonb(o.*) OPERATOR(pg_catalog.-) "
                                 "$4::pg_catalog.text[])::pg_catalog.text FROM (SELECT (r).* FROM "
                                 "(SELECT $3::pg_catalog.text::%s "
                                 "AS r OFFSET 0) s) o) ", qual);
                gq.nargs = 4;
                gq.args[2] = old_lit;
                gq.args[3] = text_array_literal(strip_list(ci, ai, sel, old_present, rel,
                                                           oldkind == 'K', rls));
            }
            else
                appendStringInfoString(&q, "NULL::pg_catalog.text ");
        }
        // OFFSET 0 keeps the planner from merging the inner query into the outer one, where the
        // cast of $1 would be repeated for every column that (r).* expands to. This way the
        // literal is parsed into a row once.
        appendStringInfo(&q, "FROM (SELECT (r).* FROM (SELECT $1::pg_catalog.text::%s AS r "
                         "OFFSET 0) s) "
                         "AS %s WHERE %s", qual, alias, cond);
        gq.role = gch->role;
        gq.claims = gch->claims;
        gq.sql = q.data;

        // A failure costs this group the change and is logged; the groups after it are still
        // served. A cancel does not return here, as probe_group throws it on.
        if (!probe_group(&gq, &err))
        {
            ereport(WARNING, (errmsg("wirehall: realtime: change on %s.%s not delivered to role "
                                     "\"%s\": %s", rel->nspname, rel->relname, gch->role,
                                     err != NULL ? err : "error")));
            g = gend;
            continue;
        }
        // The policy rejected the row. This is an ordinary outcome, so nothing is logged or sent.
        if (!gq.visible)
        {
            g = gend;
            continue;
        }

        record = gq.record != NULL ? gq.record : pstrdup("{}");
        initStringInfo(&data);
        appendStringInfoChar(&data, '{');
        append_head(&data, rel, type);
        append_columns(&data, ci, ai, sel);
        if (op != 'D')
        {
            // The limit is measured on the JSON text after stripping, in bytes. With
            // rt_max_record_kb at 64, a record of 65536 bytes still goes out and one of 65537 is
            // replaced by {} and an error text. The message is sent either way, so the client
            // learns that the row changed.
            bool        too_big = strlen(record) > (size_t) rt_max_record_kb * 1024;

            appendStringInfo(&data, ",\"record\":%s", too_big ? "{}" : record);
            if (op == 'U')
                appendStringInfo(&data, ",\"old_record\":%s",
                                 gq.old_record != NULL ? gq.old_record : "{}");
            appendStringInfo(&data, ",\"errors\":%s}",
                             too_big ? "\"Error 413: Payload Too Large\"" : "null");
        }
        else
            appendStringInfo(&data, ",\"old_record\":%s,\"errors\":null}",
                             gq.old_record != NULL ? gq.old_record : "{}");

        /* the array text reads {t,f,...}, one element per entry in order */
        mp = gq.matches != NULL ? gq.matches : "{}";
        if (*mp == '{')
            mp++;
        {
            bool       *slot_match = (bool *) palloc0(sizeof(bool) * nslots);
            bool       *match = (bool *) palloc0(sizeof(bool) * (gend - g));

            // For {t,f} the loop sets slot 0 to true and slot 1 to false, looking at the first
            // letter of each element and then skipping past the comma. Slots without an element
            // stay false, so a short or missing array means no match.
            for (int i = 0; i < nslots && *mp != '\0' && *mp != '}'; i++)
            {
                slot_match[i] = *mp == 't';
                while (*mp != '\0' && *mp != ',' && *mp != '}')
                    mp++;
                if (*mp == ',')
                    mp++;
            }
            for (int i = 0; i < gend - g; i++)
                match[i] = slot_match[slot[i]];
            for (int i = g; i < gend;)
            {
                RtChannel  *ch = refs[i].sub->ch;
                StringInfoData msg;
                bool        any = false;

                initStringInfo(&msg);
                appendStringInfoString(&msg, "{\"ids\":[");
                // Moves i past the channel's run of subscriptions, which subref_cmp placed
                // together, and gathers the ids that matched. The outer loop has no increment of
                // its own and depends on this one.
                for (; i < gend && refs[i].sub->ch == ch; i++)
                {
                    if (!match[i - g])
                        continue;
                    if (any)
                        appendStringInfoChar(&msg, ',');
                    any = true;
                    appendStringInfo(&msg, "%u", refs[i].sub->id);
                }
                // A channel in which no filter matched gets no message. Channels that do get one
                // share the same data text, because selection and privileges are equal across the
                // group.
                if (any)
                {
                    appendStringInfo(&msg, "],\"data\":%s}", data.data);
                    rt_channel_push(ch, "postgres_changes", msg.data);
                }
                pfree(msg.data);
            }
        }
        g = gend;
    }
}

void
deliver_truncate(MemoryContext change_cxt, RtRel *rel)
{
    // A truncate has no row, so neither filters nor policies are consulted: a subscription with a
    // filter is told as well, and SELECT on at least one column is the role's only condition.
    List       *targets = NIL;
    ListCell   *lc;
    RtCatInfo  *ci;

    (void) change_cxt;
    rt_foreach(it, &rt_subs)
    {
        RtPgSub    *s = rt_container(RtPgSub, node, it);
        TruncTarget *t = NULL;

        if ((s->events & RT_EV_TRUNCATE) == 0 ||
            (s->schema != NULL && strcmp(s->schema, rel->nspname) != 0) ||
            (s->table != NULL && strcmp(s->table, rel->relname) != 0) ||
            !rt_channel_alive(s->ch))
            continue;
        foreach(lc, targets)
            if (((TruncTarget *) lfirst(lc))->ch == s->ch)
                t = (TruncTarget *) lfirst(lc);
        if (t == NULL)
        {
            t = (TruncTarget *) palloc0(sizeof(TruncTarget));
            t->ch = s->ch;
            initStringInfo(&t->ids);
            targets = lappend(targets, t);
        }
        else
            appendStringInfoChar(&t->ids, ',');
        appendStringInfo(&t->ids, "%u", s->id);
        // One subscription without a selection makes the channel's message list every readable
        // column, whatever its other subscriptions select.
        if (s->select_cols == NIL)
            t->all_cols = true;
        else if (t->sel == NIL)
            t->sel = s->select_cols;
    }
    if (targets == NIL)
        return;
    ci = get_catinfo(rel->relid);
    foreach(lc, targets)
    {
        TruncTarget *t = (TruncTarget *) lfirst(lc);
        RtAuthInfo *ai = get_auth(rel->relid, t->ch->role);
        StringInfoData msg;

        // Also covers a table that has been dropped since: get_auth finds no row for it and leaves
        // can_select false.
        if (!ai->can_select)
            continue;
        initStringInfo(&msg);
        appendStringInfo(&msg, "{\"ids\":[%s],\"data\":{", t->ids.data);
        append_head(&msg, rel, "TRUNCATE");
        append_columns(&msg, ci, ai, t->all_cols ? NIL : t->sel);
        appendStringInfoString(&msg, ",\"errors\":null}}");
        rt_channel_push(t->ch, "postgres_changes", msg.data);
    }
}
