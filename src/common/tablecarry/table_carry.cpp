/*
 * table_carry.cpp: what hangs on a table, captured before the table is
 * replaced by a rebuilt copy and put back on the copy afterwards.
 *
 * Must never let the replacement lose a row or a rule silently: whatever is
 * neither carried over nor refused up front must make the final DROP
 * (RESTRICT) fail, which rolls the whole change back. Catalog reads and
 * statements go through SPI in the caller's transaction; every name enters
 * SQL quoted, every value as a literal.
 */
extern "C" {
#include "postgres.h"
#include "access/xact.h"
#include "catalog/catalog.h"
#include "catalog/pg_class.h"
#include "catalog/pg_inherits.h"
#include "catalog/pg_type_d.h"
#include "executor/spi.h"
#include "miscadmin.h"
#include "nodes/pg_list.h"
#include "storage/lmgr.h"
#include "utils/acl.h"
#include "utils/builtins.h"
#include "utils/array.h"
#include "utils/fmgroids.h"
#include "utils/lsyscache.h"
#include "catalog/namespace.h"
}

#include "norvane/run_as.h"
#include "norvane/table_carry.h"

// One foreign key, held as the pieces fk_statement puts together again. The two table names come
// from regclass output and are already quoted, so they enter SQL as they are; the constraint and
// column names are raw and must be quoted on use.
struct CarryFk
{
    char       *table;          /* the constrained table, qualified */
    char       *name;
    bool        self;
    List       *cols;           /* constrained columns (names) */
    char       *reftable;
    List       *refcols;
    char       *tail;           /* MATCH, actions, deferrability */
    bool        valid;
};

// An identity column's old sequence is not moved: the new table has a sequence of its own, which
// takes over the position, grants and name. The new_seq field stays zero until copy_rows finds
// that sequence, and table_carry_finish skips entries where it is still zero.
struct CarryIdentity
{
    char       *column;
    char       *seq_relname;
    char       *seq_qname;
    Oid         new_seq;        /* the new table's sequence for the column */
    List       *grants;         /* privilege, "TO grantee [WITH GRANT OPTION]", flattened */
};

// The state shared by all steps: table_carry_capture fills it while the old table is intact, and
// the later steps turn it back into statements. Its strings and lists are allocated in the memory
// context current at capture, so that context must outlive table_carry_finish; who is the caller's
// own pointer, not a copy. The flattened lists hold fixed-size groups, and the stride of each
// reading loop must match the columns appended at capture.
struct TableCarry
{
    Oid         relid;
    TableCarryKind kind;
    const char *who;
    char       *relname;
    char       *nspname;
    char       *qname;
    char       *regclass_text;  /* the table's name as trigger definitions print it */
    char       *owner;
    Oid         owner_oid;
    bool        rowsecurity;
    bool        forcerowsecurity;
    char        replident;
    char       *replident_index;
    char       *comment;
    bool        unlogged;
    char       *tablespace;
    char       *access_method;
    List       *reloptions;     /* "name = 'value'" */
    List       *fks_out;        /* CarryFk *, to other tables */
    List       *fks_self;
    List       *fks_in;
    List       *triggers;       /* CREATE TRIGGER texts */
    List       *trigger_states; /* verb, quoted trigger name, flattened */
    List       *policies;       /* quoted name, text after the table, flattened */
    List       *grants;         /* "privilege\x01TO grantee ...", beside grantors */
    List       *grantors;
    List       *col_grants;     /* column, privilege, grantee, grantable, grantor */
    List       *serials;        /* (sequence qname, column) pairs, flattened */
    List       *identities;     /* CarryIdentity * */
    // Six entries per index: the last is the name of the constraint behind it, NULL for a plain
    // index.
    List       *index_builds;   /* per old index: oid, name, CREATE/ADD text tail, comment, clustered */
    List       *stat_names;     /* oid, schema, name, columns: flattened */
    List       *comments;       /* kind, name, other table or NULL, comment: flattened */
};

