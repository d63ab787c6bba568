/*
 * pq_error.cpp: pq_raise for code running inside the server: the codec's
 * failures become ordinary server errors with their SQLSTATE.
 */
#include "norvane/parquet/pq_common.h"

extern "C" {
#include "utils/elog.h"
}

void
pq_raise(PqErrKind kind, const char *hint, const char *fmt, ...)
{
    char        msg[1024];
    va_list     ap;
    int         code;

    va_start(ap, fmt);
    pg_vsnprintf(msg, sizeof(msg), fmt, ap);
    va_end(ap);
    switch (kind)
    {
        case PQ_ERR_CORRUPT:
            code = ERRCODE_DATA_CORRUPTED;
            break;
        case PQ_ERR_UNSUPPORTED:
            code = ERRCODE_FEATURE_NOT_SUPPORTED;
            break;
        default:
            code = ERRCODE_INTERNAL_ERROR;
            break;
    }
    ereport(ERROR, (errcode(code), errmsg_internal("%s", msg),
                    hint ? errhint("%s", hint) : 0));
    pg_unreachable();
}
