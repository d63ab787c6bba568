/*
 * restapi_rt_cdc.cpp: postgres_changes subscriptions. This build reads no
 * change stream yet, so a join that asks for database changes is refused
 * with a clear reason instead of being accepted and never served.
 */
#include "restapi_realtime.h"

struct RtPgSub
{
    unsigned    id;
};

const char *
rt_cdc_prepare_sub(RtChannel *ch, struct RtPgSub *sub, const char *event, const char *schema,
                   const char *table, const char *filter, List *select_cols)
{
    (void) ch;
    (void) sub;
    (void) event;
    (void) schema;
    (void) table;
    (void) filter;
    (void) select_cols;
    return "postgres_changes are not available on this server";
}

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

void
rt_cdc_add_sub(struct RtPgSub *sub)
{
    (void) sub;
}

void
rt_cdc_remove_sub(struct RtPgSub *sub)
{
    (void) sub;
}

void
rt_cdc_channel_joined(RtChannel *ch)
{
    (void) ch;
}

long
rt_cdc_tick(void)
{
    return 1000;
}
