/*
 * restapi_realtime_cdc.h: what the postgres_changes files share among
 * themselves: the compiled subscription, the registry the poller walks, the
 * change stream's state, and the decoded relations and row images handed
 * from the poller to the delivery.
 */
#pragma once

#include "restapi_realtime.h"

extern "C" {
#include "access/xlogdefs.h"
#include "nodes/pg_list.h"
}

#define RT_EV_INSERT    1
#define RT_EV_UPDATE    2
#define RT_EV_DELETE    4
#define RT_EV_TRUNCATE  8

struct RtPgSub
{
    dlist_node  node;
    RtChannel  *ch;
    uint32      id;
    int         events;
    char       *schema;             /* NULL: every schema */
    char       *table;              /* NULL: every table */
    char       *filter_sql;         /* NULL: no filter */
    List       *filter_cols;
    List       *select_cols;        /* NIL: every column */
};

typedef enum CdcState
{
    CDC_NOSLOT = 0,
    CDC_READY = 1
} CdcState;

/* registry and change-stream state (restapi_realtime_cdc.cpp) */
extern dlist_head rt_subs;
extern int  rt_nsubs;
extern CdcState cdc_state;
extern TimestampTz cdc_retry_at;
extern TimestampTz cdc_idle_since;

extern List *copy_str_list(MemoryContext cxt, List *list);
extern bool rt_cdc_available(const char **why);

/* One relation as the change stream describes it. */
typedef struct RtRel
{
    uint32      relid;
    char       *nspname;
    char       *relname;
    char        replident;
    int         natts;
    char      **attnames;
    bool       *attkey;
    char       *raw;                /* the relation message, for the other workers */
    uint32      rawlen;
} RtRel;

/* One decoded row image: kind 'n' null, 'u' unchanged TOAST, 't' text, 'b' binary. */
typedef struct RtTuple
{
    int         ncols;
    char       *kind;
    char      **vals;
} RtTuple;

/* delivery (restapi_realtime_cdc_deliver.cpp), inside the poll transaction */
extern char poll_commit_ts[64];
extern void rt_cdc_poll_caches_reset(MemoryContext poll_cxt);
extern void deliver_change(MemoryContext change_cxt, char op, RtRel *rel, RtTuple *newt,
                           RtTuple *oldt, char oldkind);
extern void deliver_truncate(MemoryContext change_cxt, RtRel *rel);
