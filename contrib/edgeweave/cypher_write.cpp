/*
 * cypher_write.cpp: graph_cypher_exec, which runs a query with write clauses
 * one clause at a time: read stretches as SQL over the rows bound so far,
 * write clauses row by row through prepared statements on the label tables.
 *
 * Bound values reach every statement as parameters, never as SQL text. The
 * entity map keeps the latest value of every entity the call changed, so a
 * later clause sees the change although the bound rows still hold the older
 * value. Everything runs in the caller's transaction: an error anywhere
 * leaves nothing of the call behind.
 */
#include "cypher_expr.h"

#include <initializer_list>

extern "C" {
#include "access/table.h"
#include "access/tableam.h"
#include "access/xact.h"
#include "catalog/pg_class.h"
#include "catalog/pg_type.h"
#include "executor/spi.h"
#include "funcapi.h"
#include "mb/pg_wchar.h"
#include "miscadmin.h"
#include "utils/array.h"
#include "utils/builtins.h"
#include "utils/datum.h"
#include "utils/acl.h"
#include "utils/hsearch.h"
#include "utils/jsonb.h"
#include "utils/lsyscache.h"
#include "utils/numeric.h"
#include "utils/snapmgr.h"
#include "utils/tuplestore.h"
}

namespace {

// foreach_ptr takes a type name and declares a pointer to it. A list of row arrays, Jsonb **,
// therefore needs a one-word name for Jsonb *.
typedef Jsonb *JsonbPtr;

/* ---- values ------------------------------------------------------------ */

char *
jb_str(Jsonb *j, const char *key)
{
    // Jsonb strings carry a length and no terminating zero, so the result is a terminated copy. A
    // missing member and a member of another type both give nullptr, and callers treat the two
    // alike.
    JsonbValue *v = jb_get(j, key);

    if (v == nullptr || v->type != jbvString)
        return nullptr;
    return pnstrdup(v->val.string.val, v->val.string.len);
}

/* The integral "id" member of a node value. */
bool
jb_int8(Jsonb *j, int64 *out)
{
    // Reads the number through its decimal text so that range and integrality are checked in one
    // pass. "42" gives 42. "4.5" stops at the dot and fails, and a value beyond 64 bits sets errno
    // and fails. The output is written only on success.
    JsonbValue *v = jb_get(j, "id");

    if (v == nullptr || v->type != jbvNumeric)
        return false;
    char       *t = DatumGetCString(DirectFunctionCall1(numeric_out, NumericGetDatum(v->val.numeric)));
    char       *end;

    // strtoll reports overflow only through errno and never clears it, so a stale value from
    // earlier code would make a good number fail.
    errno = 0;
    long long   x = strtoll(t, &end, 10);

    if (errno != 0 || *end != '\0' || end == t)
        return false;
    *out = x;
    return true;
}

/* Splits "label:oid(b,o)" into the OID text and the tuple id "(b,o)". */
bool
parse_eid(const char *id, char **oid, char **tid)
{
    // The last colon is the separator, because a label may itself contain colons: "A:B:16402(0,3)"
    // splits into "16402" and "(0,3)". Text without a colon, without a parenthesis after it, or
    // with nothing between the two is refused before the outputs are written.
    const char *colon = id != nullptr ? strrchr(id, ':') : nullptr;

    if (colon == nullptr)
        return false;
    const char *paren = strchr(colon + 1, '(');

    if (paren == nullptr || paren == colon + 1)
        return false;
    *oid = pnstrdup(colon + 1, paren - colon - 1);
    *tid = pstrdup(paren);
    return true;
}

Jsonb *
jsonb_from_text(const char *s)
{
    return DatumGetJsonbP(DirectFunctionCall1(jsonb_in, CStringGetDatum(s)));
}

/* ---- the entity map ---------------------------------------------------- */

struct EntKey
{
    // Nodes are told apart by this number together with lbl. Relationships leave it zero and use
    // relid, blk and off instead.
    int64       id;
    // OID of the table that physically holds the relationship's row. Tuple ids are unique only
    // within one table, so blk and off mean nothing without it.
    uint32      relid;
    uint32      blk;
    int32       lbl;
    uint16      off;
    // Keeps relationships and nodes apart, since both kinds number their labels from zero in lbl.
    bool        isrel;
};

struct EntEntry
{
    // dynahash expects the key at the start of the entry and fills it in itself when it creates
    // one.
    EntKey      key;
    // The latest known value. For a relationship it may carry a newer tuple id than the key does,
    // which is how ent_resolve walks from one version to the next.
    Jsonb      *json;
    // Once set it stays set. The json member keeps the last value the entity had.
    bool        deleted;
};

// Builds the map key from an entity's own JSON value. It returns false for anything without an
// identity the graph knows: scalars, lists, maps, paths, an unknown label or a malformed id.
// Callers then treat the value as unchanged and not deleted.
bool
ent_key(CyCtx *cx, Jsonb *j, EntKey *k)
{
    // The map hashes and compares keys as raw bytes, so padding and the members a kind does not
    // use must be zero. Otherwise two equal keys could differ.
    memset(k, 0, sizeof(*k));
    switch (ent_kind(j))
    {
        case ENT_NODE:
            k->lbl = vlabel_index(cx, jb_str(j, "label"));
            return k->lbl >= 0 && jb_int8(j, &k->id);
        case ENT_REL:
            {
                char       *oid;
                char       *tid;
                unsigned    b;
                unsigned    o;

                k->isrel = true;
                k->lbl = elabel_index(cx, jb_str(j, "type"));
                // Both parts of the id must parse. For "KNOWS:16402(7,3)" the key gets relid
                // 16402, blk 7 and off 3.
                if (k->lbl < 0 || !parse_eid(jb_str(j, "id"), &oid, &tid) ||
                    sscanf(tid, "(%u,%u)", &b, &o) != 2)
                    return false;
                k->relid = (uint32) strtoul(oid, nullptr, 10);
                k->blk = b;
                k->off = (uint16) o;
                return true;
            }
        default:
            return false;
    }
}

// Files a change under the key of the value as it was before. An updated relationship row gets a
// new tuple id, so the entry leads from the old id to the new value. For a node the key stays the
// same and the entry is overwritten. A null now leaves the stored value as it is, which is what
// deletion uses.
void
ent_set(CyCtx *cx, Jsonb *old, Jsonb *now, bool deleted)
{
    EntKey      k;
    bool        found;

    if (!ent_key(cx, old, &k))
        return;
    EntEntry   *e = (EntEntry *) hash_search(cx->entmap, &k, HASH_ENTER, &found);

    // hash_search fills in only the key of a new entry, so the other members need their first
    // values here.
    if (!found)
    {
        e->json = old;
        e->deleted = false;
    }
    if (now != nullptr)
        e->json = now;
    if (deleted)
        e->deleted = true;
}

// Returns the newest value the call knows for an entity, or the argument itself when nothing
// changed. Null and non-entities come back untouched, so callers may pass any bound value.
Jsonb *
ent_resolve(CyCtx *cx, Jsonb *j)
{
    if (j == nullptr || cx->entmap == nullptr || hash_get_num_entries(cx->entmap) == 0)
        return j;
    // Each update of a relationship adds a link. After two updates (0,1) leads to (0,5) and that
    // to (0,9), so a row still holding (0,1) needs two hops. The bound keeps the walk finite.
    for (int step = 0; step < 1000000; step++)
    {
        EntKey      k;

        if (!ent_key(cx, j, &k))
            return j;
        EntEntry   *e = (EntEntry *) hash_search(cx->entmap, &k, HASH_FIND, nullptr);

        // No entry means this version was never changed. An entry that holds this same pointer is
        // the end of the chain, as when a relationship was deleted without having been updated.
        if (e == nullptr || e->json == j)
            return j;
        bool        rel = k.isrel;

        j = e->json;
        // A node's key column cannot be set, so its entry already holds the newest value and one
        // lookup is enough.
        if (!rel)
            return j;
    }
    return j;
}

// Looks only under the key of the value given. A relationship's deletion is filed under its last
// tuple id, so callers pass the result of ent_resolve. An older version would be reported as still
// present.
bool
ent_deleted(CyCtx *cx, Jsonb *j)
{
    EntKey      k;

    if (!ent_key(cx, j, &k))
        return false;
    EntEntry   *e = (EntEntry *) hash_search(cx->entmap, &k, HASH_FIND, nullptr);

    return e != nullptr && e->deleted;
}

/* ---- statements -------------------------------------------------------- */

struct PlanEnt
{
    // Address of the object the statement belongs to, such as a pattern step, a SET item, an
    // expression or a label. It serves only as an identity and is never dereferenced here.
    const void *owner;
    int         lbl;
    // Separates different statements of one owner: MERGE keeps its lookup under 0 and its insert
    // under 1, and DELETE uses 10 to 13 on the label objects.
    int         variant;
    SPIPlanPtr  plan;
};

// Values for the fixed parameters $3 to $7 of a write statement, in member order: a is $3, b is
// $4, map is $5, oid is $6 and tid is $7. Members left zero are passed as SQL NULL. The has flags
// exist because zero is a valid key.
struct WArgs
{
    int64       a;
    int64       b;
    bool        has_a;
    bool        has_b;
    Jsonb      *map;
    char       *oid;
    char       *tid;
};

// A linear search is enough, because the list grows with the statements of one query and not with
// its rows.
SPIPlanPtr
plan_get(CyCtx *cx, const void *owner, int lbl, int variant)
{
    foreach_ptr(PlanEnt, p, cx->plans)
        if (p->owner == owner && p->lbl == lbl && p->variant == variant)
            return p->plan;
    return nullptr;
}

// Prepares a statement and remembers it for the rest of the call. The plan is not kept with
// SPI_keepplan, so it goes away at SPI_finish. nvars must be the same here and in wrun, since both
// size the parameter list as nvars + 7.
SPIPlanPtr
plan_put(CyCtx *cx, const void *owner, int lbl, int variant, const char *sql, int nvars)
{
    SPIPlanPtr  plan = SPI_prepare(sql, nvars + 7, wtypes(nvars));

    if (plan == nullptr)
        elog(ERROR, "SPI_prepare failed: %s", SPI_result_code_string(SPI_result));
    PlanEnt    *p = (PlanEnt *) palloc(sizeof(PlanEnt));

    p->owner = owner;
    p->lbl = lbl;
    p->variant = variant;
    p->plan = plan;
    cx->plans = lappend(cx->plans, p);
    return plan;
}

/* The plan kept for (owner, lbl, variant), prepared from make_sql() the first time. */
template <typename MakeSql>
SPIPlanPtr
plan_for(CyCtx *cx, const void *owner, int lbl, int variant, int nvars, MakeSql make_sql)
{
    SPIPlanPtr  plan = plan_get(cx, owner, lbl, variant);

    // make_sql runs only on a miss, and its text then serves later rows too. Whatever differs
    // between rows must therefore arrive as a parameter or be part of the key.
    return plan != nullptr ? plan : plan_put(cx, owner, lbl, variant, make_sql(), nvars);
}

/* Runs a write statement; the result is in SPI_tuptable / SPI_processed. */
void
wrun(CyCtx *cx, SPIPlanPtr plan, const char *sql, int nvars, Jsonb **row, const WArgs *args)
{
    // Seven fixed parameters come before the row's variables. With two variables there are nine:
    // $1 is the query parameters, $2 to $7 are fixed slots and $8 and $9 are the variables in
    // schema order.
    int         n = nvars + 7;
    Datum      *values = (Datum *) palloc0(sizeof(Datum) * n);
    char       *nulls = (char *) palloc(n + 1);

    // SPI marks a null with 'n' and a present value with a blank. Starting from all nulls means
    // that only the slots filled below need touching; $2 stays null in write statements.
    memset(nulls, 'n', n);
    nulls[n] = '\0';
    values[0] = JsonbPGetDatum(cx->params);
    nulls[0] = ' ';
    if (args != nullptr)
    {
        if (args->has_a)
            values[2] = Int64GetDatum(args->a), nulls[2] = ' ';
        if (args->has_b)
            values[3] = Int64GetDatum(args->b), nulls[3] = ' ';
        if (args->map != nullptr)
            values[4] = JsonbPGetDatum(args->map), nulls[4] = ' ';
        if (args->oid != nullptr)
            values[5] = CStringGetTextDatum(args->oid), nulls[5] = ' ';
        if (args->tid != nullptr)
            values[6] = CStringGetTextDatum(args->tid), nulls[6] = ' ';
    }
    for (int i = 0; i < nvars; i++)
    {
        // Resolving here, at the last moment, lets an expression see changes made by an earlier
        // clause, row or item. A bound value that is null stays an SQL NULL.
        Jsonb      *v = row != nullptr ? ent_resolve(cx, row[i]) : nullptr;

        if (v != nullptr)
            values[7 + i] = JsonbPGetDatum(v), nulls[7 + i] = ' ';
    }
    // Statements whose text varies from row to row come without a plan and are parsed each time.
    // Passing false for read-only makes SPI advance the command counter and take a new snapshot,
    // so each statement sees the rows written by the ones before it.
    int         rc = plan != nullptr
        ? SPI_execute_plan(plan, values, nulls, false, 0)
        : SPI_execute_with_args(sql, n, wtypes(nvars), values, nulls, false, 0);

    if (rc < 0)
        elog(ERROR, "SPI execution failed: %s", SPI_result_code_string(rc));
}

/* The first column of result row r as a jsonb value of the call's memory. */
Jsonb *
result_jsonb(uint64 r)
{
    // The value is copied because callers release SPI_tuptable right after reading it, and the
    // datum may point into that memory.
    bool        isnull;
    Datum       d = SPI_getbinval(SPI_tuptable->vals[r], SPI_tuptable->tupdesc, 1, &isnull);

    if (isnull)
        return nullptr;
    return DatumGetJsonbPCopy(d);
}

// Gives the translator a scope in which variable i is parameter $(i + 8), matching the layout wrun
// fills. The first variable is $8. Statements built from this scope stay valid when the schema
// later grows, because variables are only appended.
List *
row_cvars(List *schema)
{
    List       *l = NIL;
    int         i = 0;

    foreach_ptr(BVar, b, schema)
    {
        CVar       *v = bvar_cvar(b->kind, b->ispath, psprintf("$%d", i + 8));

        v->name = b->name;
        l = lappend(l, v);
        i++;
    }
    return l;
}

// Position of a variable in the schema, which is also its index in every row array, or -1 when it
// is not bound.
int
schema_index(List *schema, const char *name)
{
    int         i = 0;

    foreach_ptr(BVar, b, schema)
    {
        if (strcmp(b->name, name) == 0)
            return i;
        i++;
    }
    return -1;
}

BVar *
new_bvar(const char *name, VarKind kind, bool ispath)
{
    BVar       *b = (BVar *) palloc(sizeof(BVar));

    b->name = pstrdup(name);
    b->kind = kind;
    b->ispath = ispath;
    return b;
}

// Returns a new row array whose first slots are copied and whose remaining slots are null. The
// Jsonb values themselves are shared, while a later write to a slot affects only the new array. At
// least one slot is allocated, so a row without variables is still a real pointer.
Jsonb **
widen(Jsonb **row, int from, int to)
{
    Jsonb     **w = (Jsonb **) palloc0(sizeof(Jsonb *) * (to > 0 ? to : 1));

    for (int i = 0; i < from; i++)
        w[i] = row[i];
    return w;
}

// Fills a label's column list once per call. It runs a statement of its own and so replaces
// SPI_tuptable and SPI_processed; callers load columns before they run the statement whose result
// they want to read.
void
load_cols(List **cols, bool *loaded, const char *table)
{
    if (*loaded)
        return;
    Oid         types[1] = {TEXTOID};
    Datum       values[1] = {CStringGetTextDatum(table)};
    // hasdef covers defaults, identity and generated columns, which are the cases where an INSERT
    // may leave the column out. noassign covers generated columns and GENERATED ALWAYS identity,
    // which SET with a whole map must not clear.
    int         rc = SPI_execute_with_args(
        "SELECT a.attname::pg_catalog.text, (a.atthasdef OR a.attidentity <> '' OR a.attgenerated <> '')"
        "::pg_catalog.text, (a.attgenerated <> '' OR a.attidentity = 'a')::pg_catalog.text FROM "
        "pg_catalog.pg_attribute a WHERE a.attrelid = $1::pg_catalog.regclass AND a.attnum > 0 AND NOT "
        "a.attisdropped ORDER BY a.attnum", 1, types, values, nullptr, true, 0);

    if (rc != SPI_OK_SELECT)
        elog(ERROR, "SPI_execute_with_args failed: %s", SPI_result_code_string(rc));
    for (uint64 i = 0; i < SPI_processed; i++)
    {
        ColInfo    *c = (ColInfo *) palloc(sizeof(ColInfo));

        c->name = SPI_getvalue(SPI_tuptable->vals[i], SPI_tuptable->tupdesc, 1);
        // A boolean cast to text gives "true" or "false", not the "t" of the type's output
        // function, hence the comparison with "true".
        c->hasdef = strcmp(SPI_getvalue(SPI_tuptable->vals[i], SPI_tuptable->tupdesc, 2), "true") == 0;
        c->noassign = strcmp(SPI_getvalue(SPI_tuptable->vals[i], SPI_tuptable->tupdesc, 3), "true") == 0;
        *cols = lappend(*cols, c);
    }
    *loaded = true;
}

void
vl_cols(VLabel *v)
{
    load_cols(&v->cols, &v->cols_loaded, v->tbl);
}

void
el_cols(ELabel *e)
{
    load_cols(&e->cols, &e->cols_loaded, e->tbl);
}

// The SQL expression reads the row through the alias t, so each statement that embeds it must name
// its table t.
char *
node_json_t(CyCtx *cx, VLabel *v)
{
    return psprintf("pg_catalog.jsonb_build_object('id', t.%s::pg_catalog.int8, 'label', %s::pg_catalog.text, "
                    "'properties', %s)",
                    quote_identifier(v->key), quote_literal_cstr(v->label), row_props(cx));
}

// Builds the id that parse_eid later splits, for instance 'KNOWS:16402(0,3)'. In the RETURNING
// list of an UPDATE, t is the new row version, so the id already carries the new tuple id. In a
// DELETE it is the row that was removed.
char *
rel_ret(CyCtx *cx, ELabel *e)
{
    char       *lit = quote_literal_cstr(e->label);

    return psprintf("pg_catalog.jsonb_build_object('id', %s || ':' || t.tableoid::pg_catalog.oid::pg_catalog.text "
                    "|| t.ctid::pg_catalog.text, 'type', %s::pg_catalog.text, 'start', t.%s::pg_catalog.int8, "
                    "'end', t.%s::pg_catalog.int8, 'properties', %s)",
                    lit, lit, quote_identifier(e->src), quote_identifier(e->dst), row_props(cx));
}

// Builds the INSERT for one new node or relationship; exactly one of vl and el is set. Only the
// named properties appear in the column list, so other columns get their defaults. The values pass
// through jsonb_populate_record, which converts each one to its column's type.
char *
insert_sql(CyCtx *cx, List *scope, VLabel *vl, ELabel *el, List *keys, List *vals)
{
    const char *tbl = vl != nullptr ? vl->tbl : el->tbl;
    StringInfoData cols;
    StringInfoData sel;
    List       *build = NIL;

    initStringInfo(&cols);
    initStringInfo(&sel);
    if (el != nullptr)
    {
        // The end columns come first and take $3 and $4, already oriented by endpoint_args.
        appendStringInfo(&cols, "%s, %s", quote_identifier(el->src), quote_identifier(el->dst));
        appendStringInfoString(&sel, "$3, $4");
    }
    // For properties name and age this yields the columns "name, age", the select list "r.name,
    // r.age" and the object arguments 'name', value, 'age', value. The three lists must stay in
    // step.
    for (int i = 0; i < list_length(keys); i++)
    {
        const char *k = (const char *) list_nth(keys, i);

        appendStringInfo(&cols, "%s%s", cols.len > 0 ? ", " : "", quote_identifier(k));
        appendStringInfo(&sel, "%sr.%s", sel.len > 0 ? ", " : "", quote_identifier(k));
        build = lappend(build, psprintf("%s::pg_catalog.text, %s", quote_literal_cstr(k),
                                        compj(cx, scope, (CyExpr *) list_nth(vals, i))));
    }
    char       *ret = vl != nullptr ? node_json_t(cx, vl) : rel_ret(cx, el);

    // Happens only for a node without properties, since a relationship has its end columns. SQL
    // has no INSERT with an empty column list, so the row is made from defaults alone.
    if (cols.len == 0)
        return psprintf("INSERT INTO %s AS t DEFAULT VALUES RETURNING %s", tbl, ret);
    return psprintf("INSERT INTO %s AS t (%s) SELECT %s FROM pg_catalog.jsonb_populate_record(NULL::%s, "
                    "%s) r RETURNING %s",
                    tbl, cols.data, sel.data, tbl, build_call("pg_catalog.jsonb_build_object", build), ret);
}

// Checks the properties of a new entity against its table before any SQL runs. A relationship may
// not name its end columns, because they come from the pattern and would appear twice in the
// INSERT.
void
check_create_props(CyCtx *cx, int pos, VLabel *vl, ELabel *el, List *keys)
{
    List       *cols;

    if (vl != nullptr)
    {
        vl_cols(vl);
        cols = vl->cols;
    }
    else
    {
        el_cols(el);
        cols = el->cols;
    }
    foreach_ptr(char, k, keys)
    {
        check_prop(cx, pos, cols, el != nullptr, vl != nullptr ? vl->label : el->label, k);
        if (el != nullptr && (strcmp(k, el->src) == 0 || strcmp(k, el->dst) == 0))
            cy_error(cx, "22023", pos,
                     "property \"%s\" of relationship type \"%s\" is an endpoint column and is set from the pattern",
                     k, el->label);
    }
    if (vl == nullptr)
        return;
    // A node needs a key from somewhere: either the pattern names the key column, or the column
    // has a default, an identity or a generation expression. Relationships returned above, as
    // their identity is the row's tuple id.
    foreach_ptr(char, k, keys)
        if (strcmp(k, vl->key) == 0)
            return;
    foreach_ptr(ColInfo, c, cols)
        if (strcmp(c->name, vl->key) == 0 && c->hasdef)
            return;
    // pos is a byte offset, and users count characters from one. With seven bytes before the
    // clause that form six characters, the message says position 7.
    ereport(ERROR, errcode(ERRCODE_NOT_NULL_VIOLATION),
            errmsg("Cypher error at position %d: cannot create a node with label \"%s\": key column \"%s\" of "
                   "table %s has no default",
                   pg_mbstrlen_with_len(cx->query, pos) + 1, vl->label, vl->key, vl->tbl),
            errhint("Supply the key as property \"%s\", or give the column a default or identity.", vl->key));
}

/*
 * A node's key column is its identity and a relationship's endpoint columns
 * are its ends: rewriting them would move the entity past the checks CREATE
 * makes and leave relationships pointing at no node.
 */
void
check_ident_prop(CyCtx *cx, int pos, VLabel *vl, ELabel *el, const char *k)
{
    if (el != nullptr && (strcmp(k, el->src) == 0 || strcmp(k, el->dst) == 0))
        cy_error(cx, "22023", pos,
                 "property \"%s\" of relationship type \"%s\" is an endpoint column and cannot be set", k,
                 el->label);
    if (vl != nullptr && strcmp(k, vl->key) == 0)
        cy_error(cx, "22023", pos, "property \"%s\" of label \"%s\" is its key column and cannot be set", k,
                 vl->label);
}

/* End nodes of a new relationship; returns false when they had to be swapped. */
bool
check_endpoints(CyCtx *cx, int pos, ELabel *el, Jsonb *start, Jsonb *end)
{
    // This check comes first because the labels are read from the values below.
    if (start == nullptr || end == nullptr)
        cy_error(cx, "22004", pos, "cannot create relationship of type \"%s\": an end node is null", el->label);
    if (ent_deleted(cx, start) || ent_deleted(cx, end))
        cy_error(cx, "22023", pos, "cannot create relationship of type \"%s\": an end node has been deleted",
                 el->label);
    char       *a = jb_str(start, "label");
    char       *b = jb_str(end, "label");

    /* an unset end label of the edge label accepts any vertex label */
    auto fits = [](const char *have, const char *want) {
        return want == nullptr || (have != nullptr && strcmp(have, want) == 0);
    };
    if (fits(a, el->src_label) && fits(b, el->dst_label))
        return true;
    // An undirected type accepts its ends in either order, but its columns have a fixed meaning.
    // For a type declared from Person to City, the pair City, Person is accepted and false tells
    // the caller to swap, so the Person key still lands in the source column.
    if (!el->directed && fits(a, el->dst_label) && fits(b, el->src_label))
        return false;
    cy_error(cx, "22023", pos, "relationship type \"%s\" connects \"%s\" to \"%s\", not \"%s\" to \"%s\"", el->label,
             el->src_label != nullptr ? el->src_label : "?", el->dst_label != nullptr ? el->dst_label : "?",
             a != nullptr ? a : "?", b != nullptr ? b : "?");
}

int64
node_key(Jsonb *j)
{
    int64       k;

    if (!jb_int8(j, &k))
        ereport(ERROR, errcode(ERRCODE_DATA_EXCEPTION), errmsg("malformed node value"));
    return k;
}

/* The keys of a new relationship's end nodes, oriented as its type connects them. */
void
endpoint_args(CyCtx *cx, int pos, ELabel *el, Jsonb *start, Jsonb *end, WArgs *args)
{
    // After the swap, a is the key for the source column and b the key for the destination column,
    // whatever order the pattern gave them in.
    if (!check_endpoints(cx, pos, el, start, end))
    {
        Jsonb      *t = start;

        start = end;
        end = t;
    }
    args->a = node_key(start);
    args->b = node_key(end);
    args->has_a = args->has_b = true;
}

/* ---- CREATE ------------------------------------------------------------ */

struct CElem
{
    bool        isrel;
    NodePat    *n;
    RelPat     *r;
    VLabel     *vl;
    ELabel     *el;
    // Schema index that receives the new entity, or -1 when the pattern gives it no variable.
    int         slot;
    // Schema index of an already declared variable this node refers to, or -1 for a new entity.
    int         bound;
    // Step numbers, not schema indexes, of the source node and, in right, of the destination node.
    int         left;
    int         right;
    char       *sql;
    int         pos;
    int         nprops;
};

// Works in two passes. The first checks the patterns and turns them into steps, so a bad pattern
// fails even when no rows are bound. The second runs the steps for each row. A path's nodes are
// placed ahead of its relationships, so both ends exist by the time a relationship is inserted.
void
exec_create(CyCtx *cx, Bindings *b, Clause *c)
{
    // Works on a copy, since variables are appended below and the caller's bindings must change
    // only once all rows are done.
    List       *schema = list_copy(b->schema);
    int         nold = list_length(b->schema);
    List       *steps = NIL;

    foreach_ptr(PathPat, p, c->patterns)
    {
        // Step number of this path's first node. Bound nodes take a step too, so node i of the
        // path is always step base + i.
        int         base = list_length(steps);

        foreach_ptr(NodePat, n, p->nodes)
        {
            CElem      *s = (CElem *) palloc0(sizeof(CElem));

            s->n = n;
            s->slot = s->bound = -1;
            s->pos = n->pos;
            // Searches the growing schema, so a node created earlier in the same clause can be
            // reused: in CREATE (a:P), (a)-[:T]->(b:P) the second a is a bound step that reads the
            // slot the first one filled.
            int         bi = n->var != nullptr ? schema_index(schema, n->var) : -1;

            if (bi >= 0)
            {
                BVar       *bv = (BVar *) list_nth(schema, bi);

                if (bv->kind != VK_NODE)
                    cy_error(cx, "42804", n->pos, "variable `%s` is already declared as a %s", n->var,
                             bv->kind == VK_REL ? "relationship" : "value");
                if (n->labels != NIL || n->pkeys != NIL)
                    cy_error(cx, "42712", n->pos,
                             "cannot create node `%s` with labels or properties: the variable is already declared",
                             n->var);
                s->bound = bi;
                steps = lappend(steps, s);
                continue;
            }
            if (list_length(n->labels) != 1)
                cy_error(cx, "0A000", n->pos, "CREATE requires exactly one label per new node (a label is a table)");
            char       *label = (char *) linitial(n->labels);
            int         li = vlabel_index(cx, label);

            if (li < 0)
                cy_error(cx, "42704", n->pos, "vertex label \"%s\" does not exist in graph \"%s\"", label, cx->graph);
            s->vl = (VLabel *) list_nth(cx->vlabels, li);
            check_create_props(cx, n->pos, s->vl, nullptr, n->pkeys);
            // The scope is taken before this node's own variable is added, so its property
            // expressions can use earlier variables but not the node itself.
            s->sql = insert_sql(cx, row_cvars(schema), s->vl, nullptr, n->pkeys, n->pvals);
            s->nprops = list_length(n->pkeys);
            if (n->var != nullptr)
            {
                s->slot = list_length(schema);
                schema = lappend(schema, new_bvar(n->var, VK_NODE, false));
            }
            steps = lappend(steps, s);
        }
        for (int i = 0; i < list_length(p->rels); i++)
        {
            RelPat     *r = (RelPat *) list_nth(p->rels, i);
            CElem      *s = (CElem *) palloc0(sizeof(CElem));

            s->isrel = true;
            s->r = r;
            s->slot = s->bound = -1;
            s->pos = r->pos;
            if (r->var != nullptr && schema_index(schema, r->var) >= 0)
                cy_error(cx, "42712", r->pos, "variable `%s` is already declared", r->var);
            if (list_length(r->types) != 1)
                cy_error(cx, "42601", r->pos, "CREATE requires exactly one type per relationship");
            if (r->varlen)
                cy_error(cx, "42601", r->pos, "variable-length relationships cannot be created");
            if (r->dir == 2)
                cy_error(cx, "42601", r->pos, "relationships must be directed in CREATE (use -> or <-)");
            char       *type = (char *) linitial(r->types);
            int         ei = elabel_index(cx, type);

            if (ei < 0)
                cy_error(cx, "42704", r->pos, "relationship type \"%s\" does not exist in graph \"%s\"", type,
                         cx->graph);
            s->el = (ELabel *) list_nth(cx->elabels, ei);
            check_create_props(cx, r->pos, nullptr, s->el, r->pkeys);
            s->sql = insert_sql(cx, row_cvars(schema), nullptr, s->el, r->pkeys, r->pvals);
            s->nprops = list_length(r->pkeys);
            // dir 1 is an arrow that points left. For (a)<-[:T]-(b) with base 0, left becomes 1
            // and right 0, so b is the source and a the destination.
            s->left = base + (r->dir == 1 ? i + 1 : i);
            s->right = base + (r->dir == 1 ? i : i + 1);
            if (r->var != nullptr)
            {
                s->slot = list_length(schema);
                schema = lappend(schema, new_bvar(r->var, VK_REL, false));
            }
            steps = lappend(steps, s);
        }
    }

    // Every plan is prepared for the final number of variables, although earlier steps were built
    // from a shorter scope. That works because appending never changes the number of an existing
    // parameter.
    int         nnew = list_length(schema);
    int         nsteps = list_length(steps);
    // Holds each step's entity for the current row. One array serves all rows, because every step
    // writes its own slot before a later step reads it.
    Jsonb     **vals = (Jsonb **) palloc0(sizeof(Jsonb *) * (nsteps > 0 ? nsteps : 1));
    List       *rows = NIL;

    foreach_ptr(JsonbPtr, row, b->rows)
    {
        CHECK_FOR_INTERRUPTS();
        Jsonb     **w = widen(row, nold, nnew);

        for (int k = 0; k < nsteps; k++)
        {
            CElem      *s = (CElem *) list_nth(steps, k);
            WArgs       args = {};

            if (s->bound >= 0)
            {
                vals[k] = ent_resolve(cx, w[s->bound]);
                continue;
            }
            if (s->isrel)
            {
                endpoint_args(cx, s->pos, s->el, ent_resolve(cx, vals[s->left]),
                              ent_resolve(cx, vals[s->right]), &args);
            }
            SPIPlanPtr  plan = plan_for(cx, s, 0, 0, nnew, [&] { return s->sql; });
            wrun(cx, plan, nullptr, nnew, w, &args);
            // A trigger that suppresses the row, for example, would leave nothing to bind, so the
            // clause stops instead of going on without the entity.
            if (SPI_processed != 1)
                elog(ERROR, "INSERT did not return the new row");
            vals[k] = result_jsonb(0);
            SPI_freetuptable(SPI_tuptable);
            // Storing the value at once lets the property expressions of later steps in this row
            // refer to the new entity.
            if (s->slot >= 0)
                w[s->slot] = vals[k];
            if (s->isrel)
                cx->counters.rels_created++;
            else
                cx->counters.nodes_created++;
            cx->counters.props_set += s->nprops;
        }
        rows = lappend(rows, w);
    }
    b->schema = schema;
    b->rows = rows;
}

/* ---- SET, REMOVE ------------------------------------------------------ */

VLabel *
value_vlabel(CyCtx *cx, Jsonb *v, int pos, int *index)
{
    char       *l = jb_str(v, "label");
    int         i = vlabel_index(cx, l);

    if (i < 0)
        cy_error(cx, "42704", pos, "vertex label \"%s\" does not exist in graph \"%s\"", l != nullptr ? l : "?",
                 cx->graph);
    *index = i;
    return (VLabel *) list_nth(cx->vlabels, i);
}

ELabel *
value_elabel(CyCtx *cx, Jsonb *v, int pos, int *index)
{
    char       *l = jb_str(v, "type");
    int         i = elabel_index(cx, l);

    if (i < 0)
        cy_error(cx, "42704", pos, "relationship type \"%s\" does not exist in graph \"%s\"", l != nullptr ? l : "?",
                 cx->graph);
    *index = i;
    return (ELabel *) list_nth(cx->elabels, i);
}

// Fills only $6 and $7, the two parameters rel_ident compares. Both point to fresh copies, so
// follow_update can replace tid freely.
void
rel_args(Jsonb *v, WArgs *args)
{
    if (!parse_eid(jb_str(v, "id"), &args->oid, &args->tid))
        ereport(ERROR, errcode(ERRCODE_DATA_EXCEPTION), errmsg("malformed relationship value"));
}

/*
 * A relationship is addressed by its row's tuple id, which an update by
 * another transaction moves. When a statement by tuple id touched nothing,
 * this says where the row went: the tuple id of its newest committed
 * version, or nullptr when it has none newer (the row was deleted) or the
 * id names no table the caller may read.
 */
char *
rel_newer_tid(const char *oidtxt, const char *tidtxt)
{
    char       *end;
    unsigned long relid = strtoul(oidtxt, &end, 10);

    // The id comes from a value, so it is checked in full before the table is opened: it must be a
    // number in OID range, name an ordinary table, and be readable by the current user. Nothing is
    // held yet, so these cases can simply return.
    if (*oidtxt == '\0' || *end != '\0' || relid == 0 || relid > PG_UINT32_MAX ||
        get_rel_relkind((Oid) relid) != RELKIND_RELATION ||
        pg_class_aclcheck((Oid) relid, GetUserId(), ACL_SELECT) != ACLCHECK_OK)
        return nullptr;
    ItemPointer orig = DatumGetItemPointer(DirectFunctionCall1(tidin, CStringGetDatum(tidtxt)));
    // Gives null instead of an error when the table was dropped in the meantime; the row then
    // counts as gone.
    Relation    rel = try_table_open((Oid) relid, AccessShareLock);

    if (rel == nullptr)
        return nullptr;
    // The latest snapshot sees commits made after the statement's own snapshot was taken, which is
    // the point of asking again.
    Snapshot    snap = RegisterSnapshot(GetLatestSnapshot());
    TableScanDesc scan = table_beginscan_tid(rel, snap);
    // table_tuple_get_latest_tid overwrites its argument, so it works on a copy and the original
    // stays available for the comparison.
    ItemPointerData tid = *orig;
    char       *newer = nullptr;

    // Guards against a tuple id that lies outside the table, which the lookup below must not be
    // given.
    if (table_tuple_tid_valid(scan, &tid))
    {
        table_tuple_get_latest_tid(scan, &tid);
        if (!ItemPointerEquals(&tid, orig))
            newer = DatumGetCString(DirectFunctionCall1(tidout, ItemPointerGetDatum(&tid)));
    }
    table_endscan(scan);
    UnregisterSnapshot(snap);
    table_close(rel, AccessShareLock);
    return newer;
}

/*
 * After a statement by a relationship's tuple id touched no row: moves args
 * to the row's newest version and says to run it again, or says the row is
 * gone. Each retry follows an update another transaction committed
 * meanwhile; a row that keeps moving fails as a serialization failure.
 */
bool
follow_update(CyCtx *cx, int pos, WArgs *args, int attempt)
{
    char       *newer = rel_newer_tid(args->oid, args->tid);

    if (newer == nullptr)
        return false;
    // Callers count attempts from zero, so up to 100 reruns are allowed and the next failure
    // raises the error.
    if (attempt >= 100)
        cy_error(cx, "40001", pos, "could not serialize access due to concurrent update of a relationship");
    CHECK_FOR_INTERRUPTS();
    // The empty result of the failed attempt is released only when the statement will run again.
    // On false it is left to the caller.
    SPI_freetuptable(SPI_tuptable);
    args->tid = newer;
    return true;
}

// Both conditions are needed: a table with partitions or children can hold the same ctid in
// several of them, and tableoid picks the right one. The parameters arrive as text and are cast
// here.
const char *
rel_ident(void)
{
    return "t.tableoid = $6::pg_catalog.oid AND t.ctid = $7::pg_catalog.tid";
}

/*
 * A node is addressed by its label's key column, which the catalog does not
 * require to be unique: a statement that touched more than one row would
 * change or remove entities the query never named. Refuse it; the error
 * rolls the whole call back.
 */
void
check_one_node_row(CyCtx *cx, int pos, VLabel *vl, int64 key)
{
    if (SPI_processed > 1)
        cy_error(cx, "21000", pos, "key %lld of label \"%s\" matches %llu rows of table %s; a node must be one row",
                 (long long) key, vl->label, (unsigned long long) SPI_processed, vl->tbl);
}

// Runs before the first row is touched, so a bad item fails even when no rows are bound. The
// translated expression is thrown away; only the errors it can raise matter here.
void
check_set_item(CyCtx *cx, List *schema, List *scope, SetItem *it)
{
    int         vi = schema_index(schema, it->var);

    if (vi < 0)
        cy_error(cx, "42703", it->pos, "variable `%s` is not defined", it->var);
    if (((BVar *) list_nth(schema, vi))->kind == VK_VALUE)
        cy_error(cx, "42804", it->pos, "%s requires a node or relationship variable, `%s` is a value",
                 it->kind == SI_REMOVE ? "REMOVE" : "SET", it->var);
    if (it->e != nullptr)
    {
        cx->allow_agg = false;
        (void) compj(cx, scope, it->e);
    }
}

/* Applies one SET or REMOVE item to one row, replacing the row's value. */
void
apply_set(CyCtx *cx, List *schema, List *scope, Jsonb **row, SetItem *it)
{
    int         nvars = list_length(schema);
    int         vi = schema_index(schema, it->var);
    Jsonb      *val = ent_resolve(cx, row[vi]);

    // A null variable, as from an optional match, or an entity deleted earlier in the call makes
    // the item a no-op for this row.
    if (val == nullptr || ent_deleted(cx, val))
        return;
    bool        isrel = ent_kind(val) == ENT_REL;
    int         li;
    VLabel     *vl = nullptr;
    ELabel     *el = nullptr;
    WArgs       args = {};
    List       *cols;
    const char *tbl;
    const char *label;
    const char *ident;

    if (isrel)
    {
        el = value_elabel(cx, val, it->pos, &li);
        rel_args(val, &args);
        // Column loading runs a query of its own, so it has to happen before the update whose
        // result is read at the end.
        el_cols(el);
        cols = el->cols;
        tbl = el->tbl;
        label = el->label;
        ident = rel_ident();
    }
    else
    {
        vl = value_vlabel(cx, val, it->pos, &li);
        args.a = node_key(val);
        args.has_a = true;
        vl_cols(vl);
        cols = vl->cols;
        tbl = vl->tbl;
        label = vl->label;
        ident = psprintf("t.%s = $3", quote_identifier(vl->key));
    }
    char       *ret = isrel ? rel_ret(cx, el) : node_json_t(cx, vl);
    int64       count;

    // A single property has a fixed statement per item and label, so it is prepared once. The map
    // forms in the other branch name columns that depend on the row's data.
    if (it->kind == SI_PROP || it->kind == SI_REMOVE)
    {
        check_prop(cx, it->pos, cols, isrel, label, it->prop);
        check_ident_prop(cx, it->pos, vl, el, it->prop);
        // Vertex and edge labels are numbered separately. The offset keeps their plans apart under
        // one item: vertex label 2 is filed as 2 and relationship type 2 as 100002.
        int         lbl = isrel ? 100000 + li : li;
        SPIPlanPtr  plan = plan_get(cx, it, lbl, 0);

        if (plan == nullptr)
        {
            // REMOVE keeps this value: the column is set to NULL, since a row cannot lose a
            // column.
            const char *value = "NULL";

            // The value is wrapped in a one-member object and unpacked again so that it is
            // converted to the column's type just as in CREATE.
            if (it->kind == SI_PROP)
                value = psprintf("(pg_catalog.jsonb_populate_record(NULL::%s, pg_catalog.jsonb_build_object(%s::"
                                 "pg_catalog.text, %s))).%s",
                                 tbl, quote_literal_cstr(it->prop), compj(cx, scope, it->e),
                                 quote_identifier(it->prop));
            plan = plan_put(cx, it, lbl, 0,
                            psprintf("UPDATE %s AS t SET %s = %s WHERE %s RETURNING %s", tbl,
                                     quote_identifier(it->prop), value, ident, ret), nvars);
        }
        for (int attempt = 0;; attempt++)
        {
            wrun(cx, plan, nullptr, nvars, row, &args);
            // Only relationships are retried. Their tuple id goes stale when another transaction
            // updates the row, whereas a node is found by its key, which an update through this
            // code leaves alone.
            if (!isrel || SPI_processed > 0 || !follow_update(cx, it->pos, &args, attempt))
                break;
        }
        count = 1;
    }
    else
    {
        const char *op = it->kind == SI_MERGE ? "+=" : "=";
        // The expression is evaluated first, in a statement of its own, because its keys decide
        // which columns the UPDATE names. It does not depend on the target's label, so one plan
        // serves all labels.
        SPIPlanPtr  plan = plan_for(cx, it, -1, 1, nvars, [&] {
            return psprintf("SELECT %s", compj(cx, scope, it->e));
        });
        wrun(cx, plan, nullptr, nvars, row, nullptr);
        Jsonb      *m = SPI_processed > 0 ? result_jsonb(0) : nullptr;

        SPI_freetuptable(SPI_tuptable);
        EntKind     mk = ent_kind(m);
        List       *skip = NIL;

        // When the right side is an entity, as in SET a = b, only its properties are copied. Its
        // own key or end columns are left out, so that copying does not carry over its identity.
        if (mk == ENT_NODE || mk == ENT_REL)
        {
            VLabel     *mvl = nullptr;
            ELabel     *mel = nullptr;
            int         mi;

            if (mk == ENT_NODE)
                mvl = value_vlabel(cx, m, it->pos, &mi);
            else
                mel = value_elabel(cx, m, it->pos, &mi);
            skip = mk == ENT_NODE ? list_make1(mvl->key) : list_make2(mel->src, mel->dst);
            JsonbValue *pv = jb_get(m, "properties");

            m = pv != nullptr ? JsonbValueToJsonb(pv) : nullptr;
        }
        // A null map counts as an empty one: += then changes nothing, and = clears the columns
        // that can be cleared.
        if (m == nullptr || (JB_ROOT_IS_SCALAR(m) && getIthJsonbValueFromContainer(&m->root, 0)->type == jbvNull))
            m = jsonb_from_text("{}");
        if (!JB_ROOT_IS_OBJECT(m))
            cy_error(cx, "42804", it->pos, "SET %s %s expects a map", it->var, op);

        /* the map's keys, minus the identifying columns of a copied entity */
        StringInfoData obj;
        List       *keys = NIL;
        JsonbIterator *iter = JsonbIteratorInit(&m->root);
        JsonbValue  v;
        JsonbIteratorToken tok;
        bool        first = true;

        initStringInfo(&obj);
        appendStringInfoChar(&obj, '{');
        // Nested values are not entered, so only top-level keys turn up, each followed by its
        // whole value. The tokens that open and close the object are passed over.
        while ((tok = JsonbIteratorNext(&iter, &v, true)) != WJB_DONE)
        {
            if (tok != WJB_KEY)
                continue;
            // The key is copied before the next call, because the iterator writes the value into
            // the same variable.
            char       *k = pnstrdup(v.val.string.val, v.val.string.len);
            bool        skipped = false;

            foreach_ptr(char, s, skip)
                skipped = skipped || strcmp(s, k) == 0;
            tok = JsonbIteratorNext(&iter, &v, true);
            if (skipped)
                continue;
            check_prop(cx, it->pos, cols, isrel, label, k);
            // Skipping dropped only the source's identifying columns. A remaining key that is the
            // target's own key or end column is still refused here.
            check_ident_prop(cx, it->pos, vl, el, k);
            keys = lappend(keys, k);
            JsonbValue  kv;

            // Turning the key into a jsonb string lets the server's own output routine quote and
            // escape it, so any key gives valid JSON text.
            kv.type = jbvString;
            kv.val.string.val = k;
            kv.val.string.len = (int) strlen(k);
            appendStringInfo(&obj, "%s%s: %s", first ? "" : ", ",
                             JsonbToCString(nullptr, &JsonbValueToJsonb(&kv)->root, 0),
                             JsonbToCString(nullptr, &JsonbValueToJsonb(&v)->root, 0));
            first = false;
        }
        appendStringInfoChar(&obj, '}');

        StringInfoData list;

        initStringInfo(&list);
        // Picks the columns to assign. With columns id (the key), name and age, SET n += {name:
        // 'x'} assigns only name. SET n = {name: 'x'} assigns name and age, and age becomes NULL
        // because the map does not have it.
        foreach_ptr(ColInfo, col, cols)
        {
            bool        named = false;

            foreach_ptr(char, k, keys)
                named = named || strcmp(k, col->name) == 0;
            bool        ident_col = isrel ? (strcmp(col->name, el->src) == 0 || strcmp(col->name, el->dst) == 0)
                : strcmp(col->name, vl->key) == 0;

            if (named || (it->kind == SI_REPLACE && !col->noassign && !ident_col))
                appendStringInfo(&list, "%s%s = r.%s", list.len > 0 ? ", " : "", quote_identifier(col->name),
                                 quote_identifier(col->name));
        }
        // Nothing to assign, for example after += with an empty map. An UPDATE needs at least one
        // column, so the row is left as it is and nothing is counted.
        if (list.len == 0)
            return;
        args.map = jsonb_from_text(obj.data);
        // The column list varies with the map, so this text is not kept as a plan. The values
        // still travel as a parameter, $5.
        char       *upd = psprintf("UPDATE %s AS t SET %s FROM pg_catalog.jsonb_populate_record(NULL::%s, $5) r "
                                   "WHERE %s RETURNING %s", tbl, list.data, tbl, ident, ret);

        for (int attempt = 0;; attempt++)
        {
            wrun(cx, nullptr, upd, nvars, row, &args);
            if (!isrel || SPI_processed > 0 || !follow_update(cx, it->pos, &args, attempt))
                break;
        }
        // Counts the keys that were given. Columns cleared only because the map left them out do
        // not add to it.
        count = list_length(keys);
    }
    // Must come before the result is used, while SPI_processed still belongs to the update.
    if (!isrel)
        check_one_node_row(cx, it->pos, vl, args.a);
    if (SPI_processed >= 1)
    {
        Jsonb      *now = result_jsonb(0);

        // Filed under val, the version the bound rows know, even when follow_update moved the
        // statement to a newer tuple id. Other rows holding the same relationship thus reach the
        // new value directly.
        ent_set(cx, val, now, false);
        row[vi] = now;
        cx->counters.props_set += count;
    }
    SPI_freetuptable(SPI_tuptable);
}

void
exec_set(CyCtx *cx, Bindings *b, Clause *c)
{
    List       *scope = row_cvars(b->schema);

    foreach_ptr(SetItem, it, c->items)
        check_set_item(cx, b->schema, scope, it);
    foreach_ptr(JsonbPtr, row, b->rows)
    {
        CHECK_FOR_INTERRUPTS();
        // Items take effect in order and one row at a time, so in SET a.x = 1, a.y = a.x the
        // second item reads the new x.
        foreach_ptr(SetItem, it, c->items)
            apply_set(cx, b->schema, scope, row, it);
    }
}

/* ---- DELETE ------------------------------------------------------------ */

bool
label_fits(const char *declared, const char *label)
{
    /* an unset end label may be any vertex label */
    return declared == nullptr || strcmp(declared, label) == 0;
}

// Tells whether a relationship table can refer to nodes of this label at all, so that the others
// need not be searched.
bool
touches(ELabel *e, VLabel *v)
{
    return label_fits(e->src_label, v->label) || label_fits(e->dst_label, v->label);
}

// Compares only the end columns that can hold this label, because nodes of different labels may
// share a key number. For a type from Person to City and a City node it tests the destination
// column alone; when both ends fit it tests both. Callers ask touches first, since a type that
// fits neither end would fall through to the destination.
char *
incident_cond(ELabel *e, VLabel *v)
{
    bool        s = label_fits(e->src_label, v->label);
    bool        d = label_fits(e->dst_label, v->label);

    if (s && d)
        return psprintf("(t.%s = $3 OR t.%s = $3)", quote_identifier(e->src), quote_identifier(e->dst));
    return psprintf("t.%s = $3", quote_identifier(s ? e->src : e->dst));
}

// Sorts a value into nodes and relationships, going into lists and paths to any depth. Nulls add
// nothing. Duplicates are kept, and exec_delete passes over those already deleted.
void
collect_targets(CyCtx *cx, Jsonb *v, List **nodes, List **rels, int pos, bool in_list)
{
    if (v == nullptr)
        return;
    if (JB_ROOT_IS_SCALAR(v) && getIthJsonbValueFromContainer(&v->root, 0)->type == jbvNull)
    {
        if (in_list)
            return;
        return;
    }
    switch (ent_kind(v))
    {
        case ENT_NODE:
            *nodes = lappend(*nodes, v);
            return;
        case ENT_REL:
            *rels = lappend(*rels, v);
            return;
        case ENT_PATH:
            // Deleting a path deletes what it is made of, so its two member arrays are treated as
            // if their elements had been listed one by one.
            for (const char *member : {"relationships", "nodes"})
            {
                JsonbValue *a = jb_get(v, member);

                if (a != nullptr && a->type == jbvBinary && JsonContainerIsArray(a->val.binary.data))
                    for (uint32 i = 0; i < JsonContainerSize(a->val.binary.data); i++)
                        collect_targets(cx, JsonbValueToJsonb(getIthJsonbValueFromContainer(a->val.binary.data, i)),
                                        nodes, rels, pos, true);
            }
            return;
        case ENT_NONE:
            break;
    }
    // A scalar at the root is stored as a one-element array, so the array test alone would also
    // accept numbers and strings.
    if (JB_ROOT_IS_ARRAY(v) && !JB_ROOT_IS_SCALAR(v))
    {
        for (uint32 i = 0; i < JsonContainerSize(&v->root); i++)
            collect_targets(cx, JsonbValueToJsonb(getIthJsonbValueFromContainer(&v->root, i)), nodes, rels, pos,
                            true);
        return;
    }
    cy_error(cx, "42804", pos, "DELETE expects nodes, relationships or paths");
}

// Collects the targets of all rows before it deletes anything, so no expression of the clause is
// evaluated against half-deleted data. Relationships go first and nodes after them, which lets
// DELETE n, r succeed in either order.
void
exec_delete(CyCtx *cx, Bindings *b, Clause *c)
{
    List       *scope = row_cvars(b->schema);
    int         nvars = list_length(b->schema);
    List       *nodes = NIL;
    List       *rels = NIL;

    // Translating the expressions up front reports their errors even when no rows are bound.
    cx->allow_agg = false;
    foreach_ptr(CyExpr, e, c->exprs)
        (void) compj(cx, scope, e);
    foreach_ptr(JsonbPtr, row, b->rows)
    {
        CHECK_FOR_INTERRUPTS();
        foreach_ptr(CyExpr, e, c->exprs)
        {
            Jsonb      *v;
            // A plain variable is read straight from the row. Any other expression, such as an
            // element of a list, needs a SELECT per row.
            int         vi = e->kind == EK_VAR ? schema_index(b->schema, e->str) : -1;

            if (vi >= 0)
                v = ent_resolve(cx, row[vi]);
            else
            {
                SPIPlanPtr  plan = plan_for(cx, e, 0, 0, nvars, [&] {
                    return psprintf("SELECT %s", compj(cx, scope, e));
                });
                wrun(cx, plan, nullptr, nvars, row, nullptr);
                v = SPI_processed > 0 ? result_jsonb(0) : nullptr;
                SPI_freetuptable(SPI_tuptable);
            }
            collect_targets(cx, v, &nodes, &rels, e->pos, false);
        }
    }

    foreach_ptr(Jsonb, r0, rels)
    {
        Jsonb      *r = ent_resolve(cx, r0);
        int         li;
        WArgs       args = {};

        // The same relationship often turns up in several rows; only the first occurrence reaches
        // the table.
        if (ent_deleted(cx, r))
            continue;
        ELabel     *el = value_elabel(cx, r, c->pos, &li);

        rel_args(r, &args);
        SPIPlanPtr  plan = plan_for(cx, el, 0, 10, 0, [&] {
            return psprintf("DELETE FROM %s AS t WHERE %s", el->tbl, rel_ident());
        });
        for (int attempt = 0;; attempt++)
        {
            wrun(cx, plan, nullptr, 0, nullptr, &args);
            if (SPI_processed > 0 || !follow_update(cx, c->pos, &args, attempt))
                break;
        }
        cx->counters.rels_deleted += SPI_processed;
        // Zero rows here means that another transaction removed the relationship first. It is then
        // neither counted nor marked.
        if (SPI_processed > 0)
            ent_set(cx, r, nullptr, true);
    }

    foreach_ptr(Jsonb, n0, nodes)
    {
        Jsonb      *n = ent_resolve(cx, n0);
        int         li;
        WArgs       args = {};

        if (ent_deleted(cx, n))
            continue;
        VLabel     *vl = value_vlabel(cx, n, c->pos, &li);

        args.a = node_key(n);
        args.has_a = true;
        if (c->detach)
        {
            foreach_ptr(ELabel, el, cx->elabels)
            {
                if (!touches(el, vl))
                    continue;
                // The vertex label is part of the plan key, because the condition depends on which
                // end columns fit that label.
                SPIPlanPtr  plan = plan_for(cx, el, li, 11, 0, [&] {
                    return psprintf("DELETE FROM %s AS t WHERE %s RETURNING %s", el->tbl,
                                    incident_cond(el, vl), rel_ret(cx, el));
                });
                wrun(cx, plan, nullptr, 0, nullptr, &args);
                cx->counters.rels_deleted += SPI_processed;
                for (uint64 i = 0; i < SPI_processed; i++)
                {
                    CHECK_FOR_INTERRUPTS();
                    // Marking every removed relationship lets later clauses notice: a variable
                    // still bound to one is skipped by SET and by a second DELETE.
                    ent_set(cx, result_jsonb(i), nullptr, true);
                }
                SPI_freetuptable(SPI_tuptable);
            }
        }
        else
        {
            // Without DETACH, a single query per vertex label asks whether any relationship
            // remains. Tables flagged cascade are left out, so their rows do not block the
            // deletion.
            SPIPlanPtr  plan = plan_get(cx, vl, 0, 12);

            if (plan == nullptr)
            {
                StringInfoData q;
                bool        any = false;

                initStringInfo(&q);
                appendStringInfoString(&q, "SELECT ");
                foreach_ptr(ELabel, el, cx->elabels)
                {
                    if (!touches(el, vl) || el->cascade)
                        continue;
                    appendStringInfo(&q, "%sEXISTS (SELECT 1 FROM %s AS t WHERE %s)", any ? " OR " : "", el->tbl,
                                     incident_cond(el, vl));
                    any = true;
                }
                // No table can block this label, so the query becomes SELECT false. It thus
                // returns exactly one row in every case, which the read below relies on.
                if (!any)
                    appendStringInfoString(&q, "false");
                plan = plan_put(cx, vl, 0, 12, q.data, 0);
            }
            wrun(cx, plan, nullptr, 0, nullptr, &args);
            bool        isnull;
            bool        has = DatumGetBool(SPI_getbinval(SPI_tuptable->vals[0], SPI_tuptable->tupdesc, 1, &isnull));

            SPI_freetuptable(SPI_tuptable);
            // Relationships named in the same clause are already gone at this point, so only those
            // the query left behind raise the error.
            if (has && !isnull)
                ereport(ERROR, errcode(ERRCODE_DEPENDENT_OBJECTS_STILL_EXIST),
                        errmsg("Cypher error at position %d: cannot delete node %lld with label \"%s\" because it "
                               "still has relationships",
                               pg_mbstrlen_with_len(cx->query, c->pos) + 1, (long long) args.a, vl->label),
                        errhint("Use DETACH DELETE to delete the node together with its relationships."));
        }
        SPIPlanPtr  plan = plan_for(cx, vl, 0, 13, 0, [&] {
            return psprintf("DELETE FROM %s AS t WHERE t.%s = $3", vl->tbl, quote_identifier(vl->key));
        });
        wrun(cx, plan, nullptr, 0, nullptr, &args);
        // Runs before counting and marking: more than one row under the key aborts the call, which
        // also undoes the deletion just made.
        check_one_node_row(cx, c->pos, vl, args.a);
        cx->counters.nodes_deleted += SPI_processed;
        if (SPI_processed > 0)
            ent_set(cx, n, nullptr, true);
    }
}

/* ---- MERGE ------------------------------------------------------------- */

char *
merge_conds(CyCtx *cx, List *scope, const char *tbl, List *keys, List *vals)
{
    StringInfoData c;

    initStringInfo(&c);
    appendStringInfoString(&c, "true");
    for (int i = 0; i < list_length(keys); i++)
    {
        const char *k = (const char *) list_nth(keys, i);
        char       *v = psprintf("(pg_catalog.jsonb_populate_record(NULL::%s, pg_catalog.jsonb_build_object(%s::"
                                 "pg_catalog.text, %s))).%s",
                                 tbl, quote_literal_cstr(k), compj(cx, scope, (CyExpr *) list_nth(vals, i)),
                                 quote_identifier(k));

        appendStringInfo(&c, " AND (t.%s = %s OR (t.%s IS NULL AND %s IS NULL))", quote_identifier(k), v,
                         quote_identifier(k), v);
    }
    return c.data;
}

// For each row, looks for the pattern and continues with every match, or inserts it when there is
// none. The patterns, statements and ON items are checked before the first row, so errors in the
// query do not depend on the data.
void
exec_merge(CyCtx *cx, Bindings *b, Clause *c)
{
    static const char *shape = "MERGE supports a single node pattern or one relationship between two bound nodes, "
        "e.g. MATCH (a), (b) MERGE (a)-[:T]->(b)";
    PathPat    *p = (PathPat *) linitial(c->patterns);
    List       *schema = list_copy(b->schema);
    int         nold = list_length(schema);
    // Properties of the pattern are translated in the scope before the merged variable is added,
    // so they cannot refer to it. The ON items use the wider scope built further down.
    List       *scope = row_cvars(schema);
    VLabel     *vl = nullptr;
    ELabel     *el = nullptr;
    NodePat    *np = nullptr;
    RelPat     *rp = nullptr;
    int         lefti = -1;
    int         righti = -1;
    char       *lookup;
    char       *insert;
    int         slot = -1;

    if (list_length(p->nodes) == 1)
    {
        np = (NodePat *) linitial(p->nodes);
        if (np->var != nullptr && schema_index(schema, np->var) >= 0)
            cy_error(cx, "42712", np->pos, "variable `%s` is already declared", np->var);
        if (list_length(np->labels) != 1)
            cy_error(cx, "0A000", np->pos, "MERGE requires exactly one label on the node (a label is a table)");
        char       *label = (char *) linitial(np->labels);
        int         li = vlabel_index(cx, label);

        if (li < 0)
            cy_error(cx, "42704", np->pos, "vertex label \"%s\" does not exist in graph \"%s\"", label, cx->graph);
        vl = (VLabel *) list_nth(cx->vlabels, li);
        vl_cols(vl);
        foreach_ptr(char, k, np->pkeys)
            check_prop(cx, np->pos, vl->cols, false, vl->label, k);
        lookup = psprintf("SELECT %s FROM %s t WHERE %s", node_json_t(cx, vl), vl->tbl,
                          merge_conds(cx, scope, vl->tbl, np->pkeys, np->pvals));
        insert = insert_sql(cx, scope, vl, nullptr, np->pkeys, np->pvals);
        if (np->var != nullptr)
        {
            slot = list_length(schema);
            schema = lappend(schema, new_bvar(np->var, VK_NODE, false));
        }
    }
    else if (list_length(p->nodes) == 2)
    {
        NodePat    *l = (NodePat *) linitial(p->nodes);
        NodePat    *r = (NodePat *) lsecond(p->nodes);

        rp = (RelPat *) linitial(p->rels);
        int         li2 = l->var != nullptr ? schema_index(schema, l->var) : -1;
        int         ri2 = r->var != nullptr ? schema_index(schema, r->var) : -1;

        // A relationship is merged only between two variables that are already bound. Nodes are
        // not looked up or created along the way.
        if (li2 < 0 || ri2 < 0)
            cy_error(cx, "0A000", p->pos, "%s", shape);
        if (((BVar *) list_nth(schema, li2))->kind != VK_NODE || ((BVar *) list_nth(schema, ri2))->kind != VK_NODE ||
            l->labels != NIL || l->pkeys != NIL || r->labels != NIL || r->pkeys != NIL)
            cy_error(cx, "42804", p->pos, "MERGE end points must be nodes");
        if (rp->var != nullptr && schema_index(schema, rp->var) >= 0)
            cy_error(cx, "42712", rp->pos, "variable `%s` is already declared", rp->var);
        if (list_length(rp->types) != 1 || rp->varlen)
            cy_error(cx, "42601", rp->pos, "MERGE requires exactly one type and a single-hop relationship");
        char       *type = (char *) linitial(rp->types);
        int         ei = elabel_index(cx, type);

        if (ei < 0)
            cy_error(cx, "42704", rp->pos, "relationship type \"%s\" does not exist in graph \"%s\"", type, cx->graph);
        el = (ELabel *) list_nth(cx->elabels, ei);
        check_create_props(cx, rp->pos, nullptr, el, rp->pkeys);
        // As in CREATE, dir 1 points left and makes the right-hand node the source.
        lefti = rp->dir == 1 ? ri2 : li2;
        righti = rp->dir == 1 ? li2 : ri2;
        const char *sc = quote_identifier(el->src);
        const char *dc = quote_identifier(el->dst);

        // Without an arrow, or for an undirected type, a stored row counts as a match in either
        // orientation, so the second half repeats the test with $3 and $4 exchanged.
        lookup = psprintf("SELECT %s FROM %s t WHERE ((t.%s = $3 AND t.%s = $4)%s) AND %s", rel_ret(cx, el), el->tbl,
                          sc, dc, (rp->dir == 2 || !el->directed) ? psprintf(" OR (t.%s = $4 AND t.%s = $3)", sc, dc) : "",
                          merge_conds(cx, scope, el->tbl, rp->pkeys, rp->pvals));
        insert = insert_sql(cx, scope, nullptr, el, rp->pkeys, rp->pvals);
        if (rp->var != nullptr)
        {
            slot = list_length(schema);
            schema = lappend(schema, new_bvar(rp->var, VK_REL, false));
        }
    }
    else
        cy_error(cx, "0A000", p->pos, "%s", shape);

    int         nnew = list_length(schema);
    List       *newscope = row_cvars(schema);

    foreach_ptr(SetItem, it, c->on_create)
        check_set_item(cx, schema, newscope, it);
    foreach_ptr(SetItem, it, c->on_match)
        check_set_item(cx, schema, newscope, it);

    List       *out = NIL;

    foreach_ptr(JsonbPtr, row, b->rows)
    {
        CHECK_FOR_INTERRUPTS();
        Jsonb     **w = widen(row, nold, nnew);
        WArgs       args = {};

        if (el != nullptr)
        {
            // The ends are needed for the lookup already, so a null or deleted end node raises an
            // error even if no insert would follow.
            endpoint_args(cx, rp->pos, el, ent_resolve(cx, w[lefti]), ent_resolve(cx, w[righti]), &args);
        }
        SPIPlanPtr  plan = plan_for(cx, c, 0, 0, nnew, [&] { return lookup; });
        // Each lookup sees what earlier rows inserted. Two rows that merge the same new node
        // therefore create it once, and the second row takes the match path.
        wrun(cx, plan, nullptr, nnew, w, &args);
        uint64      found = SPI_processed;
        List       *vals = NIL;

        // Count and values are saved first, because the ON MATCH items below run statements that
        // replace SPI_processed and SPI_tuptable.
        for (uint64 i = 0; i < found; i++)
            vals = lappend(vals, result_jsonb(i));
        SPI_freetuptable(SPI_tuptable);
        if (found > 0)
        {
            foreach_ptr(Jsonb, v, vals)
            {
                // Each match gets its own array. One input row with three matches becomes three
                // output rows, and a shared array would leave them all with the last match.
                Jsonb     **copy = widen(w, nnew, nnew);

                if (slot >= 0)
                    copy[slot] = v;
                foreach_ptr(SetItem, it, c->on_match)
                    apply_set(cx, schema, newscope, copy, it);
                out = lappend(out, copy);
            }
            continue;
        }
        // A missing node key matters only once a row has to be inserted, so MERGE by another
        // property works as long as a match exists. The relationship case was checked before the
        // loop.
        if (vl != nullptr)
            check_create_props(cx, np->pos, vl, nullptr, np->pkeys);
        plan = plan_get(cx, c, 0, 1);
        if (plan == nullptr)
            plan = plan_put(cx, c, 0, 1, insert, nnew);
        wrun(cx, plan, nullptr, nnew, w, &args);
        if (SPI_processed != 1)
            elog(ERROR, "INSERT did not return the new row");
        Jsonb      *v = result_jsonb(0);

        SPI_freetuptable(SPI_tuptable);
        if (vl != nullptr)
            cx->counters.nodes_created++;
        else
            cx->counters.rels_created++;
        cx->counters.props_set += list_length(vl != nullptr ? np->pkeys : rp->pkeys);
        if (slot >= 0)
            w[slot] = v;
        // Runs after the new entity is in its slot, since the items usually set properties on it.
        foreach_ptr(SetItem, it, c->on_create)
            apply_set(cx, schema, newscope, w, it);
        out = lappend(out, w);
    }
    b->schema = schema;
    b->rows = out;
}

/* ---- FOREACH ----------------------------------------------------------- */

void
exec_foreach(CyCtx *cx, Bindings *b, Clause *c)
{
    // A FOREACH inside a FOREACH body comes back here through exec_write_clause, so deep nesting
    // must end in an error and not in a stack overflow.
    check_stack_depth();
    if (schema_index(b->schema, c->var) >= 0)
        cy_error(cx, "42712", c->pos, "variable `%s` is already declared", c->var);
    Clause     *u = (Clause *) palloc0(sizeof(Clause));

    u->kind = CK_UNWIND;
    u->expr = c->expr;
    u->var = c->var;
    u->pos = c->pos;

    Bindings    copy = {list_copy(b->schema), list_copy(b->rows)};

    exec_read(cx, &copy, list_make1(u), nullptr, nullptr);

    int         vi = schema_index(copy.schema, c->var);

    // The body's clauses check the variable's declared kind, so it is set from the data. If all
    // non-null elements are nodes it becomes a node variable, and likewise for relationships.
    // Mixed lists, plain values and all-null lists leave the kind unchanged.
    if (vi >= 0)
    {
        EntKind     seen = ENT_NONE;
        bool        mixed = false;

        foreach_ptr(JsonbPtr, row, copy.rows)
        {
            Jsonb      *v = row[vi];

            if (v == nullptr)
                continue;
            EntKind     k = ent_kind(v);

            if (k != ENT_NODE && k != ENT_REL)
                mixed = true;
            else if (seen == ENT_NONE)
                seen = k;
            else if (seen != k)
                mixed = true;
        }
        if (!mixed && seen != ENT_NONE)
            ((BVar *) list_nth(copy.schema, vi))->kind = seen == ENT_NODE ? VK_NODE : VK_REL;
    }
    // Each body clause runs over all elements before the next one starts, and the copy carries the
    // variables a clause creates on to the following clauses.
    foreach_ptr(Clause, body, c->body)
        exec_write_clause(cx, &copy, body);
}

// Relies on the order of the enum: a new write clause must be placed between CK_CREATE and
// CK_FOREACH, and no read clause may stand there.
bool
is_write(Clause *c)
{
    return c->kind >= CK_CREATE && c->kind <= CK_FOREACH;
}

Jsonb *
counters_json(CyCtx *cx)
{
    return jsonb_from_text(psprintf("{\"nodes_created\": %lld, \"nodes_deleted\": %lld, \"relationships_created\": "
                                    "%lld, \"relationships_deleted\": %lld, \"properties_set\": %lld}",
                                    (long long) cx->counters.nodes_created, (long long) cx->counters.nodes_deleted,
                                    (long long) cx->counters.rels_created, (long long) cx->counters.rels_deleted,
                                    (long long) cx->counters.props_set));
}

}   /* namespace */

