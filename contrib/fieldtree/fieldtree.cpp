/*
 * fieldtree.cpp: the module's magic block and its one setting; the SQL
 * functions live in graphql_resolver.cpp and the parser in graphql_parser.cpp.
 */
#include "fieldtree.h"

extern "C" {
#include "fmgr.h"
#include "utils/guc.h"
#include "norvane/module_magic.h"

NORVANE_MODULE_MAGIC;
}

int         fieldtree_max_answer_kb = 4096;

extern "C" void
_PG_init(void)
{
    /*
     * Reading an answer into jsonb costs many times its text, so the bound
     * is what keeps one call's memory in proportion; superuser-only, so a
     * caller cannot lift it for itself.
     */
    DefineCustomIntVariable("fieldtree.max_answer_size",
                            "Largest answer graphql_execute builds.",
                            "Counted as the answer's JSON text grows; a larger one fails with 54000.",
                            &fieldtree_max_answer_kb, 4096, 64, 1024 * 1024,
                            PGC_SUSET, GUC_UNIT_KB, NULL, NULL, NULL);
    MarkGUCPrefixReserved("fieldtree");
}
