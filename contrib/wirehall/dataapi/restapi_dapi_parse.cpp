/*
 * restapi_dapi_parse.cpp: the /rest/v1 data API's text grammar and its
 * query-string and header parsers.
 *
 * Everything here reads client text and allocates plain records in the
 * current memory context; nothing is freed one by one, the request's context
 * goes as a unit. This file must never touch the database nor raise a server
 * error: a failure is a message handed back to the caller, which decides the
 * answer. That is also what lets the unit tests link it without a server.
 *
 * All work is single-pass and bounded by the limits in restapi_dapi.h, so a
 * hostile URL costs at most a constant factor of its own length.
 */
#include "restapi_dapi.h"

#include <string.h>

#include <string_view>

#include "norvane/hex_digit.h"

namespace {

/* ---- bytes ---- */

constexpr bool
is_space(unsigned char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// Plain range comparisons do not depend on the locale, and a byte of 128 or more counts as neither
// letter nor digit. Names that allow such bytes have to admit them separately, as ident_byte does.
constexpr bool
is_alpha(unsigned char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

constexpr bool
is_digit(unsigned char c)
{
    return c >= '0' && c <= '9';
}

constexpr bool
is_alnum(unsigned char c)
{
    return is_alpha(c) || is_digit(c);
}

constexpr unsigned char
ascii_lower(unsigned char c)
{
    return (c >= 'A' && c <= 'Z') ? (unsigned char) (c + ('a' - 'A')) : c;
}

// Folds case for ASCII letters only; other bytes must match exactly. The length test comes first,
// so a prefix does not count as equal and b[i] stays in range.
bool
ieq(std::string_view a, std::string_view b)
{
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); i++)
        if (ascii_lower((unsigned char) a[i]) != ascii_lower((unsigned char) b[i]))
            return false;
    return true;
}

/*
 * Appends one zeroed slot to a palloc'd array that starts with room for
 * `initial` (a power of two) and doubles. The capacity is implied by the
 * count, so the records need no capacity member of their own.
 */
template <typename T>
T *
append(T **arr, int *n, int initial)
{
    // The count alone tells when the array is full. With `initial` 8 the first call makes room for
    // 8, the call at count 8 grows it to 16 and the call at 16 to 32, while at 9 to 15 the
    // power-of-two test fails and nothing moves. Each array must therefore be given the same
    // `initial` on every call.
    if (*arr == nullptr || *n == 0)
        *arr = (T *) palloc(sizeof(T) * initial);
    else if (*n >= initial && (*n & (*n - 1)) == 0)
        *arr = (T *) repalloc(*arr, sizeof(T) * (size_t) *n * 2);
    // The returned pointer is good only until the next append to the same array, since repalloc
    // may move the block. Parsers that recurse while holding a slot append to that slot's own
    // child array, not to the one that holds it.
    T *slot = &(*arr)[(*n)++];
    // Callers rely on the zeroing: a missing alias, cast, hint or child list is simply a member
    // that no parser wrote.
    memset(slot, 0, sizeof(T));
    return slot;
}

/*
 * Digits only, bounded so the value stays below 2^31: the accumulator may be
 * at most 214748363 before each step, which caps the result at 2147483639.
 */
bool
parse_digits(const char *s, size_t n, int *value)
{
    if (n == 0)
        return false;
    int v = 0;
    for (size_t i = 0; i < n; i++)
    {
        // The test comes before the multiplication, so the int cannot overflow. For "2147483640"
        // the accumulator is 214748364 when the last digit is reached, and the text is refused.
        // Signs and blanks fail as non-digits, and *value is left untouched on failure.
        if (!is_digit((unsigned char) s[i]) || v > 214748363)
            return false;
        v = v * 10 + (s[i] - '0');
    }
    *value = v;
    return true;
}

/* ---- parser state and failures ---- */

struct PS
{
    // The text is borrowed, not copied. The parser functions share this one cursor and move pos
    // forward as they accept bytes; pos must stay within 0..len, because looking_at and the error
    // positions depend on it.
    const char *s;
    int         len;
    int         pos;
    // Counts the parentheses open at this moment, not the total seen, so sibling groups do not add
    // up. open_paren raises it and the code that consumes the matching ')' lowers it.
    int         depth;
    // Null until the first failure, and set only by fail. The entry points read it through done to
    // decide the result.
    const char *err;
};

void
ps_init(PS *ps, const char *text)
{
    // A null text is parsed as an empty one, so the grammar itself reports what is missing and no
    // caller needs a separate null check.
    ps->s = text ? text : "";
    ps->len = (int) strlen(ps->s);
    ps->pos = 0;
    ps->depth = 0;
    ps->err = nullptr;
}

bool
at_end(const PS *ps)
{
    return ps->pos >= ps->len;
}

/* The byte at pos + off, or -1 past the end. */
int
peek(const PS *ps, int off = 0)
{
    int p = ps->pos + off;
    // The cast to unsigned char keeps byte 0xff apart from the -1 that marks the end. Comparing
    // the result with a character literal is thus also a bounds check.
    return p < ps->len ? (unsigned char) ps->s[p] : -1;
}

bool
looking_at(const PS *ps, std::string_view lit)
{
    // The length is compared first so memcmp does not read past the text. The subtraction is cast
    // to size_t, which is valid only while pos does not exceed len.
    return (size_t) (ps->len - ps->pos) >= lit.size() &&
        memcmp(ps->s + ps->pos, lit.data(), lit.size()) == 0;
}

void
skip_ws(PS *ps)
{
    while (ps->pos < ps->len && is_space((unsigned char) ps->s[ps->pos]))
        ps->pos++;
}

/*
 * Records the first failure only: the unwinding path fails again at
 * shallower levels, and those later positions would hide the real one.
 * Quote and backslash are shown in hex so the message never needs escaping
 * when it is embedded in a JSON error body.
 */
bool
fail(PS *ps, const char *expected)
{
    if (ps->err != nullptr)
        return false;
    if (ps->pos >= ps->len)
        ps->err = psprintf("unexpected end of input expecting %s", expected);
    else
    {
        unsigned char c = (unsigned char) ps->s[ps->pos];

        if (c >= ' ' && c <= '~' && c != '"' && c != '\\')
            ps->err = psprintf("unexpected \"%c\" at position %d expecting %s",
                               c, ps->pos + 1, expected);
        else
            ps->err = psprintf("unexpected character 0x%02x at position %d expecting %s",
                               c, ps->pos + 1, expected);
    }
    // The result is false in every case, so a parser can report and unwind in one statement with
    // "return fail(...)".
    return false;
}

/* ---- quoted strings and identifiers ---- */

enum class Quoted
{
    ok,
    no_open,
    no_close,
};

/*
 * Scans a quoted string at *pos without recording failures, so the logic
 * tree can try one and fall back to raw bytes. Measures before copying: an
 * input full of short quoted strings must not cost a buffer of the whole
 * remaining text each.
 */
Quoted
scan_quoted(const char *s, int len, int *pos, const char **out)
{
    int p = *pos;

    // Here *pos is left alone, so the caller can report or retry at the same byte.
    if (p >= len || s[p] != '"')
        return Quoted::no_open;
    p++;

    int start = p;
    int outlen = 0;
    bool closed = false;

    while (p < len)
    {
        char c = s[p];

        // Two spellings stand for one byte: a backslash before a quote or backslash, and a doubled
        // quote. Both advance by two and add one to outlen. A backslash before any other byte is
        // an ordinary byte and is kept, so \n stays two characters.
        if (c == '\\' && p + 1 < len && (s[p + 1] == '"' || s[p + 1] == '\\'))
            p += 2;
        else if (c == '"' && p + 1 < len && s[p + 1] == '"')
            p += 2;
        else if (c == '"')
        {
            closed = true;
            break;
        }
        else
            p++;
        outlen++;
    }
    if (!closed)
    {
        *pos = len;
        // The position was moved to the end first, which makes a following fail report an
        // unexpected end of input and not the opening quote.
        return Quoted::no_close;
    }

    char *buf = (char *) palloc(outlen + 1);
    int n = 0;

    // The second pass makes the same choices as the first, so it writes exactly outlen bytes: a\"b
    // and a""b both give a"b with outlen 3. Reading s[q + 1] is in range because q is below p and
    // s[p] is the closing quote.
    for (int q = start; q < p;)
    {
        if ((s[q] == '\\' && (s[q + 1] == '"' || s[q + 1] == '\\')) ||
            (s[q] == '"' && s[q + 1] == '"'))
        {
            buf[n++] = s[q + 1];
            q += 2;
        }
        else
            buf[n++] = s[q++];
    }
    buf[n] = '\0';
    *pos = p + 1;
    *out = buf;
    return Quoted::ok;
}

bool
parse_quoted(PS *ps, const char **out)
{
    switch (scan_quoted(ps->s, ps->len, &ps->pos, out))
    {
        case Quoted::ok:
            return true;
        case Quoted::no_open:
            return fail(ps, "\"");
        case Quoted::no_close:
            return fail(ps, "closing quote");
    }
    return false;
}

/* A '-' belongs to a name unless it starts an arrow. */
bool
ident_byte(const PS *ps, int p)
{
    unsigned char c = (unsigned char) ps->s[p];

    if (is_alnum(c) || c == '_' || c == '$' || c >= 128)
        return true;
    // In "first-name" the hyphen is part of the name; in "data->a" the name ends at "data". A
    // hyphen that is the last byte of the text also belongs to the name.
    return c == '-' && (p + 1 >= ps->len || ps->s[p + 1] != '>');
}

// Accepts either a quoted name, which may hold any byte, or a run of ident_byte bytes, and stores
// a new copy in *out. `what` is the wording for the error message. `quoted` tells the caller
// whether the name was written in quotes, which matters where a bare word has a special meaning.
bool
parse_ident(PS *ps, const char *what, const char **out, bool *quoted = nullptr)
{
    int start = ps->pos;

    if (quoted)
        *quoted = false;
    if (peek(ps) == '"')
    {
        if (!parse_quoted(ps, out))
            return false;
        if ((*out)[0] == '\0')
        {
            // An empty quoted name is refused. The cursor goes back to the opening quote so that
            // the message points at the name and not at what follows it.
            ps->pos = start;
            return fail(ps, what);
        }
        if (quoted)
            *quoted = true;
        return true;
    }
    while (ps->pos < ps->len && ident_byte(ps, ps->pos))
        ps->pos++;
    if (ps->pos == start)
        return fail(ps, what);
    *out = pnstrdup(ps->s + start, ps->pos - start);
    return true;
}

/* ---- JSON paths and casts ---- */

bool
is_index_key(std::string_view k)
{
    // Accepts "0" and "-1" but not "-" or "1a". Only the shape is tested; the size of the number
    // is not.
    size_t i = (!k.empty() && k[0] == '-') ? 1 : 0;

    if (i == k.size())
        return false;
    for (; i < k.size(); i++)
        if (!is_digit((unsigned char) k[i]))
            return false;
    return true;
}

/*
 * `.` ends an unquoted key where it can be followed by an aggregate, an
 * order direction or a filter operator; in a filter key the whole key is
 * the field, so a dot there belongs to the key.
 */
bool
parse_json_path(PS *ps, DapiField *field, bool dot_ends)
{
    while (peek(ps) == '-' && peek(ps, 1) == '>')
    {
        // The limit is tested before the arrow is consumed, so the message points at the first
        // step that is one too many.
        if (field->njson >= DAPI_MAX_JSON_STEPS)
            return fail(ps, "a shorter JSON path");

        bool as_text = peek(ps, 2) == '>';
        const char *key;
        bool index = false;

        // "->" is two bytes and "->>" is three. For data->items->>0 this gives a step "items" with
        // as_text false, then a step "0" with as_text true and is_index true.
        ps->pos += as_text ? 3 : 2;
        if (peek(ps) == '"')
        {
            // A quoted key leaves `index` false, so ->"0" names an object member while ->0 is an
            // array index.
            if (!parse_quoted(ps, &key))
                return false;
        }
        else
        {
            int start = ps->pos;

            while (ps->pos < ps->len)
            {
                char c = ps->s[ps->pos];

                // A single ':' or '-' belongs to the key; only "::" and "->" end it. With dot_ends
                // set, data->price.sum() yields the key "price" and leaves ".sum()" for the
                // caller.
                if (c == '(' || c == ')' || c == ',' ||
                    (c == '-' && peek(ps, 1) == '>') ||
                    (c == ':' && peek(ps, 1) == ':') ||
                    (c == '.' && dot_ends))
                    break;
                ps->pos++;
            }
            if (ps->pos == start)
                return fail(ps, "JSON key");
            key = pnstrdup(ps->s + start, ps->pos - start);
            index = is_index_key(std::string_view(ps->s + start, ps->pos - start));
        }

        // The slot is taken only after the key has been read in full, so a failed step does not
        // leave a half-filled record in the path.
        DapiJsonOp *op = append(&field->json, &field->njson, 4);

        op->key = key;
        op->as_text = as_text;
        op->is_index = index;
    }
    return true;
}

constexpr std::string_view cast_words[] = {
    "double", "precision", "character", "varying", "timestamp", "time",
    "with", "without", "zone", "bit", "national", "char",
};

/*
 * A cast's type name is written into SQL, so it is held to a shape that
 * cannot carry anything but a type: a word (or a few known multi-word type
 * names) with optional [] pairs.
 */
bool
valid_cast(std::string_view t)
{
    // The first byte must be a letter or underscore, which also rules out a leading blank and a
    // name made of brackets alone.
    if (t.empty() || !(is_alpha((unsigned char) t[0]) || t[0] == '_'))
        return false;

    size_t i = 0;
    int steps = 0;
    bool spaced = false;

    for (; i < t.size() && t[i] != '['; i++)
    {
        unsigned char c = (unsigned char) t[i];

        if (c == ' ')
        {
            // A blank must stand between two words: a trailing blank, a double one or one before
            // "[]" is refused. The word loop below can then split on single blanks without meeting
            // an empty word.
            if (i + 1 >= t.size() || t[i + 1] == ' ' || t[i + 1] == '[')
                return false;
            spaced = true;
        }
        else if (!is_alnum(c) && c != '_')
            return false;
        // One budget of 64 covers the characters of the name and the [] pairs together. "double
        // precision[]" uses 16 for the name and 1 for the pair.
        if (++steps > 64)
            return false;
    }

    std::string_view base = t.substr(0, i);

    while (i < t.size())
    {
        if (t[i] != '[' || i + 1 >= t.size() || t[i + 1] != ']')
            return false;
        i += 2;
        if (++steps > 64)
            return false;
    }

    // A single word may be any name, including a user-defined type. Once there is a blank, each
    // word must come from cast_words, so "timestamp with time zone" passes and "int4 or" does not.
    // Only membership is checked, not the order of the words.
    if (spaced)
    {
        size_t p = 0;

        while (p <= base.size())
        {
            size_t sp = base.find(' ', p);
            std::string_view word = base.substr(p, sp == std::string_view::npos ? std::string_view::npos : sp - p);
            bool known = false;

            for (std::string_view w : cast_words)
                if (ieq(word, w))
                    known = true;
            if (!known)
                return false;
            if (sp == std::string_view::npos)
                break;
            p = sp + 1;
        }
    }
    return true;
}

bool
parse_cast(PS *ps, const char **out)
{
    int start = ps->pos;

    while (ps->pos < ps->len)
    {
        unsigned char c = (unsigned char) ps->s[ps->pos];

        // This loop only finds where the type text ends; valid_cast then judges it. A blank is
        // taken only when a letter follows, so in "id::int4 , name" the type is "int4" and the
        // blank is left for the list parser to skip.
        if (is_alnum(c) || c == '[' || c == ']' || c == '_')
            ps->pos++;
        else if (c == ' ' && ps->pos + 1 < ps->len &&
                 is_alpha((unsigned char) ps->s[ps->pos + 1]))
            ps->pos++;
        else
            break;
    }
    /*
     * A type modifier such as numeric(10,2) would have to be written into
     * the statement as well; refuse it as a bad type name rather than
     * leaving "(" to be reported as a stray list separator.
     */
    if (!valid_cast(std::string_view(ps->s + start, ps->pos - start)) || peek(ps) == '(')
    {
        ps->pos = start;
        return fail(ps, "type name");
    }
    *out = pnstrdup(ps->s + start, ps->pos - start);
    return true;
}

bool
parse_optional_cast(PS *ps, const char **out)
{
    // Having no cast is a success and leaves *out as it was, which is null in the zeroed records
    // it is called with.
    if (!looking_at(ps, "::"))
        return true;
    ps->pos += 2;
    return parse_cast(ps, out);
}

/* ---- select lists ---- */

bool parse_items(PS *ps, DapiItem **items, int *nitems, bool nested);

/*
 * Opening a parenthesis is where recursion happens, so the depth bound is
 * checked here: it keeps the stack bounded whatever the client sends.
 */
bool
open_paren(PS *ps)
{
    if (peek(ps) != '(')
        return fail(ps, "\"(\"");
    ps->pos++;
    // The level is not lowered again on failure, as the whole parse ends there. A new caller must
    // decrement depth when it consumes the matching ')'.
    if (++ps->depth > DAPI_MAX_NESTING)
        return fail(ps, "less nesting");
    return true;
}

// Reads what follows a resource name: any number of !words, then a parenthesised select list. In
// orders!fk_a!inner(id) the hint becomes "fk_a" and the join an inner one; the two may come in
// either order. The words "inner" and "left" select the join, so they do not serve as hints.
bool
parse_embed_tail(PS *ps, DapiItem *it)
{
    while (peek(ps) == '!')
    {
        int bang = ps->pos;
        const char *word;

        ps->pos++;
        if (!parse_ident(ps, "embedding hint", &word))
            return false;
        if (strcmp(word, "inner") == 0)
            it->join = DAPI_JOIN_INNER;
        else if (strcmp(word, "left") == 0)
            it->join = DAPI_JOIN_LEFT;
        else if (it->hint != nullptr)
        {
            // Moves back to the second hint's '!' so that the message marks the surplus hint, not
            // the text after it.
            ps->pos = bang;
            return fail(ps, "\"(\" (only one embedding hint)");
        }
        else
            it->hint = word;
    }
    if (!open_paren(ps))
        return false;

    int inside = ps->pos;

    skip_ws(ps);
    // An empty pair of parentheses is accepted and leaves items null and nitems 0. It has to be
    // caught here because parse_items demands at least one item.
    if (peek(ps) != ')')
    {
        ps->pos = inside;
        if (!parse_items(ps, &it->items, &it->nitems, true))
            return false;
    }
    ps->pos++;                  /* the ')' that parse_items stopped at */
    ps->depth--;
    return true;
}

struct AggName
{
    std::string_view name;
    const char *value;
};

constexpr AggName agg_names[] = {
    {"sum", "sum"}, {"avg", "avg"}, {"min", "min"}, {"max", "max"}, {"count", "count"},
};

// Decides the kind of item by what follows the first name, since a column, an alias and an
// embedded resource all start alike. In total:price.sum()::text the name "total" turns into the
// alias at the single ':', "price" is the column, "sum" the aggregate and "text" the cast of its
// result.
bool
parse_item(PS *ps, DapiItem *it)
{
    const char *name;
    bool quoted;

    if (peek(ps) == '*')
    {
        ps->pos++;
        it->kind = DAPI_ITEM_STAR;
        return true;
    }
    if (looking_at(ps, "..."))
    {
        ps->pos += 3;
        it->kind = DAPI_ITEM_SPREAD;
        if (!parse_ident(ps, "embedded resource name", &it->rel))
            return false;
        return parse_embed_tail(ps, it);
    }

    if (!parse_ident(ps, "field name, \"*\" or \"...\"", &name, &quoted))
        return false;
    // A double colon starts a cast, so the second byte must be checked before the name is taken as
    // an alias.
    if (peek(ps) == ':' && peek(ps, 1) != ':')
    {
        ps->pos++;
        it->alias = name;
        if (looking_at(ps, "..."))
            return fail(ps, "field name (a spread cannot be aliased)");
        if (!parse_ident(ps, "field name", &name, &quoted))
            return false;
    }

    // Only the bare word followed directly by "()" is the row count. "count"() in quotes, or
    // count(id), is read as an embedded resource named count.
    bool count_call = !quoted && strcmp(name, "count") == 0 && looking_at(ps, "()");

    if (peek(ps) == '!' || (peek(ps) == '(' && !count_call))
    {
        it->kind = DAPI_ITEM_EMBED;
        it->rel = name;
        return parse_embed_tail(ps, it);
    }
    if (count_call)
    {
        ps->pos += 2;
        it->kind = DAPI_ITEM_COUNT;
        it->agg = "count";
        return parse_optional_cast(ps, &it->agg_cast);
    }

    it->kind = DAPI_ITEM_COLUMN;
    it->field.name = name;
    // A cast here applies to the column before aggregation. One after the function goes into
    // agg_cast, so price::numeric.avg()::text fills both.
    if (!parse_json_path(ps, &it->field, true) ||
        !parse_optional_cast(ps, &it->cast))
        return false;
    if (peek(ps) == '.')
    {
        int dot = ps->pos;
        const char *fn;

        ps->pos++;
        if (!parse_ident(ps, "aggregate function", &fn))
            return false;
        // The parentheses are part of the match, so "price.sum" without them finds nothing and is
        // reported at the dot. The stored name is the table's constant, not the client's copy.
        for (const AggName &a : agg_names)
            if (a.name == fn && looking_at(ps, "()"))
                it->agg = a.value;
        if (it->agg == nullptr)
        {
            ps->pos = dot;
            return fail(ps, "sum(), avg(), min(), max() or count()");
        }
        ps->pos += 2;
        return parse_optional_cast(ps, &it->agg_cast);
    }
    return true;
}

bool
parse_items(PS *ps, DapiItem **items, int *nitems, bool nested)
{
    for (;;)
    {
        skip_ws(ps);
        // The item holds its slot while nested lists are parsed. That is sound because those lists
        // grow the slot's own items array and leave this one in place.
        if (!parse_item(ps, append(items, nitems, 8)))
            return false;
        skip_ws(ps);
        if (peek(ps) == ',')
        {
            // Testing at the comma allows exactly DAPI_MAX_LIST items, and only the comma that
            // would start another one fails. A trailing comma fails too, because the next round
            // requires an item.
            if (*nitems >= DAPI_MAX_LIST)
                return fail(ps, "fewer select items");
            ps->pos++;
            continue;
        }
        // A nested list stops in front of the ')' and leaves it for parse_embed_tail, which also
        // lowers the depth. The outermost list must instead use up the whole text.
        if (nested)
            return peek(ps) == ')' ? true : fail(ps, "\",\" or \")\"");
        return at_end(ps) ? true : fail(ps, "\",\" or end of input");
    }
}

/* ---- filters ---- */

struct OpName
{
    std::string_view name;
    DapiOp      op;
};

// Serves both directions: parse_filter_ps looks up a name and dapi_op_name looks up an operator.
// Names are compared whole and with case, so "gte" is not taken for "gt" and "EQ" is unknown.
constexpr OpName op_names[] = {
    {"eq", DAPI_OP_EQ}, {"neq", DAPI_OP_NEQ}, {"gt", DAPI_OP_GT},
    {"gte", DAPI_OP_GTE}, {"lt", DAPI_OP_LT}, {"lte", DAPI_OP_LTE},
    {"like", DAPI_OP_LIKE}, {"ilike", DAPI_OP_ILIKE}, {"match", DAPI_OP_MATCH},
    {"imatch", DAPI_OP_IMATCH}, {"in", DAPI_OP_IN}, {"is", DAPI_OP_IS},
    {"isdistinct", DAPI_OP_ISDISTINCT}, {"fts", DAPI_OP_FTS}, {"plfts", DAPI_OP_PLFTS},
    {"phfts", DAPI_OP_PHFTS}, {"wfts", DAPI_OP_WFTS}, {"cs", DAPI_OP_CS},
    {"cd", DAPI_OP_CD}, {"ov", DAPI_OP_OV}, {"sl", DAPI_OP_SL},
    {"sr", DAPI_OP_SR}, {"nxr", DAPI_OP_NXR}, {"nxl", DAPI_OP_NXL},
    {"adj", DAPI_OP_ADJ},
};
// Makes a change to the table stop the build until the count is updated too. op_list repeats the
// same names for the error message and has to be kept in step by hand.
static_assert(sizeof(op_names) / sizeof(op_names[0]) == 25);

struct IsWord
{
    std::string_view word;
    DapiIsValue value;
};

constexpr IsWord is_words[] = {
    {"null", DAPI_IS_NULL}, {"true", DAPI_IS_TRUE},
    {"false", DAPI_IS_FALSE}, {"unknown", DAPI_IS_UNKNOWN},
};

constexpr const char op_list[] =
    "an operator (eq, neq, gt, gte, lt, lte, like, ilike, match, imatch, in, is, "
    "isdistinct, fts, plfts, phfts, wfts, cs, cd, ov, sl, sr, nxr, nxl, adj)";

constexpr bool
is_fts(DapiOp op)
{
    return op == DAPI_OP_FTS || op == DAPI_OP_PLFTS || op == DAPI_OP_PHFTS ||
        op == DAPI_OP_WFTS;
}

/*
 * The in-list as a server array literal. Every element is double-quoted with
 * its quotes and backslashes escaped, so no element can change the array's
 * shape whatever the client wrote.
 */
bool
parse_in_list(PS *ps, const char **out)
{
    // An unquoted element points straight into the input and a quoted one at its unescaped copy.
    // Neither needs a further copy, since the bytes are only read when the literal is built.
    struct Elem
    {
        const char *p;
        int         n;
    };
    Elem *elems = nullptr;
    int nelems = 0;

    if (peek(ps) != '(')
        return fail(ps, "\"(\"");
    ps->pos++;
    // "()" gives no elements and the literal {}. A comma with nothing beside it does count: "(,)"
    // yields two empty strings.
    if (peek(ps) == ')')
        ps->pos++;
    else
        for (;;)
        {
            Elem *e = append(&elems, &nelems, 8);

            if (peek(ps) == '"')
            {
                const char *q;

                if (!parse_quoted(ps, &q))
                    return false;
                e->p = q;
                e->n = (int) strlen(q);
            }
            else
            {
                int start = ps->pos;

                // An unquoted element runs to the next ',' or ')' with its blanks and any inner
                // quotes kept. An element that contains either of those two bytes must be quoted.
                while (ps->pos < ps->len && ps->s[ps->pos] != ',' && ps->s[ps->pos] != ')')
                    ps->pos++;
                e->p = ps->s + start;
                e->n = ps->pos - start;
            }
            if (peek(ps) == ',')
            {
                ps->pos++;
                continue;
            }
            if (peek(ps) == ')')
            {
                ps->pos++;
                break;
            }
            return fail(ps, "\",\" or \")\"");
        }

    // Three bytes cover the braces and the terminator; each element adds its length, two quotes, a
    // comma and one byte per escape. For the elements 1 and a"b that is 3 + 4 + 7 = 14, while
    // {"1","a\"b"} needs 13 with its terminator; the spare byte is the comma the first element
    // does not use.
    size_t size = 3;

    for (int i = 0; i < nelems; i++)
    {
        size += 3 + elems[i].n;
        for (int j = 0; j < elems[i].n; j++)
            if (elems[i].p[j] == '"' || elems[i].p[j] == '\\')
                size++;
    }

    char *buf = (char *) palloc(size);
    char *w = buf;

    *w++ = '{';
    for (int i = 0; i < nelems; i++)
    {
        if (i > 0)
            *w++ = ',';
        *w++ = '"';
        for (int j = 0; j < elems[i].n; j++)
        {
            if (elems[i].p[j] == '"' || elems[i].p[j] == '\\')
                *w++ = '\\';
            *w++ = elems[i].p[j];
        }
        *w++ = '"';
    }
    *w++ = '}';
    *w = '\0';
    *out = buf;
    return true;
}

/*
 * An operand inside a logic tree ends at the first ',' or ')' that is not
 * quoted or inside brackets, so array and range values such as {1,2} or
 * [1,2] need no quoting. A complete quoted operand is unquoted instead.
 */
bool
parse_logic_operand(PS *ps, const char **out)
{
    if (peek(ps) == '"')
    {
        // Works on a copy of the position, so a failed attempt leaves the cursor where it was. A
        // quoted operand counts as complete only if a separator or the end follows; "a"b falls
        // through and is kept as raw text with its quotes.
        int p = ps->pos;
        const char *q;

        if (scan_quoted(ps->s, ps->len, &p, &q) == Quoted::ok &&
            (p >= ps->len || ps->s[p] == ',' || ps->s[p] == ')'))
        {
            ps->pos = p;
            *out = q;
            return true;
        }
    }

    int start = ps->pos;
    int p = start;
    int brackets = 0;
    bool in_quote = false;

    while (p < ps->len)
    {
        char c = ps->s[p];

        if (in_quote)
        {
            // Skips the escaped byte so that \" does not end the quoted part. A backslash at the
            // very end pushes p past len, but in_quote is then still set and the operand is
            // refused before p is used.
            if (c == '\\')
                p++;
            else if (c == '"')
                in_quote = false;
        }
        else if (c == '"')
            in_quote = true;
        else if (c == '[' || c == '{')
            brackets++;
        else if ((c == ']' || c == '}') && brackets > 0)
            brackets--;
        else if ((c == ',' || c == ')') && brackets == 0)
            break;
        p++;
    }
    if (in_quote)
    {
        ps->pos = ps->len;
        return fail(ps, "closing quote");
    }
    ps->pos = p;
    *out = pnstrdup(ps->s + start, p - start);
    return true;
}

// Parses [not.]operator[(modifier)].value into f. With in_logic the value ends at a list separator
// and the caller checks what follows; without it the value is the rest of the text. For
// not.eq(any).{1,2} the result is negate true, op EQ, quant ANY and value {1,2}.
bool
parse_filter_ps(PS *ps, DapiFilter *f, bool in_logic)
{
    // Sets the members this function owns and leaves f->field alone, because parse_logic_body has
    // already filled it.
    f->negate = false;
    f->op = DAPI_OP_EQ;
    f->quant = DAPI_QUANT_NONE;
    f->config = nullptr;
    f->value = nullptr;
    f->isval = DAPI_IS_NULL;

    if (looking_at(ps, "not."))
    {
        f->negate = true;
        ps->pos += 4;
    }

    int opstart = ps->pos;
    bool found = false;

    // Takes the whole run of letters before looking it up, so a longer operator is not mistaken
    // for a shorter one that it starts with.
    while (ps->pos < ps->len && is_alpha((unsigned char) ps->s[ps->pos]))
        ps->pos++;

    std::string_view word(ps->s + opstart, ps->pos - opstart);

    for (const OpName &o : op_names)
        if (o.name == word)
        {
            f->op = o.op;
            found = true;
            break;
        }
    if (!found)
    {
        ps->pos = opstart;
        return fail(ps, op_list);
    }

    if (at_end(ps))
        return fail(ps, "\".\"");
    if (peek(ps) == '(')
    {
        // The same parentheses carry a text search configuration for the fts family and any/all
        // for the comparison operators; the operator decides which. The modifier runs to the first
        // ')', so it cannot contain one itself.
        int mstart = ps->pos + 1;
        const char *close = (const char *) memchr(ps->s + mstart, ')', ps->len - mstart);

        if (close == nullptr)
        {
            ps->pos = ps->len;
            return fail(ps, "\")\"");
        }

        int mend = (int) (close - ps->s);
        std::string_view mod(ps->s + mstart, mend - mstart);

        if (is_fts(f->op))
        {
            // The name must be 1 to 63 bytes long. The cursor is put on the ')' so that an empty
            // or overlong name is reported at its end.
            if (mod.empty() || mod.size() > 63)
            {
                ps->pos = mend;
                return fail(ps, "text search configuration");
            }
            f->config = pnstrdup(mod.data(), mod.size());
        }
        else if (f->op <= DAPI_OP_IMATCH && (mod == "any" || mod == "all"))
            f->quant = mod == "any" ? DAPI_QUANT_ANY : DAPI_QUANT_ALL;
        else
        {
            ps->pos = mstart;
            return fail(ps, f->op <= DAPI_OP_IMATCH ? "any or all" : "\".\"");
        }
        ps->pos = mend + 1;
    }
    if (peek(ps) != '.')
        return fail(ps, "\".\"");
    ps->pos++;

    if (f->op == DAPI_OP_IN)
    {
        if (!parse_in_list(ps, &f->value))
            return false;
        if (!in_logic && !at_end(ps))
            return fail(ps, "end of input");
    }
    else if (f->op == DAPI_OP_IS)
    {
        int start = ps->pos;

        while (ps->pos < ps->len && is_alpha((unsigned char) ps->s[ps->pos]))
            ps->pos++;

        std::string_view w(ps->s + start, ps->pos - start);

        found = false;
        // These words are matched without regard to case, unlike the operator names, so is.NULL
        // works.
        for (const IsWord &iw : is_words)
            if (ieq(w, iw.word))
            {
                f->isval = iw.value;
                found = true;
            }
        if (!found)
        {
            ps->pos = start;
            return fail(ps, "null, true, false or unknown");
        }
        if (!in_logic && !at_end(ps))
            return fail(ps, "end of input");
    }
    else if (!in_logic)
    {
        // Outside a logic tree nothing is a separator, so in eq.a,b the value is "a,b", and quotes
        // are kept as part of it.
        f->value = pnstrdup(ps->s + ps->pos, ps->len - ps->pos);
        ps->pos = ps->len;
    }
    else if (!parse_logic_operand(ps, &f->value))
        return false;

    // Lets a client write * for the LIKE wildcard, which avoids having to percent-encode %. The
    // value "ab*" becomes "ab%". The regular-expression operators are left out because * has its
    // own meaning there.
    if ((f->op == DAPI_OP_LIKE || f->op == DAPI_OP_ILIKE) && f->value != nullptr)
    {
        /* the value is always a fresh copy of ours */
        for (char *c = (char *) f->value; *c; c++)
            if (*c == '*')
                *c = '%';
    }

    if (f->quant != DAPI_QUANT_NONE)
    {
        size_t n = strlen(f->value);

        // The length test keeps a lone "{" from matching as both the first and the last byte. Only
        // the outer braces are checked; the elements are not parsed here.
        if (n < 2 || f->value[0] != '{' || f->value[n - 1] != '}')
            return fail(ps, "an array value {a,b,...}");
    }
    return true;
}

/* ---- logic trees ---- */

bool
parse_logic_body(PS *ps, DapiCond *cond)
{
    // The cursor must be on the '(' when this is called. For a nested group the caller consumes
    // just the word "and" or "or" and leaves the parenthesis for this check, which also counts the
    // depth.
    if (!open_paren(ps))
        return false;
    for (;;)
    {
        skip_ws(ps);

        // The slot stays valid during the recursion below, because the nested call appends to
        // child->children and not to this array.
        DapiCond *child = append(&cond->children, &cond->nchildren, 4);
        int member = ps->pos;
        bool negate = false;

        if (looking_at(ps, "not."))
        {
            negate = true;
            ps->pos += 4;
        }
        // The "(" is part of the test, so a column called "and" or "or" can still be filtered, as
        // in or.eq.1.
        if (looking_at(ps, "and(") || looking_at(ps, "or("))
        {
            child->kind = peek(ps) == 'a' ? DAPI_COND_AND : DAPI_COND_OR;
            child->negate = negate;
            ps->pos += child->kind == DAPI_COND_AND ? 3 : 2;
            if (!parse_logic_body(ps, child))
                return false;
        }
        else
        {
            // Gives back a "not." that did not introduce a group: in not.eq.1 it is a field named
            // "not". A single condition is negated after its field instead, as in a.not.eq.1, and
            // parse_filter_ps handles that.
            ps->pos = member;
            child->kind = DAPI_COND_FILTER;
            if (!parse_ident(ps, "field name", &child->filter.field.name) ||
                !parse_json_path(ps, &child->filter.field, true))
                return false;
            if (peek(ps) != '.')
                return fail(ps, "\".\"");
            ps->pos++;
            if (!parse_filter_ps(ps, &child->filter, true))
                return false;
        }

        skip_ws(ps);
        if (peek(ps) == ',')
        {
            // As in the select list, the limit is tested at the comma, so a group may hold exactly
            // DAPI_MAX_LIST conditions. An empty group fails earlier, since each round requires a
            // field name.
            if (cond->nchildren >= DAPI_MAX_LIST)
                return fail(ps, "fewer conditions");
            ps->pos++;
            continue;
        }
        if (peek(ps) == ')')
        {
            ps->pos++;
            ps->depth--;
            return true;
        }
        return fail(ps, "\",\" or \")\"");
    }
}

// Turns the recorded failure into the caller's result. Entry points can ignore the return values
// of the parsers they call, because any failure has left its message in ps->err.
bool
done(PS *ps, const char **err)
{
    *err = ps->err;
    return ps->err == nullptr;
}

}                               /* namespace */

