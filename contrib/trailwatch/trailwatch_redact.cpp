/*
 * trailwatch_redact.cpp: keeps secrets out of the audit trail.
 *
 * Statement text is masked where the server's parser says a secret is: the
 * literal after PASSWORD in role statements, the password option of user
 * mappings, values given to the extension's secret settings and the key
 * handed to audit_decrypt_log. A textual scan would have to re-implement
 * every literal form the lexer knows (doubled quotes, E'', $$…$$, U&'',
 * comments and line breaks before the literal) and misses some; the
 * parse tree does not. What cannot be parsed is masked whole: this file must
 * never let a secret through because it did not understand the text.
 */
#include "trailwatch.h"
#include "norvane/log_redact.h"

extern "C" {
#include "miscadmin.h"
#include "nodes/nodeFuncs.h"
#include "nodes/parsenodes.h"
#include "parser/parser.h"
#include "parser/scanner.h"
#include "utils/memutils.h"
}

#include <cctype>
#include <cstring>
#include <string_view>

namespace {


// A stretch of the statement to replace, in byte offsets with end exclusive. The replacement is
// kept as a pointer, not copied; the callers here pass string literals.
struct Span
{
    int         start;
    int         end;
    const char *replacement;
};

// Gathers spans while the parse tree is walked. The text is not changed until apply_spans runs, so
// the parser's offsets stay valid throughout.
struct Collector
{
    const char *text;
    int         len;
    Span       *spans;
    int         nspans;
    int         cap;
};

void
add_span(Collector *c, int start, int end, const char *replacement)
{
    // Empty, reversed or out-of-range spans are dropped here, so apply_spans need not check
    // offsets against the text.
    if (start < 0 || end <= start || end > c->len)
        return;
    if (c->nspans == c->cap)
    {
        c->cap = c->cap ? c->cap * 2 : 8;
        c->spans = c->spans ? (Span *) repalloc(c->spans, sizeof(Span) * c->cap)
                            : (Span *) palloc(sizeof(Span) * c->cap);
    }
    c->spans[c->nspans++] = {start, end, replacement};
}

/* Up to max tokens of text starting at from: their offsets in text. */
int
scan_tokens(const char *text, int from, int *locs, int max)
{
    core_yy_extra_type yyextra;
    // A lexical error is raised rather than returned, and ends up in the PG_CATCH of
    // audit_redact_sql, which masks the whole text.
    core_yyscan_t scanner = scanner_init(text + from, &yyextra, &ScanKeywords,
                                         ScanKeywordTokens);
    int         n = 0;

    while (n < max)
    {
        core_YYSTYPE yylval;
        YYLTYPE     yylloc;
        int         tok = core_yylex(&yylval, &yylloc, scanner);

        if (tok == 0)
            break;
        // The lexer counts from the string it was given, so from is added back: a token at 3 in a
        // scan from 20 is stored as 23.
        locs[n++] = from + yylloc;
    }
    scanner_finish(scanner);
    return n;
}

// The lexer decides what is blank, so comments count as blank too. A token in the gap means that
// the literal may not have ended where the hand scan stopped.
bool
only_blanks_between(const char *text, int from, int to)
{
    char       *gap = pnstrdup(text + from, to - from);
    int         loc;
    bool        blank = scan_tokens(gap, 0, &loc, 1) == 0;

    pfree(gap);
    return blank;
}

bool
is_string_literal_start(const char *p)
{
    if (p[0] == '\'' || p[0] == '$')
        return true;
    if ((p[0] == 'e' || p[0] == 'E') && p[1] == '\'')
        return true;
    return (p[0] == 'u' || p[0] == 'U') && p[1] == '&' && p[2] == '\'';
}

/* End of a quoted body starting at the opening quote at p. */
int
quoted_end(const char *text, int p, bool backslash_escapes)
{
    // Each turn reads one quoted piece; an unterminated one ends at the end of the text. For
    // 'it''s' at offset 0 the doubled quote is skipped as a pair and the piece ends at 7.
    for (;;)
    {
        p++;
        while (text[p])
        {
            // Tested before the quotes: in E'a\'b' the quote after the backslash is content, not
            // the end.
            if (backslash_escapes && text[p] == '\\' && text[p + 1])
                p += 2;
            else if (text[p] == '\'' && text[p + 1] == '\'')
                p += 2;
            else if (text[p] == '\'')
                break;
            else
                p++;
        }
        if (!text[p])
            return p;
        p++;

        /* 'a' <newline> 'b' continues the same literal */
        int         q = p;
        bool        newline = false;

        for (;;)
        {
            if (text[q] == '\n' || text[q] == '\r')
                newline = true, q++;
            else if (text[q] == ' ' || text[q] == '\t' || text[q] == '\f' || text[q] == '\v')
                q++;
            else if (newline && text[q] == '-' && text[q + 1] == '-')
            {
                while (text[q] && text[q] != '\n' && text[q] != '\r')
                    q++;
            }
            else
                break;
        }
        // Pieces join only across a line break, so 'a' 'b' on one line ends after 'a'. Returning p
        // instead of q keeps the blanks that were looked over out of the literal.
        if (!(newline && text[q] == '\''))
            return p;
        p = q;
    }
}

int
string_literal_end(const char *text, int p)
{
    // The delimiter runs from one dollar sign to the next. For $x$ab$x$ at 0, t is 2 and taglen 3;
    // the closing tag is found at 5, so the end is 8. Without a closing tag the literal takes the
    // rest of the text.
    if (text[p] == '$')
    {
        int         t = p + 1;

        while (text[t] && text[t] != '$')
            t++;
        if (!text[t])
            return (int) strlen(text);
        int         taglen = t - p + 1;
        const char *close = strstr(text + t + 1, pnstrdup(text + p, taglen));

        return close ? (int) (close - text) + taglen : (int) strlen(text);
    }
    // The added offset puts quoted_end on the opening quote: one byte past E, two past U&. A plain
    // literal has backslash escapes only when standard_conforming_strings is off.
    if (text[p] == 'e' || text[p] == 'E')
        return quoted_end(text, p + 1, true);
    if (text[p] == 'u' || text[p] == 'U')
        return quoted_end(text, p + 2, false);
    return quoted_end(text, p, !standard_conforming_strings);
}

/*
 * The end of the token at loc, never beyond the next token: a literal the
 * hand scan above ends too early is masked up to where the lexer resumes.
 */
int
token_end(Collector *c, int loc)
{
    int         locs[2];
    int         n;

    /* each call scans the rest of the text: many literals make it long */
    CHECK_FOR_INTERRUPTS();
    // The first offset is the token at loc itself, the second the one after it. With no second
    // token the end of the text is the bound.
    n = scan_tokens(c->text, loc, locs, 2);
    int         next = n == 2 ? locs[1] : c->len;
    int         end;

    if (is_string_literal_start(c->text + loc))
    {
        end = string_literal_end(c->text, loc);
        // The next token's start corrects the hand scan both ways: an end beyond it is cut back,
        // and an end before it is moved up to it unless only blanks or comments lie between.
        if (end > next)
            end = next;
        if (end < next && !only_blanks_between(c->text, end, next))
            end = next;
    }
    else
        end = next;
    // Leaves the spacing before the next token outside the mask. At least one byte remains,
    // because add_span drops an empty span.
    while (end > loc + 1 && isspace((unsigned char) c->text[end - 1]))
        end--;
    return end;
}

bool
keyword_at(const char *p, const char *kw)
{
    size_t      n = strlen(kw);

    // The character after the word must not continue an identifier, so password_x does not count
    // as password.
    return pg_strncasecmp(p, kw, n) == 0 && !isalnum((unsigned char) p[n]) && p[n] != '_';
}

/*
 * An option DefElem's location is its first keyword (PASSWORD, ENCRYPTED,
 * the option name, SET/ADD); the literal follows within a few tokens.
 */
void
mask_option_literal(Collector *c, int loc, bool role_form)
{
    int         locs[5];
    int         n;
    int         keyword = -1;

    if (loc < 0)
        return;
    n = scan_tokens(c->text, loc, locs, 5);
    // For ENCRYPTED PASSWORD 'x' the second token sets keyword and the third is the literal. The
    // role form replaces from PASSWORD to the literal's end, leaving ENCRYPTED in place; the other
    // form replaces the literal alone. PASSWORD NULL has nothing to mask and stops the search.
    for (int i = 0; i < n; i++)
    {
        const char *p = c->text + locs[i];

        if (keyword < 0 && keyword_at(p, "password"))
            keyword = locs[i];
        else if (is_string_literal_start(p))
        {
            int         end = token_end(c, locs[i]);

            if (role_form && keyword >= 0)
                add_span(c, keyword, end, "PASSWORD '***'");
            else
                add_span(c, locs[i], end, "'***'");
            return;
        }
        else if (keyword_at(p, "null"))
            return;
    }
}

void
mask_options(Collector *c, List *options, bool role_form)
{
    ListCell   *lc;

    foreach(lc, options)
    {
        DefElem    *d = (DefElem *) lfirst(lc);

        if (IsA(d, DefElem) && d->defname && strcmp(d->defname, "password") == 0)
            mask_option_literal(c, d->location, role_form);
    }
}

void
mask_constant(Collector *c, Node *n)
{
    // A cast can wrap the whole argument or the value inside a named one, so casts are peeled on
    // both sides of the name: key => 'ab'::text is a NamedArgExpr, then a TypeCast, then the
    // constant.
    if (n && IsA(n, TypeCast))
        n = ((TypeCast *) n)->arg;
    if (n && IsA(n, NamedArgExpr))
        n = (Node *) ((NamedArgExpr *) n)->arg;
    if (n && IsA(n, TypeCast))
        n = ((TypeCast *) n)->arg;
    if (n && IsA(n, A_Const) && ((A_Const *) n)->location >= 0)
    {
        int         loc = ((A_Const *) n)->location;

        add_span(c, loc, token_end(c, loc), "'***'");
    }
}

void
mask_secret_setting(Collector *c, VariableSetStmt *set)
{
    ListCell   *lc;

    if (!set || !set->name)
        return;
    /* the suite's one list of secret settings, the server log's too */
    if (norvane_secret_setting(set->name))
    {
        // SET accepts a list of values, and each is a constant of its own.
        foreach(lc, set->args)
            mask_constant(c, (Node *) lfirst(lc));
    }
}

bool
find_decrypt_calls(Node *node, void *context)
{
    Collector  *c = (Collector *) context;

    if (node == NULL)
        return false;
    if (IsA(node, FuncCall))
    {
        FuncCall   *f = (FuncCall *) node;
        // The last part of a qualified name is the function itself, so a call with a schema in
        // front matches as well.
        Node       *last = (Node *) llast(f->funcname);

        if (IsA(last, String) && strcmp(strVal(last), "audit_decrypt_log") == 0)
        {
            ListCell   *lc;
            // The key is either the second positional argument, at pos 1, or the one named key
            // wherever it stands. Named arguments advance pos too.
            int         pos = 0;

            foreach(lc, f->args)
            {
                Node       *arg = (Node *) lfirst(lc);

                if (IsA(arg, NamedArgExpr))
                {
                    if (strcmp(((NamedArgExpr *) arg)->name, "key") == 0)
                        mask_constant(c, arg);
                }
                else if (pos == 1)
                    mask_constant(c, arg);
                pos++;
            }
        }
    }
    // A walker returns true to stop the walk, so this goes on into arguments and subqueries and
    // finds nested calls.
    return raw_expression_tree_walker(node, find_decrypt_calls, context);
}

void
collect_statement(Collector *c, Node *stmt)
{
    // COPY of a plain table has no query, so the recursion below can arrive with NULL.
    if (stmt == NULL)
        return;
    // Wrappers recurse into the statement they carry, so EXPLAIN CREATE TABLE AS SELECT goes down
    // two levels before its SELECT is searched for decrypt calls.
    switch (nodeTag(stmt))
    {
        case T_CreateRoleStmt:
            mask_options(c, ((CreateRoleStmt *) stmt)->options, true);
            break;
        case T_AlterRoleStmt:
            mask_options(c, ((AlterRoleStmt *) stmt)->options, true);
            break;
        case T_CreateUserMappingStmt:
            mask_options(c, ((CreateUserMappingStmt *) stmt)->options, false);
            break;
        case T_AlterUserMappingStmt:
            mask_options(c, ((AlterUserMappingStmt *) stmt)->options, false);
            break;
        case T_AlterSystemStmt:
            mask_secret_setting(c, ((AlterSystemStmt *) stmt)->setstmt);
            break;
        case T_VariableSetStmt:
            mask_secret_setting(c, (VariableSetStmt *) stmt);
            break;
        case T_AlterRoleSetStmt:
            mask_secret_setting(c, ((AlterRoleSetStmt *) stmt)->setstmt);
            break;
        case T_AlterDatabaseSetStmt:
            mask_secret_setting(c, ((AlterDatabaseSetStmt *) stmt)->setstmt);
            break;
        case T_SelectStmt:
        case T_InsertStmt:
        case T_UpdateStmt:
        case T_DeleteStmt:
        case T_MergeStmt:
            (void) find_decrypt_calls(stmt, c);
            break;
        case T_ExplainStmt:
            collect_statement(c, ((ExplainStmt *) stmt)->query);
            break;
        case T_CreateTableAsStmt:
            collect_statement(c, ((CreateTableAsStmt *) stmt)->query);
            break;
        case T_DeclareCursorStmt:
            collect_statement(c, ((DeclareCursorStmt *) stmt)->query);
            break;
        case T_CopyStmt:
            collect_statement(c, ((CopyStmt *) stmt)->query);
            break;
        case T_PrepareStmt:
            collect_statement(c, ((PrepareStmt *) stmt)->query);
            break;
        case T_ViewStmt:
            collect_statement(c, ((ViewStmt *) stmt)->query);
            break;
        case T_CallStmt:
            (void) find_decrypt_calls((Node *) ((CallStmt *) stmt)->funccall, c);
            break;
        default:
            break;
    }
}

int
span_cmp(const void *a, const void *b)
{
    return ((const Span *) a)->start - ((const Span *) b)->start;
}

char *
apply_spans(Collector *c)
{
    StringInfoData out;
    int         pos = 0;

    // Spans arrive in the order the tree was walked, while the copy below moves only forward
    // through the text.
    qsort(c->spans, c->nspans, sizeof(Span), span_cmp);
    initStringInfo(&out);
    for (int i = 0; i < c->nspans; i++)
    {
        Span       *s = &c->spans[i];

        // With spans 10-15 and 12-20, the first writes its replacement and sets pos to 15; the
        // second only moves pos to 20, so one mask covers 10-20.
        if (s->start < pos)
        {
            /* overlapping: widen the mask rather than reveal anything */
            if (s->end > pos)
                pos = s->end;
            continue;
        }
        appendBinaryStringInfo(&out, c->text + pos, s->start - pos);
        appendStringInfoString(&out, s->replacement);
        pos = s->end;
    }
    appendStringInfoString(&out, c->text + pos);
    return out.data;
}

bool
prefix_ci(const char *p, std::string_view word)
{
    return pg_strncasecmp(p, word.data(), word.size()) == 0;
}

bool
is_hex(char ch)
{
    return isxdigit((unsigned char) ch) != 0;
}

} // namespace

