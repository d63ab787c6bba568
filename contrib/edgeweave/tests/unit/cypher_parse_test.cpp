/*
 * cypher_parse_test.cpp: the Cypher lexer and parser outside the server.
 *
 * Tokens are compared as type:text@pos-end; parse trees are printed in a
 * compact form (expressions fully parenthesised, literals as their SQL text
 * without the jsonb cast) so each case fits on a line; every error is
 * compared with its SQLSTATE, its 1-based character position and its text.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cypher_fe_support.h"

namespace {

// Feeds Cypher text to the lexer and parser and compares the result, flattened to one string, with
// the string a table expects. tokens() prints the token array, while parse() prints the tree
// through clauses(), which descends by way of clause() to patterns, projections and set items and
// from there to expr(). A CyError thrown on the way becomes a string too, so successes and
// failures share the same kind of table. Both entry points set the stack base and lex before
// anything reads the tokens. Changing how a printer spells a node changes the expected strings
// that contain it.
std::string expr(const CyExpr *e);

// Joins C strings, such as labels or relationship types, with the separator between them. NIL
// gives an empty string, because the loop then runs zero times.
std::string
strlist(List *l, const char *sep)
{
    std::string r;
    bool        first = true;

    foreach_ptr(char, s, l)
    {
        if (!first)
            r += sep;
        r += s;
        first = false;
    }
    return r;
}

// Joins printed expressions with ", ". It adds no brackets itself: expr() supplies "[...]" for a
// list and "(...)" for a call, so an empty list prints as "[]" and a call without arguments as
// "pi()".
std::string
exprlist(List *l)
{
    std::string r;
    bool        first = true;

    foreach_ptr(CyExpr, e, l)
    {
        if (!first)
            r += ", ";
        r += expr(e);
        first = false;
    }
    return r;
}

// Pairs keys and values by index, so vals needs an entry for each key. Two NIL lists print "{}",
// which is how an empty map literal appears. Keys are printed bare, so one written in backquotes
// and holding a space appears as "b c: x".
std::string
map(List *keys, List *vals)
{
    std::string r = "{";

    for (int i = 0; i < list_length(keys); i++)
    {
        if (i > 0)
            r += ", ";
        r += (char *) list_nth(keys, i);
        r += ": ";
        r += expr((CyExpr *) list_nth(vals, i));
    }
    return r + "}";
}

// Prints an expression by recursion. Each binary, unary and null test gets its own parentheses, so
// the grouping chosen by the parser can be read from the text: 1 + 2 * 3 comes out as ('1' + ('2'
// * '3')).
std::string
expr(const CyExpr *e)
{
    // Optional parts are null when the query leaves them out, for example the operand of CASE, its
    // ELSE, or the WHERE of a list comprehension. The dash keeps their place visible in the
    // output.
    if (e == nullptr)
        return "-";
    switch (e->kind)
    {
        case EK_LIT:
            {
                // A literal's str is already SQL text ending in a jsonb cast. The cast is checked
                // here and then cut off, so each literal in the tables also tests that it is there
                // without repeating it. The quotes stay, which tells the literal 'true' from a
                // variable named true.
                std::string s = e->str;
                std::string cast = "::pg_catalog.jsonb";

                EXPECT_EQ(s.substr(s.size() - cast.size()), cast);
                return s.substr(0, s.size() - cast.size());
            }
        // Null is a node kind of its own, not a literal with a cast, so it prints without quotes.
        case EK_NULL:
            return "null";
        case EK_PARAM:
            return std::string("$") + e->str;
        // The name is printed without backquotes even if the query had them: `in` comes out as in.
        case EK_VAR:
            return e->str;
        case EK_PROP:
            return expr(e->a) + "." + e->str;
        case EK_INDEX:
            return expr(e->a) + "[" + expr(e->b) + "]";
        case EK_HASLABEL:
            return expr(e->a) + ":" + strlist(e->args, ":");
        case EK_LIST:
            return "[" + exprlist(e->args) + "]";
        case EK_MAP:
            return map(e->keys, e->args);
        // The operator text is what the parser stored, not always what the query said: != is
        // printed as <>, and STARTS WITH as STARTS.
        case EK_BIN:
            return "(" + expr(e->a) + " " + e->str + " " + expr(e->b) + ")";
        case EK_UN:
            return std::string("(") + e->str + " " + expr(e->a) + ")";
        case EK_ISNULL:
            return "(" + expr(e->a) + (e->flag ? " IS NOT NULL)" : " IS NULL)");
        case EK_FUNC:
            return std::string(e->str) + "(" + (e->flag ? "DISTINCT " : "") + exprlist(e->args) + ")";
        case EK_COUNTSTAR:
            return "count(*)";
        case EK_CASE:
            {
                // The lists are parallel, with the WHEN expressions in args and the THEN results
                // in keys. Without an operand the first part is a dash, so CASE WHEN a THEN 1 END
                // would print as case(-; a => '1'; else -).
                std::string r = "case(" + expr(e->a);

                for (int i = 0; i < list_length(e->args); i++)
                    r += "; " + expr((CyExpr *) list_nth(e->args, i)) + " => " +
                        expr((CyExpr *) list_nth(e->keys, i));
                return r + "; else " + expr(e->b) + ")";
            }
        case EK_LISTCOMP:
            // The projection after the bar is kept as a one-element list in args, and NIL means
            // there is none. Hence [x IN l] prints as [x IN l WHERE - | -], which differs from a
            // comprehension that projects x itself.
            return std::string("[") + e->str + " IN " + expr(e->a) + " WHERE " + expr(e->b) +
                " | " + (e->args ? expr((CyExpr *) linitial(e->args)) : "-") + "]";
    }
    // A kind the switch does not list ends here. None of the expected strings contains a question
    // mark, so such a node fails its comparison instead of passing unnoticed.
    return "?";
}

// Prints one pattern as alternating nodes and relationships. A pattern with n nodes needs n - 1
// relationships, as each node after the first reads the one before it.
std::string
path(const PathPat *p)
{
    std::string r;

    if (p->pvar)
        r += std::string(p->pvar) + "=";
    // Zero means an ordinary pattern and 1 a single shortest path; other values print as all
    // shortest paths.
    if (p->shortest)
        r += p->shortest == 1 ? "shortest:" : "allshortest:";
    for (int i = 0; i < list_length(p->nodes); i++)
    {
        NodePat    *n = (NodePat *) list_nth(p->nodes, i);

        if (i > 0)
        {
            // Relationship i - 1 joins nodes i - 1 and i, so it is printed before node i.
            RelPat     *rel = (RelPat *) list_nth(p->rels, i - 1);

            // A dir of 1 points left and 0 points right; other values get no arrowhead at either
            // end. The query form <--> is undirected for the parser, so it prints as -[]-, the
            // same as a plain --.
            r += rel->dir == 1 ? "<-[" : "-[";
            r += rel->var ? rel->var : "";
            if (rel->types)
                r += ":" + strlist(rel->types, "|");
            // Both bounds are printed even when the query gives one or none. An open upper bound
            // is -1 and a missing lower bound is 1: * prints as *1..-1, *2 as *2..2 and *..4 as
            // *1..4.
            if (rel->varlen)
                r += "*" + std::to_string(rel->minh) + ".." + std::to_string(rel->maxh);
            if (rel->pkeys)
                r += " " + map(rel->pkeys, rel->pvals);
            r += rel->dir == 0 ? "]->" : "]-";
        }
        r += "(";
        r += n->var ? n->var : "";
        if (n->labels)
            r += ":" + strlist(n->labels, ":");
        if (n->pkeys)
            r += " " + map(n->pkeys, n->pvals);
        r += ")";
    }
    return r;
}

std::string
paths(List *l)
{
    std::string r;
    bool        first = true;

    foreach_ptr(PathPat, p, l)
    {
        if (!first)
            r += ", ";
        r += path(p);
        first = false;
    }
    return r;
}

// Prints the part shared by WITH and RETURN. The WHERE of a WITH belongs to the clause, so
// clause() adds it after this text.
std::string
projection(const Projection *p)
{
    std::string r = p->distinct ? "DISTINCT " : "";
    // A star counts as the first entry, so an item after it still gets its comma: RETURN *, 1 AS
    // one gives "*, '1' AS <one>".
    bool        first = !p->star;

    if (p->star)
        r += "*";
    foreach_ptr(ProjItem, it, p->items)
    {
        if (!first)
            r += ", ";
        // The alias stands in angle brackets because an item without AS takes its source text as
        // alias, which may hold spaces, commas or comments. The brackets show exactly where that
        // text starts and ends.
        r += expr(it->e) + " AS <" + (it->alias ? it->alias : "-") + ">";
        first = false;
    }
    if (p->order)
    {
        r += " ORDER BY ";
        // The flag is used again for the sort keys and has to be reset, or the first key would
        // follow a stray comma.
        first = true;
        foreach_ptr(SortItem, s, p->order)
        {
            if (!first)
                r += ", ";
            // Only descending order is marked, so ASC and no direction at all print alike.
            r += expr(s->e) + (s->desc ? " DESC" : "");
            first = false;
        }
    }
    if (p->skip)
        r += " SKIP " + expr(p->skip);
    if (p->limit)
        r += " LIMIT " + expr(p->limit);
    return r;
}

std::string
setitems(List *l)
{
    std::string r;
    bool        first = true;

    foreach_ptr(SetItem, s, l)
    {
        if (!first)
            r += ", ";
        // Cleared before the switch, so that each kind of item, whichever case it takes, is
        // followed by a separator.
        first = false;
        switch (s->kind)
        {
            // The forms differ only in their operator: a property takes " = " after its name, a
            // merge of a map takes " += " after the variable, and replacing all properties takes "
            // = " after the variable. Removal has no value, so its e is not read.
            case SI_PROP:
                r += std::string(s->var) + "." + s->prop + " = " + expr(s->e);
                break;
            case SI_MERGE:
                r += std::string(s->var) + " += " + expr(s->e);
                break;
            case SI_REPLACE:
                r += std::string(s->var) + " = " + expr(s->e);
                break;
            case SI_REMOVE:
                r += std::string(s->var) + "." + s->prop;
                break;
        }
    }
    return r;
}

// Needed ahead of clause() because the two call each other: a FOREACH holds a list of clauses,
// which may contain another FOREACH.
std::string clauses(List *l);

// Prints one clause and leaves out the optional parts that are null. Names are copied as stored,
// while nested expressions, patterns and items go through their own printers.
std::string
clause(const Clause *c)
{
    switch (c->kind)
    {
        case CK_MATCH:
            return std::string(c->optional ? "OPTIONAL MATCH " : "MATCH ") + paths(c->patterns) +
                (c->where ? " WHERE " + expr(c->where) : "");
        case CK_WITH:
            return "WITH " + projection(c->proj) + (c->where ? " WHERE " + expr(c->where) : "");
        case CK_RETURN:
            return "RETURN " + projection(c->proj);
        case CK_UNWIND:
            return "UNWIND " + expr(c->expr) + " AS " + c->var;
        case CK_CREATE:
            return "CREATE " + paths(c->patterns);
        case CK_MERGE:
            // The parser collects the items of repeated ON CREATE or ON MATCH parts in one list
            // per event. The text therefore shows all creation items first, whatever their order
            // in the query.
            return "MERGE " + paths(c->patterns) +
                (c->on_create ? " ON CREATE " + setitems(c->on_create) : "") +
                (c->on_match ? " ON MATCH " + setitems(c->on_match) : "");
        case CK_SET:
            return "SET " + setitems(c->items);
        case CK_REMOVE:
            return "REMOVE " + setitems(c->items);
        case CK_DELETE:
            return std::string(c->detach ? "DETACH DELETE " : "DELETE ") + exprlist(c->exprs);
        case CK_FOREACH:
            // The body follows the bar without a closing mark. In nested loops the output does not
            // show which loop a later clause belongs to, so the reader has to take that from the
            // input of the case.
            return std::string("FOREACH ") + c->var + " IN " + expr(c->expr) + " | " +
                clauses(c->body);
        case CK_CALL:
            {
                std::string r = std::string("CALL ") + c->proc + "(" + exprlist(c->exprs) + ")";

                // yields is NIL both without YIELD and for YIELD *, so the two print alike.
                // Otherwise each column is shown as name>alias, and a column without AS repeats
                // its name, as in score>score.
                if (c->yields)
                {
                    r += " YIELD";
                    foreach_ptr(YieldItem, y, c->yields)
                        r += std::string(" ") + y->name + ">" + y->alias;
                }
                return r + (c->where ? " WHERE " + expr(c->where) : "");
            }
    }
    return "?";
}

// Clauses are separated by " / ", both at the top level and inside a FOREACH body.
std::string
clauses(List *l)
{
    std::string r;
    bool        first = true;

    foreach_ptr(Clause, c, l)
    {
        if (!first)
            r += " / ";
        r += clause(c);
        first = false;
    }
    return r;
}

// Builds a context for one run. The braces zero the fields not set here, so no tokens or cursor
// carry over from an earlier case. Both strings are fresh copies made with pstrdup.
CyCtx
ctx(const char *q, int mode)
{
    CyCtx       cx{};

    cx.query = pstrdup(q);
    cx.graph = pstrdup("g");
    cx.mode = mode;
    return cx;
}

/* Every single query of the text, joined by " UNION ", or the error. */
std::string
parse(const char *q, int mode = 0)
{
    // The address of this local is the point from which check_stack_depth measures. It is set
    // again on each call because the base is shared by the whole program and the frame of an
    // earlier call no longer exists.
    char        base;

    cypher_fe_set_stack_base(&base);
    CyCtx       cx = ctx(q, mode);

    try
    {
        // The lexer runs over the whole text first, so a lexical error anywhere in the query wins
        // over a syntax error that stands before it.
        lex(&cx);
        std::string r = clauses(parse_single_query(&cx));

        while (cx.toks[cx.cur].type != TK_EOF)
        {
            // A semicolon is skipped without starting another query, so "RETURN 3 AS a;" reaches
            // the end token and the loop stops.
            if (cx.toks[cx.cur].type == TK_OP && strcmp(cx.toks[cx.cur].s, ";") == 0)
            {
                cx.cur++;
                continue;
            }
            // Steps over the UNION keyword. It needs no test of its own, because the parser itself
            // refuses other words after RETURN with "expected end of query or UNION after RETURN".
            cx.cur++;
            // ALL is skipped in any letter case and leaves no trace: UNION and UNION ALL both
            // print as " UNION ".
            if (cx.toks[cx.cur].type == TK_IDENT && pg_strcasecmp(cx.toks[cx.cur].s, "ALL") == 0)
                cx.cur++;
            r += " UNION " + clauses(parse_single_query(&cx));
        }
        return r;
    }
    catch (const CyError &e)
    {
        // The position is the 1-based character position carried by the error, not a byte offset.
        // Errors from the stack check carry 0.
        return "ERROR " + e.sqlstate + " @" + std::to_string(e.position) + ": " + e.message;
    }
}