namespace {

// Runs with read_only false, so each statement sees what earlier ones in the transaction changed.
// The returned table is not freed by later SPI calls, which lets callers loop over it while they
// execute other statements. The row count is copied out at once because the next SPI call
// overwrites SPI_processed.
SPITupleTable *
query(const char *sql, int nargs, Oid *types, Datum *values, uint64 *n)
{
    int         rc = SPI_execute_with_args(sql, nargs, types, values, NULL, false, 0);

    if (rc < 0)
        elog(ERROR, "SPI_execute failed: %s", SPI_result_code_string(rc));
    *n = SPI_processed;
    return SPI_tuptable;
}

SPITupleTable *
query_rel(const char *sql, Oid relid, uint64 *n)
{
    Oid         type = OIDOID;
    Datum       v = ObjectIdGetDatum(relid);

    return query(sql, 1, &type, &v, n);
}

// Rows count from 0 but columns from 1, as SPI has them. An SQL null comes back as a NULL pointer;
// other values are a fresh text copy in the current memory context.
char *
val(SPITupleTable *t, uint64 row, int col)
{
    return SPI_getvalue(t->vals[row], t->tupdesc, col);
}

// Reads the text form of a boolean, "t" or "f"; an SQL null counts as false.
bool
bval(SPITupleTable *t, uint64 row, int col)
{
    char       *v = val(t, row, col);

    return v != NULL && v[0] == 't';
}

void
exec(const char *sql)
{
    int         rc = SPI_execute(sql, false, 0);

    if (rc < 0)
        elog(ERROR, "SPI_execute failed: %s", SPI_result_code_string(rc));
}

// Does not return. The hint holds because the calls come from the capture step, before any
// statement has altered something; a call added to a later step would need another hint.
void
refuse(TableCarry *c, const char *why, const char *what)
{
    ereport(ERROR, (errcode(ERRCODE_FEATURE_NOT_SUPPORTED),
                    errmsg("%s: cannot rebuild table %s: %s %s", c->who, c->qname, why, what),
                    errhint("Nothing was changed.")));
}

// NULL means that the old column has no counterpart in the new table, which callers take as "skip
// it". Names are compared raw, so pass them unquoted.
const char *
mapped(CarryColumn *cols, int ncols, const char *old_name)
{
    for (int i = 0; i < ncols; i++)
        if (strcmp(cols[i].old_name, old_name) == 0)
            return cols[i].new_name;
    return NULL;
}

// Quotes as it joins: the names id and Order give id, "Order". The length test puts the comma
// before each name but the first.
char *
column_list(List *names)
{
    StringInfoData s;
    ListCell   *lc;

    initStringInfo(&s);
    foreach(lc, names)
        appendStringInfo(&s, "%s%s", s.len ? ", " : "", quote_identifier((const char *) lfirst(lc)));
    return s.data;
}

// Parses the array's text form with the server's own input function instead of splitting at
// commas, since a column name may contain commas, quotes or braces: {a,"b,c"} gives the two names
// a and b,c. A NULL text, from an aggregate over no rows, gives an empty list.
List *
name_list(char *pgarray_text)
{
    List       *out = NIL;
    Datum       arr;
    Datum      *elems;
    bool       *nulls;
    int         n;

    if (pgarray_text == NULL)
        return NIL;
    arr = OidFunctionCall3(F_ARRAY_IN, CStringGetDatum(pgarray_text), ObjectIdGetDatum(TEXTOID),
                           Int32GetDatum(-1));
    deconstruct_array_builtin(DatumGetArrayTypeP(arr), TEXTOID, &elems, &nulls, &n);
    for (int i = 0; i < n; i++)
        out = lappend(out, TextDatumGetCString(elems[i]));
    return out;
}

// The where text is pasted into the query and must be a literal of this file that uses $1 for the
// table. Both column arrays are ordered by their position in the key, not by column number, so
// pairs stay together: (b, a) REFERENCES p (x, y) keeps b with x. Keys with a parent constraint
// are left out, because recreating the parent makes them again.
List *
read_fks(TableCarry *c, const char *where)
{
    List       *out = NIL;
    uint64      n;
    SPITupleTable *t;
    char       *sql = psprintf(
        "SELECT k.conrelid::regclass::text, k.conname, k.conrelid = k.confrelid, "
        "  (SELECT array_agg(a.attname ORDER BY u.i) FROM unnest(k.conkey) WITH ORDINALITY u(n, i) "
        "     JOIN pg_attribute a ON a.attrelid = k.conrelid AND a.attnum = u.n), "
        "  k.confrelid::regclass::text, "
        "  (SELECT array_agg(a.attname ORDER BY u.i) FROM unnest(k.confkey) WITH ORDINALITY u(n, i) "
        "     JOIN pg_attribute a ON a.attrelid = k.confrelid AND a.attnum = u.n), "
        "  CASE k.confmatchtype WHEN 'f' THEN ' MATCH FULL' ELSE '' END "
        "  || ' ON UPDATE ' || CASE k.confupdtype WHEN 'a' THEN 'NO ACTION' WHEN 'r' THEN 'RESTRICT' "
        "       WHEN 'c' THEN 'CASCADE' WHEN 'n' THEN 'SET NULL' ELSE 'SET DEFAULT' END "
        "  || ' ON DELETE ' || CASE k.confdeltype WHEN 'a' THEN 'NO ACTION' WHEN 'r' THEN 'RESTRICT' "
        "       WHEN 'c' THEN 'CASCADE' WHEN 'n' THEN 'SET NULL' ELSE 'SET DEFAULT' END "
        "  || CASE WHEN k.condeferrable THEN ' DEFERRABLE' ELSE '' END "
        "  || CASE WHEN k.condeferred THEN ' INITIALLY DEFERRED' ELSE '' END, "
        "  k.convalidated, k.confdelsetcols IS NOT NULL AND cardinality(k.confdelsetcols) > 0 "
        "  OR k.conperiod OR NOT k.conenforced "
        "FROM pg_constraint k WHERE k.contype = 'f' AND k.conparentid = 0 AND %s ORDER BY k.oid",
        where);

    t = query_rel(sql, c->relid, &n);
    for (uint64 i = 0; i < n; i++)
    {
        CarryFk    *fk = (CarryFk *) palloc0(sizeof(CarryFk));

        fk->table = val(t, i, 1);
        fk->name = val(t, i, 2);
        fk->self = bval(t, i, 3);
        fk->cols = name_list(val(t, i, 4));
        fk->reftable = val(t, i, 5);
        fk->refcols = name_list(val(t, i, 6));
        fk->tail = val(t, i, 7);
        fk->valid = bval(t, i, 8);
        // Column 9 is true for what the tail text can't express: ON DELETE SET with a column list,
        // a PERIOD key, or a key that is not enforced. Recreating these without that part would
        // change their meaning, so they are refused.
        if (bval(t, i, 9))
            refuse(c, "it has a foreign key of a form that cannot be recreated:", fk->name);
        out = lappend(out, fk);
    }
    return out;
}

// Both table arguments must arrive quoted, as they are inserted unchanged. The tail brings its own
// leading blank, as in " ON UPDATE NO ACTION ON DELETE CASCADE". A key that was not validated is
// added as NOT VALID, so old rows that break it don't make the statement fail.
char *
fk_statement(CarryFk *fk, const char *table, const char *reftable)
{
    char       *local = column_list(fk->cols);
    char       *ref = column_list(fk->refcols);

    return psprintf("ALTER TABLE %s ADD CONSTRAINT %s FOREIGN KEY (%s) REFERENCES %s (%s)%s%s",
                    table, quote_identifier(fk->name), local, reftable, ref, fk->tail,
                    fk->valid ? "" : " NOT VALID");
}

/*
 * A trigger's definition with its table replaced: the first " ON <table> "
 * outside quoted names and literals.
 */
char *
retarget(const char *def, const char *from, const char *to)
{
    char       *pat = psprintf(" ON %s ", from);
    size_t      plen = strlen(pat);
    char        quote = 0;

    for (const char *p = def; *p; p++)
    {
        // Inside quotes nothing is matched, so a trigger named "x ON s.t y" doesn't mislead the
        // search. A doubled quote closes and at once reopens the quoted part, which leaves the
        // state right.
        if (quote)
        {
            if (*p == quote)
                quote = 0;
            continue;
        }
        if (*p == '"' || *p == '\'')
        {
            quote = *p;
            continue;
        }
        // The pattern begins with a blank, so it is tried before the scan meets the opening quote
        // of a table name that is itself quoted. The result is the text before the match, the new
        // table, and the text after it.
        if (strncmp(p, pat, plen) == 0)
            return psprintf("%.*s ON %s %s", (int) (p - def), def, to, p + plen);
    }
    elog(ERROR, "could not find table %s in trigger definition: %s", from, def);
    return NULL;
}

/*
 * The owner's grants are made by the caller, which acts as the owner;
 * another grantor's are made as that role, so it stays their grantor.
 */
void
grant_as(TableCarry *c, Oid grantor, const char *sql)
{
    norvane::run_as(grantor == c->owner_oid ? InvalidOid : grantor, SECURITY_RESTRICTED_OPERATION,
                    [&] { exec(sql); });
}

// Tables, indexes, sequences and views share one set of names per schema, so a relation of
// whatever kind makes the name taken. A schema that doesn't exist raises an error.
bool
relation_name_free(const char *nsp, const char *name)
{
    return !OidIsValid(get_relname_relid(name, get_namespace_oid(nsp, false)));
}

}  // namespace

// Gives the name as captured, not looked up again, so it stays the original name after the table
// has been renamed.
const char *
table_carry_qualified(TableCarry *c)
{
    return c->qname;
}

const char *
table_carry_relname(TableCarry *c)
{
    return c->relname;
}

const char *
table_carry_nspname(TableCarry *c)
{
    return c->nspname;
}