/* ---- the grammar's entry points ---- */

bool
dapi_parse_select(const char *text, DapiItem **items, int *nitems, const char **err)
{
    PS ps;

    ps_init(&ps, text);
    *items = nullptr;
    *nitems = 0;
    *err = nullptr;

    skip_ws(&ps);
    // A missing, empty or blank select list means all columns, so the result is one star item and
    // not an empty list.
    if (at_end(&ps))
    {
        append(items, nitems, 8)->kind = DAPI_ITEM_STAR;
        return true;
    }
    ps.pos = 0;
    if (!parse_items(&ps, items, nitems, false))
        return done(&ps, err);
    return true;
}

// Parses a filter key, where the whole text is the field. Dots therefore do not end an unquoted
// JSON key: data->a.b is the single step "a.b".
bool
dapi_parse_field(const char *text, DapiField *field, const char **err)
{
    PS ps;

    ps_init(&ps, text);
    memset(field, 0, sizeof(*field));
    *err = nullptr;
    if (parse_ident(&ps, "field name", &field->name) &&
        parse_json_path(&ps, field, false) && !at_end(&ps))
        fail(&ps, "\"->\", \"->>\" or end of input");
    return done(&ps, err);
}

// The field is not part of this text and filter->field is not touched, so the caller has to fill
// it.
bool
dapi_parse_filter(const char *text, DapiFilter *filter, const char **err)
{
    PS ps;

    ps_init(&ps, text);
    *err = nullptr;
    parse_filter_ps(&ps, filter, false);
    return done(&ps, err);
}

