/*
 * pq_meta_catalog.cpp: the few type catalog facts the footer model needs,
 * kept apart so the footer parser itself runs outside the server too.
 */
#include "pq_internal.h"

extern "C" {
#include "utils/builtins.h"
#include "utils/lsyscache.h"
}

void
pq_type_layout(Oid typid, int16 *typlen, bool *typbyval)
{
    get_typlenbyval(typid, typlen, typbyval);
}

Oid
pq_array_type(Oid typid)
{
    return get_array_type(typid);
}

char *
pq_type_sql(Oid typid, int32 typmod)
{
    return format_type_with_typemod(typid, typmod);
}
