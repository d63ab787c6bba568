/*
 * graphql_parser.cpp: tokenizer and recursive-descent parser for the small
 * GraphQL subset fieldtree answers: one query or mutation, fields,
 * arguments and nested selection sets; no variables, fragments, aliases or
 * directives.
 *
 * Every document this parser accepts is a valid GraphQL document that
 * means the same thing: what GraphQL forbids (empty selection sets and
 * argument lists, malformed numbers, unknown escapes, line breaks inside
 * strings, block strings, trailing definitions) is refused rather than
 * read some other way. Values are written back as escaped JSON and never
 * cut; nesting is bounded by the server's stack-depth check.
 */
#include "fieldtree.h"

extern "C" {
#include "lib/stringinfo.h"
#include "mb/pg_wchar.h"
#include "miscadmin.h"
#include "utils/json.h"
}

#include <cstdlib>

#include "norvane/hex_digit.h"

namespace {

// Reads a GraphQL document with one token of lookahead and builds a tree of GqlNode.
// parser_advance is the only way forward: it skips blanks and comments and loads the next token's
// type and text, which the parse functions inspect before moving on. gql_parse loads the first
// token, parse_document picks the operation, and selection sets and fields call each other for
// nesting, while argument values are written straight out as JSON text. Each parse function starts
// on its first token and leaves the token after its construct current. Faults raise ERROR, so no
// caller checks for failure.
struct GqlParser
{
    const char *input;
    // Byte offset of the next unread character; once parser_advance has returned, it lies just
    // past the current token.
    int         pos;
    GqlTokenType type;          /* the current token */
    StringInfoData value;       /* its text: punctuation, name, number, or the string's content */
};

// fmt must hold exactly one %s, which receives arg.
[[noreturn]] void
syntax_error(const char *fmt, const char *arg)
{
    ereport(ERROR, (errcode(ERRCODE_SYNTAX_ERROR), errmsg(fmt, arg)));
    pg_unreachable();
}

// Printable ASCII is quoted as it is; control characters and bytes from 0x7f up are shown in hex,
// since a single byte of a multibyte character would garble the message. Variables, directives and
// fragments end here, because '$', '@' and '.' start no token.
[[noreturn]] void
bad_character(unsigned char c)
{
    if (c >= 0x20 && c < 0x7f)
        ereport(ERROR, (errcode(ERRCODE_SYNTAX_ERROR), errmsg("unexpected character '%c' in GraphQL query", c)));
    ereport(ERROR, (errcode(ERRCODE_SYNTAX_ERROR), errmsg("unexpected character 0x%02X in GraphQL query", c)));
    pg_unreachable();
}

bool
name_start(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}

bool
digit(char c)
{
    return c >= '0' && c <= '9';
}

void
invalid_escape()
{
    ereport(ERROR, (errcode(ERRCODE_SYNTAX_ERROR), errmsg("invalid escape sequence in GraphQL string")));
}

/* Reads the four hex digits after "\u" at p->pos; returns the code unit. */
int
read_hex4(GqlParser *p)
{
    int         v = 0;

    for (int i = 0; i < 4; i++)
    {
        int         h = norvane::hex_value(p->input[p->pos + i]);

        // Tested digit by digit, so reading stops at the first character that is not a hex digit.
        if (h < 0)
            invalid_escape();
        // The digits 0, 0, e, 9 give 0, 0, 14 and 14 * 16 + 9 = 233.
        v = v * 16 + h;
    }
    p->pos += 4;
    return v;
}

// Enters with pos on the opening quote and leaves it after the closing one, with the unescaped
// content in p->value.
void
read_string(GqlParser *p)
{
    const char *in = p->input;

    // An empty string also begins with two quotes; the third is what marks a block string. The
    // check of the first quote keeps the second read from passing the end of the input.
    if (in[p->pos + 1] == '"' && in[p->pos + 2] == '"')
        ereport(ERROR, (errcode(ERRCODE_FEATURE_NOT_SUPPORTED),
                        errmsg("block strings are not supported in GraphQL query")));
    p->pos++;
    for (;;)
    {
        // Unsigned, because bytes from 0x80 up would be negative in a signed char and fail the
        // control character test below. As it is, multibyte text is copied through byte by byte.
        unsigned char c = (unsigned char) in[p->pos];

        if (c == '\0' || c == '\n' || c == '\r')
            ereport(ERROR, (errcode(ERRCODE_SYNTAX_ERROR), errmsg("unterminated string in GraphQL query")));
        if (c == '"')
        {
            p->pos++;
            break;
        }
        // A raw tab is the one control character a string may contain.
        if (c < 0x20 && c != '\t')
            bad_character(c);
        if (c != '\\')
        {
            appendStringInfoChar(&p->value, (char) c);
            p->pos++;
            continue;
        }
        char        e = in[p->pos + 1];

        // If the input ended right after the backslash, pos is now past the terminator. That is
        // harmless only because the default branch raises before anything more is read.
        p->pos += 2;
        switch (e)
        {
            case '"': case '\\': case '/':
                appendStringInfoChar(&p->value, e);
                break;
            case 'b':
                appendStringInfoChar(&p->value, '\b');
                break;
            case 'f':
                appendStringInfoChar(&p->value, '\f');
                break;
            case 'n':
                appendStringInfoChar(&p->value, '\n');
                break;
            case 'r':
                appendStringInfoChar(&p->value, '\r');
                break;
            case 't':
                appendStringInfoChar(&p->value, '\t');
                break;
            case 'u':
                {
                    int         cp = read_hex4(p);
                    unsigned char utf8[8];

                    // Characters above U+FFFF come as two escapes. For D83D and DE00 the sum is
                    // 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
                    if (cp >= 0xD800 && cp <= 0xDBFF)
                    {
                        /* a high surrogate must be followed by its low half */
                        if (in[p->pos] != '\\' || in[p->pos + 1] != 'u')
                            invalid_escape();
                        p->pos += 2;
                        int         lo = read_hex4(p);

                        // A low half without a high one before it is refused in the branch below,
                        // so no surrogate ever reaches unicode_to_utf8.
                        if (lo < 0xDC00 || lo > 0xDFFF)
                            invalid_escape();
                        cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
                    }
                    else if (cp >= 0xDC00 && cp <= 0xDFFF)
                        invalid_escape();
                    // The token text is handled as a C string, which a zero byte would cut short.
                    if (cp == 0)
                        ereport(ERROR, (errcode(ERRCODE_UNTRANSLATABLE_CHARACTER),
                                        errmsg("\\u0000 cannot be used in a GraphQL string")));
                    // The escape is written as UTF-8 bytes, which agree with other server
                    // encodings only in the ASCII range.
                    if (GetDatabaseEncoding() != PG_UTF8 && cp > 0x7f)
                        ereport(ERROR, (errcode(ERRCODE_UNTRANSLATABLE_CHARACTER),
                                        errmsg("unicode escapes above 007F need a UTF8 database")));
                    unicode_to_utf8((pg_wchar) cp, utf8);
                    appendBinaryStringInfo(&p->value, (const char *) utf8, pg_utf_mblen(utf8));
                    break;
                }
            default:
                if (e == '\0')
                    ereport(ERROR, (errcode(ERRCODE_SYNTAX_ERROR), errmsg("unterminated string in GraphQL query")));
                invalid_escape();
        }
    }
    p->type = TOK_STRING;
}

// Checks the number's form and copies its text unchanged. The accepted form is also a valid JSON
// number, so parse_value_as_string can write it out as it stands and no precision is lost in a
// conversion.
void
read_number(GqlParser *p)
{
    const char *in = p->input;
    int         start = p->pos;
    bool        is_float = false;

    if (in[p->pos] == '-')
        p->pos++;
    if (in[p->pos] == '0')
    {
        p->pos++;
        // 0, -0 and 0.5 pass, 01 does not.
        if (digit(in[p->pos]))
            goto bad;           /* no leading zeros */
    }
    else if (digit(in[p->pos]))
        while (digit(in[p->pos]))
            p->pos++;
    else
        goto bad;
    if (in[p->pos] == '.')
    {
        p->pos++;
        // At least one digit must follow the point, so "1." is refused; the exponent below has the
        // same rule.
        if (!digit(in[p->pos]))
            goto bad;
        while (digit(in[p->pos]))
            p->pos++;
        is_float = true;
    }
    if (in[p->pos] == 'e' || in[p->pos] == 'E')
    {
        p->pos++;
        if (in[p->pos] == '+' || in[p->pos] == '-')
            p->pos++;
        if (!digit(in[p->pos]))
            goto bad;
        while (digit(in[p->pos]))
            p->pos++;
        is_float = true;
    }
    /* 1abc or 1.2.3 are not a number followed by something else */
    if (in[p->pos] == '.' || name_start(in[p->pos]))
        goto bad;
    // Too long a number is an error rather than cut, as a shortened one would have another value.
    if (p->pos - start > GQL_MAX_TOKEN_LENGTH)
        ereport(ERROR, (errcode(ERRCODE_PROGRAM_LIMIT_EXCEEDED),
                        errmsg("number in GraphQL query exceeds %d bytes", GQL_MAX_TOKEN_LENGTH)));
    appendBinaryStringInfo(&p->value, in + start, p->pos - start);
    p->type = is_float ? TOK_FLOAT : TOK_INT;
    return;
bad:
    {
        // Includes the offending character in the message unless it is the end of the input: 01 is
        // quoted whole, and 1abc is quoted as 1a. At most 64 bytes are shown.
        int         end = p->pos + (in[p->pos] != '\0');

        ereport(ERROR, (errcode(ERRCODE_SYNTAX_ERROR),
                        errmsg("invalid number \"%.*s\" in GraphQL query", Min(end - start, 64), in + start)));
    }
}

// Replaces the current token with the next one. The buffer in p->value is reused, so text that is
// needed later must be copied before this is called.
void
parser_advance(GqlParser *p)
{
    const char *in = p->input;

    // At the end of the input the text stays empty, so an error there reports got "".
    resetStringInfo(&p->value);
    for (;;)
    {
        char        c = in[p->pos];

        // A comma is not skipped here but becomes a token, which the list loops accept after an
        // item.
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r')
            p->pos++;
        else if (c == '#')
            while (in[p->pos] != '\0' && in[p->pos] != '\n' && in[p->pos] != '\r')
                p->pos++;
        else
            break;
    }

    char        c = in[p->pos];

    switch (c)
    {
        case '\0':
            p->type = TOK_EOF;
            return;
        case '{': p->type = TOK_LBRACE; break;
        case '}': p->type = TOK_RBRACE; break;
        case '(': p->type = TOK_LPAREN; break;
        case ')': p->type = TOK_RPAREN; break;
        case '[': p->type = TOK_LBRACKET; break;
        case ']': p->type = TOK_RBRACKET; break;
        case ':': p->type = TOK_COLON; break;
        case ',': p->type = TOK_COMMA; break;
        case '"':
            read_string(p);
            return;
        default:
            if (name_start(c))
            {
                int         start = p->pos;

                while (name_start(in[p->pos]) || digit(in[p->pos]))
                    p->pos++;
                appendBinaryStringInfo(&p->value, in + start, Min(p->pos - start, GQL_MAX_TOKEN_LENGTH));
                // The whole word is compared, so trueish is an ordinary name. The three literals
                // get types of their own and therefore do not pass where TOK_NAME is required.
                if (strcmp(p->value.data, "true") == 0)
                    p->type = TOK_TRUE;
                else if (strcmp(p->value.data, "false") == 0)
                    p->type = TOK_FALSE;
                else if (strcmp(p->value.data, "null") == 0)
                    p->type = TOK_NULL;
                else
                    p->type = TOK_NAME;
                return;
            }
            if (c == '-' || digit(c))
            {
                read_number(p);
                return;
            }
            bad_character((unsigned char) c);
    }
    // Punctuation keeps its character as text just so that error messages can quote it.
    appendStringInfoChar(&p->value, c);
    p->pos++;
}

// Raises unconditionally: it does not test the current token, so callers must have found the
// mismatch already. The type serves only to word the message.
[[noreturn]] void
parser_expect(GqlParser *p, GqlTokenType type)
{
    const char *what;

    switch (type)
    {
        case TOK_LBRACE: what = "'{'"; break;
        case TOK_RBRACE: what = "'}'"; break;
        case TOK_LPAREN: what = "'('"; break;
        case TOK_RPAREN: what = "')'"; break;
        case TOK_COLON: what = "':'"; break;
        default: what = "token"; break;
    }
    ereport(ERROR, (errcode(ERRCODE_SYNTAX_ERROR),
                    errmsg("GraphQL syntax error: expected %s, got \"%s\"", what, p->value.data)));
    pg_unreachable();
}

// Steps over the token if it has the wanted type and otherwise changes nothing, which suits both
// optional commas and required punctuation.
bool
parser_match(GqlParser *p, GqlTokenType type)
{
    if (p->type != type)
        return false;
    parser_advance(p);
    return true;
}

GqlNode *
make_node(GqlNodeType type, const char *name)
{
    // Zeroed memory makes the links and the value NULL, which the sibling lists and gql_free rely
    // on.
    GqlNode    *n = (GqlNode *) palloc0(sizeof(GqlNode));

    n->type = type;
    // The name is copied because callers pass the token buffer, which the next advance overwrites.
    n->name = name ? pstrdup(name) : nullptr;
    return n;
}

// Declared ahead because objects and arrays contain values, and values can be objects or arrays.
void parse_value_as_string(GqlParser *p, StringInfo out);

// qsort passes pointers to the array's elements, which are themselves char pointers, hence the
// double indirection.
int
compare_keys(const void *a, const void *b)
{
    return strcmp(*(char *const *) a, *(char *const *) b);
}

void
parse_object_value(GqlParser *p, StringInfo out)
{
    int         nkeys = 0, cap = 8;
    char      **keys = (char **) palloc(sizeof(char *) * cap);

    parser_advance(p);          /* '{' */
    appendStringInfoChar(out, '{');
    while (p->type != TOK_RBRACE)
    {
        if (p->type == TOK_EOF)
            parser_expect(p, TOK_RBRACE);
        if (p->type != TOK_NAME && p->type != TOK_STRING)
            syntax_error("GraphQL: expected field name in object, got \"%s\"", p->value.data);
        // Room for 8 keys at first, then 16, 32 and so on, so adding keys stays cheap for large
        // objects.
        if (nkeys == cap)
            keys = (char **) repalloc(keys, sizeof(char *) * (cap *= 2));
        // Kept beyond the next advance for the duplicate check at the end.
        keys[nkeys] = pstrdup(p->value.data);
        if (nkeys > 0)
            appendStringInfoString(out, ", ");
        escape_json(out, keys[nkeys]);
        nkeys++;
        parser_advance(p);
        if (!parser_match(p, TOK_COLON))
            parser_expect(p, TOK_COLON);
        appendStringInfoString(out, ": ");
        parse_value_as_string(p, out);
        // The comma is optional, so {a: 1 b: 2} and {a: 1, b: 2} both come out as {"a": 1, "b":
        // 2}.
        parser_match(p, TOK_COMMA);
    }
    parser_advance(p);          /* '}' */
    appendStringInfoChar(out, '}');
    /* an input object names each field once */
    qsort(keys, nkeys, sizeof(char *), compare_keys);
    // Sorting has put equal names side by side, so comparing neighbours finds any repeat without
    // testing every pair. The output is already written and keeps the document's order.
    for (int i = 1; i < nkeys; i++)
        if (strcmp(keys[i - 1], keys[i]) == 0)
            syntax_error("GraphQL: field \"%s\" appears twice in an object", keys[i]);
}

void
parse_array_value(GqlParser *p, StringInfo out)
{
    bool        first = true;

    parser_advance(p);          /* '[' */
    appendStringInfoChar(out, '[');
    // An empty list is valid and gives [].
    while (p->type != TOK_RBRACKET)
    {
        if (p->type == TOK_EOF)
            parser_expect(p, TOK_RBRACKET);
        if (!first)
            appendStringInfoString(out, ", ");
        first = false;
        parse_value_as_string(p, out);
        parser_match(p, TOK_COMMA);
    }
    parser_advance(p);          /* ']' */
    appendStringInfoChar(out, ']');
}

void
parse_value_as_string(GqlParser *p, StringInfo out)
{
    // Arrays and objects nest only by coming back through here, so this one check bounds the depth
    // of both.
    check_stack_depth();
    switch (p->type)
    {
        case TOK_INT:
        case TOK_FLOAT:
            appendStringInfoString(out, p->value.data);
            break;
        case TOK_STRING:
        // An enum value has no JSON counterpart and is written as a string: RED becomes "RED".
        case TOK_NAME:
            escape_json(out, p->value.data);
            break;
        case TOK_TRUE:
        case TOK_FALSE:
        case TOK_NULL:
            appendStringInfoString(out, p->value.data);
            break;
        case TOK_LBRACKET:
            parse_array_value(p, out);
            // Returns at once because the array parser has consumed its closing bracket, as the
            // object parser has its brace; the advance at the end would swallow the following
            // token.
            return;
        case TOK_LBRACE:
            parse_object_value(p, out);
            return;
        default:
            syntax_error("GraphQL: unexpected token \"%s\" in value position", p->value.data);
    }
    parser_advance(p);
}

GqlNode *
parse_arguments(GqlParser *p)
{
    GqlNode    *first = nullptr, *last = nullptr;

    parser_advance(p);          /* '(' */
    // The body runs before the first test for ')', so an empty argument list fails the name check.
    do
    {
        if (p->type == TOK_EOF)
            parser_expect(p, TOK_RPAREN);
        if (p->type != TOK_NAME)
            syntax_error("GraphQL: expected argument name, got \"%s\"", p->value.data);
        GqlNode    *arg = make_node(GQL_ARGUMENT, p->value.data);
        StringInfoData v;

        parser_advance(p);
        if (!parser_match(p, TOK_COLON))
            parser_expect(p, TOK_COLON);
        // A new buffer for each argument, because its memory passes to the node below and is
        // released by gql_free.
        initStringInfo(&v);
        parse_value_as_string(p, &v);
        arg->value = v.data;
        // Appending through last keeps document order without walking the list.
        if (last)
            last->next = arg;
        else
            first = arg;
        last = arg;
        parser_match(p, TOK_COMMA);
    } while (p->type != TOK_RPAREN);
    parser_advance(p);          /* ')' */
    return first;
}

GqlNode    *parse_selection_set(GqlParser *p);

// Arguments and selection set are both optional, but arguments must come first. An alias such as
// a: b fails: a is taken as a field and the colon is then refused where the next field name should
// be.
GqlNode *
parse_field(GqlParser *p)
{
    if (p->type != TOK_NAME)
        syntax_error("GraphQL: expected field name, got \"%s\"", p->value.data);
    GqlNode    *field = make_node(GQL_FIELD, p->value.data);

    parser_advance(p);
    if (p->type == TOK_LPAREN)
        field->args = parse_arguments(p);
    if (p->type == TOK_LBRACE)
        field->children = parse_selection_set(p);
    return field;
}

GqlNode *
parse_selection_set(GqlParser *p)
{
    GqlNode    *first = nullptr, *last = nullptr;

    // Selection sets nest through parse_field and back to here, so this check bounds the depth of
    // fields.
    check_stack_depth();
    if (!parser_match(p, TOK_LBRACE))
        parser_expect(p, TOK_LBRACE);
    /* an empty selection set gives no fields: a table's every column */
    while (p->type != TOK_RBRACE)
    {
        if (p->type == TOK_EOF)
            parser_expect(p, TOK_RBRACE);
        GqlNode    *f = parse_field(p);

        if (last)
            last->next = f;
        else
            first = f;
        last = f;
        parser_match(p, TOK_COMMA);
    }
    parser_advance(p);          /* '}' */
    return first;
}

// Accepts a bare selection set as an unnamed query, or the word query or mutation with an optional
// name. Any other opening word is refused, and so are variable definitions, since '{' must follow
// the name.
GqlNode *
parse_document(GqlParser *p)
{
    GqlNode    *root;

    if (p->type == TOK_LBRACE)
        root = make_node(GQL_QUERY, nullptr);
    else if (p->type == TOK_NAME && (strcmp(p->value.data, "query") == 0 || strcmp(p->value.data, "mutation") == 0))
    {
        // The condition above leaves two possible words, so the first letter decides.
        root = make_node(p->value.data[0] == 'q' ? GQL_QUERY : GQL_MUTATION, nullptr);
        parser_advance(p);
        if (p->type == TOK_NAME)
        {
            root->name = pstrdup(p->value.data);
            parser_advance(p);
        }
    }
    else
        syntax_error("GraphQL: expected 'query', 'mutation', or '{', got \"%s\"", p->value.data);
    root->children = parse_selection_set(p);
    /* a second definition would make the document mean something else */
    if (p->type != TOK_EOF)
        syntax_error("GraphQL: unexpected \"%s\" after the operation", p->value.data);
    return root;
}

} // namespace