// Prints each token with its byte offsets, the end being exclusive, up to and including the end
// token. Quotes count towards the span but not the text: the literal 'it\'s' is seven bytes long
// and prints as str:it's@0-7.
std::string
tokens(const char *q)
{
    char        base;

    cypher_fe_set_stack_base(&base);
    CyCtx       cx = ctx(q, 0);

    try
    {
        lex(&cx);
    }
    catch (const CyError &e)
    {
        return "ERROR " + e.sqlstate + " @" + std::to_string(e.position) + ": " + e.message;
    }
    // Indexed by token type, so the order must follow the TK_ values. A new type inserted among
    // them needs its name at the same index.
    static const char *const names[] = {"eof", "id", "int", "float", "str", "param", "op"};
    std::string r;

    for (int i = 0; i < cx.ntoks; i++)
    {
        const Tok  &t = cx.toks[i];

        if (i > 0)
            r += " ";
        // The backquote after the type name marks a quoted identifier. It lets `MATCH` (id`) be
        // told from the bare word MATCH (id), which matters because only the bare word can act as
        // a keyword.
        r += std::string(names[t.type]) + (t.quoted ? "`" : "") + ":" + t.s + "@" +
            std::to_string(t.pos) + "-" + std::to_string(t.end);
    }
    return r;
}

