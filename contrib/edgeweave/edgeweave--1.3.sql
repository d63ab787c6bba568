-- edgeweave: property graphs over ordinary tables
\echo Use "CREATE EXTENSION edgeweave" to load this file. \quit

-- The graph catalog. A graph is a name; its vertices live in vertex-label
-- tables keyed by an int8-castable column, its edges in edge-label tables.
-- Nothing is copied: every function reads the label tables at call time.
CREATE TABLE edgeweave_graphs (
    graph_name text PRIMARY KEY
);

CREATE TABLE edgeweave_vertex_labels (
    graph_name  text NOT NULL REFERENCES edgeweave_graphs (graph_name) ON DELETE CASCADE NOT ENFORCED,
    label       text NOT NULL,
    table_name  regclass NOT NULL,
    key_column  name NOT NULL,
    PRIMARY KEY (graph_name, label)
);

CREATE TABLE edgeweave_edge_labels (
    graph_name        text NOT NULL REFERENCES edgeweave_graphs (graph_name) ON DELETE CASCADE NOT ENFORCED,
    label             text NOT NULL,
    table_name        regclass NOT NULL,
    src_column        name NOT NULL,
    dst_column        name NOT NULL,
    weight_column     name,
    valid_from_column name,
    valid_to_column   name,
    directed          boolean NOT NULL DEFAULT true,
    enforced          boolean NOT NULL DEFAULT false,
    src_label         text,
    dst_label         text,
    on_delete_cascade boolean NOT NULL DEFAULT false,
    PRIMARY KEY (graph_name, label)
);

-- the functions read the catalog with the caller's rights, and the label
-- tables too; registering a graph stays with the catalog's owner
GRANT SELECT ON edgeweave_graphs, edgeweave_vertex_labels, edgeweave_edge_labels TO PUBLIC;

-- registrations are user data: keep them in dumps
SELECT pg_catalog.pg_extension_config_dump('edgeweave_graphs', '');
SELECT pg_catalog.pg_extension_config_dump('edgeweave_vertex_labels', '');
SELECT pg_catalog.pg_extension_config_dump('edgeweave_edge_labels', '');

-- Graph algorithms. Each call loads the graph, computes and frees it; the
-- parameter names are called in named notation by Cypher's procedures.
CREATE FUNCTION graph_neighbors(graph text, vertex int8, edge_labels text[] DEFAULT NULL,
                                direction text DEFAULT NULL, as_of timestamptz DEFAULT NULL)
RETURNS TABLE (neighbor int8, edge_label text, edge_direction text, weight float8,
               valid_from timestamptz, valid_to timestamptz)
AS 'MODULE_PATHNAME', 'graph_neighbors' LANGUAGE C STABLE;

CREATE FUNCTION graph_bfs(graph text, start int8, max_depth int DEFAULT NULL,
                          edge_labels text[] DEFAULT NULL, as_of timestamptz DEFAULT NULL,
                          direction text DEFAULT NULL)
RETURNS TABLE (vertex int8, depth int, path int8[])
AS 'MODULE_PATHNAME', 'graph_bfs' LANGUAGE C STABLE;

CREATE FUNCTION graph_shortest_path(graph text, src int8, dst int8,
                                    edge_labels text[] DEFAULT NULL,
                                    as_of timestamptz DEFAULT NULL, direction text DEFAULT NULL)
RETURNS TABLE (step int, vertex int8, cost float8)
AS 'MODULE_PATHNAME', 'graph_shortest_path' LANGUAGE C STABLE;

CREATE FUNCTION graph_temporal_paths(graph text, start int8, start_time timestamptz,
                                     max_hops int DEFAULT NULL, edge_labels text[] DEFAULT NULL,
                                     direction text DEFAULT NULL)
RETURNS TABLE (vertex int8, arrival timestamptz, hops int, path int8[])
AS 'MODULE_PATHNAME', 'graph_temporal_paths' LANGUAGE C STABLE;

CREATE FUNCTION graph_pagerank(graph text, damping float8 DEFAULT NULL, iterations int DEFAULT NULL,
                               edge_labels text[] DEFAULT NULL, as_of timestamptz DEFAULT NULL)
RETURNS TABLE (vertex int8, rank float8)
AS 'MODULE_PATHNAME', 'graph_pagerank' LANGUAGE C STABLE;

CREATE FUNCTION graph_connected_components(graph text, edge_labels text[] DEFAULT NULL,
                                           as_of timestamptz DEFAULT NULL)
RETURNS TABLE (vertex int8, component int8)
AS 'MODULE_PATHNAME', 'graph_connected_components' LANGUAGE C STABLE;

CREATE FUNCTION graph_degree(graph text, edge_labels text[] DEFAULT NULL,
                             as_of timestamptz DEFAULT NULL)
RETURNS TABLE (vertex int8, in_degree int8, out_degree int8, degree int8)
AS 'MODULE_PATHNAME', 'graph_degree' LANGUAGE C STABLE;

-- random draws: volatile, so a seedless call is never folded or reused
CREATE FUNCTION graph_sample_neighbors(graph text, seeds int8[], fanouts int[],
                                       edge_labels text[] DEFAULT NULL,
                                       as_of timestamptz DEFAULT NULL,
                                       random_seed int DEFAULT NULL, direction text DEFAULT NULL)
RETURNS TABLE (hop int, vertex int8, neighbor int8)
AS 'MODULE_PATHNAME', 'graph_sample_neighbors' LANGUAGE C VOLATILE;

CREATE FUNCTION graph_node_features(graph text, vertices int8[], feature_column text,
                                    edge_labels text[] DEFAULT NULL,
                                    as_of timestamptz DEFAULT NULL, direction text DEFAULT NULL)
RETURNS TABLE (vertex int8, degree int, neighbor_count int, features float8[])
AS 'MODULE_PATHNAME', 'graph_node_features' LANGUAGE C STABLE;

-- Cypher
-- Support functions of the Cypher expression compiler. Every Cypher value is
-- a jsonb value; these give operators and functions their Cypher meaning
-- where SQL's on jsonb differs. A JSON null comes back as SQL NULL. Integers
-- are numbers written without fraction or exponent and compute as int8 (so
-- overflow is an error, not a silent widening); any other number computes as
-- float8 and keeps a fraction in its JSON text.

CREATE FUNCTION _graph_cypher_type_error(op text, VARIADIC vals jsonb[]) RETURNS jsonb
LANGUAGE plpgsql VOLATILE AS $$
BEGIN
    RAISE EXCEPTION USING ERRCODE = '42804',
        MESSAGE = format('Cypher type error: %s does not accept %s', op,
                         (SELECT string_agg(COALESCE(jsonb_typeof(v), 'null'), ' and ' ORDER BY o)
                          FROM unnest(vals) WITH ORDINALITY u(v, o)));
END $$;

