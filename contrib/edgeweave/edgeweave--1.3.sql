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
