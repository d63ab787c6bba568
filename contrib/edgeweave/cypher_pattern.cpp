/*
 * cypher_pattern.cpp: the relations that graph patterns read, built from the
 * catalog held in the Cypher context.
 *
 * Table names come from the catalog's regclass rendering (already quoted),
 * column names go through quote_identifier and label names through
 * quote_literal_cstr: no catalog text reaches the SQL unquoted.
 */
#include "cypher_expr.h"

extern "C" {
#include "utils/builtins.h"
}

/*
 * The vertices of the named labels (all labels when labels is NIL) as one
 * parenthesised relation (id int8, label text, props jsonb).
 */
char *
vertex_rel(CyCtx *cx, List *labels)
{
    StringInfoData buf;
    bool        any = false;

    initStringInfo(&buf);
    appendStringInfoChar(&buf, '(');
    foreach_ptr(VLabel, v, cx->vlabels)
    {
        if (labels != NIL)
        {
            bool        wanted = false;

            foreach_ptr(char, l, labels)
                wanted = wanted || strcmp(l, v->label) == 0;
            if (!wanted)
                continue;
        }
        if (any)
            appendStringInfoString(&buf, " UNION ALL ");
        appendStringInfo(&buf,
                         "SELECT t.%s::pg_catalog.int8 AS id, %s::pg_catalog.text AS label, "
                         "pg_catalog.jsonb_strip_nulls(pg_catalog.to_jsonb(t)) AS props FROM %s t",
                         quote_identifier(v->key), quote_literal_cstr(v->label), v->tbl);
        any = true;
    }
    if (!any)
        appendStringInfoString(&buf, "SELECT NULL::pg_catalog.int8 AS id, NULL::pg_catalog.text AS label, "
                               "NULL::pg_catalog.jsonb AS props WHERE false");
    appendStringInfoChar(&buf, ')');
    return buf.data;
}