char *
audit_redact_passwords(const char *text)
{
    StringInfoData out;
    const char *p = text;

    initStringInfo(&out);
    // Works on any text, since decrypted lines come through here as well as SQL. What matches no
    // pattern is copied byte by byte, and an existing PASSWORD '***' comes out unchanged.
    while (*p)
    {
        if (prefix_ci(p, "password") && p[8] == '=')
        {
            appendStringInfoString(&out, "password=***");
            p += 9;
            // The delimiter itself is kept: password=abc;x=1 becomes password=***;x=1.
            while (*p && !strchr(" \n),;", *p))
                p++;
            continue;
        }
        if (prefix_ci(p, "password") && (p[8] == ' ' || p[8] == '\t'))
        {
            const char *q = p + 8;

            while (*q == ' ' || *q == '\t')
                q++;
            if (*q == '\'' || *q == '"')
            {
                char        quote = *q++;

                while (*q && *q != quote)
                {
                    if (*q == '\\' && q[1])
                        q++;
                    q++;
                }
                if (*q)
                    q++;
                appendStringInfo(&out, "PASSWORD %c***%c", quote, quote);
                p = q;
                continue;
            }
        }
        if (prefix_ci(p, "SCRAM-SHA-256$"))
        {
            appendStringInfoString(&out, "SCRAM-SHA-256$***");
            p += 14;
            while (*p && !strchr(",\n \"'", *p))
                p++;
            continue;
        }
        if (strncmp(p, "md5", 3) == 0)
        {
            int         n = 0;

            while (is_hex(p[3 + n]))
                n++;
            // An md5 password hash has 32 hex digits after the prefix; a shorter run, as in
            // md5abc, is copied as ordinary text.
            if (n >= 32)
            {
                appendStringInfoString(&out, "md5***");
                p += 3 + n;
                continue;
            }
        }
        appendStringInfoChar(&out, *p++);
    }
    return out.data;
}

