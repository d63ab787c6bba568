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

-- Privileges. A chart runs the query text it is given: granted by name to
-- the roles meant to run any SQL through it, never to every role that can
-- reach a function (an HTTP gateway's anonymous role among them).
REVOKE EXECUTE ON FUNCTION chart_bar(text, text), chart_line(text, text), chart_pie(text, text),
    chart_scatter(text, text), chart_area(text, text) FROM PUBLIC;
