/*
 * shapecheck.cpp: JSON Schema validation of jsonb documents.
 *
 * The validator walks a schema and a document together and collects every
 * violation with the path where it was found; violations are data, never
 * errors. The errors it raises are for walks that would not end: a "$ref"
 * chain that comes back to a schema already being applied to the same
 * document node, nesting deeper than the walk allows, and walks that would
 * take more steps or report more violations than one call is allowed.
 *
 * A "$ref" reached along many paths (an allOf of two references to a
 * definition that is itself an allOf of two references, and so on) would be
 * walked once per path, so a small schema could ask for exponential work.
 * Whether a schema holds for a document node depends on those two alone, so
 * each pair's answer is remembered and a pair is walked again only to list
 * its violations. Where only validity is asked the walk stops at the first
 * violation, and no walk keeps memory beyond its current branch and those
 * answers; the step budget bounds whatever still repeats.
 *
 * Everything here is plain C-style code over the server's jsonb API: no C++
 * object with a destructor is ever alive, since nearly every call may raise.
 */
extern "C" {
#include "postgres.h"

#include <math.h>

#include "catalog/namespace.h"
#include "catalog/pg_collation_d.h"
#include "commands/extension.h"
#include "executor/spi.h"
#include "fmgr.h"
#include "funcapi.h"
#include "mb/pg_wchar.h"
#include "miscadmin.h"
#include "regex/regex.h"
#include "utils/builtins.h"
#include "utils/hsearch.h"
#include "utils/jsonb.h"
#include "utils/lsyscache.h"
#include "utils/memutils.h"
#include "utils/snapmgr.h"
#include "utils/tuplestore.h"
}

#include "norvane/module_magic.h"

extern "C" {
NORVANE_MODULE_MAGIC;
}

extern "C" {
PG_FUNCTION_INFO_V1(jsonschema_is_valid);
PG_FUNCTION_INFO_V1(jsonschema_validate);
PG_FUNCTION_INFO_V1(jsonschema_register);
PG_FUNCTION_INFO_V1(jsonschema_validate_named);
}