// Reads everything while the old table still has its names, and refuses what can't be rebuilt
// before any change is made. Apart from taking locks it changes nothing. The caller must be
// connected to SPI, and must make the changes in the same transaction, or the locks would be gone.
TableCarry *
table_carry_capture(Oid relid, TableCarryKind kind, const char *who)
{
    TableCarry *c = (TableCarry *) palloc0(sizeof(TableCarry));
    SPITupleTable *t;
    uint64      n;
    char        relkind;

    c->relid = relid;
    c->kind = kind;
    c->who = who;
    c->relname = get_rel_name(relid);
    if (c->relname == NULL)
        ereport(ERROR, (errcode(ERRCODE_UNDEFINED_TABLE),
                        errmsg("relation with OID %u does not exist", relid)));
    c->nspname = get_namespace_name(get_rel_namespace(relid));
    c->qname = quote_qualified_identifier(c->nspname, c->relname);
    /* pg_get_triggerdef names the table schema-qualified, always */
    c->regclass_text = c->qname;

    /*
     * Rows committed after the transaction's snapshot but before the lock
     * would be invisible to the copy and dropped with the old table.
     */
    if (IsolationUsesXactSnapshot())
        ereport(ERROR, (errcode(ERRCODE_FEATURE_NOT_SUPPORTED),
                        errmsg("%s: a table can only be rebuilt at READ COMMITTED isolation", who),
                        errdetail("The copy must see every row committed before the table was locked.")));
    // Ownership is checked before the lock is requested, so a role without rights on the table
    // can't hold up its users by queueing for the lock.
    if (!object_ownercheck(RelationRelationId, relid, GetUserId()))
        aclcheck_error(ACLCHECK_NOT_OWNER, OBJECT_TABLE, c->relname);

    /* no writes from here to the end of the transaction: none can be lost */
    if (kind == CARRY_PARTITIONED)
        (void) find_all_inheritors(relid, ExclusiveLock, NULL);
    else
        LockRelationOid(relid, ExclusiveLock);

    relkind = get_rel_relkind(relid);
    // The caller's kind must fit the real table, because later steps go by it: whether rows are
    // read with ONLY, and where the storage options come from.
    if (kind == CARRY_PLAIN && relkind != RELKIND_RELATION)
        refuse(c, "it is not", "a plain table");
    if (kind == CARRY_PARTITIONED && relkind != RELKIND_PARTITIONED_TABLE)
        refuse(c, "it is not", "a partitioned table");

    // A null tablespace means the database's default, and a null access method means the one new
    // tables get now; in both cases table_carry_prepare has nothing to do. The owner is read
    // twice, as a quoted name for statements and as an OID for switching roles.
    t = query_rel("SELECT c.relowner::regrole::text, c.relrowsecurity, c.relforcerowsecurity, "
                  "  c.relreplident, obj_description(c.oid, 'pg_class'), c.relpersistence = 'u', "
                  "  (SELECT quote_ident(spcname) FROM pg_tablespace WHERE oid = c.reltablespace), "
                  "  (SELECT quote_ident(amname) FROM pg_am WHERE oid = c.relam "
                  "     AND amname <> current_setting('default_table_access_method')), "
                  "  c.reloftype <> 0, c.relispartition, "
                  "  (SELECT ic.relname FROM pg_index i JOIN pg_class ic ON ic.oid = i.indexrelid "
                  "     WHERE i.indrelid = c.oid AND i.indisreplident), c.relowner "
                  "FROM pg_class c WHERE c.oid = $1", relid, &n);
    c->owner = val(t, 0, 1);
    c->rowsecurity = bval(t, 0, 2);
    c->forcerowsecurity = bval(t, 0, 3);
    c->replident = val(t, 0, 4)[0];
    c->comment = val(t, 0, 5);
    c->unlogged = bval(t, 0, 6);
    c->tablespace = val(t, 0, 7);
    c->access_method = val(t, 0, 8);
    if (bval(t, 0, 9))
        refuse(c, "it is", "a typed table");
    if (bval(t, 0, 10))
        refuse(c, "it is", "a partition");
    c->replident_index = val(t, 0, 11);
    // OIDs are unsigned 32-bit numbers, so values above 2147483647 are legal and a signed
    // conversion would not do.
    c->owner_oid = (Oid) strtoul(val(t, 0, 12), NULL, 10);

    /* what would be lost or could not be rebuilt: refused before any change */
    t = query_rel("SELECT string_agg(DISTINCT r.ev_class::regclass::text, ', ') "
                  "FROM pg_depend d JOIN pg_rewrite r ON d.classid = 'pg_rewrite'::regclass "
                  "  AND d.objid = r.oid "
                  "WHERE d.refclassid = 'pg_class'::regclass AND d.refobjid = $1 AND r.ev_class <> $1",
                  relid, &n);
    // An aggregate over no rows still returns one row, holding null; a non-null text therefore
    // means that something was found, and it doubles as the list for the message. The refusals
    // below work the same way. Views are found through their rewrite rules, which depend on the
    // table; the table's own rules are left to the next query.
    if (val(t, 0, 1))
        refuse(c, "views depend on it:", val(t, 0, 1));
    t = query_rel("SELECT string_agg(rulename, ', ') FROM pg_rewrite WHERE ev_class = $1", relid, &n);
    if (val(t, 0, 1))
        refuse(c, "it has rules:", val(t, 0, 1));
    // This catalog lists tables added to a publication by name. A publication FOR ALL TABLES has
    // no entry here and doesn't cause a refusal.
    t = query_rel("SELECT string_agg(p.pubname, ', ') FROM pg_publication_rel r "
                  "JOIN pg_publication p ON p.oid = r.prpubid WHERE r.prrelid = $1", relid, &n);
    if (val(t, 0, 1))
        refuse(c, "it is published by", val(t, 0, 1));
    // A plain table may be neither parent nor child. A partitioned table is a parent by nature, so
    // for it just the child side is looked at.
    t = query_rel(kind == CARRY_PLAIN
                  ? "SELECT string_agg(inhrelid::regclass || ' of ' || inhparent::regclass, ', ') "
                    "FROM pg_inherits WHERE inhrelid = $1 OR inhparent = $1"
                  : "SELECT string_agg(inhrelid::regclass || ' of ' || inhparent::regclass, ', ') "
                    "FROM pg_inherits WHERE inhrelid = $1", relid, &n);
    if (val(t, 0, 1))
        refuse(c, "it takes part in inheritance:", val(t, 0, 1));
    if (kind == CARRY_PARTITIONED)
    {
        /* indexes and rules kept on one shard alone would vanish with it */
        t = query_rel("SELECT string_agg(i.indexrelid::regclass::text, ', ') "
                      "FROM pg_inherits h JOIN pg_index i ON i.indrelid = h.inhrelid "
                      "WHERE h.inhparent = $1 AND NOT EXISTS (SELECT 1 FROM pg_inherits x "
                      "  WHERE x.inhrelid = i.indexrelid)", relid, &n);
        // An index that belongs to an index of the parent has a pg_inherits row of its own; one
        // without such a row was made on the partition directly, and rebuilding from the parent
        // would not bring it back.
        if (val(t, 0, 1))
            refuse(c, "partitions have indexes of their own:", val(t, 0, 1));
        t = query_rel("SELECT string_agg(DISTINCT x.relname, ', ') FROM pg_inherits h "
                      "JOIN pg_class x ON x.oid = h.inhrelid "
                      "WHERE h.inhparent = $1 AND (x.relacl IS NOT NULL OR EXISTS ("
                      "  SELECT 1 FROM pg_trigger g WHERE g.tgrelid = x.oid AND g.tgparentid = 0 "
                      "  AND NOT g.tgisinternal) OR EXISTS (SELECT 1 FROM pg_policy p "
                      "  WHERE p.polrelid = x.oid))", relid, &n);
        // Triggers cloned from the parent have tgparentid set and are not counted; the parent's
        // trigger recreates them.
        if (val(t, 0, 1))
            refuse(c, "partitions have grants, triggers or policies of their own:", val(t, 0, 1));
    }

    /* a partitioned table keeps its storage options on its partitions */
    t = query_rel(kind == CARRY_PLAIN
                  ? "SELECT quote_ident(option_name) || ' = ' || quote_literal(option_value) "
                    "FROM pg_class, pg_options_to_table(reloptions) WHERE oid = $1"
                  : "SELECT quote_ident(option_name) || ' = ' || quote_literal(option_value) "
                    "FROM pg_class, pg_options_to_table(reloptions) WHERE oid = "
                    "(SELECT min(inhrelid) FROM pg_inherits WHERE inhparent = $1)", relid, &n);
    // Each entry is ready to use, such as fillfactor = '70'. For a partitioned table the options
    // are those of the partition with the lowest OID, which stands for all of them; without
    // partitions the list stays empty.
    for (uint64 i = 0; i < n; i++)
        c->reloptions = lappend(c->reloptions, val(t, i, 1));

    // The three conditions don't overlap, because each kind is rebuilt differently: an outgoing
    // key gets a new constrained table, an incoming key a new referenced table, and a
    // self-reference both.
    c->fks_out = read_fks(c, "k.conrelid = $1 AND k.confrelid <> $1");
    c->fks_self = read_fks(c, "k.conrelid = $1 AND k.confrelid = $1");
    c->fks_in = read_fks(c, "k.confrelid = $1 AND k.conrelid <> $1");

    t = query_rel("SELECT pg_get_triggerdef(oid), quote_ident(tgname), tgenabled FROM pg_trigger "
                  "WHERE tgrelid = $1 AND NOT tgisinternal AND tgparentid = 0 ORDER BY tgname",
                  relid, &n);
    for (uint64 i = 0; i < n; i++)
    {
        // A trigger in the ordinary state, 'O', gets no verb, since CREATE TRIGGER leaves a new
        // trigger in that state. The other three need an ALTER TABLE after the trigger exists.
        char        state = val(t, i, 3)[0];
        const char *verb = state == 'D' ? "DISABLE" : state == 'R' ? "ENABLE REPLICA" :
            state == 'A' ? "ENABLE ALWAYS" : NULL;

        c->triggers = lappend(c->triggers, val(t, i, 1));
        if (verb)
        {
            c->trigger_states = lappend(c->trigger_states, (void *) verb);
            c->trigger_states = lappend(c->trigger_states, val(t, i, 2));
        }
    }

    // The second column is what follows the table in CREATE POLICY, for instance AS PERMISSIVE FOR
    // SELECT TO PUBLIC USING (...). Role 0 stands for PUBLIC. Joining text to a null expression
    // gives null, which coalesce turns into an empty string, so a missing USING or WITH CHECK
    // clause drops out whole.
    t = query_rel("SELECT quote_ident(p.polname), format('AS %s FOR %s TO %s', "
                  "  CASE WHEN p.polpermissive THEN 'PERMISSIVE' "
                  "  ELSE 'RESTRICTIVE' END, CASE p.polcmd WHEN 'r' THEN 'SELECT' WHEN 'a' "
                  "  THEN 'INSERT' WHEN 'w' THEN 'UPDATE' WHEN 'd' THEN 'DELETE' ELSE 'ALL' END, "
                  "  (SELECT string_agg(CASE WHEN r = 0 THEN 'PUBLIC' ELSE r::regrole::text END, ', ') "
                  "     FROM unnest(p.polroles) r)) "
                  "  || coalesce(' USING (' || pg_get_expr(p.polqual, p.polrelid) || ')', '') "
                  "  || coalesce(' WITH CHECK (' || pg_get_expr(p.polwithcheck, p.polrelid) || ')', '') "
                  "FROM pg_policy p WHERE p.polrelid = $1 ORDER BY p.polname", relid, &n);
    for (uint64 i = 0; i < n; i++)
    {
        c->policies = lappend(c->policies, val(t, i, 1));
        c->policies = lappend(c->policies, val(t, i, 2));
    }

    /*
     * Comments on what is rebuilt rather than copied: keys, the
     * constraints behind indexes, triggers, policies. Each as kind, object
     * name, table it is on (NULL: the table itself), comment.
     */
    t = query_rel("SELECT 'CONSTRAINT', quote_ident(k.conname), "
                  "  CASE WHEN k.conrelid <> $1 THEN k.conrelid::regclass::text END, d.description "
                  "FROM pg_constraint k JOIN pg_description d ON d.objoid = k.oid "
                  "  AND d.classoid = 'pg_constraint'::regclass "
                  "WHERE (k.conrelid = $1 AND k.contype IN ('p', 'u', 'x', 'f') "
                  "   OR k.confrelid = $1 AND k.conrelid <> $1 AND k.contype = 'f') AND k.conparentid = 0 "
                  "UNION ALL SELECT 'TRIGGER', quote_ident(g.tgname), NULL, d.description "
                  "FROM pg_trigger g JOIN pg_description d ON d.objoid = g.oid "
                  "  AND d.classoid = 'pg_trigger'::regclass "
                  "WHERE g.tgrelid = $1 AND NOT g.tgisinternal AND g.tgparentid = 0 "
                  "UNION ALL SELECT 'POLICY', quote_ident(p.polname), NULL, d.description "
                  "FROM pg_policy p JOIN pg_description d ON d.objoid = p.oid "
                  "  AND d.classoid = 'pg_policy'::regclass WHERE p.polrelid = $1", relid, &n);
    // Four entries per comment, appended also when null, so that the groups stay aligned; a null
    // third entry means the rebuilt table itself.
    for (uint64 i = 0; i < n; i++)
        for (int k = 1; k <= 4; k++)
            c->comments = lappend(c->comments, val(t, i, k));

    /* grants in the order they were made: grant options before their use */
    t = query_rel("SELECT a.grantor, a.privilege_type, format('TO %s%s', "
                  "  CASE WHEN a.grantee = 0 THEN 'PUBLIC' ELSE a.grantee::regrole::text END, "
                  "  CASE WHEN a.is_grantable THEN ' WITH GRANT OPTION' ELSE '' END) "
                  "FROM pg_class c, aclexplode(coalesce(c.relacl, acldefault('r', c.relowner))) "
                  "  WITH ORDINALITY a WHERE c.oid = $1 ORDER BY a.grantor <> c.relowner, a.ordinality",
                  relid, &n);
    for (uint64 i = 0; i < n; i++)
    {
        // The grantors run parallel to grants, one entry each, so the two lists must be extended
        // together. The query puts the owner's grants first, since another role can grant just
        // what it already holds with grant option. A null ACL is expanded to the owner's default
        // privileges.
        c->grantors = lappend_oid(c->grantors, (Oid) strtoul(val(t, i, 1), NULL, 10));
        // The \x01 marks where the ON TABLE part goes later: "SELECT\x01TO bob" becomes GRANT
        // SELECT ON TABLE new TO bob.
        c->grants = lappend(c->grants, psprintf("%s\x01%s", val(t, i, 2), val(t, i, 3)));
    }
    t = query_rel("SELECT at.attname, a.privilege_type, CASE WHEN a.grantee = 0 THEN 'PUBLIC' "
                  "  ELSE a.grantee::regrole::text END, "
                  "  CASE WHEN a.is_grantable THEN ' WITH GRANT OPTION' ELSE '' END, a.grantor "
                  "FROM pg_attribute at, aclexplode(at.attacl) WITH ORDINALITY a "
                  "WHERE at.attrelid = $1 AND at.attnum > 0 AND NOT at.attisdropped "
                  "ORDER BY a.grantor <> (SELECT relowner FROM pg_class WHERE oid = $1), "
                  "  at.attnum, a.ordinality", relid, &n);
    // Five entries per grant: column, privilege, grantee, the grant option clause or an empty
    // string, and the grantor's OID as text.
    for (uint64 i = 0; i < n; i++)
        for (int k = 1; k <= 5; k++)
            c->col_grants = lappend(c->col_grants, val(t, i, k));

    /* sequences named schema-qualified: the copy resolves them on a pinned path */
    t = query_rel("SELECT format('%I.%I', (SELECT n.nspname FROM pg_namespace n WHERE n.oid = s.relnamespace), "
                  "  s.relname), "
                  "  a.attname, d.deptype, s.relname "
                  "FROM pg_depend d JOIN pg_class s ON s.oid = d.objid AND s.relkind = 'S' "
                  "JOIN pg_attribute a ON a.attrelid = d.refobjid AND a.attnum = d.refobjsubid "
                  "WHERE d.classid = 'pg_class'::regclass AND d.refclassid = 'pg_class'::regclass "
                  "  AND d.refobjid = $1 AND d.deptype IN ('a', 'i') ORDER BY a.attnum", relid, &n);
    for (uint64 i = 0; i < n; i++)
    {
        // Dependency type 'a' is a sequence owned by a serial column: it is kept and handed to the
        // new table's column, because it would otherwise go with the old table. Type 'i' is an
        // identity sequence, which can't be separated from its column, so just its state is
        // carried over.
        if (val(t, i, 3)[0] == 'a')
        {
            c->serials = lappend(c->serials, val(t, i, 1));
            c->serials = lappend(c->serials, val(t, i, 2));
        }
        else
        {
            CarryIdentity *id = (CarryIdentity *) palloc0(sizeof(CarryIdentity));

            id->column = val(t, i, 2);
            id->seq_qname = val(t, i, 1);
            id->seq_relname = val(t, i, 4);
            c->identities = lappend(c->identities, id);
        }
    }
    /* grants on an identity sequence: the new sequence gets them too */
    foreach_ptr(CarryIdentity, id, c->identities)
    {
        // The quoted name is passed as text and resolved by the cast to regclass, which
        // understands the quoting. The owner's own grants are filtered out; a sequence without an
        // ACL gives no rows.
        Datum       arg = CStringGetTextDatum(id->seq_qname);
        Oid         type = TEXTOID;

        t = query("SELECT a.privilege_type, format('TO %s%s', "
                  "  CASE WHEN a.grantee = 0 THEN 'PUBLIC' ELSE a.grantee::regrole::text END, "
                  "  CASE WHEN a.is_grantable THEN ' WITH GRANT OPTION' ELSE '' END) "
                  "FROM pg_class s, aclexplode(s.relacl) a "
                  "WHERE s.oid = $1::regclass AND a.grantee <> s.relowner", 1, &type, &arg, &n);
        for (uint64 k = 0; k < n; k++)
        {
            id->grants = lappend(id->grants, val(t, k, 1));
            id->grants = lappend(id->grants, val(t, k, 2));
        }
    }

    // The third column starts with a tag letter that table_carry_indexes reads. A constraint gives
    // "cPRIMARY KEY (id)"; a unique index without a constraint gives "iUNIQUE  USING btree (a)".
    // The index's own name and table are cut off, as the definition is kept from USING onwards.
    t = query_rel("SELECT i.indexrelid, c.relname, "
                  "  CASE WHEN k.oid IS NOT NULL THEN 'c' || pg_get_constraintdef(k.oid) "
                  "  ELSE 'i' || CASE WHEN i.indisunique THEN 'UNIQUE ' ELSE '' END "
                  "    || substring(pg_get_indexdef(i.indexrelid) from ' USING .*') "
                  "    || coalesce(' TABLESPACE ' || (SELECT quote_ident(spcname) FROM pg_tablespace "
                  "       WHERE oid = c.reltablespace), '') END, "
                  "  obj_description(i.indexrelid, 'pg_class'), i.indisclustered, "
                  "  (SELECT conname FROM pg_constraint WHERE conindid = i.indexrelid "
                  "     AND conrelid = i.indrelid AND contype IN ('p', 'u', 'x')) "
                  "FROM pg_index i JOIN pg_class c ON c.oid = i.indexrelid "
                  "LEFT JOIN pg_constraint k ON k.conindid = i.indexrelid AND k.conrelid = i.indrelid "
                  "  AND k.contype IN ('p', 'u', 'x') "
                  "WHERE i.indrelid = $1 ORDER BY i.indexrelid", relid, &n);
    for (uint64 i = 0; i < n; i++)
        for (int k = 1; k <= 6; k++)
            c->index_builds = lappend(c->index_builds, val(t, i, k));

    // The column text in the last field is what table_carry_indexes uses to find the matching
    // object on the new table, since the copies have other names.
    t = query_rel("SELECT oid, stxnamespace::regnamespace::text, quote_ident(stxname), "
                  "  pg_get_statisticsobjdef_columns(oid) FROM pg_statistic_ext "
                  "WHERE stxrelid = $1 ORDER BY oid", relid, &n);
    for (uint64 i = 0; i < n; i++)
        for (int k = 1; k <= 4; k++)
            c->stat_names = lappend(c->stat_names, val(t, i, k));
    return c;
}

