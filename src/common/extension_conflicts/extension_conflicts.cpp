/*
 * extension_conflicts.cpp: the table of outside extensions that clash with
 * the product's built-in ones, and its lookups.
 *
 * The order of the rows is part of the behaviour (the first match wins), so
 * new rows go at the end. Never allocates and never reports errors.
 */
#include "norvane/extension_conflicts.h"

#include <strings.h>
#include <string.h>

namespace {

constexpr const char *kColumnarAm = "both define the \"columnar\" table access method";

const ExtensionConflict kConflicts[] = {
	{"vector", "vector", nullptr,
	 "the core server already defines the vector type and the hnsw and ivfflat index access methods"},
	{"http", "http", "netcall",
	 "both define http_get(), http_post(), http_put() and http_delete() in the public schema"},
	{"columnar", "columnar", "stripestore", kColumnarAm},
	{"colbase_columnar", "colbase_columnar", "stripestore", kColumnarAm},
	{"colbase", "colbase", "stripestore",
	 "it installs colbase_columnar, which defines the \"columnar\" table access method"},
};

constexpr int kNumConflicts = sizeof(kConflicts) / sizeof(kConflicts[0]);

}  // namespace

extern "C" const ExtensionConflict *
find_extension_conflict(const char *extname)
{
	for (const auto &c : kConflicts)
		if (strcmp(c.extname, extname) == 0)
			return &c;
	return nullptr;
}

extern "C" const ExtensionConflict *
find_library_conflict(const char *libname)
{
	for (const auto &c : kConflicts)
		if (strcasecmp(c.libname, libname) == 0)
			return &c;
	return nullptr;
}

extern "C" const ExtensionConflict *
next_conflict_for_builtin(const char *builtin, const ExtensionConflict *prev)
{
	int i = prev ? int(prev - kConflicts) + 1 : 0;

	for (; i < kNumConflicts; i++)
		if (kConflicts[i].builtin && strcmp(kConflicts[i].builtin, builtin) == 0)
			return &kConflicts[i];
	return nullptr;
}