// The text begins at the '('. Whether the outer group is "and" or "or", and whether it is negated,
// is not in the text, so the caller passes both in.
bool
dapi_parse_logic(const char *text, bool is_and, bool negate, DapiCond *cond,
                 const char **err)
{
    PS ps;

    ps_init(&ps, text);
    memset(cond, 0, sizeof(*cond));
    cond->kind = is_and ? DAPI_COND_AND : DAPI_COND_OR;
    cond->negate = negate;
    *err = nullptr;
    if (parse_logic_body(&ps, cond) && !at_end(&ps))
        fail(&ps, "end of input");
    return done(&ps, err);
}

// On failure the array may already hold some terms, including a partly filled last one, so only
// the return value tells whether it can be used.
bool
dapi_parse_order(const char *text, DapiOrder **orders, int *norders, const char **err)
{
    PS ps;

    ps_init(&ps, text);
    *orders = nullptr;
    *norders = 0;
    *err = nullptr;
    for (;;)
    {
        skip_ws(&ps);

        DapiOrder *o = append(orders, norders, 4);

        if (!parse_ident(&ps, "field name", &o->field.name) ||
            !parse_json_path(&ps, &o->field, true))
            break;
        if (peek(&ps) == '(')
        {
            fail(&ps, "\".\" or \",\" (ordering by an embedded resource is not supported)");
            break;
        }
        // Each suffix is optional, but the direction must come before the null placement. Matching
        // is by prefix: "name.ascx" consumes ".asc" and is then refused at the "x".
        if (looking_at(&ps, ".asc"))
            ps.pos += 4;
        else if (looking_at(&ps, ".desc"))
        {
            o->desc = true;
            ps.pos += 5;
        }
        if (looking_at(&ps, ".nullsfirst"))
        {
            // 1 stands for nulls first and 2 for nulls last; the zero from append means that the
            // client did not say.
            o->nulls = 1;
            ps.pos += 11;
        }
        else if (looking_at(&ps, ".nullslast"))
        {
            o->nulls = 2;
            ps.pos += 10;
        }
        if (peek(&ps) == ',')
        {
            if (*norders >= DAPI_MAX_LIST)
            {
                fail(&ps, "fewer order terms");
                break;
            }
            ps.pos++;
            continue;
        }
        if (!at_end(&ps))
            fail(&ps, "\".asc\", \".desc\", \".nullsfirst\", \".nullslast\", \",\" or end of input");
        break;
    }
    return done(&ps, err);
}

