/*
 * dapi_parse_test.cpp: the data API's query grammar and header parsers,
 * linked against the frontend allocation helpers (no server needed).
 *
 * Parsed records are printed in a compact canonical form so each case fits
 * on one line:
 *   field    name->'key'->>0        quoted keys in '', array indexes bare
 *   item     alias:col::cast.sum()::cast, count(), rel!inner!hint{items},
 *            ...rel{items}, *
 *   filter   field [not.]op[(any|all|config)] 'value' (is: the word)
 *   logic    [not.]and(child, child)
 *   order    field [desc] [nullsfirst|nullslast], ...
 *   key      [path,segments] last
 *   params   'key'='value' ...
 */
/* GoogleTest first: the server headers define macros (Max, gettext) that
 * its templates would trip over. */
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "../../dataapi/restapi_dapi.h"

using namespace std::string_literals;

namespace {

// Picks the parser that run() calls for a table row. The three logic kinds share one parser and
// differ only in the two flags passed to it.
enum class Kind
{
    select, field, filter, logic_and, logic_or, logic_not_or, order, key,
    columns, query, prefer, range, integer, cast, decode,
};

// Repeats s n times, giving an empty string when n is zero or less. The tables use it to build
// inputs that sit exactly at a nesting, path or count limit, or one step past it.
std::string
rep(std::string_view s, int n)
{
    std::string r;
    for (int i = 0; i < n; i++)
        r += s;
    return r;
}

// Rebuilds the path from the parsed steps, so the arrow shows as_text and the quoting shows
// is_index: data->0 prints the 0 bare, data->"0" prints it as '0'. A key is not escaped, so one
// that itself holds quotes, as in data->>'x', prints as ''x''.
std::string
show_field(const DapiField &f)
{
    std::string r = f.name ? f.name : "<null>";
    for (int i = 0; i < f.njson; i++)
    {
        r += f.json[i].as_text ? "->>" : "->";
        r += f.json[i].is_index ? std::string(f.json[i].key) : "'"s + f.json[i].key + "'";
    }
    return r;
}

// Declared ahead because show_item and show_items call each other to walk nested embeds.
std::string show_items(const DapiItem *items, int n);

// Prints one select item in a fixed order of parts, whatever order the input used. Stars and
// embeds return from inside the switch; only counts and columns fall out of it to the aggregate
// cast and the implicit mark at the end.
std::string
show_item(const DapiItem &it)
{
    // The s suffix makes the colon a std::string, so the plus joins text; two plain char pointers
    // could not be added.
    std::string r = it.alias ? it.alias + ":"s : "";
    switch (it.kind)
    {
        case DAPI_ITEM_STAR:
            return r + "*";
        case DAPI_ITEM_COUNT:
            r += "count()";
            break;
        case DAPI_ITEM_COLUMN:
            // The column's own cast comes before the aggregate and agg_cast after it, which keeps
            // the two apart: amount::numeric.avg() casts the input, amount.sum()::int8 casts the
            // result.
            r += show_field(it.field);
            if (it.cast)
                r += "::"s + it.cast;
            if (it.agg)
                r += "."s + it.agg + "()";
            break;
        case DAPI_ITEM_SPREAD:
        // The join mark is printed before the hint even when the input had them the other way
        // round, so author!fk!left(...) is expected as author!left!fk{...}. Without either join
        // value no mark is printed.
        case DAPI_ITEM_EMBED:
            r += it.kind == DAPI_ITEM_SPREAD ? "..." : "";
            r += it.rel;
            r += it.join == DAPI_JOIN_INNER ? "!inner" : it.join == DAPI_JOIN_LEFT ? "!left" : "";
            if (it.hint)
                r += "!"s + it.hint;
            // Braces replace the input's parentheses, so an embed cannot be mistaken for a count()
            // or aggregate call. An embed with no items prints {}, which is how "count"() is seen
            // to be a resource called count.
            return r + "{" + show_items(it.items, it.nitems) + "}";
    }
    if (it.agg_cast)
        r += "::"s + it.agg_cast;
    // No row of the accepted table expects this mark, so a parser that set the flag on one of
    // those counts or columns would fail the comparison.
    if (it.implicit_count)
        r += "<implicit>";
    return r;
}

// Joins the items with a bare comma and gives an empty string for n of zero. The "*" expected for
// an empty select list therefore has to come from a real star item made by the parser.
std::string
show_items(const DapiItem *items, int n)
{
    std::string r;
    for (int i = 0; i < n; i++)
        r += (i ? "," : "") + show_item(items[i]);
    return r;
}

// Prints field, negation, operator, quantifier and configuration, then the operand. For the is
// operator the operand is the word chosen by isval, and f.value is not looked at.
std::string
show_filter(const DapiFilter &f)
{
    // Indexed directly by isval, so the words must stay in the order of the values that field can
    // take. There is no bounds check, and a new value needs a word here.
    static const char *const is_words[] = {"null", "not null", "true", "false", "unknown"};
    std::string r = show_field(f.field) + " " + (f.negate ? "not." : "") + dapi_op_name(f.op);
    if (f.quant != DAPI_QUANT_NONE)
        r += f.quant == DAPI_QUANT_ANY ? "(any)" : "(all)";
    if (f.config)
        r += "("s + f.config + ")";
    if (f.op == DAPI_OP_IS)
        return r + " " + is_words[f.isval];
    // A null value prints as '<null>' and an empty one as '', so "eq." must give an empty string
    // and not a missing one.
    return r + " '" + (f.value ? f.value : "<null>") + "'";
}

// Prints a condition tree depth first. A leaf hands its negation to show_filter, which puts it
// before the operator, as in a not.eq '1'; a group prints it in front, as in not.and(...).
std::string
show_cond(const DapiCond &c)
{
    if (c.kind == DAPI_COND_FILTER)
        return show_filter(c.filter);
    // A kind that is neither a filter nor AND is printed as or(.
    std::string r = (c.negate ? "not."s : ""s) + (c.kind == DAPI_COND_AND ? "and(" : "or(");
    for (int i = 0; i < c.nchildren; i++)
        r += (i ? ", " : "") + show_cond(c.children[i]);
    return r + ")";
}

// What run() reports for one input, in a form the tests can compare without knowing the record
// type.
struct Outcome
{
    bool        ok;
    std::string shown;          /* the record, when ok */
    std::string err;            /* the message, when not ok ("" if none) */
};

// Calls the parser chosen by kind and turns its output record into text. Output variables such as
// items and n are left unset until the parser fills them, so those cases read them only after it
// has returned true.
Outcome
run(Kind kind, std::string_view input)
{
    // Apart from decode, the parsers get only this pointer, so the view must be NUL-terminated.
    // The tests pass std::string objects, which guarantee that; a view of part of a string would
    // let a parser run on past its end.
    const char *text = input.data();
    // Stays null when a parser fails without giving a message or has no message argument. The last
    // lines of run() then leave Outcome.err empty.
    const char *err = nullptr;
    Outcome o{false, "", ""};

    switch (kind)
    {
        case Kind::select:
        {
            DapiItem *items;
            int n;
            o.ok = dapi_parse_select(text, &items, &n, &err);
            if (o.ok)
                o.shown = show_items(items, n);
            break;
        }
        case Kind::field:
        {
            DapiField f;
            o.ok = dapi_parse_field(text, &f, &err);
            if (o.ok)
                o.shown = show_field(f);
            break;
        }
        case Kind::filter:
        {
            /* the key side belongs to the caller and must survive */
            DapiFilter f{};
            // The expected texts start with k, so a parser that cleared or replaced the name would
            // fail the filter cases; a cleared one would print as <null>.
            f.field.name = "k";
            o.ok = dapi_parse_filter(text, &f, &err);
            if (o.ok)
                o.shown = show_filter(f);
            break;
        }
        case Kind::logic_and:
        case Kind::logic_or:
        case Kind::logic_not_or:
        {
            DapiCond c;
            // The first flag selects AND over OR and the second negates the whole group. logic_or
            // passes false and false; logic_not_or passes false and true, and its expected text
            // starts with not.or(.
            o.ok = dapi_parse_logic(text, kind == Kind::logic_and,
                                    kind == Kind::logic_not_or, &c, &err);
            if (o.ok)
                o.shown = show_cond(c);
            break;
        }
        case Kind::order:
        {
            DapiOrder *orders;
            int n;
            o.ok = dapi_parse_order(text, &orders, &n, &err);
            // Testing o.ok first keeps n from being read when the parser failed and may not have
            // set it.
            for (int i = 0; o.ok && i < n; i++)
                o.shown += (i ? ", " : "") + show_field(orders[i].field) +
                    (orders[i].desc ? " desc" : "") +
                    (orders[i].nulls == 1 ? " nullsfirst" : orders[i].nulls == 2 ? " nullslast" : "");
            break;
        }
        case Kind::key:
        {
            DapiKey k;
            o.ok = dapi_parse_key(text, &k, &err);
            if (o.ok)
            {
                // The brackets are printed even for an empty path, so "order" gives "[] order". In
                // a."b.c".not.or the quoted dot does not split, which leaves the path a, b.c, not
                // and the last part or.
                o.shown = "[";
                for (int i = 0; i < k.npath; i++)
                    o.shown += (i ? "," : "") + std::string(k.path[i]);
                o.shown += "] "s + k.last;
            }
            break;
        }
        case Kind::columns:
        {
            const char **cols;
            int n;
            o.ok = dapi_parse_columns(text, &cols, &n, &err);
            // A bar separates the names because the input's own separator is a comma; a list that
            // was not split would show up as a difference.
            for (int i = 0; o.ok && i < n; i++)
                o.shown += (i ? "|" : "") + std::string(cols[i]);
            break;
        }
        case Kind::query:
        {
            DapiParam *params;
            int n;
            o.ok = dapi_parse_query_string(text, &params, &n, &err);
            // Key and value are quoted so that empty ones stay visible: "b" without an equals sign
            // prints 'b'=''. Repeated keys each keep their own entry, in input order. No expected
            // text contains <used>, so the parser must leave that flag clear.
            for (int i = 0; o.ok && i < n; i++)
                o.shown += (i ? " '" : "'") + std::string(params[i].key) + "'='" +
                    params[i].value + "'" + (params[i].used ? "<used>" : "");
            break;
        }
        case Kind::prefer:
        {
            // Declared without an initializer, and the lines below read many of its fields, so the
            // parser has to give them their unset values too, even for a header with no tokens.
            DapiPrefer p;
            std::string r;
            dapi_parse_prefer(text, &p);
            // This parser returns no status, so the kind belongs only in the accepted table. A bad
            // preference shows up through the invalid field instead: "max-affected=abc,foo" prints
            // invalid='max-affected=abc', the offending token itself.
            o.ok = true;
            // Zero means the preference was not given and is left out; other values are printed as
            // numbers, for instance ret=3 for return=representation and ret=2 for
            // return=headers-only.
            if (p.ret)
                r += " ret=" + std::to_string(p.ret);
            if (p.count)
                r += " count=" + std::to_string(p.count);
            if (p.resolution)
                r += " resolution=" + std::to_string(p.resolution);
            if (p.missing_default)
                r += " missing_default";
            if (p.params_single)
                r += " params_single";
            if (p.tx)
                r += " tx=" + std::to_string(p.tx);
            if (p.strict)
                r += " strict";
            // Here -1 and not zero marks an absent value, so a limit of 0 would still be printed.
            if (p.max_affected != -1)
                r += " max_affected=" + std::to_string(p.max_affected);
            if (p.timezone)
                r += " timezone='"s + p.timezone + "'";
            if (p.invalid)
                r += " invalid='"s + p.invalid + "'";
            // Each part was added with a leading space, and substr(1) drops the first one. The
            // empty check is needed because substr(1) on an empty string throws std::out_of_range.
            o.shown = r.empty() ? r : r.substr(1);
            break;
        }
        case Kind::range:
        {
            // Both start at -7, a value no range case expects, so a parser that returned true
            // without storing a result would be caught. The limit is a row count: "0-9" gives 9 -
            // 0 + 1 = 10, "3-3" gives 1, and the open range "5-" gives -1.
            long offset = -7, limit = -7;
            o.ok = dapi_parse_range(text, &offset, &limit);
            // Set whether or not the parse succeeded. For a rejected range the text only appears
            // in the failure message and is not compared.
            o.shown = "offset=" + std::to_string(offset) + " limit=" + std::to_string(limit);
            break;
        }
        case Kind::integer:
        {
            // As with ranges, -7 shows up in the comparison if the parser accepts the text but
            // stores nothing.
            int v = -7;
            o.ok = dapi_parse_int(text, &v);
            o.shown = std::to_string(v);
            break;
        }
        case Kind::cast:
            // The check yields only a yes or no, so accepted rows carry the fixed word "valid",
            // and o.ok alone tells the two outcomes apart.
            o.ok = dapi_valid_cast(text);
            o.shown = "valid";
            break;
        case Kind::decode:
        {
            char *out;
            // The only case that passes a length, which lets the rejected table include a string
            // with a NUL byte in its middle. With false the plus sign is kept, so "a%2Fb+c%"
            // becomes "a/b+c%", whereas the query string parser turns a plus into a space.
            o.ok = dapi_url_decode(input.data(), (int) input.size(), false, &out);
            if (o.ok)
                o.shown = out;
            break;
        }
    }
    // A message is copied only on failure, so one left behind by a successful parse is ignored.
    if (!o.ok && err)
        o.err = err;
    return o;
}

// One input that must parse, with the exact text run() has to produce for it.
struct Accepted
{
    Kind        kind;
    std::string input;
    std::string shown;
};

// Expected texts are the printed form, not the input: spaces around items vanish, and an in list
// becomes a quoted array literal, so in.(a,"b,c",) gives {"a","b,c",""}. Several rows sit at the
// largest accepted size: 32 nested embeds, 32 nested logic groups counting the outer one, 32 path
// segments before the last, and the integer 2147483639. Each has a partner one step larger in the
// rejected table, so a changed limit needs both tables edited.
const Accepted accepted[] = {
    /* select lists: stars, aliases, counts and aggregates */
    {Kind::select, "", "*"},
    {Kind::select, " \t\r\n", "*"},
    {Kind::select, " id , name ,*", "id,name,*"},
    {Kind::select, "total:count()", "total:count()"},
    {Kind::select, "count", "count"},
    {Kind::select, "count(x)", "count{x}"},
    {Kind::select, "\"count\"()", "count{}"},
    {Kind::select, "count()::int8", "count()::int8"},
    {Kind::select, "amount.sum()::int8,avg_amt:amount::numeric.avg(),id.count()",
     "amount.sum()::int8,avg_amt:amount::numeric.avg(),id.count()"},
    {Kind::select, "\"my col\":\"a\"\"b\\\"c\\d\"", "my col:a\"b\"c\\d"},
    {Kind::select, "first-name,a$b,x-", "first-name,a$b,x-"},
    {Kind::select, "caf\xc3\xa9", "caf\xc3\xa9"},
    /* casts */
    {Kind::select, "price::double precision", "price::double precision"},
    {Kind::select, "t::timestamp with time zone[] , n::character varying[][]",
     "t::timestamp with time zone[],n::character varying[][]"},
    {Kind::select, "a::int ,b", "a::int,b"},
    /* JSON paths: indexes only when unquoted digits */
    {Kind::select, "data->tags->0", "data->'tags'->0"},
    {Kind::select, "data->\"0\",data->-1,data->>'x'", "data->'0',data->-1,data->>''x''"},
    {Kind::select, "v:data->a:b->>c.max()", "v:data->'a:b'->>'c'.max()"},
    {Kind::select, "data->\"a.b\"::text", "data->'a.b'::text"},
    /* embedded resources, hints, join marks and spreads */
    {Kind::select, "...author(name)", "...author{name}"},
    {Kind::select, "author!inner!fk_name(name)", "author!inner!fk_name{name}"},
    {Kind::select, "a:author!fk!left( * , b:books( ) )", "a:author!left!fk{*,b:books{}}"},
    {Kind::select, "...author!inner(id,...pub(name))", "...author!inner{id,...pub{name}}"},
    {Kind::select, rep("a(", 32) + "x" + rep(")", 32), rep("a{", 32) + "x" + rep("}", 32)},

    /* filter keys: '.' belongs to the key */
    {Kind::field, "data->a.b->>0", "data->'a.b'->>0"},
    {Kind::field, "\"a b\"->\"\"", "a b->''"},

    /* filter values at the top level: the rest of the text is the operand */
    {Kind::filter, "eq.1", "k eq '1'"},
    {Kind::filter, "eq.", "k eq ''"},
    {Kind::filter, "eq.a,b)\"c", "k eq 'a,b)\"c'"},
    {Kind::filter, "not.in.(a,\"b,c\",)", "k not.in '{\"a\",\"b,c\",\"\"}'"},
    {Kind::filter, "in.()", "k in '{}'"},
    {Kind::filter, "in.( x ,\"a\\\"b\",c\\d)", "k in '{\" x \",\"a\\\"b\",\"c\\\\d\"}'"},
    {Kind::filter, "like.*abc*", "k like '%abc%'"},
    {Kind::filter, "ilike(all).{*a,b*}", "k ilike(all) '{%a,b%}'"},
    {Kind::filter, "eq(any).{1,2}", "k eq(any) '{1,2}'"},
    {Kind::filter, "imatch(any).{}", "k imatch(any) '{}'"},
    {Kind::filter, "is.NULL", "k is null"},
    {Kind::filter, "not.is.null", "k not.is null"},
    {Kind::filter, "is.Unknown", "k is unknown"},
    {Kind::filter, "fts(english).cat", "k fts(english) 'cat'"},
    {Kind::filter, "wfts.a b", "k wfts 'a b'"},
    {Kind::filter, "adj.[1,2)", "k adj '[1,2)'"},
    {Kind::filter, "isdistinct.x", "k isdistinct 'x'"},

    /* logic trees: operands end at an unquoted, unbracketed ',' or ')' */
    {Kind::logic_and, "(a.eq.1,b.in.(1,2),c.eq.\"x,y\")",
     "and(a eq '1', b in '{\"1\",\"2\"}', c eq 'x,y')"},
    {Kind::logic_or, "(d.cs.{1,2},e.eq.[1,2],f.ov.[{1,2]])",
     "or(d cs '{1,2}', e eq '[1,2]', f ov '[{1,2]]')"},
    {Kind::logic_not_or, "(a.not.eq.1,not.and(b.is.true,or(c.eq.2)),d.like.*x)",
     "not.or(a not.eq '1', not.and(b is true, or(c eq '2')), d like '%x')"},
    {Kind::logic_and, "( a.is.null , b.in.(1) ,c.eq.x )", "and(a is null, b in '{\"1\"}', c eq 'x ')"},
    {Kind::logic_and, "(x.eq.\"a\"b,y.eq.\"p\\\"q,r\",z.eq.\"\")",
     "and(x eq '\"a\"b', y eq 'p\"q,r', z eq '')"},
    {Kind::logic_and, "(x.eq.\"a,b\"c)", "and(x eq '\"a,b\"c')"},
    {Kind::logic_and, "(data->>k.eq.1,and.eq.2)", "and(data->>'k' eq '1', and eq '2')"},
    {Kind::logic_and, "(x.eq.}],y.eq.1)", "and(x eq '}]', y eq '1')"},
    {Kind::logic_and, "(" + rep("and(", 31) + "a.eq.1" + rep(")", 32),
     rep("and(", 32) + "a eq '1'" + rep(")", 32)},

    /* order terms */
    {Kind::order, "name.desc.nullslast,id", "name desc nullslast, id"},
    {Kind::order, "a.asc, b->>c.nullsfirst,c.desc", "a, b->>'c' nullsfirst, c desc"},

    /* parameter keys */
    {Kind::key, "items.price->>currency", "[items] price->>currency"},
    {Kind::key, "order", "[] order"},
    {Kind::key, "a.\"b.c\".not.or", "[a,b.c,not] or"},
    {Kind::key, "a.b:c", "[a] b:c"},
    {Kind::key, rep("a.", 32) + "x", "[" + rep("a,", 31) + "a] x"},

    /* column lists */
    {Kind::columns, " a , \"b c\",d ", "a|b c|d"},

    /* query strings */
    {Kind::query, "a=1&&b&c=%41+x", "'a'='1' 'b'='' 'c'='A x'"},
    {Kind::query, "", ""},
    {Kind::query, "&&", ""},
    {Kind::query, "x=%4&y=%zz%&k%3D=v=w&x=2", "'x'='%4' 'y'='%zz%' 'k='='v=w' 'x'='2'"},
    {Kind::query, "select=%2A%2c%e2%82%AC", "'select'='*,\xe2\x82\xac'"},

    /* Prefer: tokens whole, case-insensitive, the last one wins */
    {Kind::prefer, "return=representation; count=exact ,missing=default",
     "ret=3 count=1 missing_default"},
    {Kind::prefer, "return=minimal,return=representation", "ret=3"},
    {Kind::prefer, " ,;; \t", ""},
    {Kind::prefer, "RETURN=Headers-Only,count=planned;count=estimated,resolution=merge-duplicates,"
     "params=single-object,tx=rollback,handling=strict,max-affected=2147483639,timezone=Europe/Paris",
     "ret=2 count=3 resolution=1 params_single tx=2 strict max_affected=2147483639 timezone='Europe/Paris'"},
    {Kind::prefer, "missing=default,missing=null,handling=strict,handling=lenient,tx=commit,"
     "resolution=ignore-duplicates", "resolution=2 tx=1"},
    {Kind::prefer, "max-affected=abc,foo ,timezone=, x", "invalid='max-affected=abc'"},
    {Kind::prefer, "max-affected=2147483640, return = minimal", "invalid='max-affected=2147483640'"},

    /* Range */
    {Kind::range, "items=0-9", "offset=0 limit=10"},
    {Kind::range, "5-", "offset=5 limit=-1"},
    {Kind::range, "  ITEMS=3-3", "offset=3 limit=1"},
    {Kind::range, "0-2147483639", "offset=0 limit=2147483640"},

    /* integers */
    {Kind::integer, "0", "0"},
    {Kind::integer, "007", "7"},
    {Kind::integer, "2147483639", "2147483639"},

    /* cast names */
    {Kind::cast, "int4", "valid"},
    {Kind::cast, "_int4", "valid"},
    {Kind::cast, "text[]", "valid"},
    {Kind::cast, "Double Precision", "valid"},
    {Kind::cast, "timestamp without time zone", "valid"},
    {Kind::cast, "national character varying[][]", "valid"},
    {Kind::cast, rep("x", 63) + "[]", "valid"},
    {Kind::cast, rep("x", 64), "valid"},

    /* percent-decoding of an explicit range, '+' kept */
    {Kind::decode, "a%2Fb+c%", "a/b+c%"},
    {Kind::decode, std::string("%41%4", 4), "A%"},
};

// One input that must fail, with the complete message and not just a part of it.
struct Rejected
{
    Kind        kind;
    std::string input;
    std::string err;            /* "" for parsers that give no text */
};

// The operator names in the order the parser lists them. The message is compared in full, so
// adding, removing or reordering an operator means changing this string too. It must be defined
// above the rejected table, whose initializer joins it to other strings: objects in one source
// file are constructed in order of definition.
const std::string op_list =
    "an operator (eq, neq, gt, gte, lt, lte, like, ilike, match, imatch, in, is, "
    "isdistinct, fts, plfts, phfts, wfts, cs, cd, ov, sl, sr, nxr, nxl, adj)";
// What may follow an order term. The failing position is that of the dot and not of the word after
// it: "name.up" reports position 5. It has to precede the table for the same reason as op_list.
const std::string order_end =
    "\".asc\", \".desc\", \".nullsfirst\", \".nullslast\", \",\" or end of input";

// Positions count from 1, so in "a,b c" the c is at 5. The long rows follow from that: 33 times
// "a(" takes 66 characters and puts x at 67; "(" and 32 times "and(" take 129 and put a at 130; in
// a list of "a," the 4096th comma is at 8192, and with "a.eq.1," after an opening parenthesis it
// is at 1 + 7 * 4096 = 28673. A JSON path of 65 steps fails at 1 + 64 * 3 + 1 = 194, where the
// 65th begins.
const Rejected rejected[] = {
    /* select lists */
    {Kind::select, "*,", "unexpected end of input expecting field name, \"*\" or \"...\""},
    {Kind::select, "a:...author(name)",
     "unexpected \".\" at position 3 expecting field name (a spread cannot be aliased)"},
    {Kind::select, "author!fk1!fk2(name)",
     "unexpected \"!\" at position 11 expecting \"(\" (only one embedding hint)"},
    {Kind::select, "author!(x)", "unexpected \"(\" at position 8 expecting embedding hint"},
    {Kind::select, "...author", "unexpected end of input expecting \"(\""},
    {Kind::select, "...,", "unexpected \",\" at position 4 expecting embedded resource name"},
    {Kind::select, "author(name", "unexpected end of input expecting \",\" or \")\""},
    {Kind::select, "author(name;x)", "unexpected \";\" at position 12 expecting \",\" or \")\""},
    {Kind::select, "a,b c", "unexpected \"c\" at position 5 expecting \",\" or end of input"},
    {Kind::select, "a)", "unexpected \")\" at position 2 expecting \",\" or end of input"},
    {Kind::select, "a:", "unexpected end of input expecting field name"},
    {Kind::select, "\"\"", "unexpected character 0x22 at position 1 expecting field name, \"*\" or \"...\""},
    {Kind::select, "\"abc\\\"", "unexpected end of input expecting closing quote"},
    {Kind::select, "a\x01", "unexpected character 0x01 at position 2 expecting \",\" or end of input"},
    {Kind::select, "a\\", "unexpected character 0x5c at position 2 expecting \",\" or end of input"},
    {Kind::select, "a.b", "unexpected \".\" at position 2 expecting sum(), avg(), min(), max() or count()"},
    {Kind::select, "a.sum", "unexpected \".\" at position 2 expecting sum(), avg(), min(), max() or count()"},
    {Kind::select, "a.Sum()", "unexpected \".\" at position 2 expecting sum(), avg(), min(), max() or count()"},
    {Kind::select, "a.", "unexpected end of input expecting aggregate function"},
    {Kind::select, "a::numeric(10,2)", "unexpected \"n\" at position 4 expecting type name"},
    {Kind::select, "a::foo bar", "unexpected \"f\" at position 4 expecting type name"},
    {Kind::select, "a::1int", "unexpected \"1\" at position 4 expecting type name"},
    {Kind::select, "a::", "unexpected end of input expecting type name"},
    {Kind::select, "count()::", "unexpected end of input expecting type name"},
    {Kind::select, "a.sum()::text(", "unexpected \"t\" at position 10 expecting type name"},
    {Kind::select, "data->", "unexpected end of input expecting JSON key"},
    {Kind::select, "data->>(", "unexpected \"(\" at position 8 expecting JSON key"},
    {Kind::select, "d" + rep("->k", 65), "unexpected \"-\" at position 194 expecting a shorter JSON path"},
    {Kind::select, rep("a(", 33) + "x" + rep(")", 33),
     "unexpected \"x\" at position 67 expecting less nesting"},
    {Kind::select, rep("a,", 4096) + "a", "unexpected \",\" at position 8192 expecting fewer select items"},

    /* filter keys */
    {Kind::field, "a.b", "unexpected \".\" at position 2 expecting \"->\", \"->>\" or end of input"},
    {Kind::field, "", "unexpected end of input expecting field name"},
    {Kind::field, "a->", "unexpected end of input expecting JSON key"},

    /* filter values */
    {Kind::filter, "eq(any).1", "unexpected end of input expecting an array value {a,b,...}"},
    {Kind::filter, "like(any).}", "unexpected end of input expecting an array value {a,b,...}"},
    {Kind::filter, "in(any).(1)", "unexpected \"a\" at position 4 expecting \".\""},
    {Kind::filter, "eq(foo).x", "unexpected \"f\" at position 4 expecting any or all"},
    {Kind::filter, "eq(ANY).{1}", "unexpected \"A\" at position 4 expecting any or all"},
    {Kind::filter, "eq(any.x", "unexpected end of input expecting \")\""},
    {Kind::filter, "fts().x", "unexpected \")\" at position 5 expecting text search configuration"},
    {Kind::filter, "fts(" + rep("c", 64) + ").x",
     "unexpected \")\" at position 69 expecting text search configuration"},
    {Kind::filter, "is.not_null", "unexpected \"n\" at position 4 expecting null, true, false or unknown"},
    {Kind::filter, "is.null ", "unexpected \" \" at position 8 expecting end of input"},
    {Kind::filter, "equals.1", "unexpected \"e\" at position 1 expecting " + op_list},
    {Kind::filter, "Eq.1", "unexpected \"E\" at position 1 expecting " + op_list},
    {Kind::filter, "NOT.eq.1", "unexpected \"N\" at position 1 expecting " + op_list},
    {Kind::filter, "", "unexpected end of input expecting " + op_list},
    {Kind::filter, "eq", "unexpected end of input expecting \".\""},
    {Kind::filter, "eq:1", "unexpected \":\" at position 3 expecting \".\""},
    {Kind::filter, "in.1", "unexpected \"1\" at position 4 expecting \"(\""},
    {Kind::filter, "in.(a)b", "unexpected \"b\" at position 7 expecting end of input"},
    {Kind::filter, "in.(a", "unexpected end of input expecting \",\" or \")\""},
    {Kind::filter, "in.(\"a\"b)", "unexpected \"b\" at position 8 expecting \",\" or \")\""},
    {Kind::filter, "in.(\"a)", "unexpected end of input expecting closing quote"},

    /* logic trees */
    {Kind::logic_and, "a.eq.1", "unexpected \"a\" at position 1 expecting \"(\""},
    {Kind::logic_and, "(a.eq.1)x", "unexpected \"x\" at position 9 expecting end of input"},
    {Kind::logic_and, "()", "unexpected \")\" at position 2 expecting field name"},
    {Kind::logic_and, "(a)", "unexpected \")\" at position 3 expecting \".\""},
    {Kind::logic_and, "(a.eq.\"x)", "unexpected end of input expecting closing quote"},
    {Kind::logic_and, "(a.eq.[\"x\\\"])", "unexpected end of input expecting closing quote"},
    {Kind::logic_and, "(a.in.(1) b.eq.1)", "unexpected \"b\" at position 11 expecting \",\" or \")\""},
    {Kind::logic_and, "(a.eq.1", "unexpected end of input expecting \",\" or \")\""},
    {Kind::logic_and, "(a.eq.{1,2)", "unexpected end of input expecting \",\" or \")\""},
    {Kind::logic_and, "(not.a.eq.1)", "unexpected \"a\" at position 6 expecting " + op_list},
    {Kind::logic_and, "(and(a.eq.1)", "unexpected end of input expecting \",\" or \")\""},
    {Kind::logic_and, "(a.is.yes)", "unexpected \"y\" at position 7 expecting null, true, false or unknown"},
    {Kind::logic_and, "(" + rep("and(", 32) + "a.eq.1" + rep(")", 33),
     "unexpected \"a\" at position 130 expecting less nesting"},
    {Kind::logic_and, "(" + rep("a.eq.1,", 4096) + "a.eq.1)",
     "unexpected \",\" at position 28673 expecting fewer conditions"},

    /* order terms */
    {Kind::order, "author(name)",
     "unexpected \"(\" at position 7 expecting \".\" or \",\" (ordering by an embedded resource is not supported)"},
    {Kind::order, "name.up", "unexpected \".\" at position 5 expecting " + order_end},
    {Kind::order, "name.DESC", "unexpected \".\" at position 5 expecting " + order_end},
    {Kind::order, "name.nullslast.desc", "unexpected \".\" at position 15 expecting " + order_end},
    {Kind::order, "a ,b", "unexpected \" \" at position 2 expecting " + order_end},
    {Kind::order, "a,,b", "unexpected \",\" at position 3 expecting field name"},
    {Kind::order, "", "unexpected end of input expecting field name"},
    {Kind::order, rep("a,", 4096) + "a", "unexpected \",\" at position 8192 expecting fewer order terms"},

    /* parameter keys */
    {Kind::key, "a..b", "unexpected \".\" at position 3 expecting field name"},
    {Kind::key, "a.", "unexpected end of input expecting field name"},
    {Kind::key, "", "unexpected end of input expecting field name"},
    {Kind::key, rep("a.", 33) + "x", "unexpected \".\" at position 66 expecting less nesting"},

    /* column lists */
    {Kind::columns, "a b", "unexpected \"b\" at position 3 expecting \",\" or end of input"},
    {Kind::columns, "a,", "unexpected end of input expecting column name"},
    {Kind::columns, "a->b", "unexpected \"-\" at position 2 expecting \",\" or end of input"},
    {Kind::columns, rep("a,", 4096) + "a", "unexpected \",\" at position 8192 expecting fewer columns"},

    /* query strings */
    {Kind::query, "a=1&b=%00", "invalid percent-encoding (%00) in the query string"},
    {Kind::query, "%00=1", "invalid percent-encoding (%00) in the query string"},
    {Kind::query, rep("a&", 4096) + "b", "too many query parameters"},

    /* ranges, integers, casts and decoding fail without a text */
    {Kind::range, "9-0", ""},
    {Kind::range, "-5", ""},
    {Kind::range, "0-9 ", ""},
    {Kind::range, "items 0-9", ""},
    {Kind::range, "0-2147483640", ""},
    {Kind::range, "", ""},
    {Kind::range, "1-2-3", ""},
    {Kind::integer, "", ""},
    {Kind::integer, "-1", ""},
    {Kind::integer, " 1", ""},
    {Kind::integer, "1a", ""},
    {Kind::integer, "2147483640", ""},
    {Kind::integer, "99999999999999999999", ""},
    {Kind::cast, "numeric(10,2)", ""},
    {Kind::cast, "int ", ""},
    {Kind::cast, " int", ""},
    {Kind::cast, "double  precision", ""},
    {Kind::cast, "foo bar", ""},
    {Kind::cast, "1int", ""},
    {Kind::cast, "int []", ""},
    {Kind::cast, "int[", ""},
    {Kind::cast, "text[]x", ""},
    {Kind::cast, "int;drop", ""},
    {Kind::cast, rep("x", 64) + "[]", ""},
    {Kind::cast, rep("x", 65), ""},
    {Kind::decode, "a%00b", ""},
    {Kind::decode, std::string("a\0b", 3), ""},
};

// Runs the whole accepted table in one test. The EXPECT macros do not stop at a failure, so one
// run reports each row that is wrong, and the input in the message tells which row it was.
TEST(DapiParse, AcceptedInputs)
{
    for (const Accepted &c : accepted)
    {
        Outcome o = run(c.kind, c.input);

        // The parser's error goes into the message, since o.shown is usually empty when a parse
        // fails and would not tell why.
        EXPECT_TRUE(o.ok) << "input: " << c.input << "\nerror: " << o.err;
        EXPECT_EQ(o.shown, c.shown) << "input: " << c.input;
    }
}

// Checks that an input is refused and that it is refused for the expected reason, because a parser
// could fail at the wrong place and still return false.
TEST(DapiParse, RejectedInputs)
{
    for (const Rejected &c : rejected)
    {
        Outcome o = run(c.kind, c.input);

        // If the input was accepted by mistake, the printed record shows how it was understood.
        EXPECT_FALSE(o.ok) << "input: " << c.input << "\nparsed: " << o.shown;
        // For range, integer, cast and decode rows both sides are empty, which holds because run()
        // passes those parsers no place for a message.
        EXPECT_EQ(o.err, c.err) << "input: " << c.input;
    }
}

// Covers two helpers the tables do not check directly at their edges: the operator name lookup and
// the token comparison.
TEST(DapiParse, OperatorNames)
{
    EXPECT_STREQ(dapi_op_name(DAPI_OP_ADJ), "adj");
    // op_list holds 25 names ending in adj, and the value 25 has none. The lookup must answer "?"
    // for it and not read past its names.
    EXPECT_STREQ(dapi_op_name((DapiOp) 25), "?");
    // The comparison ignores case but needs the whole token: six characters match "items=", while
    // the five of "items" do not, although they are a prefix of it.
    EXPECT_TRUE(tok_eq("Items=", 6, "items="));
    EXPECT_FALSE(tok_eq("items", 5, "items="));
}

}                               /* namespace */