CREATE FUNCTION _graph_cypher_isint(v jsonb) RETURNS bool
LANGUAGE sql IMMUTABLE PARALLEL SAFE
RETURN jsonb_typeof(v) = 'number' AND v::text !~ '[.eE]';

-- to_jsonb(), except that a float keeps a fraction (5.0, not 5), in a row's
-- columns as well: Cypher values built from SQL values and rows go through it
CREATE FUNCTION _graph_cypher_jsonb(v anyelement) RETURNS jsonb
AS 'MODULE_PATHNAME', 'graph_cypher_jsonb' LANGUAGE C STABLE STRICT PARALLEL SAFE;

CREATE FUNCTION _graph_cypher_float(x float8) RETURNS jsonb
LANGUAGE sql IMMUTABLE STRICT PARALLEL SAFE
RETURN @extschema@._graph_cypher_jsonb(x);

-- the text a value contributes to string concatenation and toString()
CREATE FUNCTION _graph_cypher_text(v jsonb) RETURNS text
LANGUAGE sql IMMUTABLE PARALLEL SAFE
RETURN CASE jsonb_typeof(v)
    WHEN 'string' THEN v #>> '{}'
    WHEN 'number' THEN v::text
    WHEN 'boolean' THEN v::text
END;

CREATE FUNCTION _graph_cypher_isentity(v jsonb) RETURNS bool
LANGUAGE sql IMMUTABLE PARALLEL SAFE
RETURN jsonb_typeof(v) = 'object' AND v ? 'id' AND v ? 'properties' AND (v ? 'label' OR v ? 'type');

CREATE FUNCTION _graph_cypher_props(v jsonb) RETURNS jsonb
LANGUAGE sql STABLE PARALLEL SAFE
RETURN CASE
    WHEN v IS NULL OR jsonb_typeof(v) = 'null' THEN NULL
    WHEN @extschema@._graph_cypher_isentity(v) THEN v -> 'properties'
    WHEN jsonb_typeof(v) = 'object' THEN v
    ELSE @extschema@._graph_cypher_type_error('properties()', v)
END;

CREATE FUNCTION _graph_cypher_prop(v jsonb, k text) RETURNS jsonb
LANGUAGE sql STABLE PARALLEL SAFE
RETURN CASE
    WHEN v IS NULL OR jsonb_typeof(v) = 'null' THEN NULL
    WHEN jsonb_typeof(v) = 'object' THEN NULLIF(@extschema@._graph_cypher_props(v) -> k, 'null')
    ELSE @extschema@._graph_cypher_type_error('property access', v)
END;