// Splits a dotted parameter name into the embedded resources it passes through and a final part.
// "orders.items.id" gives the path orders, items and the last part "id".
bool
dapi_parse_key(const char *text, DapiKey *key, const char **err)
{
    PS ps;

    ps_init(&ps, text);
    memset(key, 0, sizeof(*key));
    *err = nullptr;
    for (;;)
    {
        int start = ps.pos;
        const char *ident;

        if (!parse_ident(&ps, "field name", &ident))
            break;
        if (peek(&ps) != '.')
        {
            // The last part is the raw remainder, quotes and JSON arrows included, not the parsed
            // name. In orders.data->>a.b the name "data" stops at the arrow, so last becomes
            // "data->>a.b" and its dot does not split the path.
            key->last = pstrdup(ps.s + start);
            break;
        }
        if (key->npath >= DAPI_MAX_KEY_PATH)
        {
            fail(&ps, "less nesting");
            break;
        }
        *append(&key->path, &key->npath, 4) = ident;
        ps.pos++;
    }
    return done(&ps, err);
}

bool
dapi_parse_columns(const char *text, const char ***cols, int *ncols, const char **err)
{
    PS ps;

    ps_init(&ps, text);
    *cols = nullptr;
    *ncols = 0;
    *err = nullptr;
    for (;;)
    {
        skip_ws(&ps);
        // The new slot itself is the output argument, so a name that fails to parse leaves a null
        // entry at the end of the array.
        if (!parse_ident(&ps, "column name", append(cols, ncols, 8)))
            break;
        skip_ws(&ps);
        if (peek(&ps) == ',')
        {
            if (*ncols >= DAPI_MAX_LIST)
            {
                fail(&ps, "fewer columns");
                break;
            }
            ps.pos++;
            continue;
        }
        if (!at_end(&ps))
            fail(&ps, "\",\" or end of input");
        break;
    }
    return done(&ps, err);
}

