-- edgeweave: property graphs over ordinary tables
\echo Use "CREATE EXTENSION edgeweave" to load this file. \quit

-- The graph catalog. A graph is a name; its vertices live in vertex-label
-- tables keyed by an int8-castable column, its edges in edge-label tables.
-- Nothing is copied: every function reads the label tables at call time.
CREATE TABLE edgeweave_graphs (
    graph_name text PRIMARY KEY
);

CREATE TABLE edgeweave_vertex_labels (
    graph_name  text NOT NULL REFERENCES edgeweave_graphs (graph_name) ON DELETE CASCADE,
    label       text NOT NULL,
    table_name  regclass NOT NULL,
    key_column  name NOT NULL,
    PRIMARY KEY (graph_name, label)
);

CREATE TABLE edgeweave_edge_labels (
    graph_name        text NOT NULL REFERENCES edgeweave_graphs (graph_name) ON DELETE CASCADE,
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

-- registrations are user data: keep them in dumps
SELECT pg_catalog.pg_extension_config_dump('edgeweave_graphs', '');
SELECT pg_catalog.pg_extension_config_dump('edgeweave_vertex_labels', '');
SELECT pg_catalog.pg_extension_config_dump('edgeweave_edge_labels', '');

-- Graph algorithms. Each call loads the graph, computes and frees it; the
-- parameter names are called in named notation by Cypher's procedures.
CREATE FUNCTION graph_degree(graph text, edge_labels text[] DEFAULT NULL,
                             as_of timestamptz DEFAULT NULL)
RETURNS TABLE (vertex int8, in_degree int8, out_degree int8, degree int8)
AS 'MODULE_PATHNAME', 'graph_degree' LANGUAGE C STABLE;
