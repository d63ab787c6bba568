/*
 * textseek.cpp: search helpers beside the server's full-text search: a
 * fixed-corpus BM25 score, byte-wise Levenshtein distance, a four-letter
 * phonetic code, and four functions that run one statement each (prefix
 * suggestions, synonym expansion, token breakdown, radius search).
 *
 * Table and column names enter statements only as quoted identifiers, text
 * only as quoted literals, and the coordinates and radius of the radius
 * search only as typed parameters, so no value can change the statement.
 * The synonym table is named with the extension's schema: it is found from
 * any search_path, and no table of the caller's stands in for it.
 */
extern "C" {
#include "postgres.h"
#include "fmgr.h"
#include "funcapi.h"
#include "miscadmin.h"
#include "catalog/pg_type.h"
#include "catalog/namespace.h"
#include "commands/extension.h"
#include "nodes/makefuncs.h"
#include "nodes/miscnodes.h"
#include "executor/spi.h"
#include "utils/lsyscache.h"
#include "tsearch/ts_type.h"
#include "utils/builtins.h"
#include "utils/float.h"
#include "utils/snapmgr.h"
#include "utils/regproc.h"
#include "utils/tuplestore.h"
#include "norvane/module_magic.h"

NORVANE_MODULE_MAGIC;

// The server looks these functions up by their plain C names, so each needs this record and an
// extern "C" definition of the same name.
PG_FUNCTION_INFO_V1(search_bm25);
PG_FUNCTION_INFO_V1(search_edit_distance);
PG_FUNCTION_INFO_V1(search_fuzzy_match);
PG_FUNCTION_INFO_V1(search_phonetic);
PG_FUNCTION_INFO_V1(search_autocomplete);
PG_FUNCTION_INFO_V1(search_expand_synonyms);
PG_FUNCTION_INFO_V1(search_analyze);
PG_FUNCTION_INFO_V1(search_haversine);
PG_FUNCTION_INFO_V1(search_nearby);
}

#include "norvane/common.h"
#include "norvane/spi_stream.h"

#include <cmath>