bool
dapi_valid_cast(const char *text)
{
    return text != nullptr && valid_cast(text);
}

const char *
dapi_op_name(DapiOp op)
{
    // Returning data() as a C string works only because the names in the table are string literals
    // and so end in a NUL. The result is a constant and must not be freed.
    for (const OpName &o : op_names)
        if (o.op == op)
            return o.name.data();
    return "?";
}

/* ---- query string and request headers ---- */

bool
dapi_parse_int(const char *text, int *value)
{
    return text != nullptr && parse_digits(text, strlen(text), value);
}

/*
 * A decoded NUL would silently cut the text short wherever it is used as a
 * C string later, so it fails the decoding instead.
 */
bool
dapi_url_decode(const char *bytes, int length, bool plus_space, char **out)
{
    if (length < 0 || (bytes == nullptr && length > 0))
        return false;

    // Decoding does not lengthen the text, since an escape turns three bytes into one, so length +
    // 1 is enough.
    char *buf = (char *) palloc(length + 1);
    int n = 0;

    for (int i = 0; i < length; i++)
    {
        unsigned char c = (unsigned char) bytes[i];
        int hi, lo;

        if (c == '\0')
            return false;
        // A '%' without two hex digits after it is kept as it stands, so "100%" decodes to itself.
        // With plus_space set, a+b%2Bc becomes "a b+c"; an escaped plus is not turned into a
        // blank.
        if (c == '%' && i + 2 < length && (hi = norvane::hex_value(bytes[i + 1])) >= 0 &&
            (lo = norvane::hex_value(bytes[i + 2])) >= 0)
        {
            if (hi == 0 && lo == 0)
                return false;
            buf[n++] = (char) (hi * 16 + lo);
            i += 2;
        }
        else if (c == '+' && plus_space)
            buf[n++] = ' ';
        else
            buf[n++] = (char) c;
    }
    buf[n] = '\0';
    *out = buf;
    return true;
}

