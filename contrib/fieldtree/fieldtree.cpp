/*
 * fieldtree.cpp: the module's magic block; the SQL functions live in
 * graphql_resolver.cpp and the parser in graphql_parser.cpp.
 */
extern "C" {
#include "postgres.h"
#include "fmgr.h"
#include "norvane/module_magic.h"

NORVANE_MODULE_MAGIC;
}