// Runs a stretch of read clauses as one SQL statement over the bound rows. When translation yields
// a complete query, its rows go to ts and the result is true. Otherwise the variables still in
// scope are fetched, b is replaced with them, and the result is false.
bool
exec_read(CyCtx *cx, Bindings *b, List *clauses, Tuplestorestate *ts, TupleDesc desc)
{
    Stage       st = {};
    int         nschema = list_length(b->schema);
    int         nargs;
    Oid        *types;
    Datum      *values;
    char       *nulls;

    // One row without variables adds nothing to a query, so no row source is needed and the
    // statement has just $1 and $2.
    if (nschema == 0 && list_length(b->rows) == 1)
    {
        nargs = 2;
        types = (Oid *) palloc(sizeof(Oid) * 2);
        values = (Datum *) palloc0(sizeof(Datum) * 2);
        nulls = pstrdup("  ");
        types[0] = JSONBOID;
        types[1] = TIMESTAMPTZOID;
        values[0] = JsonbPGetDatum(cx->params);
        nulls[1] = 'n';
    }
    else
    {
        // Sends the rows as one array per variable, unnested side by side. For two variables and
        // three rows, $3 is {1,2,3} and $4 and $5 are jsonb arrays of three elements. Variables
        // start at $4 here, not at $8 as in wrun.
        int         nrows = list_length(b->rows);
        char       *alias = psprintf("b%d", ++cx->seq);
        StringInfoData from;

        nargs = 3 + nschema;
        types = (Oid *) palloc(sizeof(Oid) * nargs);
        values = (Datum *) palloc0(sizeof(Datum) * nargs);
        nulls = (char *) palloc(nargs + 1);
        memset(nulls, ' ', nargs);
        nulls[nargs] = '\0';
        types[0] = JSONBOID;
        types[1] = TIMESTAMPTZOID;
        types[2] = INT8ARRAYOID;
        values[0] = JsonbPGetDatum(cx->params);
        nulls[1] = 'n';

        // The row numbers give the source a column even when no variables are bound, so the number
        // of rows survives: three rows without variables still come out as three.
        Datum      *ords = (Datum *) palloc(sizeof(Datum) * (nrows > 0 ? nrows : 1));

        for (int i = 0; i < nrows; i++)
            ords[i] = Int64GetDatum(i + 1);
        values[2] = PointerGetDatum(construct_array_builtin(ords, nrows, INT8OID));
        for (int v = 0; v < nschema; v++)
        {
            Datum      *elems = (Datum *) palloc(sizeof(Datum) * (nrows > 0 ? nrows : 1));
            bool       *enulls = (bool *) palloc(sizeof(bool) * (nrows > 0 ? nrows : 1));
            int         dims[1] = {nrows};
            int         lbs[1] = {1};
            int         i = 0;

            foreach_ptr(JsonbPtr, row, b->rows)
            {
                // Reads see the call's own changes because each value is replaced by its newest
                // version before it is sent.
                Jsonb      *j = ent_resolve(cx, row[v]);

                enulls[i] = j == nullptr;
                elems[i] = j != nullptr ? JsonbPGetDatum(j) : (Datum) 0;
                i++;
            }
            types[3 + v] = JSONBARRAYOID;
            values[3 + v] = PointerGetDatum(construct_md_array(elems, enulls, 1, dims, lbs, JSONBOID, -1, false,
                                                               TYPALIGN_INT));
        }
        initStringInfo(&from);
        appendStringInfoString(&from, "ROWS FROM (pg_catalog.unnest($3::pg_catalog.int8[])");
        for (int v = 0; v < nschema; v++)
            appendStringInfo(&from, ", pg_catalog.unnest($%d::pg_catalog.jsonb[])", v + 4);
        appendStringInfo(&from, ") AS %s(ord", alias);
        for (int v = 0; v < nschema; v++)
            appendStringInfo(&from, ", v%d", v);
        appendStringInfoChar(&from, ')');
        st.from = list_make1(from.data);
        int         v = 0;

        foreach_ptr(BVar, bv, b->schema)
        {
            CVar       *cv = bvar_cvar(bv->kind, bv->ispath, psprintf("%s.v%d", alias, v));

            cv->name = bv->name;
            st.vars = lappend(st.vars, cv);
            v++;
        }
    }

    char       *sql = translate_clauses(cx, &st, clauses);

    if (sql != nullptr)
    {
        stream_query(sql, nargs, types, values, nulls, false, ts, desc);
        return true;
    }

    StringInfoData q;
    List       *schema = NIL;

    initStringInfo(&q);
    appendStringInfoString(&q, "SELECT ");
    // Unnamed variables cannot be used by later clauses and are dropped, and the first of several
    // variables with the same name wins. The new schema follows the order of the select list, so
    // column i + 1 of the result is variable i.
    foreach_ptr(CVar, v, st.vars)
    {
        if (v->name == nullptr || schema_index(schema, v->name) >= 0)
            continue;
        appendStringInfoString(&q, schema != NIL ? ", " : "");
        appendStringInfoString(&q, v->kind == VK_NODE ? node_form(v) : v->kind == VK_REL ? rel_form(v) : v->expr);
        schema = lappend(schema, new_bvar(v->name, v->kind, v->ispath));
    }
    // With nothing to carry forward the number of rows still matters, as a following CREATE runs
    // once per row. The constant keeps the select list valid.
    if (schema == NIL)
        appendStringInfoString(&q, "1");
    append_from_where(&q, &st);

    int         rc = SPI_execute_with_args(q.data, nargs, types, values, nulls, false, 0);

    if (rc < 0)
        elog(ERROR, "SPI_execute_with_args failed: %s", SPI_result_code_string(rc));
    int         n = list_length(schema);
    List       *rows = NIL;

    for (uint64 r = 0; r < SPI_processed; r++)
    {
        Jsonb     **row = (Jsonb **) palloc0(sizeof(Jsonb *) * (n > 0 ? n : 1));

        CHECK_FOR_INTERRUPTS();
        for (int i = 0; i < n; i++)
        {
            bool        isnull;
            Datum       d = SPI_getbinval(SPI_tuptable->vals[r], SPI_tuptable->tupdesc, i + 1, &isnull);

            // Copies the value, since the result table is released once all rows have been read.
            row[i] = isnull ? nullptr : DatumGetJsonbPCopy(d);
        }
        rows = lappend(rows, row);
    }
    SPI_freetuptable(SPI_tuptable);
    b->schema = schema;
    b->rows = rows;
    return false;
}