bool
dapi_parse_query_string(const char *query, DapiParam **params, int *nparams,
                        const char **err)
{
    *params = nullptr;
    *nparams = 0;
    *err = nullptr;
    if (query == nullptr)
        return true;

    int len = (int) strlen(query);

    for (int p = 0; p < len;)
    {
        const char *amp = (const char *) memchr(query + p, '&', len - p);
        int end = amp ? (int) (amp - query) : len;

        // Empty pieces, as in "a=1&&b=2", are skipped and do not count towards the limit. Repeated
        // keys are kept as separate entries in the order they came.
        if (end > p)
        {
            if (*nparams >= DAPI_MAX_PARAMS)
            {
                *err = "too many query parameters";
                return false;
            }

            // The text is split before it is decoded, so %26 and %3D can appear inside a key or
            // value. Only the first '=' divides, so x=a=b has the value "a=b".
            const char *eq = (const char *) memchr(query + p, '=', end - p);
            int keyend = eq ? (int) (eq - query) : end;
            char *key;
            char *value;

            // Without an '=' the length passed is 0, so the pointer past the key is not read and
            // the value becomes an empty string rather than null.
            if (!dapi_url_decode(query + p, keyend - p, true, &key) ||
                !dapi_url_decode(query + keyend + 1, eq ? end - keyend - 1 : 0, true, &value))
            {
                *err = "invalid percent-encoding (%00) in the query string";
                return false;
            }

            DapiParam *param = append(params, nparams, 8);

            param->key = key;
            param->value = value;
            param->used = false;
        }
        p = end + 1;
    }
    return true;
}