// Returns early without options, because an empty SET () is a syntax error. The target is a
// parameter so that the options can be put on a partition, where a partitioned table keeps them.
void
table_carry_reloptions(TableCarry *c, const char *qname)
{
    ListCell   *lc;
    StringInfoData s;

    if (c->reloptions == NIL)
        return;
    initStringInfo(&s);
    foreach(lc, c->reloptions)
        appendStringInfo(&s, "%s%s", s.len ? ", " : "", (char *) lfirst(lc));
    exec(psprintf("ALTER TABLE %s SET (%s)", qname, s.data));
}

// The referenced tables are unchanged; just the constrained side is the new table. The old names
// can be reused while the old table still has its keys, because constraint names have to be unique
// per table, not per schema. Adding a validated key checks the rows present at that time.
void
table_carry_foreign_keys_out(TableCarry *c, const char *new_qname)
{
    ListCell   *lc;

    foreach(lc, c->fks_out)
        exec(fk_statement((CarryFk *) lfirst(lc), new_qname, ((CarryFk *) lfirst(lc))->reftable));
}

/*
 * The old table's indexes, built on the new table after its rows (one sort
 * each instead of a row-by-row insert) under their own names: the old ones
 * step aside under names of their own, and go with the old table.
 */
void
table_carry_indexes(TableCarry *c, const char *new_qname)
{
    for (int i = 0; i + 5 < list_length(c->index_builds); i += 6)
    {
        char       *oid = (char *) list_nth(c->index_builds, i);
        char       *name = (char *) list_nth(c->index_builds, i + 1);
        char       *body = (char *) list_nth(c->index_builds, i + 2);
        char       *comment = (char *) list_nth(c->index_builds, i + 3);
        char       *clustered = (char *) list_nth(c->index_builds, i + 4);
        char       *conname = (char *) list_nth(c->index_builds, i + 5);
        // The same text names two indexes in turn: the old one in the rename, and the new one once
        // it is created. That holds as long as the new table is in the old table's schema.
        char       *qidx = quote_qualified_identifier(c->nspname, name);

        // This must come before the new index is created, as index names are unique in a schema.
        // The OID keeps the temporary name unique and short: index 16402 becomes _norv_old_16402.
        exec(psprintf("ALTER INDEX %s RENAME TO %s", qidx,
                      quote_identifier(psprintf("_norv_old_%s", oid))));
        // The tag letter is skipped with body + 1. "cPRIMARY KEY (id)" becomes ADD CONSTRAINT name
        // PRIMARY KEY (id), which builds the index too. "iUNIQUE  USING btree (a)" has UNIQUE
        // moved in front of INDEX and the 7 characters of "UNIQUE " skipped in the tail, giving
        // CREATE UNIQUE INDEX name ON new USING btree (a).
        if (body[0] == 'c')
            exec(psprintf("ALTER TABLE %s ADD CONSTRAINT %s %s", new_qname,
                          quote_identifier(conname ? conname : name), body + 1));
        else
            exec(psprintf("CREATE %sINDEX %s ON %s%s", strncmp(body + 1, "UNIQUE ", 7) == 0 ? "UNIQUE " : "",
                          quote_identifier(name), new_qname,
                          body + 1 + (strncmp(body + 1, "UNIQUE ", 7) == 0 ? 7 : 0)));
        if (comment)
            exec(psprintf("COMMENT ON INDEX %s IS %s", qidx, quote_literal_cstr(comment)));
        // This just marks the index for later CLUSTER runs; the rows are not reordered.
        if (clustered && clustered[0] == 't')
            exec(psprintf("ALTER TABLE %s CLUSTER ON %s", new_qname, quote_identifier(name)));
    }

    /*
     * Extended statistics came over with LIKE under made-up names: each
     * takes the name (and schema) of the old one it copies.
     */
    {
        Datum       arg = CStringGetTextDatum(new_qname);
        Oid         type = TEXTOID;
        uint64      n;
        SPITupleTable *t = query("SELECT s.oid, s.stxnamespace::regnamespace::text, "
                                 "  quote_ident(s.stxname), pg_get_statisticsobjdef_columns(s.oid) "
                                 "FROM pg_statistic_ext s WHERE s.stxrelid = $1::regclass ORDER BY s.oid",
                                 1, &type, &arg, &n);
        // Marks copies that already have a name, so two old objects over the same columns claim
        // two different copies instead of the same one twice.
        bool       *taken = (bool *) palloc0(sizeof(bool) * (n + 1));

        for (int k = 0; k + 3 < list_length(c->stat_names); k += 4)
        {
            char       *oid = (char *) list_nth(c->stat_names, k);
            char       *nsp = (char *) list_nth(c->stat_names, k + 1);
            char       *name = (char *) list_nth(c->stat_names, k + 2);
            char       *cols = (char *) list_nth(c->stat_names, k + 3);

            for (uint64 i = 0; i < n; i++)
            {
                char       *newq;

                if (taken[i] || strcmp(val(t, i, 4), cols) != 0)
                    continue;
                taken[i] = true;
                // The old object gives up its name first, because statistics names are unique in a
                // schema and the old table still exists here.
                exec(psprintf("ALTER STATISTICS %s.%s RENAME TO %s", nsp, name,
                              quote_identifier(psprintf("_norv_old_%s", oid))));
                newq = psprintf("%s.%s", val(t, i, 2), val(t, i, 3));
                // The copy is moved under its made-up name and renamed afterwards, so its final
                // name is used in the target schema alone. After the move newq has to be built
                // again, as the old qualified name no longer resolves.
                if (strcmp(val(t, i, 2), nsp) != 0)
                {
                    exec(psprintf("ALTER STATISTICS %s SET SCHEMA %s", newq, nsp));
                    newq = psprintf("%s.%s", nsp, val(t, i, 3));
                }
                exec(psprintf("ALTER STATISTICS %s RENAME TO %s", newq, name));
                break;
            }
        }
    }
}

