\echo Use "CREATE EXTENSION docshelf" to load this file. \quit

-- A collection is the table `name` in the schema `schema_name` it was
-- created in: the same name may be a collection in several schemas, and a
-- later search_path never makes another table of that name the collection.
CREATE TABLE docshelf_collections (
    name text NOT NULL,
    has_schema boolean NOT NULL DEFAULT false,
    schema_name text NOT NULL,
    PRIMARY KEY (schema_name, name)
);
SELECT pg_catalog.pg_extension_config_dump('docshelf_collections', '');

CREATE FUNCTION doc_create_collection(name text, schema text DEFAULT NULL)
RETURNS void AS 'MODULE_PATHNAME' LANGUAGE C;
CREATE FUNCTION doc_drop_collection(name text)
RETURNS void STRICT AS 'MODULE_PATHNAME' LANGUAGE C;
CREATE FUNCTION doc_list_collections()
RETURNS TABLE (name text, count bigint, has_schema boolean) AS 'MODULE_PATHNAME' LANGUAGE C;
CREATE FUNCTION doc_insert(collection text, doc jsonb)
RETURNS jsonb STRICT AS 'MODULE_PATHNAME' LANGUAGE C;
CREATE FUNCTION doc_insert_batch(collection text, docs jsonb[])
RETURNS jsonb STRICT AS 'MODULE_PATHNAME' LANGUAGE C;
CREATE FUNCTION doc_get(collection text, id text)
RETURNS jsonb STRICT AS 'MODULE_PATHNAME' LANGUAGE C;
CREATE FUNCTION doc_put(collection text, id text, doc jsonb)
RETURNS jsonb STRICT AS 'MODULE_PATHNAME' LANGUAGE C;
CREATE FUNCTION doc_remove(collection text, filter jsonb DEFAULT NULL)
RETURNS jsonb AS 'MODULE_PATHNAME' LANGUAGE C;
CREATE FUNCTION doc_count(collection text, filter jsonb DEFAULT NULL)
RETURNS bigint AS 'MODULE_PATHNAME' LANGUAGE C;
CREATE FUNCTION doc_patch(collection text, filter jsonb, changes jsonb)
RETURNS jsonb STRICT AS 'MODULE_PATHNAME' LANGUAGE C;
CREATE FUNCTION doc_search(collection text, filter jsonb DEFAULT NULL, options jsonb DEFAULT NULL)
RETURNS SETOF jsonb AS 'MODULE_PATHNAME' LANGUAGE C;
CREATE FUNCTION doc_query(collection text, predicate text)
RETURNS SETOF jsonb STRICT AS 'MODULE_PATHNAME' LANGUAGE C;
CREATE FUNCTION doc_group(collection text, group_by text, agg_expr text, filter jsonb DEFAULT NULL)
RETURNS SETOF jsonb AS 'MODULE_PATHNAME' LANGUAGE C;
CREATE FUNCTION doc_array_append(doc jsonb, path text, value jsonb)
RETURNS jsonb STRICT AS 'MODULE_PATHNAME' LANGUAGE C;
CREATE FUNCTION doc_array_remove(doc jsonb, path text, value jsonb)
RETURNS jsonb STRICT AS 'MODULE_PATHNAME' LANGUAGE C;
CREATE FUNCTION doc_array_add_unique(doc jsonb, path text, value jsonb)
RETURNS jsonb STRICT AS 'MODULE_PATHNAME' LANGUAGE C;