namespace {

enum class PreferField
{
    ret,
    count,
    resolution,
    missing_default,
    params_single,
    tx,
    strict,
};

// Links one complete preference to the member it sets and the number stored there. For return,
// count, resolution and tx the numbers start at 1, because 0 is what a header without that
// preference leaves behind.
struct PreferToken
{
    std::string_view token;
    PreferField field;
    int         value;
};

constexpr PreferToken prefer_tokens[] = {
    {"return=minimal", PreferField::ret, 1},
    {"return=headers-only", PreferField::ret, 2},
    {"return=representation", PreferField::ret, 3},
    {"count=exact", PreferField::count, 1},
    {"count=planned", PreferField::count, 2},
    {"count=estimated", PreferField::count, 3},
    {"resolution=merge-duplicates", PreferField::resolution, 1},
    {"resolution=ignore-duplicates", PreferField::resolution, 2},
    {"missing=default", PreferField::missing_default, 1},
    {"missing=null", PreferField::missing_default, 0},
    {"params=single-object", PreferField::params_single, 1},
    {"tx=commit", PreferField::tx, 1},
    {"tx=rollback", PreferField::tx, 2},
    {"handling=strict", PreferField::strict, 1},
    {"handling=lenient", PreferField::strict, 0},
};

// Applies one preference and tells whether it was recognised. A later preference for the same
// member overwrites an earlier one. A new PreferField needs both rows in the table and a case in
// the switch.
bool
apply_prefer_token(DapiPrefer *prefer, std::string_view tok)
{
    constexpr std::string_view max_affected = "max-affected=";
    constexpr std::string_view timezone = "timezone=";

    for (const PreferToken &t : prefer_tokens)
    {
        if (!ieq(tok, t.token))
            continue;
        switch (t.field)
        {
            case PreferField::ret:
                prefer->ret = t.value;
                break;
            case PreferField::count:
                prefer->count = t.value;
                break;
            case PreferField::resolution:
                prefer->resolution = t.value;
                break;
            case PreferField::missing_default:
                prefer->missing_default = t.value != 0;
                break;
            case PreferField::params_single:
                prefer->params_single = true;
                break;
            case PreferField::tx:
                prefer->tx = t.value;
                break;
            case PreferField::strict:
                prefer->strict = t.value != 0;
                break;
        }
        return true;
    }
    // The strict size test demands at least one byte after the '=', so "max-affected=" is not
    // recognised. A count that is not all digits, or is too large for parse_digits, is likewise
    // refused and leaves the member unchanged.
    if (tok.size() > max_affected.size() && ieq(tok.substr(0, max_affected.size()), max_affected))
    {
        std::string_view digits = tok.substr(max_affected.size());
        int v;

        if (!parse_digits(digits.data(), digits.size(), &v))
            return false;
        prefer->max_affected = v;
        return true;
    }
    if (tok.size() > timezone.size() && ieq(tok.substr(0, timezone.size()), timezone))
    {
        std::string_view zone = tok.substr(timezone.size());

        // Only the name of the preference ignores case; the zone is copied as the client wrote it.
        prefer->timezone = pnstrdup(zone.data(), zone.size());
        return true;
    }
    return false;
}

}                               /* namespace */

