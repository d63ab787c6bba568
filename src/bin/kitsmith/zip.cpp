/*
 * zip.cpp: reading and writing package archives (single-disk zip, stored or
 * raw deflate, no ZIP64, no encryption).
 *
 * Archives come from anywhere, so the reader trusts no offset or size: every
 * structure is bounds-checked against the bytes actually present, every
 * entry name that could reach outside an extraction directory is refused
 * before any entry is handed out, the declared expanded total is bounded and
 * an entry never inflates to more than its declared size. Must never log,
 * exit or allocate through anything but malloc.
 */
#include "zip.h"

#include <errno.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <zlib.h>

namespace {

// These are the values rd32() yields for each record's first four bytes: the end record starts
// with 50 4b 05 06, which read low byte first gives 0x06054b50.
constexpr uint32_t kSigEnd = 0x06054b50;
constexpr uint32_t kSigCentral = 0x02014b50;
constexpr uint32_t kSigLocal = 0x04034b50;

char *
fmt(const char *f, ...) __attribute__((format(printf, 1, 2)));

// Formats into a malloc'd string that the caller frees. When vasprintf() fails the result is NULL,
// so a caller has to judge failure by the function's return value and not by *error being set.
char *
fmt(const char *f, ...)
{
	va_list ap;
	char *s = nullptr;

	va_start(ap, f);
	if (vasprintf(&s, f, ap) < 0)
		s = nullptr;
	va_end(ap);
	return s;
}

uint16_t
rd16(const unsigned char *p)
{
	return uint16_t(p[0] | (p[1] << 8));
}

// Assembles the value byte by byte, so p needs no alignment and the host's byte order does not
// matter. The casts come before the shifts because p[3] << 24 on a plain int could overflow into
// the sign bit.
uint32_t
rd32(const unsigned char *p)
{
	return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}

void
wr16(unsigned char *p, uint16_t v)
{
	p[0] = v & 0xff;
	p[1] = v >> 8;
}

void
wr32(unsigned char *p, uint32_t v)
{
	p[0] = v & 0xff;
	p[1] = (v >> 8) & 0xff;
	p[2] = (v >> 16) & 0xff;
	p[3] = v >> 24;
}

/*
 * A name that an extractor could turn into a path outside its directory:
 * absolute (either separator, or a drive letter), or with a ".." component.
 * Package paths never need any of these.
 */
bool
unsafe_name(const char *name)
{
	if (name[0] == '/' || name[0] == '\\')
		return true;
	// The && order matters for short names: name[1] is read only once name[0] is known to be a
	// letter, so an empty name is not read past its terminator.
	if (((name[0] >= 'A' && name[0] <= 'Z') || (name[0] >= 'a' && name[0] <= 'z')) && name[1] == ':')
		return true;
	const char *p = name;
	while (*p)
	{
		// Compares whole components, with both slashes as separators: "a/../b" is refused at its
		// second component, while "a..b" is one component of length 4 and passes.
		size_t n = strcspn(p, "/\\");
		if (n == 2 && p[0] == '.' && p[1] == '.')
			return true;
		p += n;
		if (*p)
			p++;
	}
	return false;
}

// Relies on nentries counting exactly the entries whose name has been set, which lets
// zip_open_buffer() call it through zip_close() on a half-filled array.
void
free_entries(ZipReader *zr)
{
	for (int i = 0; i < zr->nentries; i++)
		free(zr->entries[i].name);
	free(zr->entries);
	zr->entries = nullptr;
	zr->nentries = 0;
}

bool
write_all(ZipWriter *zw, const void *p, size_t n, char **error)
{
	// A failed fwrite() may leave errno at 0, and EIO then stands in. That works because zip_add()
	// and zip_finish() clear errno before their writes, so no stale code is reported.
	if (n > 0 && fwrite(p, 1, n, zw->f) != n)
	{
		*error = fmt("could not write \"%s\": %s", zw->path, strerror(errno ? errno : EIO));
		return false;
	}
	return true;
}

void
free_writer(ZipWriter *zw)
{
	if (zw->f)
		fclose(zw->f);
	free(zw->cd);
	free(zw->path);
	free(zw);
}

}  // namespace

