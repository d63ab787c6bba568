/*
 * zip.h: the package archive reader and writer.
 *
 * The reader validates the whole central directory before the caller sees
 * any entry and refuses whatever extraction could abuse; the writer makes
 * byte-identical archives from identical input. Neither logs nor exits:
 * failures come back as a malloc'd message for the caller to report.
 * Depends on zlib and the C library only, so it can be fuzzed alone.
 */
#ifndef KITSMITH_ZIP_H
#define KITSMITH_ZIP_H

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#define ZIP_MAX_BYTES ((uint64_t) 1073741824)	/* archive and expanded total */
#define ZIP_MAX_ENTRIES 10000

typedef struct ZipEntry
{
	char	   *name;
	bool		is_dir;
	uint32_t	crc;
	uint64_t	csize;
	uint64_t	usize;
	uint16_t	method;
	uint64_t	local_offset;
} ZipEntry;

typedef struct ZipReader
{
	char	   *path;
	unsigned char *data;
	size_t		size;
	ZipEntry   *entries;
	int			nentries;
} ZipReader;

typedef struct ZipWriter
{
	char	   *path;
	FILE	   *f;
	uint32_t	offset;
	unsigned char *cd;
	size_t		cdlen;
	size_t		cdcap;
	int			nentries;
} ZipWriter;

ZipReader  *zip_open(const char *path, char **error);
/* Same checks over an archive already in memory; takes ownership of data. */
ZipReader  *zip_open_buffer(const char *path, unsigned char *data, size_t size, char **error);
const ZipEntry *zip_find(const ZipReader *zr, const char *name);
unsigned char *zip_extract(const ZipReader *zr, const ZipEntry *e, size_t *len, char **error);
void		zip_close(ZipReader *zr);

ZipWriter  *zip_create(const char *path, char **error);
bool		zip_add(ZipWriter *zw, const char *name, const void *data, size_t len, char **error);
bool		zip_finish(ZipWriter *zw, char **error);

#endif
