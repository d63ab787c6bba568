/*
 * auth_form.cpp: application/x-www-form-urlencoded bodies as a JSON object,
 * for the authentication service's request parameters.
 *
 * Bodies come from anonymous clients: the text is read once, each byte
 * looked at a fixed number of times, and the object is built as one JSON
 * text that jsonb reads in one go (keeping the last of repeated keys), so
 * the work grows with the body and not with the square of its fields.
 */
#include "norvane/hex_digit.h"

#include <cstring>

extern "C" {
#include "postgres.h"

#include "fmgr.h"
#include "mb/pg_wchar.h"
#include "miscadmin.h"
#include "utils/builtins.h"
#include "utils/json.h"
#include "utils/jsonb.h"

PG_FUNCTION_INFO_V1(idgate_form_decode);
}

namespace {

/*
 * Decodes one key or value into out ("+" is a space, "%" and two hex digits
 * a byte, any other "%" itself); false when the result holds a NUL or is not
 * UTF-8, which no parameter of the service can be.
 */
bool
decode_part(const char *s, int len, StringInfo out)
{
    resetStringInfo(out);
    for (int i = 0; i < len; i++)
    {
        unsigned char c = (unsigned char) s[i];

        if (c == '+')
            c = ' ';
        else if (c == '%' && i + 2 < len &&
                 norvane::hex_value((unsigned char) s[i + 1]) >= 0 &&
                 norvane::hex_value((unsigned char) s[i + 2]) >= 0)
        {
            c = (unsigned char) (norvane::hex_value((unsigned char) s[i + 1]) * 16 +
                                 norvane::hex_value((unsigned char) s[i + 2]));
            i += 2;
        }
        appendStringInfoChar(out, (char) c);
    }
    return memchr(out->data, '\0', out->len) == NULL &&
        pg_encoding_verifymbstr(PG_UTF8, out->data, out->len) == out->len;
}

/* The decoded UTF-8 text as a JSON string, in the database's encoding. */
void
append_json_string(StringInfo json, StringInfo part)
{
    char       *text = pg_any_to_server(part->data, part->len, PG_UTF8);

    escape_json_with_len(json, text, (int) strlen(text));
    if (text != part->data)
        pfree(text);
}

} // namespace

/*
 * idgate_form_decode(form text) returns jsonb: one member per non-empty
 * piece, the last of repeated keys kept; NULL when a piece does not decode
 * to text.
 */
extern "C" Datum
idgate_form_decode(PG_FUNCTION_ARGS)
{
    text       *form = PG_GETARG_TEXT_PP(0);
    const char *p = VARDATA_ANY(form);
    const char *end = p + VARSIZE_ANY_EXHDR(form);
    StringInfoData json;
    StringInfoData part;
    bool        first = true;

    initStringInfo(&json);
    initStringInfo(&part);
    appendStringInfoChar(&json, '{');
    while (p < end)
    {
        const char *amp = (const char *) memchr(p, '&', end - p);
        const char *piece_end = amp != NULL ? amp : end;
        const char *eq = (const char *) memchr(p, '=', piece_end - p);
        const char *key_end = eq != NULL ? eq : piece_end;

        CHECK_FOR_INTERRUPTS();
        if (piece_end > p)
        {
            if (!first)
                appendStringInfoString(&json, ", ");
            first = false;
            if (!decode_part(p, (int) (key_end - p), &part))
                PG_RETURN_NULL();
            append_json_string(&json, &part);
            appendStringInfoString(&json, ": ");
            if (eq != NULL)
            {
                if (!decode_part(eq + 1, (int) (piece_end - eq - 1), &part))
                    PG_RETURN_NULL();
            }
            else
                resetStringInfo(&part);
            append_json_string(&json, &part);
        }
        p = amp != NULL ? amp + 1 : end;
    }
    appendStringInfoChar(&json, '}');
    pfree(part.data);
    PG_RETURN_DATUM(DirectFunctionCall1(jsonb_in, CStringGetDatum(json.data)));
}
