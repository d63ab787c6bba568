/*
 * auth_cbor.h: a strict decoder for the subset of CBOR (RFC 8949) that
 * WebAuthn objects use, and its diagnostic notation.
 *
 * Items live in the current memory context and point into the caller's
 * input for string contents, so the input must outlive them. The decoder
 * never raises: it returns NULL and a message.
 */
#pragma once

extern "C" {
#include "postgres.h"
#include "lib/stringinfo.h"
}

enum CborType
{
    CBOR_INT,
    CBOR_BYTES,
    CBOR_TEXT,
    CBOR_ARRAY,
    CBOR_MAP,
    CBOR_FALSE,
    CBOR_TRUE,
    CBOR_NULL,
    CBOR_UNDEFINED,
    CBOR_FLOAT,
};

struct CborItem
{
    CborType    type;
    int64       ival;
    const uint8 *data;
    size_t      len;
    int         nitems;
    CborItem   *items;      /* arrays: nitems; maps: 2 * nitems (key, value, ...) */
};

/* Deepest level an item may sit at (the top item is level 0). */
#define CBOR_MAX_DEPTH 16
/* Items per decode, containers, keys and values all counted. */
#define CBOR_MAX_ITEMS 4096

CborItem   *cbor_decode(const uint8 *buf, size_t len, size_t *consumed, const char **err);
CborItem   *cbor_map_get_int(CborItem *map, int64 key);
CborItem   *cbor_map_get_text(CborItem *map, const char *key);
void        cbor_to_diag(StringInfo buf, const CborItem *item);