// Reads the whole file into memory and hands the buffer to zip_open_buffer(), which owns it from
// then on. The size limits are tested on the stat() result, before anything is allocated; 22 is
// the length of an end record with no comment, the smallest possible archive.
ZipReader *
zip_open(const char *path, char **error)
{
	struct stat st;

	*error = nullptr;
	if (stat(path, &st) != 0)
	{
		*error = fmt("could not stat \"%s\": %s", path, strerror(errno));
		return nullptr;
	}
	if (uint64_t(st.st_size) > ZIP_MAX_BYTES)
	{
		*error = fmt("\"%s\" is too large", path);
		return nullptr;
	}
	if (st.st_size < 22)
	{
		*error = fmt("\"%s\" is not a zip archive", path);
		return nullptr;
	}
	FILE *f = fopen(path, "rb");
	if (!f)
	{
		*error = fmt("could not open \"%s\": %s", path, strerror(errno));
		return nullptr;
	}
	size_t size = size_t(st.st_size);
	unsigned char *data = static_cast<unsigned char *>(malloc(size));
	// A file that shrank since stat() gives a short read and fails here. The free() covers both
	// causes, as it accepts NULL.
	if (!data || fread(data, 1, size, f) != size)
	{
		free(data);
		fclose(f);
		*error = fmt("could not read \"%s\"", path);
		return nullptr;
	}
	fclose(f);
	return zip_open_buffer(path, data, size, error);
}

