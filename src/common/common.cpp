/*
 * common.cpp: helpers shared by the suite's server extensions (see
 * norvane/common.h). Must never hold state: every library links its own copy.
 */
#include "norvane/common.h"

extern "C" {
#include "catalog/namespace.h"
#include "nodes/makefuncs.h"
#include "nodes/miscnodes.h"
#include "utils/builtins.h"
#include "utils/json.h"
#include "utils/lsyscache.h"
#include "utils/regproc.h"
}

namespace norvane {

// Decodes into a palloc'd, NUL-terminated string. Three input bytes become one or a byte is
// copied, so length + 1 is enough room. *out is set only on success.
bool
url_decode(const char *bytes, int length, bool plus_space, char **out)
{
    char       *dst = (char *) palloc(length + 1);
    int         n = 0;

    for (int i = 0; i < length; i++)
    {
        unsigned char c = (unsigned char) bytes[i];

        if (c == '%')
        {
            int         hi,
                        lo;

            // Two digits must follow: "%41" has i + 2 = 2 < 3 and gives 4 * 16 + 1 = 65, "A",
            // while "%4" is refused.
            if (i + 2 >= length)
                return false;
            hi = hex_value((unsigned char) bytes[i + 1]);
            lo = hex_value((unsigned char) bytes[i + 2]);
            if (hi < 0 || lo < 0)
                return false;
            c = (unsigned char) (hi * 16 + lo);
            // An encoded NUL would end the C string early, so it is refused.
            if (c == '\0')
                return false;
            i += 2;
        }
        else if (c == '+' && plus_space)
            c = ' ';
        dst[n++] = (char) c;
    }
    dst[n] = '\0';
    *out = dst;
    return true;
}

void
json_escape(StringInfo buf, const char *s)
{
    escape_json(buf, s);
}

const char *
caller_table(const char *name)
{
    // The name is first taken literally as one relation on the search path, so a table whose name
    // has capitals or a dot is found without quotes. Only then is it parsed as a qualified name.
    Oid         relid = RangeVarGetRelid(makeRangeVar(NULL, pstrdup(name), -1), NoLock, true);

    if (!OidIsValid(relid))
    {
        // Collects a syntax error softly, so a malformed name ends in the "does not exist" error
        // below.
        ErrorSaveContext escontext = {T_ErrorSaveContext};
        List       *names = stringToQualifiedNameList(name, (Node *) &escontext);

        if (names != NIL && !escontext.error_occurred)
            relid = RangeVarGetRelid(makeRangeVarFromNameList(names), NoLock, true);
    }
    if (!OidIsValid(relid))
        ereport(ERROR, (errcode(ERRCODE_UNDEFINED_TABLE),
                        errmsg("relation \"%s\" does not exist", name)));
    return quote_qualified_identifier(get_namespace_name(get_rel_namespace(relid)), get_rel_name(relid));
}

} // namespace norvane
