\echo Use "CREATE EXTENSION textseek" to load this file. \quit

CREATE TABLE textseek_synonyms (
    term text NOT NULL,
    config text NOT NULL,
    synonyms text[] NOT NULL,
    PRIMARY KEY (term, config)
);
SELECT pg_catalog.pg_extension_config_dump('textseek_synonyms', '');

CREATE FUNCTION search_bm25(doc tsvector, query tsquery, k1 float8 DEFAULT 1.2, b float8 DEFAULT 0.75)
RETURNS float8 STRICT IMMUTABLE PARALLEL SAFE AS 'MODULE_PATHNAME' LANGUAGE C;
CREATE FUNCTION search_edit_distance(a text, b text)
RETURNS integer STRICT IMMUTABLE PARALLEL SAFE AS 'MODULE_PATHNAME' LANGUAGE C;
CREATE FUNCTION search_fuzzy_match(input text, target text, max_distance integer)
RETURNS boolean STRICT IMMUTABLE PARALLEL SAFE AS 'MODULE_PATHNAME' LANGUAGE C;
CREATE FUNCTION search_phonetic(input text)
RETURNS text STRICT IMMUTABLE PARALLEL SAFE AS 'MODULE_PATHNAME' LANGUAGE C;
CREATE FUNCTION search_autocomplete(prefix text, table_name text, column_name text, max_results integer DEFAULT 10)
RETURNS TABLE (suggestion text, score float8) STRICT AS 'MODULE_PATHNAME' LANGUAGE C;
CREATE FUNCTION search_expand_synonyms(query text, config text DEFAULT 'english')
RETURNS tsquery STRICT AS 'MODULE_PATHNAME' LANGUAGE C;
CREATE FUNCTION search_analyze(input text, config text DEFAULT 'english')
RETURNS TABLE (token text, type text, "position" integer) STRICT AS 'MODULE_PATHNAME' LANGUAGE C;
CREATE FUNCTION search_haversine(lat1 float8, lon1 float8, lat2 float8, lon2 float8)
RETURNS float8 STRICT IMMUTABLE PARALLEL SAFE AS 'MODULE_PATHNAME' LANGUAGE C;
CREATE FUNCTION search_nearby(lat float8, lon float8, radius_meters float8, table_name text,
                              lat_column text DEFAULT 'lat', lon_column text DEFAULT 'lon',
                              max_results integer DEFAULT 10)
RETURNS TABLE (id text, distance float8) STRICT AS 'MODULE_PATHNAME' LANGUAGE C;
