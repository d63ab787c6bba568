/*
 * cypher_lex.cpp: turns the query text of a Cypher context into tokens.
 *
 * Token positions are byte offsets into the query; every error names the
 * offending byte so cy_error can report the character position. String
 * escapes are decoded here, so the lexer must never let through text that is
 * not valid in the server encoding (a \u escape naming half of a UTF-16
 * surrogate pair is not a character).
 */
#include "cypher_parse.h"

extern "C" {
#include "mb/pg_wchar.h"
}

#include <string_view>

#include "norvane/hex_digit.h"

namespace {

// The words are kept in upper case because is_reserved_word upcases its argument and not this
// table; a lower-case entry would never match. Words the parser treats specially but that are
// absent here, such as COUNT and ON, remain usable as plain variable names.
constexpr std::string_view reserved_words[] = {
    "MATCH", "OPTIONAL", "WHERE", "RETURN", "WITH", "AS", "DISTINCT", "ORDER", "BY",
    "SKIP", "LIMIT", "AND", "OR", "XOR", "NOT", "IS", "NULL", "TRUE", "FALSE", "IN",
    "STARTS", "ENDS", "CONTAINS", "UNWIND", "CASE", "WHEN", "THEN", "ELSE", "END",
    "UNION", "ALL", "CREATE", "MERGE", "SET", "DELETE", "DETACH", "REMOVE", "CALL",
    "FOREACH", "LOAD", "YIELD", "ASC", "DESC", "ASCENDING", "DESCENDING",
};
// A word added to or dropped from the table needs this count changed with it, or the build stops.
static_assert(std::size(reserved_words) == 45);

// Bytes of 128 and above are accepted without decoding, so a multibyte character in an identifier
// is taken whole, byte by byte. The parameter is unsigned because a signed char would make those
// bytes negative and fail the test.
bool
ident_start(unsigned char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c >= 128;
}

bool
ident_char(unsigned char c)
{
    return ident_start(c) || (c >= '0' && c <= '9');
}

bool
is_digit(unsigned char c)
{
    return c >= '0' && c <= '9';
}

/* Reads the four hex digits after "\u" at q[i]; -1 when they are not there. */
long
read_u4(const char *q, int len, int i)
{
    long        v = 0;

    // The bound is checked before any digit is read, so an escape cut off by the end of the query
    // gives -1 and not a read past it.
    if (i + 4 > len)
        return -1;
    for (int k = 0; k < 4; k++)
    {
        int         h = norvane::hex_value((unsigned char) q[i + k]);

        if (h < 0)
            return -1;
        // Each digit shifts the earlier ones by a factor of 16: for 00e9 the value goes 0, 0, 14,
        // then 14 * 16 + 9 = 233.
        v = v * 16 + h;
    }
    return v;
}

// Appends one token and doubles the array when it is full, so lex starting at 64 slots grows to
// 128, 256 and so on. The array may move when it grows, so a Tok pointer must not be held across
// this call. The string s is stored as given and not copied.
void
push_tok(CyCtx *cx, int *alloc, TokType type, char *s, int pos, int end, bool quoted)
{
    if (cx->ntoks >= *alloc)
    {
        *alloc *= 2;
        cx->toks = (Tok *) repalloc(cx->toks, sizeof(Tok) * *alloc);
    }
    Tok        *t = &cx->toks[cx->ntoks++];

    t->type = type;
    t->s = s;
    t->pos = pos;
    t->end = end;
    t->quoted = quoted;
}

/*
 * Decodes a string literal opened at q[start]; returns the offset just past
 * the closing quote. The content goes to *out.
 */
int
lex_string(CyCtx *cx, const char *q, int len, int start, char **out)
{
    char        quote = q[start];
    StringInfoData buf;
    int         i = start + 1;

    initStringInfo(&buf);
    for (;;)
    {
        // The error points at the opening quote, since the end of the query says nothing about
        // which literal was left open.
        if (i >= len)
            cy_error(cx, "42601", start, "unterminated string literal");
        char        c = q[i];

        // Only the kind of quote that opened the literal closes it, so "it's" needs no escape. A
        // doubled quote is not an escape here: it ends one literal and starts another.
        if (c == quote)
            break;
        if (c != '\\')
        {
            appendStringInfoChar(&buf, c);
            i++;
            continue;
        }
        // A backslash as the last byte has nothing to escape; without this test the next read
        // would take the terminating zero as the escape letter.
        if (i + 1 >= len)
            cy_error(cx, "42601", start, "unterminated string literal");
        char        e = q[i + 1];

        switch (e)
        {
            case '\\':
            case '\'':
            case '"':
            case '/':
                appendStringInfoChar(&buf, e);
                i += 2;
                break;
            case 'b':
                appendStringInfoChar(&buf, '\b');
                i += 2;
                break;
            case 'f':
                appendStringInfoChar(&buf, '\f');
                i += 2;
                break;
            case 'n':
                appendStringInfoChar(&buf, '\n');
                i += 2;
                break;
            case 'r':
                appendStringInfoChar(&buf, '\r');
                i += 2;
                break;
            case 't':
                appendStringInfoChar(&buf, '\t');
                i += 2;
                break;
            case 'u':
                {
                    long        cp = read_u4(q, len, i + 2);
                    // The start of the escape is saved because i moves on before the later checks,
                    // which still have to report the backslash.
                    int         esc = i;

                    if (cp < 0)
                        cy_error(cx, "42601", esc, "invalid \\u escape in string literal");
                    i += 6;
                    // A zero byte would end the C string early, and the rest of the literal would
                    // be lost to everything that reads the token with string functions.
                    if (cp == 0)
                        cy_error(cx, "42601", esc, "\\u0000 is not allowed in string literals");

                    /*
                     * A surrogate is not a character: only a high half
                     * directly followed by an escaped low half names one
                     * (the pair is combined); either half alone would turn
                     * into bytes that are not valid UTF-8.
                     */
                    if (is_utf16_surrogate_first((pg_wchar) cp))
                    {
                        long        lo = (i + 1 < len && q[i] == '\\' && q[i + 1] == 'u')
                            ? read_u4(q, len, i + 2) : -1;

                        if (lo < 0 || !is_utf16_surrogate_second((pg_wchar) lo))
                            cy_error(cx, "42601", esc, "invalid \\u escape");
                        cp = surrogate_pair_to_codepoint((pg_wchar) cp, (pg_wchar) lo);
                        i += 6;
                    }
                    else if (is_utf16_surrogate_second((pg_wchar) cp))
                        cy_error(cx, "42601", esc, "invalid \\u escape");

                    unsigned char mb[MAX_MULTIBYTE_CHAR_LEN + 1];

                    pg_unicode_to_server((pg_wchar) cp, mb);
                    appendStringInfoString(&buf, (const char *) mb);
                    break;
                }
            default:
                cy_error(cx, "42601", i, "invalid escape sequence \"\\%c\"", e);
        }
    }
    *out = buf.data;
    return i + 1;
}

}   /* namespace */