namespace {

/* Deep enough for any real schema, shallow enough to stop long before the stack does. */
constexpr int MAX_DEPTH = 1000;
constexpr int MSG_BUFSIZE = 1024;

/*
 * Steps (schemas applied to document nodes) one validation may take. Without
 * a $ref reached along several paths, each subschema is applied at most once
 * to each document node, and every value takes at least four bytes of its
 * jsonb: the product of the two sizes admits every such walk sixteen times
 * over. A floor that small inputs never notice, and a ceiling that keeps one
 * call to a bounded time.
 */
constexpr int64 MIN_STEPS = 1000000;
constexpr int64 MAX_STEPS = 100000000;

/* Answers one walk remembers (about 64 bytes each); past them pairs are walked as they come. */
constexpr long MAX_ANSWERS = 1L << 20;

/* Violations jsonschema_validate lists, in number and in bytes of text: a
 * walk that finds more would otherwise hold them all until it ends. */
constexpr int MAX_ERRORS = 10000;
constexpr Size MAX_ERROR_BYTES = 64 * 1024 * 1024;

struct JsonSchemaError
{
    bool        valid;
    char       *error_path;
    char       *error_message;
};

struct JsonSchemaResult
{
    List       *errors;
    bool        valid;
};

/*
 * The schemas applied to the current document node without having entered a
 * member or element since. Meeting one of them again means the walk would
 * repeat itself forever.
 */
struct Applied
{
    const JsonbContainer *schema;
    const Applied *prev;
};

/*
 * Where the walk is in the document: a chain of member names and element
 * indexes up to the root, kept on the stack and spelled out ("$.a[2].b") only
 * for a violation. Spelling every node's path as it is entered would keep the
 * ancestors' paths alive below it: memory quadratic in a deep document.
 */
struct Path
{
    const Path *up;             /* NULL at the root "$" */
    const char *key;            /* a member name, or NULL for an element */
    int         keylen;
    int         index;
};

Path member_path(const Path *up, const JsonbValue *k)
{
    return Path{up, k->val.string.val, k->val.string.len, 0};
}

Path element_path(const Path *up, int index)
{
    return Path{up, NULL, 0, index};
}

char *path_text(const Path *p)
{
    StringInfoData buf;
    int         n = 0;

    for (const Path *q = p; q; q = q->up)
        n++;
    const Path **chain = (const Path **) palloc(n * sizeof(Path *));
    int         i = n;
    for (const Path *q = p; q; q = q->up)
        chain[--i] = q;
    initStringInfo(&buf);
    appendStringInfoChar(&buf, '$');
    for (i = 1; i < n; i++)
    {
        if (chain[i]->key)
        {
            appendStringInfoChar(&buf, '.');
            appendBinaryStringInfo(&buf, chain[i]->key, chain[i]->keylen);
        }
        else
            appendStringInfo(&buf, "[%d]", chain[i]->index);
    }
    pfree(chain);
    return buf.data;
}

/*
 * Where a walk's violations go. A sink that only asks whether there is one
 * (validity alone, or a branch of anyOf/oneOf/not) keeps no text and ends the
 * walk at the first; one that lists them copies each into the result.
 */
struct Sink
{
    bool        first_only;
    bool        failed;
    List       *errors;
};

bool done(const Sink *s)
{
    return s->first_only && s->failed;
}

struct Walk
{
    JsonbContainer *root;       /* the root schema's container */
    MemoryContext result_mcxt;
    MemoryContext work;
    MemoryContext *level;       /* one per depth, reset when a walk enters it */
    int64       steps;
    int64       max_steps;
    int         nerrors;
    Size        error_bytes;
    HTAB       *answers;        /* PairKey -> Answer; made at the first "$ref" */
};

/*
 * A schema and a document node, each by where it lies in its jsonb: values
 * read from a container point into it, and both datums outlive the walk. A
 * bool or null is known by its value.
 */
struct PairKey
{
    const void *schema;
    const void *doc;
    uint32      len;
    int32       type;
};

struct Answer
{
    PairKey     key;
    bool        valid;
};

/* false where the pair has no stable identity: a boolean schema costs nothing anyway */
bool pair_key(const JsonbValue *doc, const JsonbValue *schema, PairKey *key)
{
    if (schema->type != jbvBinary)
        return false;
    memset(key, 0, sizeof(*key));
    key->schema = schema->val.binary.data;
    key->type = (int32) doc->type;
    switch (doc->type)
    {
        case jbvBinary:
            key->doc = doc->val.binary.data;
            return true;
        case jbvString:
            key->doc = doc->val.string.val;
            key->len = (uint32) doc->val.string.len;
            return true;
        case jbvNumeric:
            key->doc = doc->val.numeric;
            return true;
        case jbvBool:
            key->len = doc->val.boolean ? 1 : 0;
            return true;
        case jbvNull:
            return true;
        default:
            return false;
    }
}

void validate_recursive(Walk *w, const JsonbValue *doc, const JsonbValue *schema,
                        const Path *path, Sink *sink, const Applied *applied, int depth);

pg_attribute_printf(4, 5)
void add_error(Walk *w, Sink *sink, const Path *path, const char *fmt, ...)
{
    char        buf[MSG_BUFSIZE];
    va_list     ap;
    int         n;

    sink->failed = true;
    if (sink->first_only)
        return;

    va_start(ap, fmt);
    n = vsnprintf(buf, sizeof(buf), fmt, ap);
    va_end(ap);
    if (n >= (int) sizeof(buf))
    {
        /* a member name or pattern can carry multibyte text: never end mid-character */
        int len = pg_mbcliplen(buf, sizeof(buf) - 1, sizeof(buf) - 1);
        buf[len] = '\0';
    }

    MemoryContext old = MemoryContextSwitchTo(w->result_mcxt);
    JsonSchemaError *e = (JsonSchemaError *) palloc(sizeof(JsonSchemaError));
    e->valid = false;
    e->error_path = path_text(path);
    e->error_message = pstrdup(buf);
    w->nerrors++;
    w->error_bytes += strlen(e->error_path) + strlen(e->error_message);
    if (w->nerrors > MAX_ERRORS || w->error_bytes > MAX_ERROR_BYTES)
        ereport(ERROR,
                (errcode(ERRCODE_PROGRAM_LIMIT_EXCEEDED),
                 errmsg("shapecheck: validation finds more than %d violations or %zu bytes of them",
                        MAX_ERRORS, MAX_ERROR_BYTES),
                 errhint("jsonschema_is_valid answers whether there is any violation.")));
    sink->errors = lappend(sink->errors, e);
    MemoryContextSwitchTo(old);
}

bool is_object(const JsonbValue *v)
{
    return v->type == jbvBinary && JsonContainerIsObject(v->val.binary.data);
}

bool is_array(const JsonbValue *v)
{
    return v->type == jbvBinary && JsonContainerIsArray(v->val.binary.data) &&
        !JsonContainerIsScalar(v->val.binary.data);
}

const char *kind_name(const JsonbValue *v)
{
    switch (v->type)
    {
        case jbvNull: return "null";
        case jbvString: return "string";
        case jbvNumeric: return "number";
        case jbvBool: return "boolean";
        case jbvBinary:
            if (JsonContainerIsObject(v->val.binary.data))
                return "object";
            if (JsonContainerIsArray(v->val.binary.data))
                return "array";
            return "unknown";
        default: return "unknown";
    }
}

bool get_member(const JsonbValue *obj, const char *key, JsonbValue *out)
{
    if (!is_object(obj))
        return false;
    return getKeyJsonValueFromContainer(obj->val.binary.data, key, strlen(key), out) != NULL;
}

char *key_cstring(const JsonbValue *k)
{
    return pnstrdup(k->val.string.val, k->val.string.len);
}

double num_to_double(Numeric n)
{
    return DatumGetFloat8(DirectFunctionCall1(numeric_float8_no_overflow, NumericGetDatum(n)));
}

/* Counts and lengths are compared against limits read as numbers: a limit
 * beyond int's range must not wrap into a small or negative one. */
bool get_limit(const JsonbValue *schema, const char *key, double *out)
{
    JsonbValue  v;

    if (!get_member(schema, key, &v) || v.type != jbvNumeric)
        return false;
    *out = trunc(num_to_double(v.val.numeric));
    return !isnan(*out);
}

bool type_matches(const JsonbValue *doc, const char *t, int tlen)
{
#define IS(name) (tlen == (int) strlen(name) && memcmp(t, name, tlen) == 0)
    if (IS("null")) return doc->type == jbvNull;
    if (IS("string")) return doc->type == jbvString;
    if (IS("boolean")) return doc->type == jbvBool;
    if (IS("number")) return doc->type == jbvNumeric;
    if (IS("object")) return is_object(doc);
    if (IS("array")) return is_array(doc);
    if (IS("integer"))
    {
        if (doc->type != jbvNumeric)
            return false;
        double d = num_to_double(doc->val.numeric);
        return isfinite(d) && d == trunc(d);
    }
    return false;
#undef IS
}

/* Called once per enum member: the copies go at once, or a large document
 * node would be held once per member. */
bool values_equal(const JsonbValue *a, const JsonbValue *b)
{
    Jsonb *ja = JsonbValueToJsonb((JsonbValue *) a);
    Jsonb *jb = JsonbValueToJsonb((JsonbValue *) b);
    bool eq = compareJsonbContainers(&ja->root, &jb->root) == 0;
    pfree(ja);
    pfree(jb);
    return eq;
}

/* "#" or "#/a/b~1c": the root or a member reached through objects only. */
bool resolve_ref(const Walk *w, const char *ref, JsonbValue *out)
{
    if (strcmp(ref, "#") == 0)
    {
        out->type = jbvBinary;
        out->val.binary.data = w->root;
        out->val.binary.len = 0;
        return true;
    }
    if (strncmp(ref, "#/", 2) != 0)
        return false;

    JsonbValue  cur;
    cur.type = jbvBinary;
    cur.val.binary.data = w->root;
    cur.val.binary.len = 0;

    const char *p = ref + 2;
    while (*p)
    {
        const char *slash = strchr(p, '/');
        int         len = slash ? (int) (slash - p) : (int) strlen(p);

        if (len > 0)
        {
            char *seg = (char *) palloc(len + 1);
            int   n = 0;
            for (int i = 0; i < len; i++)
            {
                if (p[i] == '~' && i + 1 < len && p[i + 1] == '1')
                    seg[n++] = '/', i++;
                else if (p[i] == '~' && i + 1 < len && p[i + 1] == '0')
                    seg[n++] = '~', i++;
                else
                    seg[n++] = p[i];
            }
            seg[n] = '\0';
            JsonbValue next;
            if (!is_object(&cur) ||
                getKeyJsonValueFromContainer(cur.val.binary.data, seg, n, &next) == NULL)
                return false;
            cur = next;
        }
        if (!slash)
            break;
        p = slash + 1;
    }
    *out = cur;
    return true;
}

void walk_child(Walk *w, const JsonbValue *doc, const JsonbValue *schema, const Path *path,
                Sink *sink, int depth)
{
    /* entering a member or element starts a fresh chain: the document got smaller */
    validate_recursive(w, doc, schema, path, sink, NULL, depth + 1);
}

/* Only whether the branch holds matters here, never its violations. */
bool any_violation(Walk *w, const JsonbValue *doc, const JsonbValue *schema, const Path *path,
                   const Applied *applied, int depth)
{
    Sink        branch = {true, false, NIL};
    validate_recursive(w, doc, schema, path, &branch, applied, depth + 1);
    return branch.failed;
}

void validate_schema(Walk *w, const JsonbValue *doc, const JsonbValue *schema,
                     const Path *path, Sink *sink, const Applied *applied, int depth);

/*
 * What one step allocates lives in its depth's context and is gone when the
 * next step at that depth starts: a walk holds memory for its current branch
 * only, however many steps it takes.
 */
void validate_recursive(Walk *w, const JsonbValue *doc, const JsonbValue *schema,
                        const Path *path, Sink *sink, const Applied *applied, int depth)
{
    check_stack_depth();
    CHECK_FOR_INTERRUPTS();
    if (depth > MAX_DEPTH)
        ereport(ERROR,
                (errcode(ERRCODE_STATEMENT_TOO_COMPLEX),
                 errmsg("shapecheck: validation nests deeper than %d levels at %s", MAX_DEPTH,
                        path_text(path))));
    /* an answer looked up is a step too: walks that only look up still end */
    if (++w->steps > w->max_steps)
        ereport(ERROR,
                (errcode(ERRCODE_PROGRAM_LIMIT_EXCEEDED),
                 errmsg("shapecheck: schema validation exceeds %lld steps", (long long) w->max_steps),
                 errdetail("A step applies one schema to one document node; a \"$ref\" reached along "
                           "many paths to a node it does not fit is applied again for each of them.")));

    PairKey     key;
    bool        keyed = w->answers != NULL && pair_key(doc, schema, &key);
    Answer     *known = keyed ? (Answer *) hash_search(w->answers, &key, HASH_FIND, NULL) : NULL;

    if (known && known->valid)
        return;
    /* a known violation is walked again only where its text is wanted */
    if (known && sink->first_only)
    {
        sink->failed = true;
        return;
    }

    if (w->level[depth] == NULL)
        w->level[depth] = AllocSetContextCreate(w->work, "jsonschema validation step",
                                                ALLOCSET_SMALL_SIZES);
    else
        MemoryContextReset(w->level[depth]);
    bool        failed_before = sink->failed;
    int         errors_before = w->nerrors;
    MemoryContext old = MemoryContextSwitchTo(w->level[depth]);
    validate_schema(w, doc, schema, path, sink, applied, depth);
    MemoryContextSwitchTo(old);

    /* a sink that had failed before says nothing of this pair */
    if (keyed && !known && !(sink->first_only && failed_before) &&
        hash_get_num_entries(w->answers) < MAX_ANSWERS)
    {
        Answer     *a = (Answer *) hash_search(w->answers, &key, HASH_ENTER, NULL);

        a->valid = sink->first_only ? !sink->failed : w->nerrors == errors_before;
    }
}

void validate_schema(Walk *w, const JsonbValue *doc, const JsonbValue *schema,
                     const Path *path, Sink *sink, const Applied *applied, int depth)
{
    JsonbValue  kw;

    for (;;)
    {
        if (!is_object(schema))
        {
            if (schema->type == jbvBool && !schema->val.boolean)
                add_error(w, sink, path, "value is rejected by a false schema");
            return;
        }
        for (const Applied *a = applied; a; a = a->prev)
            if (a->schema == schema->val.binary.data)
                ereport(ERROR,
                        (errcode(ERRCODE_INVALID_PARAMETER_VALUE),
                         errmsg("shapecheck: $ref cycle: the schema is applied to itself at %s",
                                path_text(path))));
        Applied *here = (Applied *) palloc(sizeof(Applied));
        here->schema = schema->val.binary.data;
        here->prev = applied;
        applied = here;

        if (!get_member(schema, "$ref", &kw) || kw.type != jbvString)
            break;
        char *ref = pnstrdup(kw.val.string.val, kw.val.string.len);
        JsonbValue *target = (JsonbValue *) palloc(sizeof(JsonbValue));
        if (!resolve_ref(w, ref, target))
        {
            add_error(w, sink, path, "cannot resolve $ref '%s'", ref);
            return;
        }
        /*
         * Without a "$ref" each pair is reached once (both are trees), so
         * answers are worth keeping only from the first one on.
         */
        if (w->answers == NULL)
        {
            HASHCTL     hc = {};

            hc.keysize = sizeof(PairKey);
            hc.entrysize = sizeof(Answer);
            hc.hcxt = w->work;
            w->answers = hash_create("jsonschema answers", 1024, &hc,
                                     HASH_ELEM | HASH_BLOBS | HASH_CONTEXT);
        }
        /* the referenced schema replaces this one entirely: start over with it */
        schema = target;
    }

    /* 1: type */
    if (get_member(schema, "type", &kw))
    {
        if (kw.type == jbvString)
        {
            if (!type_matches(doc, kw.val.string.val, kw.val.string.len))
                add_error(w, sink, path, "type mismatch: expected %s, got %s",
                          pnstrdup(kw.val.string.val, kw.val.string.len), kind_name(doc));
        }
        else if (is_array(&kw))
        {
            JsonbIterator *it = JsonbIteratorInit(kw.val.binary.data);
            JsonbValue  e;
            JsonbIteratorToken tok;
            bool        ok = false;
            while ((tok = JsonbIteratorNext(&it, &e, true)) != WJB_DONE)
                if (tok == WJB_ELEM && e.type == jbvString && !ok &&
                    type_matches(doc, e.val.string.val, e.val.string.len))
                    ok = true;
            if (!ok)
                add_error(w, sink, path, "type mismatch: value does not match any of the allowed types");
        }
        if (done(sink))
            return;
    }

    if (is_object(doc))
    {
        JsonbValue  props;
        bool        have_props = get_member(schema, "properties", &props) && is_object(&props);

        /* 2: required */
        if (get_member(schema, "required", &kw) && is_array(&kw))
        {
            JsonbIterator *it = JsonbIteratorInit(kw.val.binary.data);
            JsonbValue  e, dummy;
            JsonbIteratorToken tok;
            while ((tok = JsonbIteratorNext(&it, &e, true)) != WJB_DONE)
                if (tok == WJB_ELEM && e.type == jbvString &&
                    getKeyJsonValueFromContainer(doc->val.binary.data, e.val.string.val,
                                                 e.val.string.len, &dummy) == NULL)
                {
                    add_error(w, sink, path, "required property '%s' is missing", key_cstring(&e));
                    if (done(sink))
                        return;
                }
        }

        /* 3: properties */
        if (have_props)
        {
            JsonbIterator *it = JsonbIteratorInit(props.val.binary.data);
            JsonbValue  k, sub, dv;
            JsonbIteratorToken tok;
            while ((tok = JsonbIteratorNext(&it, &k, true)) != WJB_DONE)
            {
                if (tok != WJB_KEY)
                    continue;
                tok = JsonbIteratorNext(&it, &sub, true);
                if (getKeyJsonValueFromContainer(doc->val.binary.data, k.val.string.val,
                                                 k.val.string.len, &dv) != NULL)
                {
                    Path        member = member_path(path, &k);
                    walk_child(w, &dv, &sub, &member, sink, depth);
                    if (done(sink))
                        return;
                }
            }
        }

        /* 4: additionalProperties */
        if (get_member(schema, "additionalProperties", &kw) &&
            ((kw.type == jbvBool && !kw.val.boolean) || is_object(&kw)))
        {
            JsonbIterator *it = JsonbIteratorInit(doc->val.binary.data);
            JsonbValue  k, v, dummy;
            JsonbIteratorToken tok;
            while ((tok = JsonbIteratorNext(&it, &k, true)) != WJB_DONE)
            {
                if (tok != WJB_KEY)
                    continue;
                tok = JsonbIteratorNext(&it, &v, true);
                if (have_props &&
                    getKeyJsonValueFromContainer(props.val.binary.data, k.val.string.val,
                                                 k.val.string.len, &dummy) != NULL)
                    continue;
                if (kw.type == jbvBool)
                {
                    char *name = key_cstring(&k);
                    add_error(w, sink, path, "additional property '%s' is not allowed", name);
                    pfree(name);
                }
                else
                {
                    Path        member = member_path(path, &k);
                    walk_child(w, &v, &kw, &member, sink, depth);
                }
                if (done(sink))
                    return;
            }
        }
    }

    /* 5: items */
    if (is_array(doc) && get_member(schema, "items", &kw) && (is_object(&kw) || kw.type == jbvBool))
    {
        JsonbIterator *it = JsonbIteratorInit(doc->val.binary.data);
        JsonbValue  e;
        JsonbIteratorToken tok;
        int         i = 0;
        while ((tok = JsonbIteratorNext(&it, &e, true)) != WJB_DONE)
            if (tok == WJB_ELEM)
            {
                Path        element = element_path(path, i++);
                walk_child(w, &e, &kw, &element, sink, depth);
                if (done(sink))
                    return;
            }
    }

    /* 6: string length and pattern */
    if (doc->type == jbvString)
    {
        double      lim;
        int         len = pg_mbstrlen_with_len(doc->val.string.val, doc->val.string.len);

        if (get_limit(schema, "minLength", &lim) && len < lim)
            add_error(w, sink, path, "string length %d is less than minLength %.0f", len, lim);
        if (get_limit(schema, "maxLength", &lim) && len > lim)
            add_error(w, sink, path, "string length %d exceeds maxLength %.0f", len, lim);
        if (get_member(schema, "pattern", &kw) && kw.type == jbvString)
        {
            text *re = cstring_to_text_with_len(kw.val.string.val, kw.val.string.len);
            if (!RE_compile_and_execute(re, doc->val.string.val, doc->val.string.len,
                                        REG_ADVANCED, C_COLLATION_OID, 0, NULL))
                add_error(w, sink, path, "string does not match pattern '%s'",
                          pnstrdup(kw.val.string.val, kw.val.string.len));
        }
        if (done(sink))
            return;
    }

    /* 7: numeric bounds */
    if (doc->type == jbvNumeric)
    {
        double      v = num_to_double(doc->val.numeric);
        double      lim;

        if (get_member(schema, "minimum", &kw) && kw.type == jbvNumeric &&
            v < (lim = num_to_double(kw.val.numeric)))
            add_error(w, sink, path, "value is less than minimum %g", lim);
        if (get_member(schema, "maximum", &kw) && kw.type == jbvNumeric &&
            v > (lim = num_to_double(kw.val.numeric)))
            add_error(w, sink, path, "value exceeds maximum %g", lim);
        if (get_member(schema, "exclusiveMinimum", &kw) && kw.type == jbvNumeric &&
            !(v > (lim = num_to_double(kw.val.numeric))))
            add_error(w, sink, path, "value is not greater than exclusiveMinimum %g", lim);
        if (get_member(schema, "exclusiveMaximum", &kw) && kw.type == jbvNumeric &&
            !(v < (lim = num_to_double(kw.val.numeric))))
            add_error(w, sink, path, "value is not less than exclusiveMaximum %g", lim);
        if (done(sink))
            return;
    }

    /* 8: array size */
    if (is_array(doc))
    {
        double      lim;
        int         n = JsonContainerSize(doc->val.binary.data);

        if (get_limit(schema, "minItems", &lim) && n < lim)
            add_error(w, sink, path, "array has %d items, less than minItems %.0f", n, lim);
        if (get_limit(schema, "maxItems", &lim) && n > lim)
            add_error(w, sink, path, "array has %d items, exceeds maxItems %.0f", n, lim);
        if (done(sink))
            return;
    }

    /* 9: object size */
    if (is_object(doc))
    {
        double      lim;
        int         n = JsonContainerSize(doc->val.binary.data);

        if (get_limit(schema, "minProperties", &lim) && n < lim)
            add_error(w, sink, path, "object has %d properties, less than minProperties %.0f", n, lim);
        if (get_limit(schema, "maxProperties", &lim) && n > lim)
            add_error(w, sink, path, "object has %d properties, exceeds maxProperties %.0f", n, lim);
        if (done(sink))
            return;
    }

    /* 10: enum */
    if (get_member(schema, "enum", &kw) && is_array(&kw))
    {
        JsonbIterator *it = JsonbIteratorInit(kw.val.binary.data);
        JsonbValue  e;
        JsonbIteratorToken tok;
        bool        found = false;
        while ((tok = JsonbIteratorNext(&it, &e, true)) != WJB_DONE)
        {
            CHECK_FOR_INTERRUPTS();
            if (tok == WJB_ELEM && !found && values_equal(doc, &e))
                found = true;
        }
        if (!found)
            add_error(w, sink, path, "value does not match any value in enum");
        if (done(sink))
            return;
    }

    /* 11: const */
    if (get_member(schema, "const", &kw) && !values_equal(doc, &kw))
    {
        add_error(w, sink, path, "value does not match the required constant");
        if (done(sink))
            return;
    }

    /* 12..14: combinators */
    if (get_member(schema, "allOf", &kw) && is_array(&kw))
    {
        JsonbIterator *it = JsonbIteratorInit(kw.val.binary.data);
        JsonbValue  e;
        JsonbIteratorToken tok;
        while ((tok = JsonbIteratorNext(&it, &e, true)) != WJB_DONE)
            if (tok == WJB_ELEM)
            {
                validate_recursive(w, doc, &e, path, sink, applied, depth + 1);
                if (done(sink))
                    return;
            }
    }
    if (get_member(schema, "anyOf", &kw) && is_array(&kw))
    {
        JsonbIterator *it = JsonbIteratorInit(kw.val.binary.data);
        JsonbValue  e;
        JsonbIteratorToken tok;
        bool        matched = false;
        while ((tok = JsonbIteratorNext(&it, &e, true)) != WJB_DONE)
            if (tok == WJB_ELEM && !matched && !any_violation(w, doc, &e, path, applied, depth))
                matched = true;
        if (!matched)
            add_error(w, sink, path, "value does not match any schema in anyOf");
        if (done(sink))
            return;
    }
    if (get_member(schema, "oneOf", &kw) && is_array(&kw))
    {
        JsonbIterator *it = JsonbIteratorInit(kw.val.binary.data);
        JsonbValue  e;
        JsonbIteratorToken tok;
        int         count = 0;
        /* a second match settles it unless the message must give the count */
        while ((tok = JsonbIteratorNext(&it, &e, true)) != WJB_DONE &&
               !(sink->first_only && count > 1))
            if (tok == WJB_ELEM && !any_violation(w, doc, &e, path, applied, depth))
                count++;
        if (count == 0)
            add_error(w, sink, path, "value does not match any schema in oneOf");
        else if (count > 1)
            add_error(w, sink, path, "value matches %d schemas in oneOf, but must match exactly one", count);
        if (done(sink))
            return;
    }

    /* 15: not */
    if (get_member(schema, "not", &kw))
    {
        JsonbValue  sub = kw;
        if (!any_violation(w, doc, &sub, path, applied, depth))
            add_error(w, sink, path, "value must not match the schema in 'not'");
    }
}

/* A jsonb datum's top value: raw scalars unwrapped, containers as jbvBinary. */
void top_value(Jsonb *jb, JsonbValue *out)
{
    if (JB_ROOT_IS_SCALAR(jb))
        JsonbExtractScalar(&jb->root, out);
    else
    {
        out->type = jbvBinary;
        out->val.binary.data = &jb->root;
        out->val.binary.len = VARSIZE(jb) - VARHDRSZ;
    }
}

int64 step_budget(const Jsonb *doc, const Jsonb *schema)
{
    int64       product = (int64) VARSIZE(doc) * (int64) VARSIZE(schema);
    return Min(Max(product, MIN_STEPS), MAX_STEPS);
}

/* first_only: whether there is a violation is all the caller asks. */
JsonSchemaResult *jsonschema_validate_internal(Jsonb *doc, Jsonb *schema, MemoryContext result_mcxt,
                                               bool first_only)
{
    MemoryContext work = AllocSetContextCreate(CurrentMemoryContext, "jsonschema validation",
                                               ALLOCSET_DEFAULT_SIZES);
    MemoryContext old = MemoryContextSwitchTo(work);
    JsonbValue  d, s;
    Walk        w;
    Sink        sink = {first_only, false, NIL};
    Path        root = {NULL, NULL, 0, 0};

    top_value(doc, &d);
    top_value(schema, &s);
    w.root = &schema->root;
    w.result_mcxt = result_mcxt;
    w.work = work;
    w.level = (MemoryContext *) palloc0((MAX_DEPTH + 1) * sizeof(MemoryContext));
    w.steps = 0;
    w.max_steps = step_budget(doc, schema);
    w.nerrors = 0;
    w.error_bytes = 0;
    w.answers = NULL;
    validate_recursive(&w, &d, &s, &root, &sink, NULL, 0);

    MemoryContextSwitchTo(result_mcxt);
    JsonSchemaResult *res = (JsonSchemaResult *) palloc(sizeof(JsonSchemaResult));
    res->errors = sink.errors;
    res->valid = !sink.failed;
    MemoryContextSwitchTo(old);
    MemoryContextDelete(work);
    return res;
}

bool validate_bool(Jsonb *doc, Jsonb *schema, MemoryContext rc)
{
    bool        valid = jsonschema_validate_internal(doc, schema, rc, true)->valid;
    MemoryContextDelete(rc);
    return valid;
}

/* The registry is the extension's own table: a same-named table earlier on a
 * caller's search_path must not stand in for it. */
char *registry_name(void)
{
    Oid         ext = get_extension_oid("shapecheck", false);
    char       *nsp = get_namespace_name(get_extension_schema(ext));
    return quote_qualified_identifier(nsp, "shapecheck_registry");
}

} // namespace