// Works in three steps: find the end record by scanning backwards, check its fields, then walk the
// central directory into zr->entries. Failures before the reader exists free data directly; later
// ones go through zip_close(), which frees it with the reader. Local headers are not looked at
// here but in zip_extract().
ZipReader *
zip_open_buffer(const char *path, unsigned char *data, size_t size, char **error)
{
	*error = nullptr;
	if (uint64_t(size) > ZIP_MAX_BYTES)
	{
		free(data);
		*error = fmt("\"%s\" is too large", path);
		return nullptr;
	}
	if (size < 22)
	{
		free(data);
		*error = fmt("\"%s\" is not a zip archive", path);
		return nullptr;
	}

	/* The end record is the last one whose comment reaches the end exactly. */
	size_t lowest = size >= 65558 ? size - 65558 : 0;
	size_t eocd = SIZE_MAX;
	// The stop test sits inside the loop because pos is unsigned and lowest may be 0: a condition
	// such as pos >= lowest would stay true after wrapping. The two bytes at pos + 20 are the
	// comment length, so with a 10-byte comment the record must start at size - 32.
	for (size_t pos = size - 22;; pos--)
	{
		if (rd32(data + pos) == kSigEnd && pos + 22 + rd16(data + pos + 20) == size)
		{
			eocd = pos;
			break;
		}
		if (pos == lowest)
			break;
	}
	if (eocd == SIZE_MAX)
	{
		free(data);
		*error = fmt("\"%s\" is not a zip archive", path);
		return nullptr;
	}

	const unsigned char *e = data + eocd;
	uint16_t this_disk = rd16(e + 4), cd_disk = rd16(e + 6);
	uint16_t disk_entries = rd16(e + 8), total = rd16(e + 10);
	uint32_t cd_size = rd32(e + 12), cd_off = rd32(e + 16);

	const char *msg_fmt = nullptr;
	// The sum of cd_off and cd_size is taken in 64 bits so it cannot wrap, and it must end at or
	// before the end record. The ZIP64 test comes before the entry limit, since 0xFFFF would
	// otherwise be reported as corruption.
	if (this_disk != 0 || cd_disk != 0 || disk_entries != total)
		msg_fmt = "\"%s\": multi-disk zip archives are not supported";
	else if (total == 0xFFFF || cd_off == 0xFFFFFFFF)
		msg_fmt = "\"%s\": ZIP64 archives are not supported";
	else if (total > ZIP_MAX_ENTRIES || uint64_t(cd_off) + cd_size > eocd)
		msg_fmt = "\"%s\": corrupt central directory";
	if (msg_fmt)
	{
		free(data);
		*error = fmt(msg_fmt, path);
		return nullptr;
	}

	ZipReader *zr = static_cast<ZipReader *>(calloc(1, sizeof(ZipReader)));
	zr->path = strdup(path);
	zr->data = data;
	zr->size = size;
	// The extra element keeps the allocation non-empty for an archive with no entries, which is
	// valid and returns just below with nentries at 0.
	zr->entries = static_cast<ZipEntry *>(calloc(size_t(total) + 1, sizeof(ZipEntry)));
	if (total == 0)
		return zr;

	uint64_t cd_end = uint64_t(cd_off) + cd_size;
	uint64_t pos = cd_off;
	uint64_t sum = 0;
	for (int i = 0; i < total; i++)
	{
		const unsigned char *c = data + pos;
		// The bound is tested before rd32() reads, and against cd_end rather than the buffer's
		// end, so a record cannot run on into the end record. 46 is the fixed part of a directory
		// record.
		if (pos + 46 > cd_end || rd32(c) != kSigCentral)
		{
			*error = fmt("\"%s\": corrupt central directory", path);
			goto fail;
		}
		{
			uint16_t made_by = rd16(c + 4);
			uint16_t flags = rd16(c + 8);
			uint16_t method = rd16(c + 10);
			uint32_t crc = rd32(c + 16);
			uint32_t csize = rd32(c + 20), usize = rd32(c + 24);
			uint16_t nlen = rd16(c + 28), xlen = rd16(c + 30), clen = rd16(c + 32);
			uint32_t ext_attr = rd32(c + 38);
			uint32_t loff = rd32(c + 42);

			// An empty name counts as corruption, which also makes the name[nlen - 1] look-up
			// further down valid.
			if (pos + 46 + nlen + xlen + clen > cd_end || nlen == 0)
			{
				*error = fmt("\"%s\": corrupt central directory", path);
				goto fail;
			}
			if (flags & 1)
			{
				*error = fmt("\"%s\": encrypted entries are not supported", path);
				goto fail;
			}
			if (csize == 0xFFFFFFFF || usize == 0xFFFFFFFF || loff == 0xFFFFFFFF)
			{
				*error = fmt("\"%s\": ZIP64 entries are not supported", path);
				goto fail;
			}
			// A NUL inside the name would cut the C string short, and unsafe_name() and zip_find()
			// would then judge a different name from the one stored.
			if (memchr(c + 46, 0, nlen))
			{
				*error = fmt("\"%s\": entry name contains a NUL byte", path);
				goto fail;
			}
			ZipEntry *ent = &zr->entries[zr->nentries];
			ent->name = static_cast<char *>(malloc(size_t(nlen) + 1));
			memcpy(ent->name, c + 46, nlen);
			ent->name[nlen] = '\0';
			ent->is_dir = ent->name[nlen - 1] == '/';
			ent->crc = crc;
			ent->csize = csize;
			ent->usize = usize;
			ent->method = method;
			ent->local_offset = loff;
			// Counted before the remaining checks, so that a failure in them still frees this
			// entry's name.
			zr->nentries++;

			// The sum is 64 bits wide, and at most ZIP_MAX_ENTRIES sizes below 4 GB are added, so
			// it cannot wrap before the limit is tested.
			sum += usize;
			if (sum > ZIP_MAX_BYTES)
			{
				*error = fmt("\"%s\" expands to more than the allowed total size", path);
				goto fail;
			}
			// The high byte of made_by is the host system, 3 for Unix. Such archives keep the file
			// mode in the upper 16 bits of the attributes, where a top digit of 0xA marks a
			// symbolic link (mode 0120000).
			if ((made_by >> 8) == 3 && ((ext_attr >> 28) & 0xF) == 0xA)
			{
				*error = fmt("\"%s\": entry \"%s\" is a symbolic link", path, ent->name);
				goto fail;
			}
			if (unsafe_name(ent->name))
			{
				*error = fmt("\"%s\": entry \"%s\" would be extracted outside the target directory",
							 path, ent->name);
				goto fail;
			}
			pos += 46 + uint64_t(nlen) + xlen + clen;
		}
	}
	return zr;

fail:
	zip_close(zr);
	return nullptr;
}

