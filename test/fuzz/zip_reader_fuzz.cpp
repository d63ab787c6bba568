/*
 * zip_reader_fuzz.cpp: libFuzzer target for kitsmith's zip reader.
 *
 * Every input is opened as an archive from memory and every entry it
 * accepts is extracted. Besides the sanitizers' own checks, the promises
 * the installer relies on are held: a refusal comes with a message, an
 * accepted directory never holds more than the entry limit, no accepted
 * name could leave an extraction directory, the declared expanded total
 * stays bounded, and an extracted entry has exactly its declared size.
 */
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "zip.h"

namespace {

void
check(bool cond, const char *what)
{
	if (!cond)
	{
		fprintf(stderr, "broken promise: %s\n", what);
		abort();
	}
}

bool
escapes(const char *name)
{
	bool letter = (name[0] >= 'A' && name[0] <= 'Z') || (name[0] >= 'a' && name[0] <= 'z');

	if (name[0] == '/' || name[0] == '\\' || (letter && name[1] == ':'))
		return true;
	for (const char *p = name; *p;)
	{
		size_t n = strcspn(p, "/\\");
		if (n == 2 && p[0] == '.' && p[1] == '.')
			return true;
		p += n;
		if (*p)
			p++;
	}
	return false;
}

}  // namespace

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	unsigned char *copy = static_cast<unsigned char *>(malloc(size ? size : 1));
	memcpy(copy, data, size);
	char *err = nullptr;
	ZipReader *zr = zip_open_buffer("fuzz.zip", copy, size, &err);
	if (!zr)
	{
		check(err != nullptr, "refusal without a message");
		free(err);
		return 0;
	}
	check(zr->nentries <= ZIP_MAX_ENTRIES, "entry limit");
	uint64_t total = 0;
	for (int i = 0; i < zr->nentries; i++)
	{
		const ZipEntry *e = &zr->entries[i];
		check(e->name[0] != '\0', "empty name");
		check(!escapes(e->name), "name leaves the directory");
		total += e->usize;
		size_t len = 0;
		unsigned char *out = zip_extract(zr, e, &len, &err);
		if (out)
		{
			check(len == e->usize, "extracted size differs from the declared one");
			check(out[len] == '\0', "terminator");
			free(out);
		}
		else
		{
			check(err != nullptr, "extraction refused without a message");
			free(err);
		}
	}
	check(total <= ZIP_MAX_BYTES, "expanded total bound");
	zip_close(zr);
	return 0;
}
