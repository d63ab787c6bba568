/*
 * fieldtree_test.cpp: the parse tree of a document as JSON, argument values
 * as the exact JSON text the resolver reads, so that tests can compare them
 * with what the GraphQL reference parser reads.
 */
#include "fieldtree.h"
#include "norvane/module_magic.h"

extern "C" {
#include "fmgr.h"
#include "lib/stringinfo.h"
#include "utils/builtins.h"
#include "utils/json.h"

// Turns one GraphQL document into a JSON text for tests to compare. fieldtree_test_parse parses
// the text into a node tree and writes the operation kind and name, then dump_fields walks the
// linked lists of fields and arguments and calls itself for nested fields. Everything is appended
// to one shared buffer, and the tree is freed only after the walk.
NORVANE_MODULE_MAGIC;

PG_FUNCTION_INFO_V1(fieldtree_test_parse);
}

static void
dump_fields(StringInfo out, const GqlNode *f)
{
    // A field without children gives a null list, so it ends up as "[]" and the recursion stops
    // there.
    appendStringInfoChar(out, '[');
    for (; f; f = f->next)
    {
        appendStringInfoString(out, "{\"name\": ");
        escape_json(out, f->name);
        appendStringInfoString(out, ", \"args\": [");
        for (const GqlNode *a = f->args; a; a = a->next)
        {
            appendStringInfoString(out, "{\"name\": ");
            escape_json(out, a->name);
            appendStringInfoString(out, ", \"value\": ");
            // The value is escaped as a JSON string, not embedded, so an argument text of 1
            // appears as "1".
            escape_json(out, a->value);
            appendStringInfoString(out, a->next ? "}, " : "}");
        }
        appendStringInfoString(out, "], \"fields\": ");
        dump_fields(out, f->children);
        appendStringInfoString(out, f->next ? "}, " : "}");
    }
    appendStringInfoChar(out, ']');
}

extern "C" Datum
fieldtree_test_parse(PG_FUNCTION_ARGS)
{
    GqlNode    *root = gql_parse(text_to_cstring(PG_GETARG_TEXT_PP(0)));
    StringInfoData out;

    initStringInfo(&out);
    appendStringInfo(&out, "{\"op\": \"%s\", \"name\": ", root->type == GQL_QUERY ? "query" : "mutation");
    if (root->name)
        escape_json(&out, root->name);
    else
        appendStringInfoString(&out, "null");
    appendStringInfoString(&out, ", \"fields\": ");
    dump_fields(&out, root->children);
    appendStringInfoChar(&out, '}');
    gql_free(root);
    PG_RETURN_TEXT_P(cstring_to_text(out.data));
}