char *
audit_redact_sql(const char *text)
{
    MemoryContext caller = CurrentMemoryContext;
    // Assigned inside PG_TRY and read after it; without volatile its value could be lost when an
    // error jumps to PG_CATCH.
    char       *volatile result = NULL;

    /*
     * Everything the parse tree would mask is named in the text (PASSWORD,
     * a secret setting, audit_decrypt_log) unless spelt with Unicode
     * escapes; text with neither needs no parse.
     */
    if (!audit_text_is_sensitive(text))
        return audit_redact_passwords(text);

    PG_TRY();
    {
        // Raw parsing consults no catalogs, so a statement naming missing objects can still be
        // masked.
        List       *raw = raw_parser(text, RAW_PARSE_DEFAULT);
        Collector   c = {text, (int) strlen(text), NULL, 0, 0};
        ListCell   *lc;

        foreach(lc, raw)
            collect_statement(&c, ((RawStmt *) lfirst(lc))->stmt);
        // The line-level pass follows the spans to catch hashes and password= strings in places
        // the tree walk does not mask.
        result = audit_redact_passwords(c.nspans ? apply_spans(&c) : text);
    }
    PG_CATCH();
    {
        // CopyErrorData must not run in ErrorContext, which is current on entry, so the caller's
        // context is restored first.
        MemoryContextSwitchTo(caller);

        /* a cancel is the caller's, not a text this file failed to read */
        ErrorData  *edata = CopyErrorData();

        if (edata->sqlerrcode == ERRCODE_QUERY_CANCELED)
            PG_RE_THROW();
        FreeErrorData(edata);
        // Clears the handled error from the error stack so the caller can carry on; the NULL
        // result then becomes '***' below.
        FlushErrorState();
        result = NULL;
    }
    PG_END_TRY();

    return result ? result : pstrdup("***");
}

bool
audit_text_is_sensitive(const char *text)
{
    static constexpr std::string_view markers[] = {
        "password", "encryption_key", "audit_decrypt_log", "scram-sha-256$", "u&"};

    // Tries every position, so a marker inside a longer word counts as well. A false alarm costs
    // only a parse, while a miss would skip the tree-based masking.
    for (const char *p = text; *p; p++)
        for (std::string_view m : markers)
            if (prefix_ci(p, m))
                return true;
    return norvane_statement_reaches_secret(text);
}