// A linear, case-sensitive search. If a name occurs twice, the first in directory order is
// returned. The result points into the reader and dies with zip_close().
const ZipEntry *
zip_find(const ZipReader *zr, const char *name)
{
	for (int i = 0; i < zr->nentries; i++)
		if (strcmp(zr->entries[i].name, name) == 0)
			return &zr->entries[i];
	return nullptr;
}

// Returns a malloc'd buffer that the caller frees. It holds one byte more than *len, a terminating
// NUL, so text entries can be used as C strings. The sizes, method and CRC used are those of the
// central directory; the local header only tells where the data starts.
unsigned char *
zip_extract(const ZipReader *zr, const ZipEntry *e, size_t *len, char **error)
{
	*error = nullptr;
	*len = 0;
	if (e->usize > ZIP_MAX_BYTES)
	{
		*error = fmt("entry \"%s\" is too large", e->name);
		return nullptr;
	}
	if (e->local_offset + 30 > zr->size || rd32(zr->data + e->local_offset) != kSigLocal)
	{
		*error = fmt("entry \"%s\": corrupt local header", e->name);
		return nullptr;
	}
	const unsigned char *l = zr->data + e->local_offset;
	// The local header has its own name and extra lengths, and the extra field may differ from the
	// directory's, so these must be read here. With lengths 5 and 0 the data starts 35 bytes after
	// local_offset.
	uint64_t start = e->local_offset + 30 + rd16(l + 26) + rd16(l + 28);
	// start is compared first because the subtraction would wrap if it lay beyond the end.
	if (start > zr->size || zr->size - start < e->csize)
	{
		*error = fmt("entry \"%s\" extends past the end of the archive", e->name);
		return nullptr;
	}
	const unsigned char *src = zr->data + start;

	/*
	 * Everything that can be decided from the sizes is decided before the
	 * output buffer exists: a few hundred bytes of archive must not make the
	 * program allocate a gigabyte. Deflate cannot expand by more than 1032
	 * to 1, so a larger declared size is corrupt.
	 */
	if (e->method == 0 && e->usize != e->csize)
	{
		*error = fmt("entry \"%s\": size mismatch", e->name);
		return nullptr;
	}
	// For 100 compressed bytes the ceiling is (100 + 8) * 1032 = 111456; the added 8 leaves slack
	// for tiny streams.
	if (e->method == 8 && e->usize > (e->csize + 8) * 1032)
	{
		*error = fmt("entry \"%s\": corrupt compressed data", e->name);
		return nullptr;
	}
	if (e->method != 0 && e->method != 8)
	{
		*error = fmt("entry \"%s\": unsupported compression method %d", e->name, e->method);
		return nullptr;
	}
	unsigned char *out = static_cast<unsigned char *>(malloc(size_t(e->usize) + 1));
	if (!out)
	{
		*error = fmt("entry \"%s\" is too large", e->name);
		return nullptr;
	}

	if (e->method == 0)
	{
		if (e->usize != e->csize)
		{
			free(out);
			*error = fmt("entry \"%s\": size mismatch", e->name);
			return nullptr;
		}
		memcpy(out, src, size_t(e->usize));
	}
	else if (e->method == 8)
	{
		z_stream zs;
		memset(&zs, 0, sizeof(zs));
		// Negative window bits select raw deflate, the form zip stores, with no zlib header or
		// trailer.
		if (inflateInit2(&zs, -15) != Z_OK)
		{
			free(out);
			*error = fmt("entry \"%s\": could not initialize zlib", e->name);
			return nullptr;
		}
		zs.next_in = const_cast<unsigned char *>(src);
		zs.avail_in = uInt(e->csize);
		zs.next_out = out;
		// The output space is exactly the declared size. A stream holding more cannot reach
		// Z_STREAM_END, and one holding less ends with a smaller total; both are rejected below.
		zs.avail_out = uInt(e->usize);
		int rc = inflate(&zs, Z_FINISH);
		uint64_t total = zs.total_out;
		inflateEnd(&zs);
		if (rc != Z_STREAM_END || total != e->usize)
		{
			free(out);
			*error = fmt("entry \"%s\": corrupt compressed data", e->name);
			return nullptr;
		}
	}
	else
	{
		free(out);
		*error = fmt("entry \"%s\": unsupported compression method %d", e->name, e->method);
		return nullptr;
	}

	if (uint32_t(crc32(0L, out, uInt(e->usize))) != e->crc)
	{
		free(out);
		*error = fmt("entry \"%s\": CRC mismatch", e->name);
		return nullptr;
	}
	out[e->usize] = '\0';
	*len = size_t(e->usize);
	return out;
}

