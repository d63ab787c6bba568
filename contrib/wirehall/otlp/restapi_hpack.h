/*
 * restapi_hpack.h: the HPACK header decoder (RFC 7541) of the gRPC port's
 * HTTP/2 connections: one decoder per connection, holding that connection's
 * dynamic table.
 *
 * The decoder only reads bytes and allocates in the current memory context;
 * it never raises a server error, so the same code runs in the server and in
 * frontend unit tests.
 */
#pragma once

extern "C" {
#ifdef FRONTEND
#include "postgres_fe.h"
#else
#include "postgres.h"
#endif
}

#define HPACK_TABLE_LIMIT   4096
/* every entry counts at least 32 bytes, so 4096 bytes hold at most 128 */
#define HPACK_RING          128

/* One dynamic-table entry: name bytes directly followed by value bytes. */
typedef struct HpackEntry
{
    char       *data;
    uint32      nlen;
    uint32      vlen;
} HpackEntry;

typedef struct HpackDecoder
{
    uint32      max_size;           /* changed only by size updates in blocks */
    uint32      size;               /* sum of nlen + vlen + 32 */
    int         first;              /* ring position of the newest entry */
    int         count;
    HpackEntry  entries[HPACK_RING];
} HpackDecoder;

/* Name and value are not NUL-terminated and live only during the call. */
typedef void (*hpack_field_cb) (void *arg, const char *name, int nlen,
                                const char *value, int vlen);

/* Results of hpack_decode besides 0 */
#define HPACK_COMPRESSION_ERROR 1
#define HPACK_LIST_TOO_LARGE    2

extern "C" {
extern void hpack_decoder_init(HpackDecoder *d);
extern void hpack_decoder_free(HpackDecoder *d);
extern int  hpack_decode(HpackDecoder *d, const uint8 *in, int len, uint32 max_list_size,
                         hpack_field_cb cb, void *arg);
}