// One input and the whole string it must produce, whether that is a result or an error.
struct Case
{
    const char *in;
    const char *out;
};

TEST(CypherLex, Tokens)
{
    const Case cases[] = {
        {"", "eof:end of query@0-0"},
        {"MATCH (n) RETURN n",
         "id:MATCH@0-5 op:(@6-7 id:n@7-8 op:)@8-9 id:RETURN@10-16 id:n@17-18 eof:end of query@18-18"},
        {"1..3", "int:1@0-1 op:..@1-3 int:3@3-4 eof:end of query@4-4"},
        {"1.5 1e3 2E-4 7e+1 0 0.5", "float:1.5@0-3 float:1e3@4-7 float:2E-4@8-12 float:7e+1@13-17 "
         "int:0@18-19 float:0.5@20-23 eof:end of query@23-23"},
        {"a.b", "id:a@0-1 op:.@1-2 id:b@2-3 eof:end of query@3-3"},
        {"1.x", "int:1@0-1 op:.@1-2 id:x@2-3 eof:end of query@3-3"},
        {"<=>=<>!==~..", "op:<=@0-2 op:>=@2-4 op:<>@4-6 op:!=@6-8 op:=~@8-10 op:..@10-12 "
         "eof:end of query@12-12"},
        {"-->", "op:-@0-1 op:-@1-2 op:>@2-3 eof:end of query@3-3"},
        {"<-", "op:<@0-1 op:-@1-2 eof:end of query@2-2"},
        {"`a``b` `MATCH`", "id`:a`b@0-6 id`:MATCH@7-14 eof:end of query@14-14"},
        {"$p $1x $`a b`", "param:p@0-2 param:1x@3-6 param:a b@7-13 eof:end of query@13-13"},
        {"'it\\'s' \"q\\\"\\\\\\/\"", "str:it's@0-7 str:q\"\\/@8-17 eof:end of query@17-17"},
        {"'\\b\\f\\n\\r\\t'", "str:\b\f\n\r\t@0-12 eof:end of query@12-12"},
        {"'\\u00e9\\u20AC'", "str:\xc3\xa9\xe2\x82\xac@0-14 eof:end of query@14-14"},
        /* a surrogate pair is one character, four bytes of UTF-8 */
        {"'\\uD83D\\uDE00'", "str:\xf0\x9f\x98\x80@0-14 eof:end of query@14-14"},
        {"x // c\ny /* a * / b */ z /*/ */", "id:x@0-1 id:y@7-8 id:z@23-24 eof:end of query@31-31"},
        {"caf\xc3\xa9_1 _x", "id:caf\xc3\xa9_1@0-7 id:_x@8-10 eof:end of query@10-10"},
        {"a\t\v\f\r\nb", "id:a@0-1 id:b@6-7 eof:end of query@7-7"},
    };
    // The input is added to the failure message, since all cases share one line of code. EXPECT_EQ
    // lets the cases after a failed one still run.
    for (const Case &c : cases)
        EXPECT_EQ(tokens(c.in), c.out) << c.in;
}

