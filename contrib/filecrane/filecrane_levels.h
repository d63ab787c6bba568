/*
 * filecrane_levels.h: Parquet repetition and definition levels in the
 * RLE/bit-packed hybrid encoding, as the writer lays them out. Plain code on
 * a StringInfo, so it also builds outside the server for unit tests.
 */
#pragma once

extern "C" {
#ifdef FRONTEND
#include "postgres_fe.h"
#else
#include "postgres.h"
#endif
#include "lib/stringinfo.h"
}

/* Appends a 4-byte little-endian length and the encoded levels. */
void        encode_levels(StringInfo b, const uint8 *levels, int n, int maxlevel);