Oid
table_carry_owner(TableCarry *c)
{
    return c->owner_oid;
}

// To be called before table_carry_copy, which inserts as the owner. Changing the owner of a
// partitioned table doesn't reach its partitions, so each direct one is altered by itself; a plain
// table has none and the loop does nothing.
void
table_carry_own(TableCarry *c, const char *new_qname)
{
    SPITupleTable *t;
    uint64      n;
    Datum       arg = CStringGetTextDatum(new_qname);
    Oid         type = TEXTOID;

    exec(psprintf("ALTER TABLE %s OWNER TO %s", new_qname, c->owner));
    t = query("SELECT inhrelid::regclass::text FROM pg_inherits WHERE inhparent = $1::regclass",
              1, &type, &arg, &n);
    for (uint64 i = 0; i < n; i++)
        exec(psprintf("ALTER TABLE %s OWNER TO %s", val(t, i, 1), c->owner));
}

// Best called while the new table is empty: each of these changes rewrites or moves the table's
// storage, which costs next to nothing before the rows are there.
void
table_carry_prepare(TableCarry *c, const char *new_qname)
{
    if (c->unlogged)
        exec(psprintf("ALTER TABLE %s SET UNLOGGED", new_qname));
    if (c->tablespace)
        exec(psprintf("ALTER TABLE %s SET TABLESPACE %s", new_qname, c->tablespace));
    /* only an access method other than the default one new tables get */
    if (c->access_method)
        exec(psprintf("ALTER TABLE %s SET ACCESS METHOD %s", new_qname, c->access_method));
}