TEST(CypherLex, Errors)
{
    const Case cases[] = {
        {"/* x", "ERROR 42601 @1: unterminated comment"},
        {"a /*/", "ERROR 42601 @3: unterminated comment"},
        {"`abc", "ERROR 42601 @1: unterminated quoted identifier"},
        {"x ``", "ERROR 42601 @3: empty quoted identifier"},
        {"'abc", "ERROR 42601 @1: unterminated string literal"},
        {"x 'ab\\", "ERROR 42601 @3: unterminated string literal"},
        {"'\\q'", "ERROR 42601 @2: invalid escape sequence \"\\q\""},
        {"'a\\u12'", "ERROR 42601 @3: invalid \\u escape in string literal"},
        {"'\\u12G4'", "ERROR 42601 @2: invalid \\u escape in string literal"},
        {"'\\u0000'", "ERROR 42601 @2: \\u0000 is not allowed in string literals"},
        /* lone surrogates would become bytes that are not UTF-8 */
        {"'\\uD800'", "ERROR 42601 @2: invalid \\u escape"},
        {"'ab\\uDC00x'", "ERROR 42601 @4: invalid \\u escape"},
        {"'\\uD83Dx'", "ERROR 42601 @2: invalid \\u escape"},
        {"'\\uD83D\\u0041'", "ERROR 42601 @2: invalid \\u escape"},
        {"'\\uD83D\\uD83D'", "ERROR 42601 @2: invalid \\u escape"},
        {"'\\uD83D\\n'", "ERROR 42601 @2: invalid \\u escape"},
        {"$", "ERROR 42601 @1: invalid parameter name"},
        {"a $ b", "ERROR 42601 @3: invalid parameter name"},
        {"$``", "ERROR 42601 @1: invalid parameter name"},
        {"$`ab", "ERROR 42601 @1: invalid parameter name"},
        {"x 01", "ERROR 42601 @3: invalid number \"01\""},
        {"1e", "ERROR 42601 @1: invalid number \"1e\""},
        {"12abc", "ERROR 42601 @1: invalid number \"12abc\""},
        {"1.5_", "ERROR 42601 @1: invalid number \"1.5_\""},
        {"3\xc3\xa9", "ERROR 42601 @1: invalid number \"3\xc3\xa9\""},
        {"a # b", "ERROR 42601 @3: unexpected character \"#\""},
        {"a ! b", "ERROR 42601 @3: unexpected character \"!\""},
        /* positions count characters, not bytes */
        {"'\xc3\xa9\xe2\x82\xac' #", "ERROR 42601 @6: unexpected character \"#\""},
    };
    for (const Case &c : cases)
        EXPECT_EQ(tokens(c.in), c.out) << c.in;
}

