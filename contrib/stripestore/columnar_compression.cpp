/*
 * columnar_compression.cpp: compression of a chunk's value bytes with pglz,
 * LZ4 or Zstandard.
 *
 * Compression never fails a write: anything that does not shrink the bytes
 * is stored raw. Decompression always checks the exact length, so damaged
 * chunks raise an error instead of returning short data.
 */
#include "stripestore.h"

#include <lz4.h>
#include <zstd.h>

extern "C" {
#include "common/pg_lzcompress.h"
}

namespace {
// Shrinks a chunk's bytes and restores them, and maps method ids to names, the id being the index
// in this array. columnar_compress reports the method it really used; that and both lengths must
// be kept with the data, because columnar_decompress needs all three. A NULL result means the
// source bytes themselves are to be stored.
constexpr const char *compression_names[] = {"none", "pglz", "lz4", "zstd"};
}

const char *
columnar_compression_name(int id)
{
	if (id < 0 || id > 3)
		return "unknown";
	return compression_names[id];
}

int
columnar_compression_from_name(const char *name)
{
	for (int i = 0; i < 4; i++)
		if (pg_strcasecmp(name, compression_names[i]) == 0)
			return i;
	return -1;
}

bool
columnar_compression_available(int id)
{
	return id >= 0 && id <= 3;
}

// The returned buffer is palloc'd in the current context and passes to the caller. Only Zstandard
// looks at level.
char *
columnar_compress(int method, int level, const char *src, uint32 srclen,
				  uint32 *stored_len, int *used_method)
{
	*used_method = COLUMNAR_COMPRESSION_NONE;
	*stored_len = srclen;
	// Very short input is not tried at all: 63 bytes stay raw, 64 go on to the chosen method.
	if (srclen < 64)
		return NULL;

	char	   *buf = NULL;
	int64		outlen = -1;

	switch (method)
	{
		case COLUMNAR_COMPRESSION_LZ4:
			{
				int			bound = LZ4_compressBound((int) srclen);

				buf = (char *) palloc(bound);
				outlen = LZ4_compress_default(src, buf, (int) srclen, bound);
				// LZ4 reports failure as 0, which would pass the size test below as a perfect
				// result, so it is turned into -1.
				if (outlen <= 0)
					outlen = -1;
				break;
			}
		case COLUMNAR_COMPRESSION_ZSTD:
			{
				size_t		bound = ZSTD_compressBound(srclen);

				buf = (char *) palloc(bound);
				size_t		r = ZSTD_compress(buf, bound, src, srclen, level);

				outlen = ZSTD_isError(r) ? -1 : (int64) r;
				break;
			}
		case COLUMNAR_COMPRESSION_PGLZ:
			// pglz may run up to 4 bytes past the input length before it gives up, hence the extra
			// room.
			buf = (char *) palloc(srclen + 4);
			outlen = pglz_compress(src, (int32) srclen, buf, PGLZ_strategy_always);
			break;
		default:
			return NULL;
	}
	// For 1000 input bytes, a result of 1000 is dropped and one of 999 is kept.
	if (outlen < 0 || (uint64) outlen >= srclen)
	{
		pfree(buf);
		return NULL;
	}
	*stored_len = (uint32) outlen;
	*used_method = method;
	return buf;
}

// dest must have room for rawlen bytes; both lengths are those recorded when the chunk was
// compressed.
void
columnar_decompress(int method, const char *src, uint32 srclen, char *dest, uint32 rawlen)
{
	switch (method)
	{
		case COLUMNAR_COMPRESSION_NONE:
			if (srclen != rawlen)
				ereport(ERROR, (errcode(ERRCODE_INTERNAL_ERROR),
								errmsg("columnar: corrupt uncompressed chunk")));
			memcpy(dest, src, rawlen);
			return;
		case COLUMNAR_COMPRESSION_PGLZ:
			// The final true makes pglz also fail unless the source is used up and the output
			// completely filled.
			if (pglz_decompress(src, (int32) srclen, dest, (int32) rawlen, true) != (int32) rawlen)
				ereport(ERROR, (errcode(ERRCODE_DATA_CORRUPTED),
								errmsg("columnar: pglz decompression failed")));
			return;
		case COLUMNAR_COMPRESSION_LZ4:
			if (LZ4_decompress_safe(src, dest, (int) srclen, (int) rawlen) != (int) rawlen)
				ereport(ERROR, (errcode(ERRCODE_DATA_CORRUPTED),
								errmsg("columnar: lz4 decompression failed")));
			return;
		case COLUMNAR_COMPRESSION_ZSTD:
			{
				size_t		r = ZSTD_decompress(dest, rawlen, src, srclen);

				if (ZSTD_isError(r) || r != rawlen)
					ereport(ERROR, (errcode(ERRCODE_DATA_CORRUPTED),
									errmsg("columnar: zstd decompression failed")));
				return;
			}
		default:
			ereport(ERROR, (errcode(ERRCODE_DATA_CORRUPTED),
							errmsg("columnar: unknown compression type %d", method)));
	}
}