GqlNode *
gql_parse(const char *query)
{
    GqlParser   p;

    if (query == nullptr || query[0] == '\0')
        ereport(ERROR, (errcode(ERRCODE_INVALID_PARAMETER_VALUE), errmsg("GraphQL query must not be empty")));
    // Exactly 1048576 bytes are still accepted. The bound also keeps positions well within the int
    // used for pos.
    if (strlen(query) > (size_t) GQL_MAX_QUERY_LENGTH)
        ereport(ERROR, (errcode(ERRCODE_PROGRAM_LIMIT_EXCEEDED),
                        errmsg("GraphQL query exceeds maximum length of %d bytes", GQL_MAX_QUERY_LENGTH)));
    p.input = query;
    p.pos = 0;
    initStringInfo(&p.value);
    // The parse functions expect a current token, so the first one is loaded before they start.
    parser_advance(&p);
    GqlNode    *root = parse_document(&p);

    // Nothing in the tree points into the token buffer, as nodes hold copies. After an error it is
    // left to the memory context.
    pfree(p.value.data);
    return root;
}

// Frees a node with its arguments, its children and its following siblings, so a node from the
// middle of a list takes the rest with it. Siblings are handled by the loop and only nesting by
// recursion, so long lists use no extra stack. NULL is accepted.
void
gql_free(GqlNode *node)
{
    while (node != nullptr)
    {
        // Read before the node is freed.
        GqlNode    *next = node->next;

        gql_free(node->args);
        gql_free(node->children);
        if (node->name)
            pfree(node->name);
        if (node->value)
            pfree(node->value);
        pfree(node);
        node = next;
    }
}