// Pins precedence and rewriting. Unary minus binds tighter than ^, and ^ groups to the left. Unary
// plus disappears, and a chained comparison becomes pairs joined by AND, so 1 < x <= 3 holds x
// twice. Strings are JSON text inside an SQL literal, so the quote in 'a"b' is escaped for JSON
// first and that backslash is then doubled in the E'' form. A doubled single quote is no escape
// but two adjacent strings.
TEST(CypherParse, Expressions)
{
    const Case cases[] = {
        {"RETURN 1 + 2 * 3", "RETURN ('1' + ('2' * '3')) AS <1 + 2 * 3>"},
        {"RETURN 1 - 2 - 3", "RETURN (('1' - '2') - '3') AS <1 - 2 - 3>"},
        {"RETURN -2 ^ 2", "RETURN ((- '2') ^ '2') AS <-2 ^ 2>"},
        {"RETURN 2 ^ 3 ^ 2", "RETURN (('2' ^ '3') ^ '2') AS <2 ^ 3 ^ 2>"},
        {"RETURN +x, - -x", "RETURN x AS <x>, (- (- x)) AS <- -x>"},
        {"RETURN a OR b XOR c AND NOT NOT d AS r",
         "RETURN (a OR (b XOR (c AND (NOT (NOT d))))) AS <r>"},
        {"RETURN 1 < x <= 3 AS r", "RETURN (('1' < x) AND (x <= '3')) AS <r>"},
        {"RETURN a = b <> c != d AS r", "RETURN (((a = b) AND (b <> c)) AND (c <> d)) AS <r>"},
        {"RETURN NOT a = b AS r", "RETURN (NOT (a = b)) AS <r>"},
        {"RETURN x IS NULL, y IS NOT NULL AS z",
         "RETURN (x IS NULL) AS <x IS NULL>, (y IS NOT NULL) AS <z>"},
        {"RETURN a + 1 IN [1, 2] AS r", "RETURN ((a + '1') IN ['1', '2']) AS <r>"},
        {"RETURN s STARTS WITH 'a' AND s ENDS WITH 'b' OR s CONTAINS 'c' OR s =~ 'd.*' AS r",
         "RETURN ((((s STARTS '\"a\"') AND (s ENDS '\"b\"')) OR (s CONTAINS '\"c\"')) OR (s =~ '\"d.*\"')) AS <r>"},
        {"RETURN n.name.first, n['k'][0], m.`weird key`, n.match AS r",
         "RETURN n.name.first AS <n.name.first>, n['\"k\"']['0'] AS <n['k'][0]>, m.weird key AS <m.`weird key`>, n.match AS <r>"},
        {"RETURN n:Person:Admin AS r, (n):X AS s", "RETURN n:Person:Admin AS <r>, n:X AS <s>"},
        {"RETURN [], [1, 'a'], {}, {a: 1, `b c`: x, 'd': null} AS r",
         "RETURN [] AS <[]>, ['1', '\"a\"'] AS <[1, 'a']>, {} AS <{}>, {a: '1', b c: x, d: null} AS <r>"},
        {"RETURN true, FALSE, Null AS r",
         "RETURN 'true' AS <true>, 'false' AS <FALSE>, null AS <r>"},
        {"RETURN $p, $`x y` AS r", "RETURN $p AS <$p>, $x y AS <r>"},
        {"RETURN count(*), COUNT(DISTINCT x), Coalesce(a, b), pi() AS r",
         "RETURN count(*) AS <count(*)>, count(DISTINCT x) AS <COUNT(DISTINCT x)>, coalesce(a, b) AS <Coalesce(a, b)>, pi() AS <r>"},
        {"RETURN CASE WHEN a THEN 1 WHEN b THEN 2 ELSE 3 END AS r",
         "RETURN case(-; a => '1'; b => '2'; else '3') AS <r>"},
        {"RETURN CASE x WHEN 1 THEN 'one' END AS r", "RETURN case(x; '1' => '\"one\"'; else -) AS <r>"},
        {"RETURN [x IN l WHERE x > 1 | x * 2] AS a, [x IN l] AS b, [y IN [1] | y] AS c",
         "RETURN [x IN l WHERE (x > '1') | (x * '2')] AS <a>, [x IN l WHERE - | -] AS <b>, [y IN ['1'] WHERE - | y] AS <c>"},
        {"RETURN [in, x] AS r", "ERROR 42601 @9: syntax error: expected expression, found \"in\""},
        {"RETURN `in` AS r", "RETURN in AS <r>"},
        {"RETURN 'a\"b' AS r", "RETURN E'\"a\\\\\"b\"' AS <r>"},
        {"RETURN 'it''s' AS r", "ERROR 42601 @12: syntax error: expected end of query or UNION after RETURN, found 's'"},
        {"RETURN 1  +  /* c */ 2 AS r, x  +  /* c */ 2", "RETURN ('1' + '2') AS <r>, (x + '2') AS <x  +  /* c */ 2>"},
        /* a float keeps a fraction in its JSON text, whatever the token looks like */
        {"RETURN 1e3, 5.0, 1.50, 2.5e-7, 1e20, 0.1 AS r",
         "RETURN '1000.0' AS <1e3>, '5.0' AS <5.0>, '1.5' AS <1.50>, '0.00000025' AS <2.5e-7>, "
         "'100000000000000000000.0' AS <1e20>, '0.1' AS <r>"},
        {"RETURN 1e400 AS r", "ERROR 22003 @8: floating-point number 1e400 is out of range"},
        /* the smallest integer is one literal; other negations stay operators */
        {"RETURN -9223372036854775808, -(9223372036854775808), -9223372036854775807 AS r",
         "RETURN '-9223372036854775808' AS <-9223372036854775808>, '-9223372036854775808' AS "
         "<-(9223372036854775808)>, (- '9223372036854775807') AS <r>"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(parse(c.in), c.out) << c.in;
}

// Covers reading clauses in the default mode. A query that ends in CALL gets a RETURN made from
// the procedure's output columns, or from the yielded ones if YIELD names them, which is why the
// output can hold a clause the input lacks. Procedure names match in any letter case but keep the
// spelling of the query.
TEST(CypherParse, Clauses)
{
    const Case cases[] = {
        {"match (n:Person {name: 'A'}) where n.age > 3 return n",
         "MATCH (n:Person {name: '\"A\"'}) WHERE (n.age > '3') / RETURN n AS <n>"},
        {"MATCH (`MATCH`) RETURN `MATCH`", "MATCH (MATCH) / RETURN MATCH AS <MATCH>"},
        {"OPTIONAL MATCH (a)-->(b), (c)<--(d)--(e)<-->(f) RETURN *",
         "OPTIONAL MATCH (a)-[]->(b), (c)<-[]-(d)-[]-(e)-[]-(f) / RETURN *"},
        {"MATCH (a)-[r:KNOWS|:LIKES|HATES {w: 1}]->(b) RETURN r",
         "MATCH (a)-[r:KNOWS|LIKES|HATES {w: '1'}]->(b) / RETURN r AS <r>"},
        {"MATCH (a)-[*]->(b) RETURN a", "MATCH (a)-[*1..-1]->(b) / RETURN a AS <a>"},
        {"MATCH (a)-[*2]->(b) RETURN a", "MATCH (a)-[*2..2]->(b) / RETURN a AS <a>"},
        {"MATCH (a)-[*0..3]->(b) RETURN a", "MATCH (a)-[*0..3]->(b) / RETURN a AS <a>"},
        {"MATCH (a)-[*2..]->(b) RETURN a", "MATCH (a)-[*2..-1]->(b) / RETURN a AS <a>"},
        {"MATCH (a)-[*..4]->(b) RETURN a", "MATCH (a)-[*1..4]->(b) / RETURN a AS <a>"},
        {"MATCH (a)-[r*..]->(b) RETURN a", "MATCH (a)-[r*1..-1]->(b) / RETURN a AS <a>"},
        {"MATCH (a)-[:T*10000]->(b) RETURN a", "MATCH (a)-[:T*10000..10000]->(b) / RETURN a AS <a>"},
        {"MATCH p = (a)-->(b) RETURN p", "MATCH p=(a)-[]->(b) / RETURN p AS <p>"},
        {"MATCH p = shortestPath((a)-[*]-(b)), allshortestpaths((c)-->(d)) RETURN p",
         "MATCH p=shortest:(a)-[*1..-1]-(b), allshortest:(c)-[]->(d) / RETURN p AS <p>"},
        {"MATCH (n) WITH n, n.x AS x WHERE x > 1 RETURN DISTINCT x ORDER BY x DESC, n.y ASC SKIP 1 LIMIT 2",
         "MATCH (n) / WITH n AS <n>, n.x AS <x> WHERE (x > '1') / RETURN DISTINCT x AS <x> ORDER BY x DESC, n.y SKIP '1' LIMIT '2'"},
        {"WITH * RETURN *, 1 AS one", "WITH * / RETURN *, '1' AS <one>"},
        {"UNWIND [1, 2] AS x RETURN x ORDER BY x DESCENDING", "UNWIND ['1', '2'] AS x / RETURN x AS <x> ORDER BY x DESC"},
        {"RETURN 1 AS a UNION RETURN 2 AS a UNION ALL RETURN 3 AS a;",
         "RETURN '1' AS <a> UNION RETURN '2' AS <a> UNION RETURN '3' AS <a>"},
        {"CALL db.labels()", "CALL db.labels() / RETURN label AS <label>"},
        {"call DB.LABELS", "CALL DB.LABELS() / RETURN label AS <label>"},
        {"CALL algo.pageRank() YIELD score", "CALL algo.pageRank() YIELD score>score / RETURN score AS <score>"},
        {"CALL algo.shortestPath(1, 2) YIELD *", "CALL algo.shortestPath('1', '2') / RETURN step AS <step>, node AS <node>, cost AS <cost>"},
        {"CALL algo.bfs($s, 2) YIELD node AS n, depth WHERE depth > 0 RETURN n",
         "CALL algo.bfs($s, '2') YIELD node>n depth>depth WHERE (depth > '0') / RETURN n AS <n>"},
        {"MATCH (n) CALL algo.degree() YIELD node RETURN node", "MATCH (n) / CALL algo.degree() YIELD node>node / RETURN node AS <node>"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(parse(c.in), c.out) << c.in;
}

// Runs with mode 1, in which writing clauses are accepted and a query may end in one without a
// RETURN. The last case shows that a space inside += is refused: the error points at the plus
// sign, character 17.
TEST(CypherParse, WriteClauses)
{
    const Case cases[] = {
        {"CREATE (a:P {id: 1})-[:K]->(b:P), (c)", "CREATE (a:P {id: '1'})-[:K]->(b:P), (c)"},
        {"MERGE (a:P {id: 1}) ON CREATE SET a.x = 1 ON MATCH SET a.y = 2, a += {z: 3} ON CREATE SET a = {}",
         "MERGE (a:P {id: '1'}) ON CREATE a.x = '1', a = {} ON MATCH a.y = '2', a += {z: '3'}"},
        {"MATCH (a) SET a.x = 1, a += $m, a = {} RETURN a",
         "MATCH (a) / SET a.x = '1', a += $m, a = {} / RETURN a AS <a>"},
        {"MATCH (a) REMOVE a.x, a.y", "MATCH (a) / REMOVE a.x, a.y"},
        {"MATCH (a) DETACH DELETE a, b DELETE c", "MATCH (a) / DETACH DELETE a, b / DELETE c"},
        {"FOREACH (x IN [1] | CREATE (a {v: x}) FOREACH (y IN [x] | MERGE (b)) SET b.v = 1)",
         "FOREACH x IN ['1'] | CREATE (a {v: x}) / FOREACH y IN [x] | MERGE (b) / SET b.v = '1'"},
        {"MATCH (a) SET a + = {}", "ERROR 42601 @17: syntax error: expected \".\", \"=\" or \"+=\", found \"+\""},
    };
    for (const Case &c : cases)
        EXPECT_EQ(parse(c.in, 1), c.out) << c.in;
}

// Pins the code, position and text of each parser error. An error at the end of the query points
// one past the last character: "MATCH (n)" has nine, so it reports 10. The found part shows a
// string in its own single quotes and other tokens in double quotes.
TEST(CypherParse, Errors)
{
    struct ECase
    {
        const char *in;
        // Selects which clauses are allowed, so one text can fail in different ways. CREATE after
        // a finished RETURN is unsupported in mode 0, which is read-only, but a syntax error in
        // mode 1. Mode 2 refuses SET because the query has a UNION.
        int         mode;
        const char *out;
    };
    const ECase cases[] = {
        {"", 0, "ERROR 42601 @1: query must end with a RETURN clause"},
        {"MATCH (n)", 0, "ERROR 42601 @10: query must end with a RETURN clause"},
        {"MATCH (n) ;", 0, "ERROR 42601 @11: query must end with a RETURN clause"},
        {"OPTIONAL (n) RETURN n", 0, "ERROR 42601 @10: syntax error: expected MATCH, found \"(\""},
        {"MATCH (n) RETURN n MATCH (m)", 0,
         "ERROR 42601 @20: syntax error: expected end of query or UNION after RETURN, found \"MATCH\""},
        {"MATCH (n) RETURN n CREATE (m)", 0,
         "ERROR 0A000 @20: CREATE is not supported: graph_cypher is read-only"},
        {"MATCH (n) RETURN n CREATE (m)", 1,
         "ERROR 42601 @20: syntax error: expected end of query or UNION after RETURN, found \"CREATE\""},
        {"MATCH (n) detach DELETE n", 0, "ERROR 0A000 @11: DETACH is not supported: graph_cypher is read-only"},
        {"MATCH (n) set n.x = 1", 2, "ERROR 0A000 @11: SET cannot be used in a query with UNION"},
        {"LOAD CSV FROM 'x' AS l", 1, "ERROR 0A000 @1: LOAD is not supported"},
        {"FOO (n)", 0, "ERROR 42601 @1: syntax error: expected MATCH, OPTIONAL MATCH, WITH, UNWIND, CALL or RETURN, found \"FOO\""},
        {"FOO (n)", 1, "ERROR 42601 @1: syntax error: expected MATCH, OPTIONAL MATCH, WITH, UNWIND, CALL, CREATE, MERGE, SET, REMOVE, DELETE, FOREACH or RETURN, found \"FOO\""},
        {"MATCH (n) WITH n.x RETURN 1", 0, "ERROR 42601 @16: expression in WITH must be aliased (use AS)"},
        {"MATCH (n) WITH n, count(*) RETURN 1", 0, "ERROR 42601 @19: expression in WITH must be aliased (use AS)"},
        {"UNWIND [1] x RETURN x", 0, "ERROR 42601 @12: syntax error: expected AS, found \"x\""},
        {"UNWIND [1] AS match RETURN 1", 0, "ERROR 42601 @15: syntax error: expected variable name, found \"match\""},
        {"CALL { RETURN 1 } RETURN 1", 0, "ERROR 0A000 @6: CALL subqueries (CALL { ... }) are not supported"},
        {"CALL db.labels() WHERE x RETURN 1", 0, "ERROR 42601 @18: WHERE after CALL requires YIELD"},
        {"CALL (x)", 0, "ERROR 42601 @6: syntax error: expected procedure name, found \"(\""},
        {"CALL db.labels() YIELD 1", 0, "ERROR 42601 @24: syntax error: expected procedure output column, found \"1\""},
        {"CALL nope.proc()", 0, "ERROR 42883 @1: unknown procedure nope.proc(); available procedures: algo.bfs, "
         "algo.connectedComponents, algo.degree, algo.neighbors, algo.pageRank, algo.shortestPath, "
         "algo.temporalPaths, db.labels, db.propertyKeys, db.relationshipTypes, edgeweave.labels, "
         "edgeweave.procedures, edgeweave.propertyKeys, edgeweave.relationshipTypes"},
        {"MATCH (a)-[*3..2]->(b) RETURN a", 0, "ERROR 22023 @16: upper hop bound 2 is smaller than lower bound 3"},
        {"MATCH (a)-[*10001]->(b) RETURN a", 0, "ERROR 22023 @13: hop count 10001 out of range"},
        {"MATCH (a)-[*99999999999999999999]->(b) RETURN a", 0,
         "ERROR 22023 @13: hop count 99999999999999999999 out of range"},
        {"MATCH (a)-[*1.5]->(b) RETURN a", 0, "ERROR 42601 @13: syntax error: expected hop count, found \"1.5\""},
        {"MATCH (a)-[:1]->(b) RETURN a", 0, "ERROR 42601 @13: syntax error: expected relationship type, found \"1\""},
        {"MATCH (a:'x') RETURN a", 0, "ERROR 42601 @10: syntax error: expected label, found 'x'"},
        {"MATCH (a $p) RETURN a", 0,
         "ERROR 0A000 @10: parameter maps in patterns are not supported; use {key: $param}"},
        {"MATCH (a {x: 1, x: 2}) RETURN a", 0, "ERROR 42601 @17: duplicate map key \"x\""},
        {"MATCH (a {1: 2}) RETURN a", 0, "ERROR 42601 @11: syntax error: expected property key, found \"1\""},
        {"MATCH (a)-(b) RETURN a", 0, "ERROR 42601 @11: syntax error: expected \"-\", found \"(\""},
        {"MATCH (a)-[r]-(b RETURN a", 0, "ERROR 42601 @18: syntax error: expected \")\", found \"RETURN\""},
        {"MATCH shortestPath((a)-->(b)-->(c)) RETURN a", 0,
         "ERROR 42601 @7: shortestPath() requires a pattern with exactly one relationship"},
        {"MATCH p = ALLshortestPaths((a)) RETURN a", 0,
         "ERROR 42601 @11: ALLshortestPaths() requires a pattern with exactly one relationship"},
        {"CREATE p = (a)", 1, "ERROR 0A000 @8: named paths are only supported in MATCH"},
        {"MERGE shortestPath((a)-->(b))", 1, "ERROR 0A000 @7: shortestPath() is only supported in MATCH"},
        {"MERGE (a) ON DELETE SET a.x = 1", 1, "ERROR 42601 @14: syntax error: expected CREATE or MATCH after ON, found \"DELETE\""},
        {"MERGE (a) ON CREATE a.x = 1", 1, "ERROR 42601 @21: syntax error: expected SET, found \"a\""},
        {"MATCH (a) SET a:L", 1, "ERROR 0A000 @16: setting labels is not supported (a label is a table)"},
        {"MATCH (a) SET a.", 1, "ERROR 42601 @17: syntax error: expected property name, found end of query"},
        {"MATCH (a) REMOVE a:L", 1, "ERROR 0A000 @19: removing labels is not supported (a label is a table)"},
        {"MATCH (a) REMOVE a", 1, "ERROR 42601 @19: syntax error: expected \".\", found end of query"},
        {"MATCH (a) DETACH a", 1, "ERROR 42601 @18: syntax error: expected DELETE, found \"a\""},
        {"FOREACH (x IN [1] | MATCH (a))", 1,
         "ERROR 42601 @21: syntax error: expected CREATE, MERGE, SET, REMOVE, DELETE or FOREACH inside FOREACH, found \"MATCH\""},
        {"FOREACH (x IN [1] | )", 1,
         "ERROR 42601 @21: syntax error: expected CREATE, MERGE, SET, REMOVE, DELETE or FOREACH inside FOREACH, found \")\""},
        {"FOREACH (x IN [1] CREATE (a))", 1, "ERROR 42601 @19: syntax error: expected \"|\", found \"CREATE\""},
        {"RETURN", 0, "ERROR 42601 @7: syntax error: expected expression, found end of query"},
        {"RETURN 1 +", 0, "ERROR 42601 @11: syntax error: expected expression, found end of query"},
        {"RETURN (1", 0, "ERROR 42601 @10: syntax error: expected \")\", found end of query"},
        {"RETURN CASE END", 0, "ERROR 42601 @13: syntax error: expected WHEN, found \"END\""},
        {"RETURN CASE WHEN 1 2 END", 0, "ERROR 42601 @20: syntax error: expected THEN, found \"2\""},
        {"RETURN x STARTS 'a'", 0, "ERROR 42601 @17: syntax error: expected WITH, found 'a'"},
        {"RETURN x IS 1", 0, "ERROR 42601 @13: syntax error: expected NULL, found \"1\""},
        {"RETURN a.1", 0, "ERROR 42601 @10: syntax error: expected property name, found \"1\""},
        {"RETURN $x.", 0, "ERROR 42601 @11: syntax error: expected property name, found end of query"},
        {"RETURN a: ", 0, "ERROR 42601 @11: syntax error: expected label, found end of query"},
        {"RETURN l[1..2]", 0, "ERROR 0A000 @11: list slices are not supported"},
        {"RETURN l[..2]", 0, "ERROR 0A000 @10: list slices are not supported"},
        {"RETURN exists { MATCH (n) }", 0, "ERROR 0A000 @8: subquery expressions (exists { ... }) are not supported"},
        {"RETURN COUNT {(n)}", 0, "ERROR 0A000 @8: subquery expressions (COUNT { ... }) are not supported"},
        {"MATCH (a) WHERE (a)-->(b) RETURN a", 0, "ERROR 0A000 @17: pattern expressions are not supported in expressions"},
        {"MATCH (a) WHERE (a)<-[:T]-(b) RETURN a", 0, "ERROR 0A000 @17: pattern expressions are not supported in expressions"},
        {"MATCH (a) WHERE (a)-[:T]-(b) RETURN a", 0, "ERROR 0A000 @17: pattern expressions are not supported in expressions"},
        {"RETURN $`x", 0, "ERROR 42601 @8: invalid parameter name"},
        {"RETURN [1, 2", 0, "ERROR 42601 @13: syntax error: expected \"]\", found end of query"},
        {"RETURN {a 1}", 0, "ERROR 42601 @11: syntax error: expected \":\", found \"1\""},
        {"RETURN f(1 2)", 0, "ERROR 42601 @12: syntax error: expected \")\", found \"2\""},
        /* positions after multibyte characters count each character once */
        {"RETURN '\xc3\xa9\xc3\xa9' +", 0, "ERROR 42601 @14: syntax error: expected expression, found end of query"},
        {"MATCH (\xe2\x82\xac) RETURN \xe2\x82\xac \xe2\x82\xac", 0,
         "ERROR 42601 @20: syntax error: expected end of query or UNION after RETURN, found \"\xe2\x82\xac\""},
    };
    for (const ECase &c : cases)
        EXPECT_EQ(parse(c.in, c.mode), c.out) << c.in;
}

/* Unbounded nesting ends in the stack check, not in a crash. */
TEST(CypherParse, DeepNesting)
{
    // Each opener drives its own kind of recursion, and none is ever closed. A kind that recursed
    // without reaching the stack check would overrun the real stack or give another message.
    for (const char *open : {"(", "[", "-", "NOT ", "{a:", "CASE WHEN "})
    {
        std::string q = "RETURN ";

        // The check allows 1 MiB, or 1048576 bytes. Spread over 200000 levels that is about five
        // bytes a level, less than a call needs, so the limit is reached well before the input
        // ends.
        for (int i = 0; i < 200000; i++)
            q += open;
        // The position is 0 because check_stack_depth throws the error itself and has no query
        // position to convert, unlike cy_error, which reports at least 1.
        EXPECT_EQ(parse(q.c_str()), "ERROR 54001 @0: stack depth limit exceeded") << open;
    }
    std::string q = "FOREACH (x IN [] | ";

    for (int i = 0; i < 100000; i++)
        q += "FOREACH (x IN [] | ";
    // Clauses nest through a different path from expressions, so they are tested separately. Mode
    // 1 is needed, as FOREACH is a writing clause and read-only mode would not get as far as the
    // nesting.
    EXPECT_EQ(parse(q.c_str(), 1), "ERROR 54001 @0: stack depth limit exceeded");
}

}   /* namespace */