bool
is_reserved_word(const char *s)
{
    std::string_view w(s);

    for (std::string_view r : reserved_words)
    {
        // Comparing lengths first keeps the index into w within bounds and stops a longer word
        // such as MATCHES from matching on its prefix.
        if (r.size() != w.size())
            continue;
        bool        same = true;

        for (size_t i = 0; i < r.size() && same; i++)
            same = pg_ascii_toupper((unsigned char) w[i]) == r[i];
        if (same)
            return true;
    }
    return false;
}

// Scans the query once from left to right and fills cx->toks, leaving cx->cur at 0 for the parser.
// The order of the tests matters: comments are tried before the "/" operator and two-character
// operators before single ones. Whitespace and comments leave no token, so adjacency can later be
// seen only by comparing the pos and end of tokens.
void
lex(CyCtx *cx)
{
    const char *q = cx->query;
    int         len = (int) strlen(q);
    int         alloc = 64;
    int         i = 0;

    cx->toks = (Tok *) palloc(sizeof(Tok) * alloc);
    cx->ntoks = 0;
    cx->cur = 0;

    while (i < len)
    {
        unsigned char c = (unsigned char) q[i];

        if (c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r')
        {
            i++;
            continue;
        }
        if (c == '/' && i + 1 < len && q[i + 1] == '/')
        {
            // The newline itself is left in place for the whitespace test above; a comment on the
            // last line simply ends with the query.
            while (i < len && q[i] != '\n')
                i++;
            continue;
        }
        if (c == '/' && i + 1 < len && q[i + 1] == '*')
        {
            int         start = i;
            int         j = i + 2;

            while (j + 1 < len && !(q[j] == '*' && q[j + 1] == '/'))
                j++;
            if (j + 1 >= len)
                cy_error(cx, "42601", start, "unterminated comment");
            i = j + 2;
            continue;
        }
        if (ident_start(c))
        {
            int         start = i;

            while (i < len && ident_char((unsigned char) q[i]))
                i++;
            // Keywords come out as ordinary TK_IDENT tokens in the case they were typed; the
            // parser decides by context whether a word is a keyword.
            push_tok(cx, &alloc, TK_IDENT, pnstrdup(q + start, i - start), start, i, false);
            continue;
        }
        if (c == '`')
        {
            int         start = i;
            StringInfoData buf;

            initStringInfo(&buf);
            i++;
            for (;;)
            {
                if (i >= len)
                    cy_error(cx, "42601", start, "unterminated quoted identifier");
                if (q[i] == '`')
                {
                    // Two backquotes in a row stand for one inside the name, so `a``b` yields the
                    // name a`b. A single one ends it.
                    if (i + 1 < len && q[i + 1] == '`')
                    {
                        appendStringInfoChar(&buf, '`');
                        i += 2;
                        continue;
                    }
                    break;
                }
                appendStringInfoChar(&buf, q[i]);
                i++;
            }
            i++;
            if (buf.len == 0)
                cy_error(cx, "42601", start, "empty quoted identifier");
            // The quoted mark is what lets a name such as `match` be a variable: the parser never
            // compares a quoted identifier with a keyword.
            push_tok(cx, &alloc, TK_IDENT, buf.data, start, i, true);
            continue;
        }
        if (c == '\'' || c == '"')
        {
            int         start = i;
            char       *s;

            i = lex_string(cx, q, len, start, &s);
            push_tok(cx, &alloc, TK_STRING, s, start, i, false);
            continue;
        }
        if (c == '$')
        {
            int         start = i;
            char       *name;

            i++;
            if (i < len && q[i] == '`')
            {
                int         nstart = ++i;

                // A backquoted parameter name has no doubled-quote escape, unlike a quoted
                // identifier; the first backquote ends it.
                while (i < len && q[i] != '`')
                    i++;
                if (i >= len || i == nstart)
                    cy_error(cx, "42601", start, "invalid parameter name");
                name = pnstrdup(q + nstart, i - nstart);
                i++;
            }
            else
            {
                int         nstart = i;

                // ident_char also admits a digit in first place, so $1 is a valid parameter
                // although 1 could not start an identifier.
                while (i < len && ident_char((unsigned char) q[i]))
                    i++;
                if (i == nstart)
                    cy_error(cx, "42601", start, "invalid parameter name");
                name = pnstrdup(q + nstart, i - nstart);
            }
            push_tok(cx, &alloc, TK_PARAM, name, start, i, false);
            continue;
        }
        if (is_digit(c))
        {
            int         start = i;
            bool        isfloat = false;

            while (i < len && is_digit((unsigned char) q[i]))
                i++;
            // The test sees only the integer part: 0 and 0.5 pass since that part has one digit,
            // while 007 and 00.5 are refused.
            if (q[start] == '0' && i - start > 1)
                cy_error(cx, "42601", start, "invalid number \"%s\"",
                         pnstrdup(q + start, i - start));
            // A dot belongs to the number only when a digit follows. That keeps the hop range 1..3
            // as the three tokens 1, ".." and 3.
            if (i + 1 < len && q[i] == '.' && is_digit((unsigned char) q[i + 1]))
            {
                isfloat = true;
                i++;
                while (i < len && is_digit((unsigned char) q[i]))
                    i++;
            }
            if (i < len && (q[i] == 'e' || q[i] == 'E'))
            {
                // j looks ahead so that i moves only when the exponent really has digits. For "1e"
                // or "1e+" i stays at the "e", and the check below then refuses the number.
                int         j = i + 1;

                if (j < len && (q[j] == '+' || q[j] == '-'))
                    j++;
                if (j < len && is_digit((unsigned char) q[j]))
                {
                    isfloat = true;
                    i = j;
                    while (i < len && is_digit((unsigned char) q[i]))
                        i++;
                }
            }
            // A letter directly after a number is an error and not the start of a new token; the
            // message quotes the whole run, such as 12abc.
            if (i < len && ident_start((unsigned char) q[i]))
            {
                int         j = i;

                while (j < len && ident_char((unsigned char) q[j]))
                    j++;
                cy_error(cx, "42601", start, "invalid number \"%s\"",
                         pnstrdup(q + start, j - start));
            }
            // The token keeps the digits as text, so an integer of any length gets through the
            // lexer unchanged.
            push_tok(cx, &alloc, isfloat ? TK_FLOAT : TK_INT, pnstrdup(q + start, i - start),
                     start, i, false);
            continue;
        }
        if (i + 1 < len)
        {
            // These are tried first because the first character of each is also an operator or
            // part of one; otherwise "<=" would split into "<" and "=". "+=" is not in the list
            // and reaches the parser as two tokens.
            static const char *const two[] = {"<=", ">=", "<>", "!=", "=~", ".."};
            bool        found = false;

            for (const char *op : two)
            {
                if (q[i] == op[0] && q[i + 1] == op[1])
                {
                    push_tok(cx, &alloc, TK_OP, pnstrdup(op, 2), i, i + 2, false);
                    i += 2;
                    found = true;
                    break;
                }
            }
            if (found)
                continue;
        }
        // strchr also finds the terminating zero of its string, hence the separate test for a zero
        // byte.
        if (c != '\0' && strchr("()[]{},.:|-+*/%^<>=;", c) != nullptr)
        {
            push_tok(cx, &alloc, TK_OP, pnstrdup(q + i, 1), i, i + 1, false);
            i++;
            continue;
        }
        cy_error(cx, "42601", i, "unexpected character \"%c\"", c);
    }
    // The closing token is pushed even for an empty query. The parser relies on it: its cursor
    // stops there and its look-ahead returns it, so neither needs a null test.
    push_tok(cx, &alloc, TK_EOF, pstrdup("end of query"), len, len, false);
}