void
zip_close(ZipReader *zr)
{
	if (!zr)
		return;
	free_entries(zr);
	free(zr->data);
	free(zr->path);
	free(zr);
}

// Truncates an existing file at path. The returned writer is released by zip_finish(), which has
// to be called even after a failed zip_add().
ZipWriter *
zip_create(const char *path, char **error)
{
	*error = nullptr;
	FILE *f = fopen(path, "wb");
	if (!f)
	{
		*error = fmt("could not create \"%s\": %s", path, strerror(errno));
		return nullptr;
	}
	ZipWriter *zw = static_cast<ZipWriter *>(calloc(1, sizeof(ZipWriter)));
	zw->path = strdup(path);
	zw->f = f;
	// The capacity must start above zero, because zip_add() grows it by doubling.
	zw->cdcap = 4096;
	zw->cd = static_cast<unsigned char *>(malloc(zw->cdcap));
	return zw;
}

// Writes the local header, name and data to the file at once, and appends the matching directory
// record to zw->cd in memory, which zip_finish() writes last. offset and nentries move on only
// after the whole entry succeeded.
bool
zip_add(ZipWriter *zw, const char *name, const void *data, size_t len, char **error)
{
	*error = nullptr;
	size_t nlen = strlen(name);
	// These limits make the later narrowing casts valid: len must fit zlib's uInt and the name
	// length a 16-bit field.
	if (uint64_t(len) > ZIP_MAX_BYTES || nlen > 65535 || zw->nentries >= ZIP_MAX_ENTRIES)
	{
		*error = fmt("\"%s\" is too large for a package", name);
		return false;
	}
	uint32_t crc = uint32_t(crc32(0L, static_cast<const Bytef *>(data), uInt(len)));

	z_stream zs;
	memset(&zs, 0, sizeof(zs));
	if (deflateInit2(&zs, 9, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK)
	{
		*error = fmt("could not initialize zlib");
		return false;
	}
	// deflateBound() gives room for the worst case, so a single deflate() call with Z_FINISH can
	// complete the stream.
	uLong bound = deflateBound(&zs, uLong(len));
	unsigned char *comp = static_cast<unsigned char *>(malloc(bound ? bound : 1));
	zs.next_in = static_cast<Bytef *>(const_cast<void *>(data));
	zs.avail_in = uInt(len);
	zs.next_out = comp;
	zs.avail_out = uInt(bound);
	int rc = deflate(&zs, Z_FINISH);
	size_t clen = zs.total_out;
	deflateEnd(&zs);
	if (rc != Z_STREAM_END)
	{
		free(comp);
		*error = fmt("could not compress \"%s\"", name);
		return false;
	}

	uint16_t method = 8;
	const void *payload = comp;
	// Data that deflate does not shrink is stored as it is. Empty input takes this path too: its
	// stream has a few bytes, so clen >= 0 holds and the entry is stored with size 0.
	if (clen >= len)
	{
		method = 0;
		payload = data;
		clen = len;
	}
	// The limit is one below 0xFFFFFFFF, the ZIP64 marker that the reader refuses. Testing it
	// before the first write leaves the file unchanged on refusal.
	if (uint64_t(zw->offset) + 30 + nlen + clen > 4294967294ULL)
	{
		free(comp);
		*error = fmt("package is too large (zip archives are limited to 4 GB)");
		return false;
	}

	unsigned char lh[30];
	wr32(lh, kSigLocal);
	wr16(lh + 4, 20);
	// Bit 11 (0x0800) declares the name to be UTF-8. Time 0 and date 0x0021, which is 1980-01-01
	// in DOS form, are constants so that the output does not depend on the clock.
	wr16(lh + 6, 0x0800);
	wr16(lh + 8, method);
	wr16(lh + 10, 0);
	wr16(lh + 12, 0x0021);
	wr32(lh + 14, crc);
	wr32(lh + 18, uint32_t(clen));
	wr32(lh + 22, uint32_t(len));
	wr16(lh + 26, uint16_t(nlen));
	wr16(lh + 28, 0);
	errno = 0;
	if (!write_all(zw, lh, 30, error) || !write_all(zw, name, nlen, error) ||
		!write_all(zw, payload, clen, error))
	{
		free(comp);
		return false;
	}
	free(comp);

	size_t need = zw->cdlen + 46 + nlen;
	if (need > zw->cdcap)
	{
		while (need > zw->cdcap)
			zw->cdcap *= 2;
		zw->cd = static_cast<unsigned char *>(realloc(zw->cd, zw->cdcap));
	}
	unsigned char *c = zw->cd + zw->cdlen;
	memset(c, 0, 46);
	wr32(c, kSigCentral);
	// High byte 3 says Unix, which gives meaning to the mode set at c + 38: 0x81A4 is 0100644, a
	// regular file. Its top digit 8 passes the reader's symbolic link test.
	wr16(c + 4, 0x0314);
	wr16(c + 6, 20);
	wr16(c + 8, 0x0800);
	wr16(c + 10, method);
	wr16(c + 14, 0x0021);
	wr32(c + 16, crc);
	wr32(c + 20, uint32_t(clen));
	wr32(c + 24, uint32_t(len));
	wr16(c + 28, uint16_t(nlen));
	wr32(c + 38, uint32_t(0x81A4) << 16);
	// Must be stored before offset is advanced below, since it is the position of this entry's
	// local header.
	wr32(c + 42, zw->offset);
	memcpy(c + 46, name, nlen);
	zw->cdlen = need;

	// With a 5-byte name and 10 bytes of payload, the next header starts 30 + 5 + 10 = 45 bytes
	// further on.
	zw->offset += uint32_t(30 + nlen + clen);
	zw->nentries++;
	return true;
}

// Frees the writer whether it succeeds or not, so zw must not be used afterwards. The unfinished
// file is left on disk after a failure.
bool
zip_finish(ZipWriter *zw, char **error)
{
	*error = nullptr;
	unsigned char end[22];
	memset(end, 0, sizeof(end));
	wr32(end, kSigEnd);
	wr16(end + 8, uint16_t(zw->nentries));
	wr16(end + 10, uint16_t(zw->nentries));
	wr32(end + 12, uint32_t(zw->cdlen));
	// Everything before this point was entries, so the running offset is where the directory
	// begins.
	wr32(end + 16, zw->offset);
	errno = 0;
	bool ok = write_all(zw, zw->cd, zw->cdlen, error) && write_all(zw, end, 22, error);
	FILE *f = zw->f;
	// Cleared so that free_writer() does not close the stream a second time.
	zw->f = nullptr;
	// fclose() flushes buffered data, so a full disk may show up only here. The test of ok keeps
	// the message of an earlier failure. zw->path is still needed, hence free_writer() comes last.
	if (fclose(f) != 0 && ok)
	{
		*error = fmt("could not write \"%s\": %s", zw->path, strerror(errno));
		ok = false;
	}
	free_writer(zw);
	return ok;
}