namespace {

// In metres, which makes both distance searches return metres. search_haversine uses it directly
// and search_nearby prints it into its statement, so the two agree.
constexpr double EARTH_RADIUS_M = 6371000.0;
constexpr double PI = 3.141592653589793;
/* ln(990.5 / 10.5): the BM25 weight of 10 matching documents in 1,000 */
constexpr double FIXED_IDF = 4.546834608975128;
// The document length at which length has no effect on the score: with dl = 256 the factor 1 - b +
// b * dl / 256 is 1 for any b.
constexpr double FIXED_AVGDL = 256.0;

// Opens SPI and sets the snapshot that read-only statements run under. SPI also switches to its
// own memory context, so what is allocated from here on is gone after spi_end. If an error is
// raised in between, the transaction's abort cleans up both.
void
spi_begin()
{
    if (SPI_connect() != SPI_OK_CONNECT)
        elog(ERROR, "textseek: SPI_connect failed");
    PushActiveSnapshot(GetTransactionSnapshot());
}

// Undoes spi_begin in reverse order. Results still held in SPI memory have to be copied out before
// this call.
void
spi_end()
{
    PopActiveSnapshot();
    SPI_finish();
}

// Keeps two rows of the distance table instead of all of it. The unit is a byte, so in UTF-8
// changing an accented two-byte letter to a plain one costs 2, not 1.
int
levenshtein_bytes(const char *a, int la, const char *b, int lb)
{
    if (la == 0)
        return lb;
    if (lb == 0)
        return la;
    // The distance is the same in both directions, so swapping is harmless and makes the rows as
    // short as possible.
    if (la < lb)
    {
        std::swap(a, b);
        std::swap(la, lb);
    }
    /* rows over the shorter string b, outer loop over the longer a */
    int        *prev = (int *) palloc(sizeof(int) * (lb + 1));
    int        *cur = (int *) palloc(sizeof(int) * (lb + 1));

    // Row 0: turning an empty prefix of a into the first j bytes of b takes j insertions.
    for (int j = 0; j <= lb; j++)
        prev[j] = j;
    /* la x lb steps: two long texts take seconds, so each row may be cancelled */
    for (int i = 1; i <= la; i++)
    {
        CHECK_FOR_INTERRUPTS();
        // Column 0: turning i bytes of a into nothing takes i deletions.
        cur[0] = i;
        for (int j = 1; j <= lb; j++)
        {
            int         cost = a[i - 1] == b[j - 1] ? 0 : 1;

            // The cheapest of a deletion, an insertion, and a substitution or match. For "cat" and
            // "cut" at i = j = 2, the diagonal is 0 and the cost 1, so the cell becomes 1, and the
            // matching "t" carries that 1 to the end.
            cur[j] = Min(Min(prev[j] + 1, cur[j - 1] + 1), prev[j - 1] + cost);
        }
        // The finished row becomes prev, which is why the result is read from prev and not from
        // cur.
        std::swap(prev, cur);
    }
    int         result = prev[lb];

    pfree(prev);
    pfree(cur);
    return result;
}

// The _ANY macros accept both short and long headers, which the packed arguments may have. The
// lengths passed on are in bytes.
int
edit_distance(text *a, text *b)
{
    return levenshtein_bytes(VARDATA_ANY(a), VARSIZE_ANY_EXHDR(a), VARDATA_ANY(b), VARSIZE_ANY_EXHDR(b));
}

// Changes ASCII letters only, whatever the locale. The bytes of multibyte characters pass through,
// and is_letter then rejects them.
char
up(char c)
{
    return (c >= 'a' && c <= 'z') ? (char) (c - 'a' + 'A') : c;
}

bool
is_letter(char c)
{
    c = up(c);
    return c >= 'A' && c <= 'Z';
}

// Y counts as a vowel for the letters around it, although the main switch treats Y itself together
// with W.
bool
is_vowel(char c)
{
    c = up(c);
    return c == 'A' || c == 'E' || c == 'I' || c == 'O' || c == 'U' || c == 'Y';
}

// The set must be in upper case, since c is raised before the search. The test for '\0' is needed
// because strchr also finds the terminator, so the end of the input would count as a member.
bool
is_one_of(char c, const char *set)
{
    return c != '\0' && strchr(set, up(c)) != nullptr;
}

/* The primary phonetic code, at most 4 characters, into out (5 bytes). */
void
double_metaphone(const char *s, int n, char *out)
{
    int         len = 0;
    int         i = 0;
    // Reads outside the text give '\0', which is no letter, so the rules can look one back and two
    // ahead without bounds checks.
    auto        at = [&](int k) -> char { return (k >= 0 && k < n) ? up(s[k]) : '\0'; };
    // Drops whatever comes after the fourth character. The loop tests the length only between
    // letters, and X emits two, so this check is what keeps out within its 5 bytes.
    auto        emit = [&](char c) { if (len < 4) out[len++] = c; };

    out[0] = '\0';
    if (n == 0)
        return;
    if (n >= 2)
    {
        char        a = at(0), b = at(1);

        // In these pairs the first letter is silent, so coding starts at the second: "WRITE" gives
        // "RT".
        if ((a == 'K' && b == 'N') || (a == 'G' && b == 'N') || (a == 'P' && b == 'N') ||
            (a == 'A' && b == 'E') || (a == 'W' && b == 'R'))
            i = 1;
    }
    // A leading X sounds like S, while elsewhere it gives KS: "XENON" becomes "SNN".
    if (at(0) == 'X')
    {
        emit('S');
        i = 1;
    }
    while (i < n && len < 4)
    {
        char        c = at(i);
        char        next = at(i + 1);
        char        next2 = at(i + 2);
        char        prev = at(i - 1);

        // Skips non-letters and the second of a doubled letter. C is exempt because each C of a
        // pair can sound different: "ACCENT" gives K for the first and S for the second, hence
        // "AKSN".
        if (!is_letter(c) || (i > 0 && c == prev && c != 'C'))
        {
            i++;
            continue;
        }
        // How many input letters the rule uses up. Rules for letter groups raise it so that the
        // rest of the group is not coded again.
        int         step = 1;

        switch (c)
        {
            case 'A': case 'E': case 'I': case 'O': case 'U':
                // Vowels count only at the very start, where all five give the same A.
                if (i == 0)
                    emit('A');
                break;
            case 'B':
                // B is silent in a final MB: "LAMB" gives "LM".
                if (!(i == n - 1 && prev == 'M'))
                    emit('P');
                break;
            case 'C':
                if (next == 'H')
                {
                    emit('X');
                    step = 2;
                }
                else if (is_one_of(next, "IEY"))
                    emit('S');
                else
                    emit('K');
                break;
            case 'D':
                // DG before I, E or Y is one sound: "EDGE" gives "AJ".
                if (next == 'G' && is_one_of(next2, "IEY"))
                {
                    emit('J');
                    step = 2;
                }
                else
                    emit('T');
                break;
            case 'F': case 'V':
                emit('F');
                break;
            case 'G':
                // GH depends on its place: K at the start ("GHOST" gives "KST"), F after a vowel
                // ("LAUGHTER" gives "LFTR"), nothing after a consonant. Before N the G is silent,
                // so "SIGN" gives "SN".
                if (next == 'H')
                {
                    if (i + 2 >= n)
                        ;       /* a final GH is silent */
                    else if (i == 0)
                        emit('K');
                    else if (is_vowel(prev))
                        emit('F');
                    step = 2;
                }
                else if (next == 'N' || prev == 'G')
                    ;
                else if (is_one_of(next, "IEY"))
                    emit('J');
                else
                    emit('K');
                break;
            case 'H':
                // H is coded only before a vowel and not between two: "HAT" gives "HT", but
                // "AHEAD" gives "AT". The H of CH, GH, PH, SH and TH is used up by the letter
                // before it.
                if (is_vowel(next) && (i == 0 || !is_vowel(prev)))
                    emit('H');
                break;
            case 'J':
                emit('J');
                break;
            case 'K': case 'Q':
                emit('K');
                break;
            case 'L': case 'M': case 'N': case 'R':
                emit(c);
                break;
            case 'P':
                if (next == 'H')
                {
                    emit('F');
                    step = 2;
                }
                else
                    emit('P');
                break;
            case 'S':
                // SH and the SI of SIO or SIA share the code X. The second form takes three
                // letters, so "VISION" gives "FXN".
                if (next == 'H')
                {
                    emit('X');
                    step = 2;
                }
                else if (next == 'I' && is_one_of(next2, "OA"))
                {
                    emit('X');
                    step = 3;
                }
                else
                    emit('S');
                break;
            case 'T':
                if (next == 'H')
                {
                    // The digit zero, not the letter O, is the code for TH: "THIN" gives "0N".
                    emit('0');
                    step = 2;
                }
                else if (next == 'I' && is_one_of(next2, "OA"))
                {
                    emit('X');
                    step = 3;
                }
                else
                    emit('T');
                break;
            case 'W': case 'Y':
                // Coded as A in any position, but only before a vowel. Elsewhere W and Y leave no
                // trace.
                if (is_vowel(next))
                    emit('A');
                break;
            case 'X':
                emit('K');
                emit('S');
                break;
            case 'Z':
                emit('S');
                break;
        }
        i += step;
    }
    // len is at most 4, so the terminator fits in the fifth byte.
    out[len] = '\0';
}

// Rejects NaN and both infinities before they reach the trigonometry. The server sorts NaN above
// all other numbers, so a NaN radius would let every distance pass the radius test.
void
require_finite(double v, const char *what)
{
    if (!std::isfinite(v))
        ereport(ERROR, (errcode(ERRCODE_INVALID_PARAMETER_VALUE),
                        errmsg("textseek: %s must be a finite number", what)));
}


} // namespace