extern "C" Datum
jsonschema_is_valid(PG_FUNCTION_ARGS)
{
    Jsonb      *doc = PG_GETARG_JSONB_P(0);
    Jsonb      *schema = PG_GETARG_JSONB_P(1);
    PG_RETURN_BOOL(validate_bool(doc, schema, AllocSetContextCreate(CurrentMemoryContext, "jsonschema_is_valid result", ALLOCSET_DEFAULT_SIZES)));
}

extern "C" Datum
jsonschema_validate(PG_FUNCTION_ARGS)
{
    ReturnSetInfo *rsinfo = (ReturnSetInfo *) fcinfo->resultinfo;
    Jsonb      *doc = PG_GETARG_JSONB_P(0);
    Jsonb      *schema = PG_GETARG_JSONB_P(1);

    InitMaterializedSRF(fcinfo, 0);
    MemoryContext rc = AllocSetContextCreate(CurrentMemoryContext, "jsonschema_validate result",
                                             ALLOCSET_DEFAULT_SIZES);
    JsonSchemaResult *res = jsonschema_validate_internal(doc, schema, rc, false);
    Datum       values[3];
    bool        nulls[3] = {false, false, false};

    if (res->valid)
    {
        values[0] = BoolGetDatum(true);
        nulls[1] = nulls[2] = true;
        tuplestore_putvalues(rsinfo->setResult, rsinfo->setDesc, values, nulls);
    }
    else
    {
        ListCell   *lc;
        foreach(lc, res->errors)
        {
            JsonSchemaError *e = (JsonSchemaError *) lfirst(lc);
            values[0] = BoolGetDatum(false);
            values[1] = CStringGetTextDatum(e->error_path);
            values[2] = CStringGetTextDatum(e->error_message);
            tuplestore_putvalues(rsinfo->setResult, rsinfo->setDesc, values, nulls);
        }
    }
    MemoryContextDelete(rc);
    return (Datum) 0;
}

