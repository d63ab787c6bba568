-- the analytical query front: fixed settings, results, plans and timings
CREATE EXTENSION burstplan;

-- the status names its settings in order and shows each as the session has it
SELECT name FROM vectorize_status();
SELECT bool_and(value = current_setting(name)) AS current FROM vectorize_status();

-- the settings last until the calling transaction ends
BEGIN;
SELECT * FROM vectorize_query('SELECT 1, ''a''::text, 3') AS t(x int, y text);
SHOW work_mem;
SHOW max_parallel_workers_per_gather;
COMMIT;
SHOW work_mem;

-- the caller's column list decides the shape
SELECT * FROM vectorize_query('SELECT g, g * 2, ''z'' FROM generate_series(1, 3) g') AS t(a int, b bigint);
SELECT * FROM vectorize_query('SELECT 42') AS t(a numeric, b text);
SELECT * FROM vectorize_query('SELECT NULL::int, ''2024-01-02''') AS t(a int, d date);

-- plans are framed by two fixed lines
SELECT count(*) >= 3 AS has_plan,
       bool_or(line = '-- Norvane Vectorize: Analytical Execution Plan --') AS head,
       bool_or(line = '-- Vectorize GUCs: work_mem=256MB, parallel_workers=4, jit=on --') AS tail
  FROM vectorize_explain('SELECT count(*) FROM generate_series(1, 10)') AS line;

SELECT count(*), min(iteration), max(iteration), bool_and(elapsed_ms >= 0)
  FROM vectorize_benchmark('SELECT 1', NULL);
SELECT count(*) FROM vectorize_benchmark('SELECT 1', 3);
SELECT * FROM vectorize_benchmark('SELECT 1', 0);
SELECT * FROM vectorize_benchmark('SELECT 1', 10001);

-- errors
SELECT * FROM vectorize_query(NULL) AS t(a int);
SELECT * FROM vectorize_explain(NULL);
SELECT * FROM vectorize_benchmark(NULL, 1);
CREATE TABLE bp_target (a int);
SELECT * FROM vectorize_query('INSERT INTO bp_target VALUES (1)') AS t(a int);
SELECT * FROM vectorize_benchmark('DELETE FROM bp_target', 1);
SELECT * FROM vectorize_query('SELECT * FROM no_such_table') AS t(a int);
SELECT count(*) FROM bp_target;
DROP TABLE bp_target;
