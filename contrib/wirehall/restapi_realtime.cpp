/*
 * restapi_realtime.cpp: the realtime server's settings. The channel server
 * itself is not part of this build; until it is, only the settings that
 * the WebSocket transport reads are defined, so that upgrades, message
 * limits, back-pressure and compression can be configured already.
 *
 * Every setting is read where it is used, never cached, so that a reload
 * takes effect from the next use.
 */
#include "wirehall.h"

extern "C" {
#include "utils/guc.h"
}

bool        rt_enabled = true;
int         rt_max_message_kb = 1024;
int         rt_max_buffer_kb = 4096;
bool        rt_compression = true;

void
restapi_realtime_define_gucs(void)
{
    DefineCustomBoolVariable("wirehall.realtime",
                             "Serve the Realtime endpoint (/realtime/v1/websocket).",
                             NULL, &rt_enabled, true, PGC_SIGHUP, 0, NULL, NULL, NULL);
    DefineCustomIntVariable("wirehall.realtime_max_message_size",
                            "Largest WebSocket message accepted from a realtime client.",
                            NULL, &rt_max_message_kb, 1024, 1, 65536, PGC_SIGHUP,
                            GUC_UNIT_KB, NULL, NULL, NULL);
    DefineCustomIntVariable("wirehall.realtime_max_buffer",
                            "Unsent data allowed per realtime connection before a slow "
                            "client is disconnected.",
                            NULL, &rt_max_buffer_kb, 4096, 64, 1048576, PGC_SIGHUP,
                            GUC_UNIT_KB, NULL, NULL, NULL);
    DefineCustomBoolVariable("wirehall.realtime_compression",
                             "Offer permessage-deflate compression (RFC 7692) to realtime "
                             "clients.",
                             "Needs a build with zlib.", &rt_compression, true, PGC_SIGHUP, 0,
                             NULL, NULL, NULL);
}