CREATE FUNCTION _graph_cypher_index(c jsonb, i jsonb) RETURNS jsonb
LANGUAGE sql STABLE PARALLEL SAFE
RETURN CASE
    WHEN c IS NULL OR i IS NULL OR jsonb_typeof(c) = 'null' OR jsonb_typeof(i) = 'null' THEN NULL
    WHEN jsonb_typeof(c) = 'array' AND @extschema@._graph_cypher_isint(i) THEN
        CASE WHEN abs(i::numeric) <= 2147483647 THEN NULLIF(c -> i::int, 'null') END
    WHEN jsonb_typeof(c) = 'object' AND jsonb_typeof(i) = 'string' THEN
        NULLIF(@extschema@._graph_cypher_props(c) -> (i #>> '{}'), 'null')
    ELSE @extschema@._graph_cypher_type_error('[]', c, i)
END;

CREATE FUNCTION _graph_cypher_lt(a jsonb, b jsonb) RETURNS bool
LANGUAGE sql IMMUTABLE PARALLEL SAFE
RETURN CASE
    WHEN jsonb_typeof(a) = 'number' AND jsonb_typeof(b) = 'number' THEN a::numeric < b::numeric
    WHEN jsonb_typeof(a) = 'string' AND jsonb_typeof(b) = 'string'
        THEN (a #>> '{}') COLLATE "C" < (b #>> '{}') COLLATE "C"
    WHEN jsonb_typeof(a) = 'boolean' AND jsonb_typeof(b) = 'boolean' THEN a::bool < b::bool
END;

CREATE FUNCTION _graph_cypher_le(a jsonb, b jsonb) RETURNS bool
LANGUAGE sql IMMUTABLE PARALLEL SAFE
RETURN CASE
    WHEN jsonb_typeof(a) = 'number' AND jsonb_typeof(b) = 'number' THEN a::numeric <= b::numeric
    WHEN jsonb_typeof(a) = 'string' AND jsonb_typeof(b) = 'string'
        THEN (a #>> '{}') COLLATE "C" <= (b #>> '{}') COLLATE "C"
    WHEN jsonb_typeof(a) = 'boolean' AND jsonb_typeof(b) = 'boolean' THEN a::bool <= b::bool
END;

-- The whole string must match, with the regular expressions' own meaning:
-- "." stops at a line break unless (?s) says otherwise, and the embedded
-- options a pattern opens with ((?i), (?s), (?m), (?x), or several, with
-- "-" turning one off) are taken off it and given as the server's flags, as
-- the server accepts options only at a pattern's very start. The pattern is
-- compiled on its own first, so that one closing the anchoring group early
-- (a)|(.*) is refused (2201B) instead of matching a part.
CREATE FUNCTION _graph_cypher_regex(a jsonb, b jsonb) RETURNS bool
LANGUAGE plpgsql IMMUTABLE PARALLEL SAFE AS $$
DECLARE
    p text;
    m text[];
    on_ text := '';
    off_ text;
    flags text;
BEGIN
    IF jsonb_typeof(a) IS DISTINCT FROM 'string' OR jsonb_typeof(b) IS DISTINCT FROM 'string' THEN
        RETURN NULL;
    END IF;
    p := b #>> '{}';
    LOOP
        m := regexp_match(p, '^\(\?([idmsuxU]*)(-[idmsuxU]*)?\)');
        EXIT WHEN m IS NULL;
        off_ := coalesce(m[2], '');
        on_ := translate(on_ || m[1], off_, '');
        p := substr(p, length(m[1]) + length(off_) + 4);
    END LOOP;
    flags := CASE WHEN strpos(on_, 'm') > 0 AND strpos(on_, 's') > 0 THEN 'w'
                  WHEN strpos(on_, 'm') > 0 THEN 'n'
                  WHEN strpos(on_, 's') > 0 THEN 's'
                  ELSE 'p' END
             || CASE WHEN strpos(on_, 'i') > 0 THEN 'i' ELSE '' END
             || CASE WHEN strpos(on_, 'x') > 0 THEN 'x' ELSE '' END;
    IF regexp_like('', p, flags) IS NULL THEN
        RETURN NULL;
    END IF;
    -- under (?x) a comment runs to the end of the line: the group closes on the next
    RETURN (a #>> '{}') ~ ('(?' || flags || ')\A(?:' || p
                           || CASE WHEN strpos(flags, 'x') > 0 THEN E'\n' ELSE '' END || ')\Z');
END $$;

-- equality of two lists or two maps of which one holds a null somewhere:
-- null where no element pair is unequal but some pair involves a null
CREATE FUNCTION _graph_cypher_eq3(a jsonb, b jsonb) RETURNS bool
LANGUAGE plpgsql IMMUTABLE PARALLEL SAFE AS $$
DECLARE
    ta text := jsonb_typeof(a);
    tb text := jsonb_typeof(b);
    r bool := true;
    e bool;
    k text;
BEGIN
    IF ta IS NULL OR tb IS NULL OR ta = 'null' OR tb = 'null' THEN
        RETURN NULL;
    ELSIF ta = 'array' AND tb = 'array' THEN
        IF jsonb_array_length(a) <> jsonb_array_length(b) THEN
            RETURN false;
        END IF;
        FOR i IN 0 .. jsonb_array_length(a) - 1 LOOP
            e := @extschema@._graph_cypher_eq3(a -> i, b -> i);
            IF NOT e THEN
                RETURN false;
            END IF;
            r := r AND e;
        END LOOP;
        RETURN r;
    ELSIF ta = 'object' AND tb = 'object' THEN
        IF NOT (a ?& ARRAY(SELECT jsonb_object_keys(b)) AND b ?& ARRAY(SELECT jsonb_object_keys(a))) THEN
            RETURN false;
        END IF;
        FOR k IN SELECT jsonb_object_keys(a) LOOP
            e := @extschema@._graph_cypher_eq3(a -> k, b -> k);
            IF NOT e THEN
                RETURN false;
            END IF;
            r := r AND e;
        END LOOP;
        RETURN r;
    END IF;
    RETURN a = b;
END $$;

-- jsonb equality, unless both sides are containers and one may hold a null
CREATE FUNCTION _graph_cypher_eq(a jsonb, b jsonb) RETURNS bool
LANGUAGE sql IMMUTABLE PARALLEL SAFE
RETURN CASE
    WHEN jsonb_typeof(a) IN ('array', 'object') AND jsonb_typeof(b) = jsonb_typeof(a)
         AND (strpos(a::text, 'null') > 0 OR strpos(b::text, 'null') > 0)
        THEN @extschema@._graph_cypher_eq3(a, b)
    ELSE a = b
END;

CREATE FUNCTION _graph_cypher_in(x jsonb, l jsonb) RETURNS bool
LANGUAGE sql STABLE PARALLEL SAFE
RETURN CASE
    WHEN l IS NULL OR jsonb_typeof(l) = 'null' THEN NULL
    WHEN jsonb_typeof(l) <> 'array' THEN @extschema@._graph_cypher_type_error('IN', x, l)::bool
    WHEN jsonb_array_length(l) = 0 THEN false
    WHEN x IS NULL OR jsonb_typeof(x) = 'null' THEN NULL
    WHEN jsonb_typeof(x) IN ('array', 'object') AND (strpos(x::text, 'null') > 0 OR strpos(l::text, 'null') > 0)
        THEN (SELECT CASE WHEN bool_or(q) THEN true WHEN bool_or(q IS NULL) THEN NULL ELSE false END
              FROM (SELECT @extschema@._graph_cypher_eq3(e, x) AS q FROM jsonb_array_elements(l) e) s)
    WHEN l @> jsonb_build_array(x) AND jsonb_typeof(x) NOT IN ('array', 'object') THEN true
    WHEN EXISTS (SELECT 1 FROM jsonb_array_elements(l) e WHERE e = x) THEN true
    WHEN l @> '[null]' THEN NULL
    ELSE false
END;

CREATE FUNCTION _graph_cypher_starts_with(a jsonb, b jsonb) RETURNS bool
LANGUAGE sql IMMUTABLE PARALLEL SAFE
RETURN CASE WHEN jsonb_typeof(a) = 'string' AND jsonb_typeof(b) = 'string'
    THEN left(a #>> '{}', length(b #>> '{}')) = (b #>> '{}') END;

CREATE FUNCTION _graph_cypher_ends_with(a jsonb, b jsonb) RETURNS bool
LANGUAGE sql IMMUTABLE PARALLEL SAFE
RETURN CASE WHEN jsonb_typeof(a) = 'string' AND jsonb_typeof(b) = 'string'
    THEN right(a #>> '{}', length(b #>> '{}')) = (b #>> '{}') END;

CREATE FUNCTION _graph_cypher_contains(a jsonb, b jsonb) RETURNS bool
LANGUAGE sql IMMUTABLE PARALLEL SAFE
RETURN CASE WHEN jsonb_typeof(a) = 'string' AND jsonb_typeof(b) = 'string'
    THEN strpos(a #>> '{}', b #>> '{}') > 0 END;

CREATE FUNCTION _graph_cypher_add(a jsonb, b jsonb) RETURNS jsonb
LANGUAGE plpgsql STABLE PARALLEL SAFE AS $$
DECLARE
    ta text := jsonb_typeof(a);
    tb text := jsonb_typeof(b);
BEGIN
    IF ta IS NULL OR tb IS NULL OR ta = 'null' OR tb = 'null' THEN
        RETURN NULL;
    ELSIF ta = 'number' AND tb = 'number' THEN
        IF @extschema@._graph_cypher_isint(a) AND @extschema@._graph_cypher_isint(b) THEN
            RETURN to_jsonb(a::int8 + b::int8);
        END IF;
        RETURN @extschema@._graph_cypher_float(a::float8 + b::float8);
    ELSIF ta = 'array' AND tb = 'array' THEN
        RETURN a || b;
    ELSIF ta = 'array' THEN
        RETURN a || jsonb_build_array(b);
    ELSIF tb = 'array' THEN
        RETURN jsonb_build_array(a) || b;
    ELSIF (ta = 'string' AND tb IN ('string', 'number')) OR (tb = 'string' AND ta = 'number') THEN
        RETURN to_jsonb(@extschema@._graph_cypher_text(a) || @extschema@._graph_cypher_text(b));
    END IF;
    RETURN @extschema@._graph_cypher_type_error('+', a, b);
END $$;

-- "-", "*", "/", "%" on numbers: int8 when both are integers, else float8
CREATE FUNCTION _graph_cypher_arith(op text, a jsonb, b jsonb) RETURNS jsonb
LANGUAGE plpgsql STABLE PARALLEL SAFE AS $$
BEGIN
    IF jsonb_typeof(a) IS NULL OR jsonb_typeof(b) IS NULL
       OR jsonb_typeof(a) = 'null' OR jsonb_typeof(b) = 'null' THEN
        RETURN NULL;
    ELSIF jsonb_typeof(a) <> 'number' OR jsonb_typeof(b) <> 'number' THEN
        RETURN @extschema@._graph_cypher_type_error(op, a, b);
    ELSIF @extschema@._graph_cypher_isint(a) AND @extschema@._graph_cypher_isint(b) THEN
        RETURN to_jsonb(CASE op WHEN '-' THEN a::int8 - b::int8 WHEN '*' THEN a::int8 * b::int8
                                WHEN '/' THEN a::int8 / b::int8 ELSE a::int8 % b::int8 END);
    END IF;
    RETURN @extschema@._graph_cypher_float(
        CASE op WHEN '-' THEN a::float8 - b::float8 WHEN '*' THEN a::float8 * b::float8
                WHEN '/' THEN a::float8 / b::float8
                ELSE (a::numeric % b::numeric)::float8 END);
END $$;

CREATE FUNCTION _graph_cypher_sub(a jsonb, b jsonb) RETURNS jsonb
LANGUAGE sql STABLE PARALLEL SAFE RETURN @extschema@._graph_cypher_arith('-', a, b);
CREATE FUNCTION _graph_cypher_mul(a jsonb, b jsonb) RETURNS jsonb
LANGUAGE sql STABLE PARALLEL SAFE RETURN @extschema@._graph_cypher_arith('*', a, b);
CREATE FUNCTION _graph_cypher_div(a jsonb, b jsonb) RETURNS jsonb
LANGUAGE sql STABLE PARALLEL SAFE RETURN @extschema@._graph_cypher_arith('/', a, b);
CREATE FUNCTION _graph_cypher_mod(a jsonb, b jsonb) RETURNS jsonb
LANGUAGE sql STABLE PARALLEL SAFE RETURN @extschema@._graph_cypher_arith('%', a, b);

CREATE FUNCTION _graph_cypher_pow(a jsonb, b jsonb) RETURNS jsonb
LANGUAGE sql STABLE PARALLEL SAFE
RETURN CASE
    WHEN jsonb_typeof(a) IS NULL OR jsonb_typeof(b) IS NULL
         OR jsonb_typeof(a) = 'null' OR jsonb_typeof(b) = 'null' THEN NULL
    WHEN jsonb_typeof(a) = 'number' AND jsonb_typeof(b) = 'number'
        THEN @extschema@._graph_cypher_float(power(a::float8, b::float8))
    ELSE @extschema@._graph_cypher_type_error('^', a, b)
END;

CREATE FUNCTION _graph_cypher_neg(a jsonb) RETURNS jsonb
LANGUAGE sql STABLE PARALLEL SAFE
RETURN CASE
    WHEN a IS NULL OR jsonb_typeof(a) = 'null' THEN NULL
    WHEN @extschema@._graph_cypher_isint(a) THEN to_jsonb(-(a::int8))
    WHEN jsonb_typeof(a) = 'number' THEN @extschema@._graph_cypher_float(-(a::float8))
    ELSE @extschema@._graph_cypher_type_error('unary -', a)
END;

CREATE FUNCTION _graph_cypher_keys(v jsonb) RETURNS jsonb
LANGUAGE sql STABLE PARALLEL SAFE
RETURN CASE
    WHEN v IS NULL OR jsonb_typeof(v) = 'null' THEN NULL
    WHEN jsonb_typeof(v) = 'object'
        THEN (SELECT COALESCE(jsonb_agg(k), '[]') FROM jsonb_object_keys(v) k)
    ELSE @extschema@._graph_cypher_type_error('keys()', v)
END;

-- Cypher's order across types: maps, nodes, relationships, lists, paths,
-- strings, booleans, numbers; lists element by element, nulls last at every
-- depth
CREATE FUNCTION _graph_cypher_sortkey(v jsonb) RETURNS jsonb
AS 'MODULE_PATHNAME', 'graph_cypher_sortkey' LANGUAGE C IMMUTABLE STRICT PARALLEL SAFE;

-- min() and max(): the least or greatest value in that order, nulls
-- skipped; the state is one value, however many rows there are
CREATE FUNCTION _graph_cypher_least(a jsonb, b jsonb) RETURNS jsonb
AS 'MODULE_PATHNAME', 'graph_cypher_least' LANGUAGE C IMMUTABLE STRICT PARALLEL SAFE;
CREATE FUNCTION _graph_cypher_greatest(a jsonb, b jsonb) RETURNS jsonb
AS 'MODULE_PATHNAME', 'graph_cypher_greatest' LANGUAGE C IMMUTABLE STRICT PARALLEL SAFE;
CREATE AGGREGATE _graph_cypher_min(jsonb) (
    SFUNC = @extschema@._graph_cypher_least, STYPE = jsonb,
    COMBINEFUNC = @extschema@._graph_cypher_least, PARALLEL = SAFE);
CREATE AGGREGATE _graph_cypher_max(jsonb) (
    SFUNC = @extschema@._graph_cypher_greatest, STYPE = jsonb,
    COMBINEFUNC = @extschema@._graph_cypher_greatest, PARALLEL = SAFE);

CREATE FUNCTION _graph_cypher_unwind(v jsonb) RETURNS SETOF jsonb
LANGUAGE sql IMMUTABLE PARALLEL SAFE ROWS 10
RETURN NULLIF(jsonb_array_elements(CASE
    WHEN v IS NULL OR jsonb_typeof(v) = 'null' THEN '[]'::jsonb
    WHEN jsonb_typeof(v) = 'array' THEN v
    ELSE jsonb_build_array(v) END), 'null');

CREATE FUNCTION _graph_cypher_num(v jsonb, fn text) RETURNS float8
LANGUAGE sql STABLE PARALLEL SAFE
RETURN CASE
    WHEN v IS NULL OR jsonb_typeof(v) = 'null' THEN NULL
    WHEN jsonb_typeof(v) = 'number' THEN v::float8
    ELSE @extschema@._graph_cypher_type_error(fn || '()', v)::text::float8
END;

CREATE FUNCTION _graph_cypher_size(v jsonb) RETURNS jsonb
LANGUAGE sql STABLE PARALLEL SAFE
RETURN CASE
    WHEN v IS NULL OR jsonb_typeof(v) = 'null' THEN NULL
    WHEN jsonb_typeof(v) = 'string' THEN to_jsonb(char_length(v #>> '{}'))
    WHEN jsonb_typeof(v) = 'array' THEN to_jsonb(jsonb_array_length(v))
    ELSE @extschema@._graph_cypher_type_error('size()', v)
END;

CREATE FUNCTION _graph_cypher_strfn(fn text, v jsonb) RETURNS jsonb
LANGUAGE sql STABLE PARALLEL SAFE
RETURN CASE
    WHEN v IS NULL OR jsonb_typeof(v) = 'null' THEN NULL
    WHEN jsonb_typeof(v) = 'string' THEN to_jsonb(CASE fn
        WHEN 'toLower' THEN lower(v #>> '{}')
        WHEN 'toUpper' THEN upper(v #>> '{}')
        WHEN 'trim' THEN btrim(v #>> '{}', E' \t\n\r\f\v')
        WHEN 'ltrim' THEN ltrim(v #>> '{}', E' \t\n\r\f\v')
        WHEN 'rtrim' THEN rtrim(v #>> '{}', E' \t\n\r\f\v')
        WHEN 'reverse' THEN reverse(v #>> '{}') END)
    ELSE @extschema@._graph_cypher_type_error(fn || '()', v)
END;

CREATE FUNCTION _graph_cypher_tolower(v jsonb) RETURNS jsonb
LANGUAGE sql STABLE PARALLEL SAFE RETURN @extschema@._graph_cypher_strfn('toLower', v);
CREATE FUNCTION _graph_cypher_toupper(v jsonb) RETURNS jsonb
LANGUAGE sql STABLE PARALLEL SAFE RETURN @extschema@._graph_cypher_strfn('toUpper', v);
CREATE FUNCTION _graph_cypher_trim(v jsonb) RETURNS jsonb
LANGUAGE sql STABLE PARALLEL SAFE RETURN @extschema@._graph_cypher_strfn('trim', v);

-- conversions: a value that does not convert gives NULL, as the OrNull
-- forms promise; a number too large for an integer is an error
CREATE FUNCTION _graph_cypher_tostring(v jsonb) RETURNS jsonb
LANGUAGE sql IMMUTABLE PARALLEL SAFE
RETURN to_jsonb(@extschema@._graph_cypher_text(v));

CREATE FUNCTION _graph_cypher_numtext(v jsonb) RETURNS numeric
LANGUAGE sql IMMUTABLE PARALLEL SAFE
RETURN CASE
    WHEN jsonb_typeof(v) = 'number' THEN v::numeric
    WHEN jsonb_typeof(v) = 'string'
         AND btrim(v #>> '{}') ~ '^[+-]?([0-9]+([.][0-9]*)?|[.][0-9]+)([eE][+-]?[0-9]+)?$'
         AND length(v #>> '{}') < 400
        THEN btrim(v #>> '{}')::numeric
END;

CREATE FUNCTION _graph_cypher_tointeger(v jsonb) RETURNS jsonb
LANGUAGE sql IMMUTABLE PARALLEL SAFE
RETURN CASE
    WHEN jsonb_typeof(v) = 'boolean' THEN to_jsonb(CASE WHEN v::bool THEN 1 ELSE 0 END)
    ELSE to_jsonb(trunc(@extschema@._graph_cypher_numtext(v))::int8)
END;

CREATE FUNCTION _graph_cypher_tofloat(v jsonb) RETURNS jsonb
LANGUAGE sql IMMUTABLE PARALLEL SAFE
RETURN @extschema@._graph_cypher_float(@extschema@._graph_cypher_numtext(v)::float8);

CREATE FUNCTION _graph_cypher_toboolean(v jsonb) RETURNS jsonb
LANGUAGE sql IMMUTABLE PARALLEL SAFE
RETURN CASE
    WHEN jsonb_typeof(v) = 'boolean' THEN v
    WHEN jsonb_typeof(v) = 'string' THEN CASE lower(btrim(v #>> '{}'))
        WHEN 'true' THEN 'true'::jsonb WHEN 'false' THEN 'false'::jsonb END
    WHEN @extschema@._graph_cypher_isint(v) THEN to_jsonb(v::numeric <> 0)
END;

CREATE FUNCTION _graph_cypher_abs(v jsonb) RETURNS jsonb
LANGUAGE sql STABLE PARALLEL SAFE
RETURN CASE
    WHEN v IS NULL OR jsonb_typeof(v) = 'null' THEN NULL
    WHEN @extschema@._graph_cypher_isint(v) THEN to_jsonb(abs(v::int8))
    WHEN jsonb_typeof(v) = 'number' THEN @extschema@._graph_cypher_float(abs(v::float8))
    ELSE @extschema@._graph_cypher_type_error('abs()', v)
END;

CREATE FUNCTION _graph_cypher_head(v jsonb) RETURNS jsonb
LANGUAGE sql STABLE PARALLEL SAFE
RETURN CASE
    WHEN v IS NULL OR jsonb_typeof(v) = 'null' THEN NULL
    WHEN jsonb_typeof(v) = 'array' THEN NULLIF(v -> 0, 'null')
    ELSE @extschema@._graph_cypher_type_error('head()', v)
END;

CREATE FUNCTION _graph_cypher_last(v jsonb) RETURNS jsonb
LANGUAGE sql STABLE PARALLEL SAFE
RETURN CASE
    WHEN v IS NULL OR jsonb_typeof(v) = 'null' THEN NULL
    WHEN jsonb_typeof(v) = 'array' THEN NULLIF(v -> -1, 'null')
    ELSE @extschema@._graph_cypher_type_error('last()', v)
END;

-- functions of version 1.3: each takes its largest number of arguments,
-- missing optional ones arriving as NULL (range's step as 1)
CREATE FUNCTION _graph_cypher_range(a jsonb, b jsonb, step jsonb) RETURNS jsonb
LANGUAGE plpgsql STABLE PARALLEL SAFE AS $$
DECLARE
    n numeric;
BEGIN
    IF a IS NULL OR b IS NULL OR step IS NULL OR 'null' IN (jsonb_typeof(a), jsonb_typeof(b), jsonb_typeof(step)) THEN
        RETURN NULL;
    ELSIF NOT (@extschema@._graph_cypher_isint(a) AND @extschema@._graph_cypher_isint(b)
               AND @extschema@._graph_cypher_isint(step)) THEN
        RETURN @extschema@._graph_cypher_type_error('range()', a, b, step);
    ELSIF step::int8 = 0 THEN
        RAISE EXCEPTION USING ERRCODE = '22023', MESSAGE = 'step argument of range() must not be zero';
    END IF;
    -- a list too long for one value is refused before it is built: jsonb_agg
    -- doubles an array of 32-byte items past 2^24 elements (beyond the 1 GB an
    -- allocation may take), and a jsonb value holds at most 256 MB, each number
    -- taking a 4-byte entry and its aligned numeric
    n := CASE WHEN sign(b::numeric - a::numeric) * sign(step::numeric) < 0 THEN 0
              ELSE div(b::numeric - a::numeric, step::numeric) + 1 END;
    IF n > 16777216 OR n * (4 + floor((3 + 2 * ceil(length(greatest(abs(a::numeric), abs(b::numeric))::text) / 4.0) + 3)
                                  / 4) * 4) > 268435455 THEN
        RAISE EXCEPTION USING ERRCODE = '54000',
            MESSAGE = format('range() would hold %s elements, more than one list value can hold', n);
    END IF;
    RETURN (SELECT COALESCE(jsonb_agg(g), '[]') FROM generate_series(a::int8, b::int8, step::int8) g);
END $$;

CREATE FUNCTION _graph_cypher_reverse(v jsonb) RETURNS jsonb
LANGUAGE sql STABLE PARALLEL SAFE
RETURN CASE
    WHEN jsonb_typeof(v) = 'array'
        THEN (SELECT COALESCE(jsonb_agg(e ORDER BY o DESC), '[]')
              FROM jsonb_array_elements(v) WITH ORDINALITY t(e, o))
    ELSE @extschema@._graph_cypher_strfn('reverse', v)
END;

CREATE FUNCTION _graph_cypher_tail(v jsonb) RETURNS jsonb
LANGUAGE sql STABLE PARALLEL SAFE
RETURN CASE
    WHEN v IS NULL OR jsonb_typeof(v) = 'null' THEN NULL
    WHEN jsonb_typeof(v) = 'array'
        THEN (SELECT COALESCE(jsonb_agg(e ORDER BY o), '[]')
              FROM jsonb_array_elements(v) WITH ORDINALITY t(e, o) WHERE o > 1)
    ELSE @extschema@._graph_cypher_type_error('tail()', v)
END;

CREATE FUNCTION _graph_cypher_split(s jsonb, d jsonb) RETURNS jsonb
LANGUAGE sql STABLE PARALLEL SAFE
RETURN CASE
    WHEN s IS NULL OR d IS NULL OR jsonb_typeof(s) = 'null' OR jsonb_typeof(d) = 'null' THEN NULL
    WHEN jsonb_typeof(s) <> 'string' OR jsonb_typeof(d) <> 'string'
        THEN @extschema@._graph_cypher_type_error('split()', s, d)
    WHEN (d #>> '{}') = '' THEN to_jsonb(regexp_split_to_array(s #>> '{}', ''))
    WHEN (s #>> '{}') = '' THEN '[""]'::jsonb
    ELSE to_jsonb(string_to_array(s #>> '{}', d #>> '{}'))
END;

CREATE FUNCTION _graph_cypher_substr(fn text, s jsonb, a jsonb, b jsonb) RETURNS jsonb
LANGUAGE plpgsql STABLE PARALLEL SAFE AS $$
BEGIN
    IF s IS NULL OR jsonb_typeof(s) = 'null' OR a IS NULL OR jsonb_typeof(a) = 'null' THEN
        RETURN NULL;
    ELSIF jsonb_typeof(s) <> 'string' OR NOT @extschema@._graph_cypher_isint(a)
          OR (b IS NOT NULL AND jsonb_typeof(b) <> 'null' AND NOT @extschema@._graph_cypher_isint(b)) THEN
        RETURN @extschema@._graph_cypher_type_error(fn || '()', s, a, b);
    ELSIF a::numeric < 0 OR a::numeric > 2147483647
          OR (jsonb_typeof(b) = 'number' AND (b::numeric < 0 OR b::numeric > 2147483647)) THEN
        RAISE EXCEPTION USING ERRCODE = '22023',
            MESSAGE = format('%s() needs non-negative integer arguments within range', fn);
    ELSIF fn = 'left' THEN
        RETURN to_jsonb(left(s #>> '{}', a::int));
    ELSIF fn = 'right' THEN
        RETURN to_jsonb(right(s #>> '{}', a::int));
    ELSIF b IS NULL OR jsonb_typeof(b) = 'null' THEN
        RETURN to_jsonb(substr(s #>> '{}', a::int + 1));
    END IF;
    RETURN to_jsonb(substr(s #>> '{}', a::int + 1, b::int));
END $$;

CREATE FUNCTION _graph_cypher_substring(s jsonb, a jsonb, b jsonb) RETURNS jsonb
LANGUAGE sql STABLE PARALLEL SAFE RETURN @extschema@._graph_cypher_substr('substring', s, a, b);
CREATE FUNCTION _graph_cypher_left(s jsonb, n jsonb) RETURNS jsonb
LANGUAGE sql STABLE PARALLEL SAFE RETURN @extschema@._graph_cypher_substr('left', s, n, NULL);
CREATE FUNCTION _graph_cypher_right(s jsonb, n jsonb) RETURNS jsonb
LANGUAGE sql STABLE PARALLEL SAFE RETURN @extschema@._graph_cypher_substr('right', s, n, NULL);
CREATE FUNCTION _graph_cypher_ltrim(v jsonb) RETURNS jsonb
LANGUAGE sql STABLE PARALLEL SAFE RETURN @extschema@._graph_cypher_strfn('ltrim', v);
CREATE FUNCTION _graph_cypher_rtrim(v jsonb) RETURNS jsonb
LANGUAGE sql STABLE PARALLEL SAFE RETURN @extschema@._graph_cypher_strfn('rtrim', v);

CREATE FUNCTION _graph_cypher_replace(s jsonb, a jsonb, b jsonb) RETURNS jsonb
LANGUAGE sql STABLE PARALLEL SAFE
RETURN CASE
    WHEN jsonb_typeof(s) IS NULL OR jsonb_typeof(a) IS NULL OR jsonb_typeof(b) IS NULL
         OR 'null' IN (jsonb_typeof(s), jsonb_typeof(a), jsonb_typeof(b)) THEN NULL
    WHEN jsonb_typeof(s) = 'string' AND jsonb_typeof(a) = 'string' AND jsonb_typeof(b) = 'string'
        THEN CASE WHEN (a #>> '{}') = ''
                  -- the empty string matches before every character and at the end
                  THEN to_jsonb(regexp_replace(s #>> '{}', '', replace(b #>> '{}', '\', '\\'), 'g'))
                  ELSE to_jsonb(replace(s #>> '{}', a #>> '{}', b #>> '{}')) END
    ELSE @extschema@._graph_cypher_type_error('replace()', s, a, b)
END;

-- without a precision halves round up (towards positive infinity)
CREATE FUNCTION _graph_cypher_round(v jsonb, p jsonb) RETURNS jsonb
LANGUAGE sql STABLE PARALLEL SAFE
RETURN CASE
    WHEN v IS NULL OR jsonb_typeof(v) = 'null' THEN NULL
    WHEN jsonb_typeof(v) <> 'number' OR NOT (p IS NULL OR jsonb_typeof(p) = 'null'
                                             OR @extschema@._graph_cypher_isint(p))
        THEN @extschema@._graph_cypher_type_error('round()', v, p)
    WHEN p IS NULL OR jsonb_typeof(p) = 'null'
        THEN @extschema@._graph_cypher_float(floor(v::numeric + 0.5)::float8)
    ELSE @extschema@._graph_cypher_float(round(v::numeric, (p::numeric)::int)::float8)
END;

CREATE FUNCTION _graph_cypher_isempty(v jsonb) RETURNS jsonb
LANGUAGE sql STABLE PARALLEL SAFE
RETURN CASE
    WHEN v IS NULL OR jsonb_typeof(v) = 'null' THEN NULL
    WHEN jsonb_typeof(v) = 'string' THEN to_jsonb((v #>> '{}') = '')
    WHEN jsonb_typeof(v) = 'array' THEN to_jsonb(jsonb_array_length(v) = 0)
    WHEN jsonb_typeof(v) = 'object' THEN to_jsonb(v = '{}')
    ELSE @extschema@._graph_cypher_type_error('isEmpty()', v)
END;

CREATE FUNCTION _graph_cypher_math(v jsonb, fn text) RETURNS jsonb
LANGUAGE plpgsql STABLE PARALLEL SAFE AS $$
DECLARE
    x float8 := @extschema@._graph_cypher_num(v, fn);
BEGIN
    IF x IS NULL THEN
        RETURN NULL;
    ELSIF fn = 'sign' THEN
        RETURN to_jsonb(sign(x)::int);
    END IF;
    RETURN @extschema@._graph_cypher_float(CASE fn
        WHEN 'ceil' THEN ceil(x) WHEN 'floor' THEN floor(x) WHEN 'sqrt' THEN sqrt(x)
        WHEN 'exp' THEN exp(x) WHEN 'log' THEN ln(x) WHEN 'log10' THEN log(x)
        WHEN 'sin' THEN sin(x) WHEN 'cos' THEN cos(x) WHEN 'tan' THEN tan(x)
        WHEN 'cot' THEN cot(x) WHEN 'asin' THEN asin(x) WHEN 'acos' THEN acos(x)
        WHEN 'atan' THEN atan(x) WHEN 'degrees' THEN degrees(x) WHEN 'radians' THEN radians(x) END);
END $$;

-- CALL arguments: a vertex given as a node or as its integer key, and a list
-- of relationship type names
CREATE FUNCTION _graph_cypher_vid(v jsonb) RETURNS int8
LANGUAGE sql STABLE PARALLEL SAFE
RETURN CASE
    WHEN v IS NULL OR jsonb_typeof(v) = 'null' THEN NULL
    WHEN @extschema@._graph_cypher_isint(v) THEN v::int8
    WHEN @extschema@._graph_cypher_isentity(v) AND v ? 'label' THEN (v ->> 'id')::int8
    ELSE @extschema@._graph_cypher_type_error('a vertex argument', v)::text::int8
END;

CREATE FUNCTION _graph_cypher_textarr(v jsonb) RETURNS text[]
LANGUAGE sql STABLE PARALLEL SAFE
RETURN CASE
    WHEN v IS NULL OR jsonb_typeof(v) = 'null' THEN NULL
    WHEN jsonb_typeof(v) = 'array' AND NOT jsonb_path_exists(v, '$[*] ? (@.type() != "string")')
        THEN ARRAY(SELECT jsonb_array_elements_text(v))
    ELSE @extschema@._graph_cypher_type_error('a list of relationship types', v)::text::text[]
END;

-- the vertex key a property-map value can equal, for a test the key's index
-- answers beside the map's own test (NULL: no key can equal it)
CREATE FUNCTION _graph_cypher_keyval(v jsonb) RETURNS int8
LANGUAGE sql IMMUTABLE PARALLEL SAFE
RETURN CASE jsonb_typeof(v)
    WHEN 'number' THEN CASE WHEN v::numeric = trunc(v::numeric)
        AND v::numeric BETWEEN -9223372036854775808 AND 9223372036854775807 THEN v::numeric::int8 END
    WHEN 'string' THEN CASE WHEN (v #>> '{}') ~ '^\s*[+-]?[0-9]{1,18}\s*$' THEN (v #>> '{}')::int8 END
END;

-- Cypher read queries: graph_cypher runs one as a single SQL statement (with
-- the caller's rights, read-only), graph_cypher_sql shows that statement.
CREATE FUNCTION graph_cypher(graph text, query text, params jsonb DEFAULT NULL,
                             as_of timestamptz DEFAULT NULL)
RETURNS SETOF jsonb AS 'MODULE_PATHNAME', 'graph_cypher' LANGUAGE C VOLATILE;

CREATE FUNCTION graph_cypher_sql(graph text, query text, params jsonb DEFAULT NULL)
RETURNS text AS 'MODULE_PATHNAME', 'graph_cypher_sql' LANGUAGE C STABLE;

-- Cypher queries that write: clause by clause in the caller's transaction,
-- returning the RETURN rows or one row of counters
CREATE FUNCTION graph_cypher_exec(graph text, query text, params jsonb DEFAULT NULL)
RETURNS SETOF jsonb AS 'MODULE_PATHNAME', 'graph_cypher_exec' LANGUAGE C VOLATILE;

-- shortestPath() and allShortestPaths(): a breadth-first search over the
-- label tables between two vertices, one path value per row
CREATE FUNCTION _graph_cypher_shortest(graph text, src int8, srcl text, dst int8, dstl text,
                                       types text[], dir int4, minh int4, maxh int4, "all" bool,
                                       as_of timestamptz)
RETURNS TABLE (path jsonb) AS 'MODULE_PATHNAME', 'graph_cypher_shortest' LANGUAGE C STABLE;

-- The foreign keys between this extension's tables are kept in the catalog
-- only (NOT ENFORCED) and checked by the triggers below. Enforced by the
-- server, they are checked while pg_restore -j loads a table's rows beside,
-- or before, the rows they refer to: an extension's tables exist, keys and
-- all, before any row is loaded, and pg_dump orders their data for a serial
-- restore only. The triggers check what the server would, as the tables'
-- owner, and a restore in progress satisfies them: while the referenced
-- table is still empty, a role with the owner's rights (the one restoring)
-- may write a row whose key is not there yet.
CREATE FUNCTION edgeweave_reference_check() RETURNS trigger
LANGUAGE plpgsql SECURITY DEFINER SET search_path = pg_catalog, pg_temp AS $$
DECLARE
    con record;
    missing boolean;
    writer text;
    val text;
    n bigint;
BEGIN
    -- only on this extension's own tables, for their own keys
    SELECT c.conname, c.confrelid::pg_catalog.regclass AS parent, pc.relname AS parent_name,
           a.attname AS fk, pa.attname AS pk, cl.relowner
      INTO con
      FROM pg_catalog.pg_constraint c
      JOIN pg_catalog.pg_attribute a ON a.attrelid = c.conrelid AND a.attnum = c.conkey[1]
      JOIN pg_catalog.pg_attribute pa ON pa.attrelid = c.confrelid AND pa.attnum = c.confkey[1]
      JOIN pg_catalog.pg_class cl ON cl.oid = c.conrelid
      JOIN pg_catalog.pg_class pc ON pc.oid = c.confrelid
     WHERE c.conrelid = TG_RELID AND c.conname = TG_ARGV[0] AND c.contype = 'f'
       AND EXISTS (SELECT 1 FROM pg_catalog.pg_depend d JOIN pg_catalog.pg_extension e
                          ON e.oid = d.refobjid AND e.extname = 'edgeweave'
                    WHERE d.classid = 'pg_catalog.pg_class'::pg_catalog.regclass
                      AND d.objid = c.conrelid AND d.deptype = 'e'
                      AND d.refclassid = 'pg_catalog.pg_extension'::pg_catalog.regclass);
    IF NOT FOUND THEN
        RAISE EXCEPTION 'edgeweave: "%" is not a foreign key of one of its tables', TG_ARGV[0]
            USING ERRCODE = '42704';
    END IF;
    EXECUTE pg_catalog.format('SELECT ($1).%I IS NULL OR ($2).%I IS NOT DISTINCT FROM ($1).%I',
                              con.fk, con.fk, con.fk)
        INTO missing USING NEW, CASE WHEN TG_OP = 'UPDATE' THEN OLD END;
    IF missing THEN
        RETURN NEW;                     -- no key, or one already checked
    END IF;
    EXECUTE pg_catalog.format('SELECT 1 FROM ONLY %s p WHERE p.%I = ($1).%I FOR KEY SHARE OF p',
                              con.parent, con.pk, con.fk) USING NEW;
    GET DIAGNOSTICS n = ROW_COUNT;
    IF n > 0 THEN
        RETURN NEW;
    END IF;
    -- the role the write is for: inside this function the current user is
    -- the owner, so the session's own role (or the one it SET ROLE to)
    writer := pg_catalog.current_setting('role');
    IF writer = 'none' THEN
        writer := SESSION_USER;
    END IF;
    EXECUTE pg_catalog.format('SELECT NOT EXISTS (SELECT 1 FROM ONLY %s)', con.parent) INTO missing;
    IF missing AND pg_catalog.pg_has_role(writer::pg_catalog.name, con.relowner, 'USAGE') THEN
        RETURN NEW;
    END IF;
    EXECUTE pg_catalog.format('SELECT ($1).%I::pg_catalog.text', con.fk) INTO val USING NEW;
    RAISE EXCEPTION 'insert or update on table "%" violates foreign key constraint "%"',
        TG_TABLE_NAME, con.conname
        USING ERRCODE = '23503', SCHEMA = TG_TABLE_SCHEMA, TABLE = TG_TABLE_NAME,
              CONSTRAINT = con.conname,
              DETAIL = pg_catalog.format('Key (%s)=(%s) is not present in table "%s".', con.fk,
                                         val, con.parent_name);
END
$$;

-- The referenced side: a deleted row takes the rows referring to it along
-- (ON DELETE CASCADE) or is refused while they exist, and so is a change of
-- its key.
CREATE FUNCTION edgeweave_reference_parent() RETURNS trigger
LANGUAGE plpgsql SECURITY DEFINER SET search_path = pg_catalog, pg_temp AS $$
DECLARE
    con record;
    same boolean;
    val text;
    n bigint;
BEGIN
    SELECT c.conname, c.conrelid::pg_catalog.regclass AS child, cc.relname AS child_name,
           c.confdeltype, a.attname AS fk, pa.attname AS pk
      INTO con
      FROM pg_catalog.pg_constraint c
      JOIN pg_catalog.pg_attribute a ON a.attrelid = c.conrelid AND a.attnum = c.conkey[1]
      JOIN pg_catalog.pg_attribute pa ON pa.attrelid = c.confrelid AND pa.attnum = c.confkey[1]
      JOIN pg_catalog.pg_class cc ON cc.oid = c.conrelid
     WHERE c.confrelid = TG_RELID AND c.conname = TG_ARGV[0] AND c.contype = 'f'
       AND EXISTS (SELECT 1 FROM pg_catalog.pg_depend d JOIN pg_catalog.pg_extension e
                          ON e.oid = d.refobjid AND e.extname = 'edgeweave'
                    WHERE d.classid = 'pg_catalog.pg_class'::pg_catalog.regclass
                      AND d.objid = c.conrelid AND d.deptype = 'e'
                      AND d.refclassid = 'pg_catalog.pg_extension'::pg_catalog.regclass);
    IF NOT FOUND THEN
        RAISE EXCEPTION 'edgeweave: "%" is not a foreign key of one of its tables', TG_ARGV[0]
            USING ERRCODE = '42704';
    END IF;
    IF TG_OP = 'UPDATE' THEN
        EXECUTE pg_catalog.format('SELECT ($1).%I IS NOT DISTINCT FROM ($2).%I', con.pk, con.pk)
            INTO same USING NEW, OLD;
        IF same THEN
            RETURN NULL;
        END IF;
    ELSIF con.confdeltype = 'c' THEN
        EXECUTE pg_catalog.format('DELETE FROM ONLY %s c WHERE c.%I = ($1).%I',
                                  con.child, con.fk, con.pk) USING OLD;
        RETURN NULL;
    END IF;
    EXECUTE pg_catalog.format('SELECT 1 FROM ONLY %s c WHERE c.%I = ($1).%I LIMIT 1 FOR KEY SHARE OF c',
                              con.child, con.fk, con.pk) USING OLD;
    GET DIAGNOSTICS n = ROW_COUNT;
    IF n > 0 THEN
        EXECUTE pg_catalog.format('SELECT ($1).%I::pg_catalog.text', con.pk) INTO val USING OLD;
        RAISE EXCEPTION 'update or delete on table "%" violates foreign key constraint "%" on table "%"',
            TG_TABLE_NAME, con.conname, con.child_name
            USING ERRCODE = '23503', SCHEMA = TG_TABLE_SCHEMA, TABLE = TG_TABLE_NAME,
                  CONSTRAINT = con.conname,
                  DETAIL = pg_catalog.format('Key (%s)=(%s) is still referenced from table "%s".',
                                             con.pk, val, con.child_name);
    END IF;
    RETURN NULL;
END
$$;
CREATE TRIGGER edgeweave_vertex_labels_graph_name_fkey_check BEFORE INSERT OR UPDATE ON edgeweave_vertex_labels
    FOR EACH ROW EXECUTE FUNCTION edgeweave_reference_check('edgeweave_vertex_labels_graph_name_fkey');
CREATE TRIGGER edgeweave_vertex_labels_graph_name_fkey_parent AFTER DELETE OR UPDATE ON edgeweave_graphs
    FOR EACH ROW EXECUTE FUNCTION edgeweave_reference_parent('edgeweave_vertex_labels_graph_name_fkey');
CREATE TRIGGER edgeweave_edge_labels_graph_name_fkey_check BEFORE INSERT OR UPDATE ON edgeweave_edge_labels
    FOR EACH ROW EXECUTE FUNCTION edgeweave_reference_check('edgeweave_edge_labels_graph_name_fkey');
CREATE TRIGGER edgeweave_edge_labels_graph_name_fkey_parent AFTER DELETE OR UPDATE ON edgeweave_graphs
    FOR EACH ROW EXECUTE FUNCTION edgeweave_reference_parent('edgeweave_edge_labels_graph_name_fkey');
