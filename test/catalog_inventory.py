"""What hangs on a table, read from the server's own catalogs, and its rows'
digest: compared before and after a tool rebuilds the table, so that every
difference is either the change asked for or none at all.

Object identities (OIDs) and the names of the table's own index and
sequence objects are left out where a rebuild may renumber them; what they
do and what they are called is kept. Constraints the server clones for
partitions (conparentid set) are its own bookkeeping, left out."""


def _q(cur, sql, *params):
    cur.execute(sql, params)
    return cur.fetchall()


def inventory(conn, table):
    """A dict of sorted lists, one per kind of thing; table is any name
    regclass accepts."""
    cur = conn.cursor()
    oid = _q(cur, "SELECT %s::regclass::oid", table)[0][0]
    inv = {}
    inv["table"] = _q(cur, """
        SELECT c.relname, c.relnamespace::regnamespace::text, c.relowner::regrole::text,
               c.relkind, c.relpersistence, c.relrowsecurity, c.relforcerowsecurity,
               c.relreplident, c.reloptions, obj_description(c.oid, 'pg_class'),
               (SELECT amname FROM pg_am WHERE oid = c.relam)
        FROM pg_class c WHERE c.oid = %s""", oid)
    inv["columns"] = _q(cur, """
        SELECT a.attname, format_type(a.atttypid, a.atttypmod), a.attnotnull,
               pg_get_expr(d.adbin, d.adrelid), a.attidentity, a.attgenerated,
               col_description(a.attrelid, a.attnum)
        FROM pg_attribute a LEFT JOIN pg_attrdef d ON d.adrelid = a.attrelid AND d.adnum = a.attnum
        WHERE a.attrelid = %s AND a.attnum > 0 AND NOT a.attisdropped ORDER BY a.attnum""", oid)
    inv["constraints"] = sorted(_q(cur, """
        SELECT conname, contype, pg_get_constraintdef(oid), convalidated, condeferrable
        FROM pg_constraint WHERE conrelid = %s AND conparentid = 0""", oid))
    inv["fks_in"] = sorted(_q(cur, """
        SELECT conrelid::regclass::text, conname, pg_get_constraintdef(oid), convalidated
        FROM pg_constraint WHERE confrelid = %s AND conrelid <> %s AND contype = 'f'
          AND conparentid = 0""", oid, oid))
    inv["indexes"] = sorted(_q(cur, """
        SELECT c.relname, substring(pg_get_indexdef(i.indexrelid) from ' USING .*'), i.indisunique,
               i.indisprimary, i.indisreplident
        FROM pg_index i JOIN pg_class c ON c.oid = i.indexrelid WHERE i.indrelid = %s""", oid))
    inv["triggers"] = sorted(_q(cur, """
        SELECT tgname, pg_get_triggerdef(oid), tgenabled FROM pg_trigger
        WHERE tgrelid = %s AND NOT tgisinternal""", oid))
    inv["policies"] = sorted(_q(cur, """
        SELECT polname, polpermissive, polroles::regrole[]::text, polcmd,
               pg_get_expr(polqual, polrelid), pg_get_expr(polwithcheck, polrelid)
        FROM pg_policy WHERE polrelid = %s""", oid))
    inv["grants"] = sorted(_q(cur, """
        SELECT a.grantor::regrole::text, CASE WHEN a.grantee = 0 THEN 'PUBLIC'
               ELSE a.grantee::regrole::text END, a.privilege_type, a.is_grantable
        FROM pg_class c, aclexplode(coalesce(c.relacl, acldefault('r', c.relowner))) a
        WHERE c.oid = %s""", oid))
    inv["column_grants"] = sorted(_q(cur, """
        SELECT at.attname, a.grantor::regrole::text, CASE WHEN a.grantee = 0 THEN 'PUBLIC'
               ELSE a.grantee::regrole::text END, a.privilege_type, a.is_grantable
        FROM pg_attribute at, aclexplode(at.attacl) a
        WHERE at.attrelid = %s AND at.attnum > 0 AND NOT at.attisdropped""", oid))
    seqs = _q(cur, """
        SELECT a.attname, pg_get_serial_sequence(%s::regclass::text, a.attname)
        FROM pg_attribute a WHERE a.attrelid = %s AND a.attnum > 0 AND NOT a.attisdropped
        ORDER BY a.attnum""", table, oid)
    inv["sequences"] = []
    for col, seq in seqs:
        if seq:
            last, called = _q(cur, f"SELECT last_value, is_called FROM {seq}")[0]
            acl = _q(cur, "SELECT relacl::text FROM pg_class WHERE oid = %s::regclass", seq)[0][0]
            inv["sequences"].append((col, seq, last, called, acl))
    inv["views"] = sorted(_q(cur, """
        SELECT DISTINCT r.ev_class::regclass::text FROM pg_depend d
        JOIN pg_rewrite r ON d.classid = 'pg_rewrite'::regclass AND d.objid = r.oid
        WHERE d.refobjid = %s AND r.ev_class <> %s""", oid, oid))
    inv["comments"] = sorted(_q(cur, """
        SELECT 'constraint', conname, conrelid::regclass::text, obj_description(oid, 'pg_constraint')
        FROM pg_constraint WHERE (conrelid = %s OR confrelid = %s) AND conparentid = 0
          AND obj_description(oid, 'pg_constraint') IS NOT NULL
        UNION ALL SELECT 'trigger', tgname, NULL, obj_description(oid, 'pg_trigger') FROM pg_trigger
        WHERE tgrelid = %s AND obj_description(oid, 'pg_trigger') IS NOT NULL
        UNION ALL SELECT 'policy', polname, NULL, obj_description(oid, 'pg_policy') FROM pg_policy
        WHERE polrelid = %s AND obj_description(oid, 'pg_policy') IS NOT NULL
        UNION ALL SELECT 'index', c.relname, NULL, obj_description(c.oid, 'pg_class')
        FROM pg_index i JOIN pg_class c ON c.oid = i.indexrelid
        WHERE i.indrelid = %s AND obj_description(c.oid, 'pg_class') IS NOT NULL""",
        oid, oid, oid, oid, oid))
    inv["statistics"] = sorted(_q(cur, """
        SELECT stxname, pg_get_statisticsobjdef_columns(oid) FROM pg_statistic_ext
        WHERE stxrelid = %s""", oid))
    cur.close()
    return inv


def digest(conn, table, columns):
    """(row count, md5 of the rows' given columns in a stable order)."""
    cur = conn.cursor()
    cols = ", ".join(f'"{c}"' for c in columns)
    cur.execute(f"SELECT count(*), md5(coalesce(string_agg(r::text, '|' ORDER BY r::text), '')) "
                f"FROM (SELECT ROW({cols}) r FROM {table}) s")
    got = cur.fetchone()
    cur.close()
    return got


def diff(before, after):
    """The kinds whose content differs, with what left and what came."""
    out = {}
    for k in before.keys() | after.keys():
        b, a = before.get(k, []), after.get(k, [])
        if b != a:
            out[k] = ([x for x in b if x not in a], [x for x in a if x not in b])
    return out