namespace {

/* The copy itself; runs as the table's owner (see table_carry_copy). */
uint64
copy_rows(TableCarry *c, const char *old_qname, const char *new_qname, CarryColumn *cols, int ncols)
{
    StringInfoData into;
    StringInfoData from;
    SPITupleTable *t;
    uint64      n;
    uint64      copied;
    ListCell   *lc;

    initStringInfo(&into);
    initStringInfo(&from);
    // Builds two lists in step. With a kept and b renamed to c, the statement is INSERT INTO new
    // (a, c) ... SELECT a, b FROM ONLY old. Columns of the new table that are not in cols are left
    // out and take their defaults.
    for (int i = 0; i < ncols; i++)
    {
        Datum       args[2] = {CStringGetTextDatum(new_qname), CStringGetTextDatum(cols[i].new_name)};
        Oid         types[2] = {TEXTOID, TEXTOID};

        /* generated columns compute their own values in the new table */
        t = query("SELECT attgenerated <> '' FROM pg_attribute "
                  "WHERE attrelid = $1::regclass AND attname = $2 AND NOT attisdropped",
                  2, types, args, &n);
        // No row means that the new table has no such column, so there is nowhere to copy it.
        if (n != 1 || bval(t, 0, 1))
            continue;
        appendStringInfo(&into, "%s%s", into.len ? ", " : "", quote_identifier(cols[i].new_name));
        appendStringInfo(&from, "%s%s", from.len ? ", " : "", quote_identifier(cols[i].old_name));
    }
    // With no column to copy, SELECT FROM without a list still yields one empty row per old row,
    // so the row count is kept and the columns take their defaults. Otherwise OVERRIDING SYSTEM
    // VALUE is needed, because a GENERATED ALWAYS identity column refuses explicit values without
    // it. A partitioned table is read without ONLY, since its rows are in its partitions.
    if (into.len == 0)
        exec(psprintf("INSERT INTO %s SELECT FROM %s%s", new_qname,
                      c->kind == CARRY_PLAIN ? "ONLY " : "", old_qname));
    else
        exec(psprintf("INSERT INTO %s (%s) OVERRIDING SYSTEM VALUE SELECT %s FROM %s%s",
                      new_qname, into.data, from.data, c->kind == CARRY_PLAIN ? "ONLY " : "",
                      old_qname));
    // Read at once, because the sequence queries below overwrite SPI_processed.
    copied = SPI_processed;

    /* identity sequences go on where the old ones stood */
    foreach(lc, c->identities)
    {
        CarryIdentity *id = (CarryIdentity *) lfirst(lc);
        const char *col = mapped(cols, ncols, id->column);
        Datum       args[2];
        Oid         types[2] = {TEXTOID, TEXTOID};

        if (col == NULL)
            continue;
        args[0] = CStringGetTextDatum(new_qname);
        args[1] = CStringGetTextDatum(quote_identifier(col));
        t = query("SELECT pg_get_serial_sequence($1, $2)::regclass::oid", 2, types, args, &n);
        // The column has no sequence in the new table, so new_seq stays zero and the finishing
        // step passes over it.
        if (val(t, 0, 1) == NULL)
            continue;
        // Kept as an OID, which stays good when the table or the sequence is renamed later.
        id->new_seq = (Oid) strtoul(val(t, 0, 1), NULL, 10);
        // Carrying is_called along with last_value matters: with an increment of 1, a sequence at
        // 41 that has been used goes on with 42, while an unused one at 1 still hands out 1 first.
        exec(psprintf("SELECT setval(%u, last_value, is_called) FROM %s", id->new_seq, id->seq_qname));
    }
    return copied;
}

}  // namespace

