\echo Use "CREATE EXTENSION edgeweave_cypher_test" to load this file. \quit
-- vars: "x" a value variable read from column v.x (jsonb), "x:node", "x:rel"
-- a node or relationship read from that column's jsonb, "x:path" a path value
CREATE FUNCTION edgeweave_cypher_test_compile(graph text, expr text, params jsonb DEFAULT NULL,
    vars text[] DEFAULT '{}', allow_agg bool DEFAULT false)
RETURNS text LANGUAGE C AS 'MODULE_PATHNAME';
REVOKE ALL ON FUNCTION edgeweave_cypher_test_compile(text, text, jsonb, text[], bool) FROM PUBLIC;
-- the procedure table's printed signatures, in table order
CREATE FUNCTION edgeweave_cypher_test_signatures() RETURNS text[]
STRICT LANGUAGE C AS 'MODULE_PATHNAME';
REVOKE ALL ON FUNCTION edgeweave_cypher_test_signatures() FROM PUBLIC;
