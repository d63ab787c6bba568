-- plotforge: SVG charts drawn from a query's result

\echo Use "CREATE EXTENSION plotforge" to load this file. \quit

-- not strict: a NULL title means no title; a NULL query is refused by the code
CREATE FUNCTION chart_bar(query text, title text DEFAULT NULL) RETURNS text
  AS 'MODULE_PATHNAME' LANGUAGE C VOLATILE;
CREATE FUNCTION chart_line(query text, title text DEFAULT NULL) RETURNS text
  AS 'MODULE_PATHNAME' LANGUAGE C VOLATILE;
CREATE FUNCTION chart_pie(query text, title text DEFAULT NULL) RETURNS text
  AS 'MODULE_PATHNAME' LANGUAGE C VOLATILE;
CREATE FUNCTION chart_scatter(query text, title text DEFAULT NULL) RETURNS text
  AS 'MODULE_PATHNAME' LANGUAGE C VOLATILE;
CREATE FUNCTION chart_area(query text, title text DEFAULT NULL) RETURNS text
  AS 'MODULE_PATHNAME' LANGUAGE C VOLATILE;