// Returns the number of rows inserted. The FORCE flag taken off the old table is not put back
// there, as that table is about to be dropped; table_carry_attach sets it on the new one from the
// captured value.
uint64
table_carry_copy(TableCarry *c, const char *old_qname, const char *new_qname,
                 CarryColumn *cols, int ncols)
{
    uint64      copied = 0;

    /* the owner must read every row, whatever the policies say */
    if (c->forcerowsecurity)
        exec(psprintf("ALTER TABLE %s NO FORCE ROW LEVEL SECURITY", old_qname));

    /*
     * The rows pass the new table's checks, domains and generated columns:
     * the owner's code, which must never run with the rights of a caller
     * who acts for the owner (a superuser). The new table is the owner's
     * already (table_carry_own), so the owner may write it.
     */
    norvane::run_as(c->owner_oid, SECURITY_RESTRICTED_OPERATION,
                    [&] { copied = copy_rows(c, old_qname, new_qname, cols, ncols); });
    return copied;
}

// Needs the rows copied and the indexes built. Incoming and self-referencing keys require a unique
// index on the referenced columns, and the replica identity may name an index. Triggers and row
// security come this late so that the copy neither fires the old table's triggers nor passes its
// policies.
void
table_carry_attach(TableCarry *c, const char *new_qname)
{
    ListCell   *lc;
    ListCell   *lg;
    SPITupleTable *t;
    uint64      n;
    Datum       arg = CStringGetTextDatum(new_qname);
    Oid         type = TEXTOID;

    /* incoming keys move to the new table, checked anew */
    foreach(lc, c->fks_in)
    {
        CarryFk    *fk = (CarryFk *) lfirst(lc);

        // The key lives on the other table and keeps its name, so the old one has to go before the
        // new one is added. While it stood, the final DROP with RESTRICT would fail.
        exec(psprintf("ALTER TABLE %s DROP CONSTRAINT %s", fk->table, quote_identifier(fk->name)));
        exec(fk_statement(fk, fk->table, new_qname));
    }
    foreach(lc, c->fks_self)
        exec(fk_statement((CarryFk *) lfirst(lc), new_qname, new_qname));

    // The owner must be settled before privileges are touched, since a null ACL is expanded below
    // into the defaults of whoever owns the table. Where table_carry_own has already run, this
    // changes nothing.
    exec(psprintf("ALTER TABLE %s OWNER TO %s", new_qname, c->owner));

    /* the new table's privileges become exactly the old ones */
    t = query("SELECT DISTINCT CASE WHEN a.grantee = 0 THEN 'PUBLIC' ELSE a.grantee::regrole::text END "
              "FROM pg_class c, aclexplode(coalesce(c.relacl, acldefault('r', c.relowner))) a "
              "WHERE c.oid = $1::regclass", 1, &type, &arg, &n);
    // Clears the owner's default rights and whatever default privileges gave the new table at
    // creation. The owner's rights come back with the captured grants, so an owner who had given
    // up a privilege doesn't regain it here.
    for (uint64 i = 0; i < n; i++)
        exec(psprintf("REVOKE ALL ON TABLE %s FROM %s", new_qname, val(t, i, 1)));

    forboth(lc, c->grants, lg, c->grantors)
    {
        // Works on a copy, because the separator is overwritten with a NUL to split the text into
        // the privilege and the TO clause; the captured list stays intact.
        char       *g = pstrdup((char *) lfirst(lc));
        char       *sep = strchr(g, '\x01');

        *sep = '\0';
        grant_as(c, lfirst_oid(lg), psprintf("GRANT %s ON TABLE %s %s", g, new_qname, sep + 1));
    }
    for (int i = 0; i + 4 < list_length(c->col_grants); i += 5)
    {
        Oid         grantor = (Oid) strtoul((char *) list_nth(c->col_grants, i + 4), NULL, 10);

        // Made as the recorded grantor, like the table grants above, and after them, since a grant
        // option on the whole table may be what allows a column grant.
        grant_as(c, grantor,
                 psprintf("GRANT %s (%s) ON TABLE %s TO %s%s", (char *) list_nth(c->col_grants, i + 1),
                          quote_identifier((char *) list_nth(c->col_grants, i)), new_qname,
                          (char *) list_nth(c->col_grants, i + 2), (char *) list_nth(c->col_grants, i + 3)));
    }

    if (c->rowsecurity)
        exec(psprintf("ALTER TABLE %s ENABLE ROW LEVEL SECURITY", new_qname));
    if (c->forcerowsecurity)
        exec(psprintf("ALTER TABLE %s FORCE ROW LEVEL SECURITY", new_qname));
    for (int i = 0; i + 1 < list_length(c->policies); i += 2)
        exec(psprintf("CREATE POLICY %s ON %s %s", (char *) list_nth(c->policies, i), new_qname,
                      (char *) list_nth(c->policies, i + 1)));
    foreach(lc, c->triggers)
        exec(retarget((char *) lfirst(lc), c->regclass_text, new_qname));
    // A state can be set once the trigger exists, hence the second loop. A pair such as DISABLE
    // and audit gives ALTER TABLE new DISABLE TRIGGER audit.
    for (int i = 0; i + 1 < list_length(c->trigger_states); i += 2)
        exec(psprintf("ALTER TABLE %s %s TRIGGER %s", new_qname,
                      (char *) list_nth(c->trigger_states, i),
                      (char *) list_nth(c->trigger_states, i + 1)));

    /* serial sequences stay, owned by the new table's column */
    for (int i = 0; i + 1 < list_length(c->serials); i += 2)
        exec(psprintf("ALTER SEQUENCE %s OWNED BY %s.%s", (char *) list_nth(c->serials, i),
                      new_qname, quote_identifier((char *) list_nth(c->serials, i + 1))));
    if (c->comment)
        exec(psprintf("COMMENT ON TABLE %s IS %s", new_qname, quote_literal_cstr(c->comment)));

    for (int i = 0; i + 3 < list_length(c->comments); i += 4)
    {
        // Set for a comment on an incoming foreign key, which sits on the other table; NULL stands
        // for the new table.
        char       *on = (char *) list_nth(c->comments, i + 2);

        exec(psprintf("COMMENT ON %s %s ON %s IS %s", (char *) list_nth(c->comments, i),
                      (char *) list_nth(c->comments, i + 1), on ? on : new_qname,
                      quote_literal_cstr((char *) list_nth(c->comments, i + 3))));
    }

    // The default identity needs no statement, as a new table starts with it. For an index
    // identity the old name now means the new index, because table_carry_indexes built it under
    // that name.
    if (c->replident == REPLICA_IDENTITY_FULL)
        exec(psprintf("ALTER TABLE %s REPLICA IDENTITY FULL", new_qname));
    else if (c->replident == REPLICA_IDENTITY_NOTHING)
        exec(psprintf("ALTER TABLE %s REPLICA IDENTITY NOTHING", new_qname));
    else if (c->replident == REPLICA_IDENTITY_INDEX && c->replident_index)
        exec(psprintf("ALTER TABLE %s REPLICA IDENTITY USING INDEX %s", new_qname,
                      quote_identifier(c->replident_index)));
}