// Sums one BM25 term for each query operand found in the document. Operators are passed over, so a
// document that fails the query as a boolean match can still score. No table is read, since the
// corpus figures are constants.
extern "C" Datum
search_bm25(PG_FUNCTION_ARGS)
{
    TSVector    doc = PG_GETARG_TSVECTOR(0);
    TSQuery     query = PG_GETARG_TSQUERY(1);
    double      k1 = PG_GETARG_FLOAT8(2);
    double      b = PG_GETARG_FLOAT8(3);
    WordEntry  *entries = ARRPTR(doc);
    char       *lexemes = STRPTR(doc);
    double      dl = 0.0;
    double      score = 0.0;

    if (doc->size == 0 || query->size == 0)
        PG_RETURN_FLOAT8(0.0);
    // The length is the number of recorded positions. A lexeme without positions, as in a stripped
    // vector, counts once.
    for (int32 e = 0; e < doc->size; e++)
        dl += entries[e].haspos ? POSDATALEN(doc, &entries[e]) : 1;

    QueryItem  *items = GETQUERY(query);
    char       *operands = GETOPERAND(query);

    /* every operand scans the whole document: operands x lexemes in all */
    for (int32 q = 0; q < query->size; q++)
    {
        CHECK_FOR_INTERRUPTS();
        // The query's items hold operators as well as operands, and only operands have text to
        // compare.
        if (items[q].type != QI_VAL)
            continue;
        QueryOperand *op = &items[q].qoperand;

        for (int32 e = 0; e < doc->size; e++)
        {
            // Lexemes are not null-terminated, so the lengths are compared first and memcmp then
            // stays within both strings.
            if (entries[e].len != op->length ||
                memcmp(lexemes + entries[e].pos, operands + op->distance, op->length) != 0)
                continue;
            double      tf = entries[e].haspos ? POSDATALEN(doc, &entries[e]) : 1;

            if (tf > 0)
            {
                // With k1 = 1.2, b = 0.75, dl = 256 and tf = 1 this is 1.2 * 1 + 1 = 2.2. The term
                // is then 2.2 * 1 / 2.2 times the weight, about 4.547.
                double      denom = k1 * (1.0 - b + b * dl / FIXED_AVGDL) + tf;

                // k1 and b come from the caller unchecked and can make the denominator zero or
                // negative. Such a term adds nothing.
                if (denom > 0)
                    score += (1.0 + k1) * tf / denom * FIXED_IDF;
            }
            // A tsvector holds each lexeme once, so there is no second match to find.
            break;
        }
    }
    PG_RETURN_FLOAT8(score);
}

