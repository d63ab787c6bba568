/*
 * edgeweave.cpp: the library's magic block and its settings.
 *
 * The settings are plain user-settable integers read at each load; nothing
 * here may hold state beyond them.
 */
extern "C" {
#include "postgres.h"
#include "fmgr.h"
#include "utils/guc.h"
}

#include "norvane/module_magic.h"
#include "graph_loader.h"

extern "C" {
NORVANE_MODULE_MAGIC;
}

int         graph_max_edges = 10000000;
int         graph_cypher_max_hops = 10;

extern "C" void
_PG_init(void)
{
    DefineCustomIntVariable("edgeweave.max_edges",
                            "Maximum number of edges one edgeweave function loads into memory.",
                            "Each loaded edge needs roughly 80 bytes including adjacency.",
                            &graph_max_edges, 10000000, 1000, 2147483647,
                            PGC_USERSET, 0, NULL, NULL, NULL);
    DefineCustomIntVariable("edgeweave.cypher_max_hops",
                            "Hop limit for unbounded variable-length relationships in graph_cypher().",
                            "Applies to patterns such as -[*]-> or -[*2..]->; explicit upper bounds are used as given.",
                            &graph_cypher_max_hops, 10, 1, 1000,
                            PGC_USERSET, 0, NULL, NULL, NULL);
    MarkGUCPrefixReserved("edgeweave");
}