// The last step. By now the new table must already bear the original name in the original schema,
// with the old one moved aside as old_qname, because the new table is looked up by that name after
// the drop. RESTRICT makes the drop fail if something still depends on the old table, and the
// error undoes the whole change.
void
table_carry_finish(TableCarry *c, const char *old_qname, const char *built_as)
{
    SPITupleTable *t;
    uint64      n;
    Oid         newrel;
    ListCell   *lc;

    exec(psprintf("DROP TABLE %s RESTRICT", old_qname));
    newrel = get_relname_relid(c->relname, get_namespace_oid(c->nspname, false));

    /*
     * Objects the change itself added were named after the table the new
     * one was built as; they take the table's name instead.
     */
    {
        size_t      blen = strlen(built_as);
        Datum       args[2] = {ObjectIdGetDatum(newrel), CStringGetTextDatum(built_as)};
        Oid         types[2] = {OIDOID, TEXTOID};

        // Constraints backed by an index are found through that index, and renaming the index
        // renames them as well. The second half therefore looks at constraints with conindid 0,
        // such as checks.
        t = query("SELECT c.relname, 'i' FROM pg_index i JOIN pg_class c ON c.oid = i.indexrelid "
                  "  WHERE i.indrelid = $1 AND starts_with(c.relname, $2) "
                  "UNION ALL SELECT conname, 'c' FROM pg_constraint WHERE conrelid = $1 "
                  "  AND conindid = 0 AND starts_with(conname, $2)", 2, types, args, &n);
        for (uint64 i = 0; i < n; i++)
        {
            char       *name = val(t, i, 1);
            // Swaps the prefix: with t built as t_new, the constraint t_new_a_check becomes
            // t_a_check.
            char       *to = psprintf("%s%s", c->relname, name + blen);

            // A name may have at most NAMEDATALEN - 1 bytes; a longer one would be cut off and
            // might collide, so the object keeps the name it was built with.
            if (strlen(to) >= NAMEDATALEN)
                continue;
            if (val(t, i, 2)[0] == 'i')
            {
                // If another relation already has the name, the index keeps its present one rather
                // than failing the whole change.
                if (relation_name_free(c->nspname, to))
                    exec(psprintf("ALTER INDEX %s RENAME TO %s",
                                  quote_qualified_identifier(c->nspname, name), quote_identifier(to)));
            }
            else
            {
                Datum       a2[2] = {ObjectIdGetDatum(newrel), CStringGetTextDatum(to)};
                uint64      m;

                (void) query("SELECT 1 FROM pg_constraint WHERE conrelid = $1 AND conname = $2",
                             2, types, a2, &m);
                // Constraint names are checked within this table alone, where they have to be
                // unique.
                if (m == 0)
                    exec(psprintf("ALTER TABLE %s RENAME CONSTRAINT %s TO %s", c->qname,
                                  quote_identifier(name), quote_identifier(to)));
            }
        }
    }
    foreach(lc, c->identities)
    {
        CarryIdentity *id = (CarryIdentity *) lfirst(lc);

        /* gone when the change dropped the column or its identity */
        t = query_rel("SELECT relname FROM pg_class WHERE oid = $1", id->new_seq, &n);
        if (!OidIsValid(id->new_seq) || n != 1)
            continue;
        {
            // The current name of the new sequence, valid until the rename below; the grants use
            // it and so have to come first.
            char       *seq = quote_qualified_identifier(c->nspname, val(t, 0, 1));
            for (int k = 0; k + 1 < list_length(id->grants); k += 2)
                exec(psprintf("GRANT %s ON SEQUENCE %s %s", (char *) list_nth(id->grants, k), seq,
                              (char *) list_nth(id->grants, k + 1)));
            // The old sequence went with the old table, which normally frees its name. If
            // something else holds that name, the new sequence keeps its own.
            if (strcmp(val(t, 0, 1), id->seq_relname) != 0 &&
                relation_name_free(c->nspname, id->seq_relname))
                exec(psprintf("ALTER SEQUENCE %s RENAME TO %s", seq,
                              quote_identifier(id->seq_relname)));
        }
    }

}