extern "C" Datum
search_edit_distance(PG_FUNCTION_ARGS)
{
    PG_RETURN_INT32(edit_distance(PG_GETARG_TEXT_PP(0), PG_GETARG_TEXT_PP(1)));
}

// The limit is inclusive and a negative one never matches. The full distance is computed even when
// the limit is small.
extern "C" Datum
search_fuzzy_match(PG_FUNCTION_ARGS)
{
    PG_RETURN_BOOL(edit_distance(PG_GETARG_TEXT_PP(0), PG_GETARG_TEXT_PP(1)) <= PG_GETARG_INT32(2));
}

extern "C" Datum
search_phonetic(PG_FUNCTION_ARGS)
{
    text       *in = PG_GETARG_TEXT_PP(0);
    // Four code characters and the terminator. Text without ASCII letters gives an empty string,
    // not null.
    char        code[5];

    double_metaphone(VARDATA_ANY(in), VARSIZE_ANY_EXHDR(in), code);
    PG_RETURN_TEXT_P(cstring_to_text(code));
}

// Ranks the rows whose text matches the prefix, using the session's default search configuration.
// The prefix is parsed by to_tsquery, so two words without an operator between them raise a syntax
// error.
extern "C" Datum
search_autocomplete(PG_FUNCTION_ARGS)
{
    ReturnSetInfo *rsinfo = (ReturnSetInfo *) fcinfo->resultinfo;
    const char *prefix = quote_literal_cstr(text_to_cstring(PG_GETARG_TEXT_PP(0)));
    const char *table = norvane::caller_table(text_to_cstring(PG_GETARG_TEXT_PP(1)));
    const char *column = quote_identifier(text_to_cstring(PG_GETARG_TEXT_PP(2)));
    int         rc;

    // Creates the tuplestore that the rows go into, so it has to come before the statement runs.
    InitMaterializedSRF(fcinfo, 0);
    spi_begin();
    rc = norvane_spi_stream_to_set(rsinfo,
                                   psprintf("SELECT %s::text AS suggestion, ts_rank(to_tsvector(%s::text), "
                                            "to_tsquery(%s || ':*'))::float8 AS score FROM %s WHERE to_tsvector(%s::text) "
                                            "@@ to_tsquery(%s || ':*') ORDER BY score DESC LIMIT %d",
                                            column, column, prefix, table, column, prefix, PG_GETARG_INT32(3)),
                                   0, nullptr, nullptr, nullptr, true, nullptr);
    if (rc != SPI_OK_SELECT)
        ereport(ERROR, (errcode(ERRCODE_INTERNAL_ERROR),
                        errmsg("search_autocomplete: SPI_execute failed: error code %d", rc)));
    spi_end();
    // The rows are already in the tuplestore, and the return value itself carries nothing.
    return (Datum) 0;
}