void
exec_write_clause(CyCtx *cx, Bindings *b, Clause *c)
{
    switch (c->kind)
    {
        case CK_CREATE:
            exec_create(cx, b, c);
            return;
        case CK_FOREACH:
            exec_foreach(cx, b, c);
            return;
        case CK_MERGE:
            exec_merge(cx, b, c);
            return;
        case CK_SET:
        case CK_REMOVE:
            exec_set(cx, b, c);
            return;
        case CK_DELETE:
            exec_delete(cx, b, c);
            return;
        // Reached only if a clause that does not write is passed in, for example from a FOREACH
        // body; this is reported as an internal error.
        default:
            elog(ERROR, "unexpected Cypher clause kind %d", (int) c->kind);
    }
}

extern "C" {
PG_FUNCTION_INFO_V1(graph_cypher_exec);
}

// Parses the query and takes one of two ways. A query without write clauses runs as a single SQL
// statement. Otherwise the clauses run in order over a set of bound rows, and the caller gets
// either the rows of the final read stretch or one row of counters.
extern "C" Datum
graph_cypher_exec(PG_FUNCTION_ARGS)
{
    ReturnSetInfo *rsinfo = (ReturnSetInfo *) fcinfo->resultinfo;
    CyCtx       cx;

    if (rsinfo == nullptr || !IsA(rsinfo, ReturnSetInfo) || (rsinfo->allowedModes & SFRM_Materialize) == 0)
        ereport(ERROR, errcode(ERRCODE_FEATURE_NOT_SUPPORTED),
                errmsg("graph_cypher_exec must be called in a context that accepts a set"));
    init_ctx(&cx, fcinfo);

    // The descriptor and the result store are made in per-query memory before SPI_connect. Memory
    // allocated after that call belongs to SPI and is released by SPI_finish, while the executor
    // reads the result later.
    MemoryContext old = MemoryContextSwitchTo(rsinfo->econtext->ecxt_per_query_memory);
    TupleDesc   desc = CreateTemplateTupleDesc(1);

    TupleDescInitEntry(desc, (AttrNumber) 1, "graph_cypher_exec", JSONBOID, -1, 0);
    Tuplestorestate *ts = tuplestore_begin_heap((rsinfo->allowedModes & SFRM_Materialize_Random) != 0,
                                                false, work_mem);

    MemoryContextSwitchTo(old);

    SPI_connect();
    load_catalog(&cx);
    cx.mode = 1;
    lex(&cx);
    List       *clauses = parse_single_query(&cx);
    bool        writes = false;

    foreach_ptr(Clause, c, clauses)
        writes = writes || is_write(c);

    if (!writes)
    {
        cx.mode = 2;
        cx.seq = 0;
        char       *sql = translate_query(&cx);
        Oid         types[2] = {JSONBOID, TIMESTAMPTZOID};
        Datum       values[2] = {JsonbPGetDatum(cx.params), (Datum) 0};
        char        nulls[2] = {' ', 'n'};

        stream_query(sql, 2, types, values, nulls, false, ts, desc);
    }
    else
    {
        Tok        *t = &cx.toks[cx.cur];

        // The parser stopped at the end of the first single query, so what remains decides the
        // error: UNION gets its own message, an optional semicolon is accepted, and anything else
        // is a syntax error.
        if (t->type == TK_IDENT && !t->quoted && pg_strcasecmp(t->s, "UNION") == 0)
            cy_error(&cx, "0A000", t->pos, "write clauses cannot be used in a query with UNION");
        accept_op(&cx, ";");
        if (cx.toks[cx.cur].type != TK_EOF)
            syntax_error(&cx, "end of query");
        // Placed in this branch so that queries which only read still work in a read-only
        // transaction.
        PreventCommandIfReadOnly("graph_cypher_exec() with write clauses");

        HASHCTL     hctl;

        // HASH_BLOBS makes the map compare keys as raw bytes, which is why ent_key clears them
        // first. The map lives in SPI's memory and disappears at the end of the call.
        memset(&hctl, 0, sizeof(hctl));
        hctl.keysize = sizeof(EntKey);
        hctl.entrysize = sizeof(EntEntry);
        hctl.hcxt = CurrentMemoryContext;
        cx.entmap = hash_create("edgeweave Cypher entities", 256, &hctl, HASH_ELEM | HASH_BLOBS | HASH_CONTEXT);

        // Execution starts from one row without variables, so a leading CREATE runs exactly once.
        Bindings    b = {NIL, list_make1(palloc0(sizeof(Jsonb *)))};
        bool        returned = false;
        int         n = list_length(clauses);

        for (int i = 0; i < n;)
        {
            Clause     *c = (Clause *) list_nth(clauses, i);

            if (is_write(c))
            {
                exec_write_clause(&cx, &b, c);
                returned = false;
                i++;
                continue;
            }
            List       *stretch = NIL;

            // Neighbouring read clauses are joined into one statement. MATCH, CREATE, SET, MATCH,
            // RETURN runs as a read, two writes and then one read of two clauses.
            while (i < n && !is_write((Clause *) list_nth(clauses, i)))
                stretch = lappend(stretch, list_nth(clauses, i++));
            returned = exec_read(&cx, &b, stretch, ts, desc);
        }
        // The last step did not deliver rows, so the caller receives a single object with the
        // counts of what was changed.
        if (!returned)
        {
            Datum       d = JsonbPGetDatum(counters_json(&cx));
            bool        isnull = false;

            tuplestore_putvalues(ts, desc, &d, &isnull);
        }
    }
    SPI_finish();
    rsinfo->returnMode = SFRM_Materialize;
    rsinfo->setResult = ts;
    rsinfo->setDesc = desc;
    // In materialize mode the executor takes the rows from setResult, so this value carries
    // nothing.
    return (Datum) 0;
}