extern "C" Datum
jsonschema_register(PG_FUNCTION_ARGS)
{
    char       *name = text_to_cstring(PG_GETARG_TEXT_PP(0));
    Jsonb      *schema = PG_GETARG_JSONB_P(1);
    char       *schema_text = JsonbToCString(NULL, &schema->root, VARSIZE(schema));
    char       *sql = psprintf("INSERT INTO %s (schema_name, schema_doc) VALUES (%s, %s::jsonb) "
                               "ON CONFLICT (schema_name) DO UPDATE SET schema_doc = EXCLUDED.schema_doc, "
                               "created_at = now()",
                               registry_name(), quote_literal_cstr(name), quote_literal_cstr(schema_text));
    int         rc;

    SPI_connect();
    PushActiveSnapshot(GetTransactionSnapshot());
    rc = SPI_execute(sql, false, 0);
    PopActiveSnapshot();
    if (rc != SPI_OK_INSERT)
        ereport(ERROR,
                (errcode(ERRCODE_INTERNAL_ERROR),
                 errmsg("shapecheck: failed to register schema '%s': SPI error %d", name, rc)));
    SPI_finish();
    PG_RETURN_VOID();
}

extern "C" Datum
jsonschema_validate_named(PG_FUNCTION_ARGS)
{
    Jsonb      *doc = PG_GETARG_JSONB_P(0);
    char       *name = text_to_cstring(PG_GETARG_TEXT_PP(1));
    MemoryContext caller = CurrentMemoryContext;
    char       *sql = psprintf("SELECT schema_doc FROM %s WHERE schema_name = %s",
                               registry_name(), quote_literal_cstr(name));
    int         rc;
    bool        isnull;
    Jsonb      *schema;

    SPI_connect();
    rc = SPI_execute(sql, true, 1);
    if (rc != SPI_OK_SELECT)
        ereport(ERROR,
                (errcode(ERRCODE_INTERNAL_ERROR),
                 errmsg("shapecheck: failed to look up schema '%s': SPI error %d", name, rc)));
    if (SPI_processed == 0)
        ereport(ERROR,
                (errcode(ERRCODE_UNDEFINED_OBJECT),
                 errmsg("JSON Schema '%s' not found in registry", name)));
    Datum d = SPI_getbinval(SPI_tuptable->vals[0], SPI_tuptable->tupdesc, 1, &isnull);
    if (isnull)
        ereport(ERROR,
                (errcode(ERRCODE_NULL_VALUE_NOT_ALLOWED),
                 errmsg("schema_doc is NULL for schema '%s'", name)));
    MemoryContext spi = MemoryContextSwitchTo(caller);
    schema = DatumGetJsonbPCopy(d);
    MemoryContextSwitchTo(spi);
    SPI_finish();

    PG_RETURN_BOOL(validate_bool(doc, schema, AllocSetContextCreate(CurrentMemoryContext, "jsonschema_validate_named result", ALLOCSET_DEFAULT_SIZES)));
}