// Builds a query string in which each word becomes a group with its synonyms, then lets to_tsquery
// parse it. If "big" has the synonym "large" and "car" has none, "big car" becomes "(big | large)
// & car".
extern "C" Datum
search_expand_synonyms(PG_FUNCTION_ARGS)
{
    char       *query = text_to_cstring(PG_GETARG_TEXT_PP(0));
    const char *config = quote_literal_cstr(text_to_cstring(PG_GETARG_TEXT_PP(1)));
    StringInfoData expanded;
    Datum       result = (Datum) 0;
    bool        isnull = true;

    // With false, a missing extension raises an error here instead of returning an invalid id.
    Oid         ext = get_extension_oid("textseek", false);
    char       *schema = get_namespace_name(get_extension_schema(ext));

    if (schema == NULL)
        ereport(ERROR, (errcode(ERRCODE_UNDEFINED_SCHEMA),
                        errmsg("textseek: the extension's schema does not exist")));
    schema = (char *) quote_identifier(schema);
    // Initialized before spi_begin, so the buffer belongs to the caller's memory context and stays
    // there as it grows.
    initStringInfo(&expanded);
    spi_begin();
    for (char *p = query; *p;)
    {
        while (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r')
            p++;
        if (*p == '\0')
            break;
        CHECK_FOR_INTERRUPTS();
        char       *start = p;

        while (*p && *p != ' ' && *p != '\t' && *p != '\n' && *p != '\r')
            p++;
        char       *word = pnstrdup(start, p - start);

        // The word is compared exactly as typed, so its case must match the stored term. The
        // configuration is compared as text too.
        if (SPI_execute(psprintf("SELECT unnest(synonyms) AS syn FROM %s.textseek_synonyms "
                                 "WHERE term = %s AND config = %s", schema, quote_literal_cstr(word),
                                 config),
                        true, 0) != SPI_OK_SELECT)
            ereport(ERROR, (errcode(ERRCODE_INTERNAL_ERROR),
                            errmsg("search_expand_synonyms: failed to build tsquery")));
        // Added before every word but the first, so the string neither starts nor ends with an
        // operator.
        if (expanded.len > 0)
            appendStringInfoString(&expanded, " & ");
        if (SPI_processed > 0)
        {
            appendStringInfo(&expanded, "(%s", word);
            for (uint64 r = 0; r < SPI_processed; r++)
            {
                char       *syn = SPI_getvalue(SPI_tuptable->vals[r], SPI_tuptable->tupdesc, 1);

                // A null element in the synonym array is left out, as it would add an operator
                // without an operand.
                if (syn != NULL)
                    appendStringInfo(&expanded, " | %s", syn);
            }
            appendStringInfoChar(&expanded, ')');
        }
        else
            appendStringInfoString(&expanded, word);
    }
    // False when the input is empty or only whitespace. isnull then keeps its initial true and the
    // function returns null.
    if (expanded.len > 0)
    {
        if (SPI_execute(psprintf("SELECT to_tsquery(%s, %s)", config, quote_literal_cstr(expanded.data)),
                        true, 1) != SPI_OK_SELECT || SPI_processed != 1)
            ereport(ERROR, (errcode(ERRCODE_INTERNAL_ERROR),
                            errmsg("search_expand_synonyms: failed to build tsquery")));
        result = SPI_getbinval(SPI_tuptable->vals[0], SPI_tuptable->tupdesc, 1, &isnull);
        // The value lies in SPI memory, which spi_end frees. The copy goes to the caller's
        // context; false and -1 describe a variable-length type passed by reference.
        if (!isnull)
            result = SPI_datumTransfer(result, false, -1);
    }
    spi_end();
    if (isnull)
        PG_RETURN_NULL();
    PG_RETURN_DATUM(result);
}

extern "C" Datum
search_analyze(PG_FUNCTION_ARGS)
{
    ReturnSetInfo *rsinfo = (ReturnSetInfo *) fcinfo->resultinfo;
    const char *input = quote_literal_cstr(text_to_cstring(PG_GETARG_TEXT_PP(0)));
    const char *config = quote_literal_cstr(text_to_cstring(PG_GETARG_TEXT_PP(1)));
    int         rc;

    InitMaterializedSRF(fcinfo, 0);
    spi_begin();
    /* each token goes into the result as ts_debug makes it, numbered on the way */
    uint64      position = 0;

    // The select list fixes the slot's columns: token first, then type. The callback relies on
    // that order.
    rc = norvane::spi_stream(psprintf("SELECT token, alias AS type FROM ts_debug(%s, %s)", config, input),
                             0, nullptr, nullptr, nullptr, true, [&](TupleTableSlot *slot) {
        // Incremented before use, so the first token has position 1.
        Datum       values[3] = {slot->tts_values[0], slot->tts_values[1], Int32GetDatum((int32) ++position)};
        bool        nulls[3] = {slot->tts_isnull[0], slot->tts_isnull[1], false};

        // Stores a copy of the row, so the slot can be reused for the next token.
        tuplestore_putvalues(rsinfo->setResult, rsinfo->setDesc, values, nulls);
    });
    if (rc != SPI_OK_SELECT)
        ereport(ERROR, (errcode(ERRCODE_INTERNAL_ERROR),
                        errmsg("search_analyze: SPI_execute failed: error code %d", rc)));
    spi_end();
    return (Datum) 0;
}

// Haversine distance in metres on a sphere, from coordinates in degrees. One degree of latitude
// along a meridian gives about 111195.
extern "C" Datum
search_haversine(PG_FUNCTION_ARGS)
{
    double      lat1 = PG_GETARG_FLOAT8(0), lon1 = PG_GETARG_FLOAT8(1);
    double      lat2 = PG_GETARG_FLOAT8(2), lon2 = PG_GETARG_FLOAT8(3);

    require_finite(lat1, "lat1");
    require_finite(lon1, "lon1");
    require_finite(lat2, "lat2");
    require_finite(lon2, "lon2");
    double      phi1 = lat1 * PI / 180.0, phi2 = lat2 * PI / 180.0;
    // The longitudes need no wrapping, because the squared sine repeats: from 359 to 1 the half
    // angle is -179 degrees, which gives the same square as 1 degree.
    double      dphi = phi2 - phi1, dlambda = (lon2 - lon1) * PI / 180.0;
    double      s1 = sin(dphi / 2.0), s2 = sin(dlambda / 2.0);
    double      h = s1 * s1 + cos(phi1) * cos(phi2) * s2 * s2;

    /* rounding can push h just outside [0, 1] near antipodes, where asin would fail */
    h = Min(1.0, Max(0.0, h));
    PG_RETURN_FLOAT8(2.0 * asin(sqrt(h)) * EARTH_RADIUS_M);
}

// Applies the formula of search_haversine in SQL to each row of the caller's table, which must
// have a column named id. The radius is inclusive, and a negative one returns no rows.
extern "C" Datum
search_nearby(PG_FUNCTION_ARGS)
{
    ReturnSetInfo *rsinfo = (ReturnSetInfo *) fcinfo->resultinfo;
    double      lat = PG_GETARG_FLOAT8(0), lon = PG_GETARG_FLOAT8(1), radius = PG_GETARG_FLOAT8(2);

    // Checked before SPI is opened or a statement built, so bad input fails early with the
    // argument's name.
    require_finite(lat, "lat");
    require_finite(lon, "lon");
    require_finite(radius, "radius_meters");
    const char *table = norvane::caller_table(text_to_cstring(PG_GETARG_TEXT_PP(3)));
    const char *latc = quote_identifier(text_to_cstring(PG_GETARG_TEXT_PP(4)));
    const char *lonc = quote_identifier(text_to_cstring(PG_GETARG_TEXT_PP(5)));
    Oid         types[3] = {FLOAT8OID, FLOAT8OID, FLOAT8OID};
    Datum       values[3] = {Float8GetDatum(lat), Float8GetDatum(lon), Float8GetDatum(radius)};
    int         rc;

    InitMaterializedSRF(fcinfo, 0);
    spi_begin();
    // The inner query exists because WHERE cannot use a column alias of its own select list. least
    // and greatest do the clamping that Min and Max do in search_haversine. The order of values
    // must match $1 latitude, $2 longitude and $3 radius.
    rc = norvane_spi_stream_to_set(
        rsinfo, psprintf("SELECT id, distance FROM (SELECT id::text AS id, (2.0 * %.1f * asin(sqrt(least(1.0, greatest(0.0, "
                 "sin((radians(%s) - radians($1)) / 2.0) ^ 2 + "
                 "cos(radians($1)) * cos(radians(%s)) * sin((radians(%s) - radians($2)) / 2.0) ^ 2)))))::float8 "
                 "AS distance FROM %s) AS d WHERE distance <= $3 ORDER BY distance LIMIT %d",
                 EARTH_RADIUS_M, latc, latc, lonc, table, PG_GETARG_INT32(6)),
        3, types, values, nullptr, true, nullptr);
    if (rc != SPI_OK_SELECT)
        ereport(ERROR, (errcode(ERRCODE_INTERNAL_ERROR),
                        errmsg("search_nearby: SPI_execute failed: error code %d", rc)));
    spi_end();
    return (Datum) 0;
}