void
dapi_parse_prefer(const char *header, DapiPrefer *prefer)
{
    memset(prefer, 0, sizeof(*prefer));
    // Zero is a valid limit, so "not given" needs a value of its own.
    prefer->max_affected = -1;
    if (header == nullptr)
        return;

    const char *s = header;
    size_t len = strlen(s);
    size_t p = 0;

    for (;;)
    {
        // Commas and semicolons both separate preferences, and runs of them are skipped, so empty
        // entries are not reported as invalid.
        while (p < len && (s[p] == ' ' || s[p] == '\t' || s[p] == ',' || s[p] == ';'))
            p++;
        if (p >= len)
            break;

        size_t start = p;

        while (p < len && s[p] != ',' && s[p] != ';')
            p++;

        size_t end = p;

        // Only blanks around a preference are removed. Those inside stay, so "return = minimal"
        // matches nothing in the table.
        while (end > start && (s[end - 1] == ' ' || s[end - 1] == '\t'))
            end--;

        std::string_view tok(s + start, end - start);

        // An unknown preference does not stop the parse. The first one is kept for the caller, and
        // the rest of the header still takes effect.
        if (!apply_prefer_token(prefer, tok) && prefer->invalid == nullptr)
            prefer->invalid = pnstrdup(tok.data(), tok.size());
    }
}

// Reads "first-last" with an optional "items=" prefix. Both ends are inclusive, so items=0-24
// gives offset 0 and limit 25. The outputs are written only on success.
bool
dapi_parse_range(const char *header, long *offset, long *limit)
{
    if (header == nullptr)
        return false;

    std::string_view s(header);

    while (!s.empty() && s[0] == ' ')
        s.remove_prefix(1);
    if (s.size() >= 6 && ieq(s.substr(0, 6), "items="))
        s.remove_prefix(6);

    size_t dash = s.find('-');
    int first;
    int last;

    // A range with no first number, such as "-5", has its dash at position 0, and parse_digits
    // refuses the empty text in front of it.
    if (dash == std::string_view::npos || !parse_digits(s.data(), dash, &first))
        return false;
    // An open range such as "10-" is valid and means everything from that row on, shown by a limit
    // of -1.
    if (dash + 1 == s.size())
    {
        *offset = first;
        *limit = -1;
        return true;
    }
    // The rest must be digits only, so a total after a slash, as in 0-24/100, is refused. A last
    // row before the first is refused as well, which keeps the limit at 1 or more.
    if (!parse_digits(s.data() + dash + 1, s.size() - dash - 1, &last) || last < first)
        return false;
    *offset = first;
    *limit = (long) last - first + 1;
    return true;
}

// Compares, without regard to ASCII case, a piece of text that need not end in a NUL. The negative
// length is rejected first because it would become a huge size in the string_view.
bool
tok_eq(const char *text, int length, const char *literal)
{
    return length >= 0 && ieq(std::string_view(text, length), literal);
}
