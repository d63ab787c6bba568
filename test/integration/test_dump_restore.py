"""A backup brings everything back: a database with every extension of the
suite created (as `make run` creates them) and in use is dumped with the
server's own pg_dump and restored with pg_restore (custom format, one
transaction, stopping at the first error; custom and directory format in
parallel), with psql (plain format), and into a second cluster whose roles
were restored first. Every table the extensions dump and every user table
must come back with the same rows, the same stored image of every value and
the same catalog registrations, and every extension's functions must answer
on the restored objects as they do on the original. Beside it: jobs and
tasks of roles that are gone or elsewhere, restores of part of a database."""
import hashlib
import os
import subprocess
import sys
import time

import pytest
from pgcluster import missing_dependency

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
import pgcluster  # noqa: E402

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
SRC = "src"
PASSPHRASE = "the vault's passphrase"

# Extension tables whose rows a dump leaves out on purpose; anything else an
# extension creates must be marked for dumping.
NOT_DUMPED = {
    # the physical layout of each columnar relation: loading its rows again
    # writes a new one (norv_columnar.options is dumped)
    "norv_columnar.stripe", "norv_columnar.chunk_group", "norv_columnar.chunk",
    "norv_columnar.row_state", "norv_columnar.row_reservation",
    # uploads in flight: tied to the client's upload session (with the S3
    # backend, to a multipart upload the object store holds); they expire,
    # and the client starts them again
    "storage.resumable_uploads", "storage.resumable_upload_chunks",
    # the workers' logs of what they did, not anyone's data or configuration
    "public.ticktable_job_run_details", "public.bucketlink_log", "public.bucketlink_log_id_seq",
    # numbers the columnar relations' storage; a restore numbers them anew
    "norv_columnar.storage_id_seq",
    # the auth service's passkey challenges (minutes long) and its sign-in
    # attempt counters: a restore starts them afresh
    "auth.challenges", "auth.rate_limits",
}

# (extension, statements that fill it through its own functions, probes).
# Fill statements run in order as postgres unless given as (user, sql). The
# probes run after the dump on the original and on each restored database;
# every probe's rows must be equal. Probes may write: each database starts
# them from the same state.
CASES = [
    ("norvane_types", [
        "CREATE TABLE plat (id int PRIMARY KEY, v vector(3), t tensor)",
        "INSERT INTO plat VALUES (1, '[1,2,3]', NULL), (2, '[0.5,-1.25,1e-7]', NULL)",
    ], [
        "SELECT id, vector_dims(v), v::text FROM plat ORDER BY id",
    ]),
    ("devoffload", [], [
        "SELECT devoffload_batch_l2((SELECT v FROM plat WHERE id = 1), "
        "ARRAY(SELECT v FROM plat ORDER BY id))",
    ]),
    ("asofkeep", [
        "CREATE TABLE acct (id int PRIMARY KEY, bal numeric NOT NULL)",
        "SELECT pg_enable_system_versioning('acct')",
        "INSERT INTO acct VALUES (1, 10), (2, 20)",
        "UPDATE acct SET bal = 11 WHERE id = 1",
    ], [
        'SELECT "table", history_table FROM asofkeep_status()',
        # the history trigger still records into the restored history table
        "UPDATE acct SET bal = bal + 1 WHERE id = 2",
        "SELECT count(*) FROM acct_history",
    ]),
    ("blobhall", [
        "INSERT INTO storage.buckets (id, name, public) VALUES ('pics', 'pics', true)",
        "INSERT INTO storage.objects (bucket_id, name, metadata) "
        "VALUES ('pics', 'a/cat.png', '{\"size\": 3}')",
    ], [
        "SELECT b.name, o.name, o.metadata FROM storage.objects o "
        "JOIN storage.buckets b ON b.id = o.bucket_id",
    ]),
    ("bucketlink", [
        "SELECT bucketlink_credential_register('lake', 's3', "
        "'{\"region\": \"eu-1\", \"access_key_id\": \"AK\", \"secret_access_key\": \"SK\"}')",
    ], [
        "SELECT label, provider, config FROM bucketlink_credentials",
    ]),
    ("coldmove", [
        "CREATE TABLE events_p (at timestamptz NOT NULL, v int) PARTITION BY RANGE (at)",
        "INSERT INTO coldmove_rules (parent_table, age_threshold, target_tablespace) "
        "VALUES ('events_p', '30 days', 'pg_default')",
    ], [
        "SELECT id, parent_table::text, age_threshold, target_tablespace FROM coldmove_rules",
        "SELECT coldmove_check_now()",
    ]),
    ("dagrunner", [
        "CREATE TABLE dag_out (who text, task text)",
        "GRANT INSERT ON dag_out TO alice",
        ("alice", "INSERT INTO pipeline_tasks (task_name, command) "
                  "VALUES ('extract', 'INSERT INTO dag_out SELECT current_user, ''extract''')"),
        ("alice", "INSERT INTO pipeline_tasks (task_name, command) "
                  "VALUES ('load', 'INSERT INTO dag_out SELECT current_user, ''load''')"),
        ("alice", "INSERT INTO pipeline_task_deps SELECT l.task_id, e.task_id "
                  "FROM pipeline_tasks l, pipeline_tasks e "
                  "WHERE l.task_name = 'load' AND e.task_name = 'extract'"),
    ], [
        "SELECT task_id, task_name, owner::text FROM pipeline_tasks ORDER BY task_id",
        ("alice", "SELECT count(*) FROM pipeline_tasks"),
        ("alice", "INSERT INTO pipeline_tasks (task_name, command) VALUES ('more', 'SELECT 1') "
                  "RETURNING task_id, owner::text"),
    ]),
    ("docshelf", [
        "SELECT doc_create_collection('notes')",
        "SELECT doc_insert('notes', '{\"_id\": \"n1\", \"title\": \"first\", \"tags\": [\"a\"]}')",
        "SELECT doc_insert('notes', '{\"_id\": \"n2\", \"title\": \"second\", \"tags\": [\"b\"]}')",
        "SELECT doc_put('notes', 'n1', '{\"title\": \"first\", \"tags\": [\"a\", \"c\"]}')",
    ], [
        "SELECT name, count, has_schema FROM doc_list_collections()",
        "SELECT doc_get('notes', 'n2')",
        "SELECT doc_count('notes', '{\"title\": \"first\"}')",
    ]),
    ("edgescript", [
        "INSERT INTO edgescript_env VALUES ('GREETING', 'hello', NULL), ('TOKEN', NULL, 'api')",
        "CREATE FUNCTION js_env() RETURNS text LANGUAGE js "
        "AS $$ return env.get('GREETING') + '/' + env.get('TOKEN'); $$",
    ], [
        "SELECT js_env()",
    ]),
    ("edgeweave", [
        "CREATE TABLE town (id int8 PRIMARY KEY, name text)",
        "CREATE TABLE road (s int8, d int8, w float8)",
        "INSERT INTO town VALUES (1, 'a'), (2, 'b'), (3, 'c'), (4, 'd')",
        "INSERT INTO road VALUES (1, 2, 1), (2, 3, 1), (1, 3, 5), (3, 4, 1)",
        "INSERT INTO edgeweave_graphs VALUES ('map')",
        "INSERT INTO edgeweave_vertex_labels VALUES ('map', 'Town', 'town', 'id')",
        "INSERT INTO edgeweave_edge_labels (graph_name, label, table_name, src_column, dst_column, "
        "weight_column) VALUES ('map', 'ROAD', 'road', 's', 'd', 'w')",
    ], [
        "SELECT * FROM graph_shortest_path('map', 1, 4)",
        "SELECT * FROM graph_cypher('map', 'MATCH (a:Town)-[:ROAD]->(b:Town) "
        "RETURN a.name AS a, b.name AS b ORDER BY a, b')",
    ]),
    ("fieldtree", [], [
        "SELECT graphql_schema()",
        "SELECT graphql_execute('{ town(order_by: {id: asc}) { id name } }')",
    ]),
    ("filecrane", [], [
        "SELECT count(*) FROM arrow_ipc_stream('SELECT * FROM town ORDER BY id')",
    ]),
    ("idgate", [
        "INSERT INTO auth.email_settings (smtp_url, from_addr, password_secret, max_attempts) "
        "VALUES ('smtp://127.0.0.1:1', 'noreply@example.org', 'smtp', 3)",
        "INSERT INTO auth.email_outbox (to_addr, subject, text) "
        "VALUES ('user@example.org', 'welcome', 'hello')",
    ], [
        "SELECT smtp_url, from_addr, password_secret FROM auth.email_settings",
        "SELECT id, to_addr, subject, attempts FROM auth.email_outbox",
        "INSERT INTO auth.email_outbox (to_addr, subject, text) VALUES ('b@example.org', 's', 't') "
        "RETURNING id",
    ]),
    ("latticeseal", [
        "CREATE TABLE pq_keys AS SELECT 1 AS id, k.* FROM pq_kem_keypair('ML-KEM-768') k",
        "CREATE TABLE pq_box AS SELECT 1 AS id, "
        "pq_encrypt('sealed words', (SELECT public_key FROM pq_keys)) AS envelope",
    ], [
        "SELECT convert_from(pq_decrypt(envelope, (SELECT private_key FROM pq_keys)), 'UTF8') "
        "FROM pq_box",
    ]),
    ("livealter", [
        "CREATE TABLE la_t (id int PRIMARY KEY, v text)",
        "INSERT INTO la_t SELECT g, 'v' || g FROM generate_series(1, 20) g",
        "SELECT online_alter_table('ALTER TABLE la_t ADD COLUMN extra int DEFAULT 7')",
    ], [
        "SELECT change_id, ddl_statement, table_name, status FROM online_alter_status()",
        "SELECT sum(extra) FROM la_t",
    ]),
    ("livefeed", [
        "CREATE TABLE t_feed (id int PRIMARY KEY, v text)",
        "SELECT livefeed_subscribe('t_feed')",
        "SELECT livefeed_subscribe('t_feed', 'id > 10')",
        "INSERT INTO t_feed VALUES (1, 'one'), (11, 'eleven')",
        "UPDATE t_feed SET v = 'uno' WHERE id = 1",
    ], [
        "SELECT id, table_name, filter_expr FROM livefeed_subscriptions ORDER BY id",
        # the restored triggers find their subscriptions, and new events
        # continue the old numbering
        "INSERT INTO t_feed VALUES (12, 'twelve')",
        "SELECT event_id, subscription_id, table_name, operation, row_data::text "
        "FROM livefeed_poll(0) ORDER BY event_id",
    ]),
    ("memkeep", [], [
        "SELECT cache_set_text('restored', 'yes')",
        "SELECT cache_get_text('restored')",
    ]),
    ("msgline", [
        "SELECT queue_create('jobs', '30 seconds', '7 days')",
        "SELECT queue_send('jobs', '{\"n\": 1}', '{\"h\": \"x\"}')",
        "SELECT queue_send('jobs', '{\"n\": 2}')",
        "SELECT queue_send('jobs', '{\"n\": 3}')",
        "SELECT queue_subscribe('audit', 'jobs')",
        "SELECT queue_commit_offset('audit', 'jobs', 1)",
    ], [
        "SELECT msg_id, body, headers, delivery_count FROM queue_receive('jobs', 2)",
        "SELECT msg_id, body FROM queue_poll('audit', 'jobs', 10)",
        "SELECT queue_send('jobs', '{\"n\": 4}')",
        "SELECT * FROM queue_stats('jobs')",
    ]),
    ("nearspace", [
        "CREATE TABLE items (id int PRIMARY KEY, v nearspace_vector)",
        "INSERT INTO items SELECT g, ('[' || g || ',' || (g % 5) || ',' || (g * 0.25) || ']')"
        "::nearspace_vector FROM generate_series(1, 40) g",
        "INSERT INTO nearspace_indexes (index_name, n_lists, ndim, source_table, vector_column, "
        "id_column) VALUES ('items_ix', 4, 3, 'items', 'v', 'id')",
        "SELECT vector_index_rebuild('items_ix')",
    ], [
        "SELECT * FROM vector_index_search('items_ix', '[7, 2, 1.75]', 3, 4)",
    ]),
    ("partroll", [
        "CREATE TABLE metrics (at timestamptz NOT NULL, v int) PARTITION BY RANGE (at)",
        "SELECT partroll_manage('metrics', 'at', '1 day')",
        # dropped without partroll_unmanage: its registration goes with it,
        # or the dump would name its bare OID for a restore to give away
        "CREATE TABLE metrics_gone (at timestamptz NOT NULL) PARTITION BY RANGE (at)",
        "SELECT partroll_manage('metrics_gone', 'at', '1 day')",
        "DROP TABLE metrics_gone",
    ], [
        "SELECT table_name, partition_column, partition_interval, enabled FROM partroll_status()",
    ]),
    ("planeshape", [
        "CREATE TABLE places (id int PRIMARY KEY, p geo_point, box geo_bbox)",
        "INSERT INTO places VALUES (1, geo_make_point(1.5, 2.25), geo_make_bbox(0, 0, 3, 3)), "
        "(2, geo_make_point(-7.125, 1e-3), geo_make_bbox(-8, -1, -6, 1))",
    ], [
        "SELECT a.id, b.id, geo_st_distance(a.p, b.p) FROM places a, places b ORDER BY 1, 2",
    ]),
    ("plotforge", [], [
        "SELECT md5(chart_bar('SELECT name, id FROM town ORDER BY id', 'towns'))",
    ]),
    ("quantia", [
        "CREATE TABLE readings_q (id int PRIMARY KEY, m measurement)",
        "INSERT INTO readings_q VALUES (1, '1.5 m'), (2, '3 kg'), (3, '20 degC'), "
        "(4, '2.5 ± 0.1 km/h')",
    ], [
        "SELECT id, m::text FROM readings_q ORDER BY id",
    ]),
    ("realtimehall", [
        "SELECT realtime.send('{\"msg\": \"hi\"}', 'greet', 'room:1', false)",
    ], [
        "SELECT topic, extension, event, payload, private FROM realtime.messages",
    ]),
    ("repotree", [
        "SELECT repotree_write('docs/readme.md', 'first words')",
        "SELECT repotree_write('docs/readme.md', 'second words', 'main', 'edit')",
        "SELECT repotree_branch_create('draft')",
        "SELECT repotree_write('docs/new.md', 'draft only', 'draft')",
        # users' own update of the branch every install has
        "UPDATE repotree_branches SET created_by = 'owner-of-main' WHERE name = 'main'",
    ], [
        "SELECT repotree_read('docs/readme.md')",
        "SELECT repotree_read('docs/readme.md', 'main', 1)",
        "SELECT version_num, commit_msg FROM repotree_history('docs/readme.md')",
        "SELECT name, parent_branch, created_by, status FROM repotree_branch_list() ORDER BY name",
        "SELECT repotree_write('docs/readme.md', 'third words')",
    ]),
    ("rollupkit", [
        "CREATE TABLE readings (at timestamptz NOT NULL, v float8)",
        "INSERT INTO readings SELECT '2026-01-01'::timestamptz + g * interval '1 hour', g "
        "FROM generate_series(0, 47) g",
        "SELECT analytics_create_cont_agg('daily_readings', 'readings', "
        "'SELECT pg_time_bucket_timestamptz(''1 day'', at) AS day, sum(v) AS total "
        "FROM readings GROUP BY 1', 'at')",
    ], [
        "SELECT name, source_table, watermark_col FROM analytics_cont_agg_status()",
        "SELECT day, total FROM daily_readings ORDER BY day",
    ]),
    ("sealkeep", [
        "SELECT sealkeep_store('api', 'the api secret', 'for the edge')",
        "SELECT sealkeep_store('smtp', 'relay password')",
    ], [
        "SELECT sealkeep_fetch('api')",
        "SELECT key, description FROM sealkeep_list() ORDER BY key",
        "SELECT count(*) FROM sealkeep_audit",
    ]),
    ("seriesmath", [
        "CREATE TABLE series_enc (id int PRIMARY KEY, vals bytea)",
        "INSERT INTO series_enc VALUES (1, ts_encode_floats(ARRAY[1.5, 1.5, 2.75, -0.1, 1e300]))",
    ], [
        "SELECT ts_decode_floats(vals) FROM series_enc",
    ]),
    ("shapecheck", [
        "SELECT jsonschema_register('person', '{\"type\": \"object\", \"required\": [\"name\"]}')",
    ], [
        "SELECT jsonschema_validate_named('{\"name\": \"x\"}', 'person'), "
        "jsonschema_validate_named('{}', 'person')",
    ]),
    ("shardnet", [
        "SELECT shardnet_add_node('n1', '127.0.0.1', 5432, 'shard1')",
        "CREATE TABLE sharded (id int PRIMARY KEY, v text)",
        "SELECT shardnet_distribute_table('sharded', 'id', 4)",
        "CREATE TABLE ref_codes (code text PRIMARY KEY)",
        "SELECT shardnet_create_reference_table('ref_codes')",
    ], [
        "SELECT table_name, dist_column, dist_method, shard_count, table_oid::text "
        "FROM shardnet_tables ORDER BY 1",
        "SELECT shard_index, node_name, status FROM shardnet_table_info('sharded') ORDER BY 1",
        # the registration refers to the restored table: undistributing it works
        "SELECT shardnet_undistribute_table('sharded')",
        "SELECT table_name FROM shardnet_tables ORDER BY 1",
    ]),
    ("sketchkit", [
        "CREATE TABLE sketches (id int PRIMARY KEY, td tdigest, bf bloom_filter)",
        "DO $$DECLARE t tdigest := tdigest_create(25); b bloom_filter := bloom_create(100, 0.01); "
        "BEGIN FOR i IN 1..400 LOOP t := tdigest_add(t, (i * 7919 % 400) / 8.0); "
        "b := bloom_add(b, 'k' || i); END LOOP; INSERT INTO sketches VALUES (1, t, b); END$$",
        "INSERT INTO sketches VALUES (2, tdigest_add(tdigest_create(100), 42), "
        "bloom_add(bloom_create(10, 0.1), 'one'))",
    ], [
        "SELECT id, tdigest_quantile(td, 0.5), tdigest_quantile(td, 0.99), "
        "bloom_contains(bf, 'k7'), bloom_contains(bf, 'one') FROM sketches ORDER BY id",
    ]),
    ("stripestore", [
        "CREATE TABLE col_t (id int, s text) USING columnar",
        "SELECT stripestore_set_options('col_t', compression => 'zstd', stripe_row_limit => 5000)",
        "INSERT INTO col_t SELECT g, repeat('x', g % 17) FROM generate_series(1, 3000) g",
    ], [
        "SELECT * FROM stripestore_get_options('col_t')",
        "SELECT count(*), sum(id), sum(length(s)) FROM col_t",
    ]),
    ("tesselbin", [
        "SELECT ndarray_create('grid', 'float64', '{4,4}', '{2,2}', 'zstd', 0.5)",
        "SELECT ndarray_write('grid', '{0,0}', '{{1,2,3,4},{5,6,7,8}}')",
    ], [
        "SELECT ndarray_reduce('grid', 'sum')",
        "SELECT ndarray_read('grid', '{0,0}', '{2,4}')",
        # a new array takes the next key, not a restored array's
        "SELECT ndarray_create('grid2', 'int32', '{3}', '{3}', 'none', 1)",
        "SELECT name, array_id FROM ndarray ORDER BY array_id",
    ]),
    ("streamtap", [
        "INSERT INTO streamtap_consumers (consumer_name, brokers, topic_or_stream, consumer_group) "
        "VALUES ('orders', 'localhost:9092', 'orders', 'db')",
    ], [
        "SELECT consumer_name, consumer_type, topic_or_stream, status FROM kafka_consumer_status()",
    ]),
    ("textseek", [
        "INSERT INTO textseek_synonyms VALUES ('car', 'english', '{automobile,auto}')",
    ], [
        "SELECT search_expand_synonyms('car')::text",
    ]),
    ("throttlekit", [
        "SELECT session_set('sess-1', 'cart', '{\"items\": 2}', '30 days')",
    ], [
        "SELECT session_get_all('sess-1')",
    ]),
    ("ticktable", [
        "CREATE TABLE tick_src (x int)",
        ("alice", "SELECT cron_schedule_named('alice-tick', '* * * * *', "
                  "'INSERT INTO tick_out SELECT current_user')"),
    ], [
        "SELECT jobid, jobname, schedule, command, username, scheduled_by::text "
        "FROM ticktable_jobs ORDER BY jobid",
        ("alice", "SELECT jobname FROM cron_job_status()"),
        ("alice", "SELECT cron_schedule('0 0 * * *', 'SELECT 1')"),
    ]),
    ("wirehall", [
        "INSERT INTO wirehall_api_keys (name, role, key_hash) "
        "VALUES ('reporting', 'authenticated', sha256(convert_to('wh_example', 'UTF8')))",
    ], [
        "SELECT id, name, role, encode(key_hash, 'hex') FROM wirehall_api_keys",
        "INSERT INTO wirehall_api_keys (name, role, key_hash) "
        "VALUES ('second', 'anon', sha256('wh_other')) RETURNING id",
    ]),
]

# Extensions that keep nothing in the database a dump could carry (settings,
# shared memory, workers, stateless functions): created and present after
# the restore, with nothing to fill.
STATELESS = {"burstplan", "changeweft", "connmux", "estimind", "idlesleep", "interpwork",
             "modelrun", "stmtlog", "swarmtrain", "trailwatch"}


def build_extensions(stage):
    """Every extension of the suite that the stage holds, in the order
    `make run` creates them, and the libraries it preloads."""
    man = [line.rstrip("\n").split("\t")
           for line in open(os.path.join(os.environ.get("NORVANE_BUILD_DIR") or
                                         os.path.join(REPO, "build"), "norvane-manifest.txt"))]
    staged = {m[1] for m in man if m[0].endswith("extension") and os.path.exists(
        os.path.join(stage.sharedir, "extension", m[1] + ".control"))}
    exts = [m[1] for m in man if m[1] in staged]
    preload = list(dict.fromkeys(["wirehall"] + [m[1] for m in man if m[1] in staged
                                                 and m[0] == "extension" and m[3] == "1"]))
    return sorted(exts, key=lambda e: e != "norvane_types"), preload


def suite_extensions():
    return sorted(os.path.basename(os.path.dirname(p)) for p in
                  __import__("glob").glob(os.path.join(REPO, "contrib", "*", "CMakeLists.txt")))


def tool(c, *args, input=None, check=True):
    r = subprocess.run([os.path.join(c.bindir, args[0]), "-h", c.host, "-p", str(c.port),
                        "-U", "postgres"] + list(args[1:]),
                       input=input, capture_output=True, timeout=600)
    if check and r.returncode != 0:
        raise AssertionError(f"{args[0]} failed: {r.stderr.decode(errors='replace')[-4000:]}")
    return r


def run_stmt(c, db, stmt):
    user, sql = stmt if isinstance(stmt, tuple) else ("postgres", stmt)
    return [tuple(str(v) if isinstance(v, memoryview) else v for v in row)
            for row in c.sql(sql, dbname=db, user=user)]


# -- the fingerprint -----------------------------------------------------

def relations(c, db):
    """(schema.table, kind, extension or None, dumped) of every table with
    rows; extension tables count as dumped when marked as configuration."""
    return c.sql("""
        SELECT format('%I.%I', n.nspname, c.relname), c.relkind, e.extname,
               e.oid IS NULL OR c.oid = ANY (e.extconfig)
          FROM pg_class c JOIN pg_namespace n ON n.oid = c.relnamespace
          LEFT JOIN pg_depend d ON d.classid = 'pg_class'::regclass AND d.objid = c.oid
                               AND d.deptype = 'e'
          LEFT JOIN pg_extension e ON e.oid = d.refobjid
         WHERE c.relkind IN ('r', 'm', 'S')
           AND n.nspname NOT IN ('pg_catalog', 'information_schema', 'pg_toast')
           AND n.nspname NOT LIKE 'pg_temp%'
         ORDER BY 1""", dbname=db)


# Columns holding a role's OID in this cluster beside the role's name, which
# is what a dump carries: a restore binds the OID again by the name (or to 0,
# refused, when no such role exists). What must survive is whether the row
# is bound to the role it names; the number is the cluster's own.
CLUSTER_LOCAL = {
    "public.ticktable_jobs": ("scheduled_by_oid", "scheduled_by"),
    "public.pipeline_tasks": ("owner_oid", "owner"),
}


def table_fingerprint(c, db, rel, kind):
    """The table's rows as text, and for heap tables the stored image of
    every live value (its bytes after detoasting), both as sorted lists."""
    if kind == "S":
        return c.sql(f"SELECT last_value, is_called FROM {rel}", dbname=db)
    local = CLUSTER_LOCAL.get(rel)
    if local:
        oid_col, name_col = local
        cols = [r[0] for r in c.sql(
            "SELECT quote_ident(attname) FROM pg_attribute WHERE attrelid = %s::regclass "
            "AND attnum > 0 AND NOT attisdropped AND attname <> %s ORDER BY attnum",
            (rel, oid_col), dbname=db)]
        bound = (f"CASE WHEN {oid_col} = 0 THEN 'refused' WHEN EXISTS (SELECT 1 FROM pg_roles r "
                 f"WHERE r.oid = {oid_col} AND r.rolname = {name_col}) THEN 'bound' "
                 f"ELSE 'dangling' END")
        rows = sorted(r[0] for r in c.sql(
            f"SELECT ROW({', '.join(cols)}, {bound})::text FROM {rel}", dbname=db))
    else:
        rows = sorted(r[0] for r in c.sql(f"SELECT fp_row::text FROM {rel} fp_row", dbname=db))
    am = c.sql("SELECT a.amname FROM pg_class c LEFT JOIN pg_am a ON a.oid = c.relam "
               "WHERE c.oid = %s::regclass", (rel,), dbname=db)[0][0]
    images = []
    if am == "heap":
        # reg* values are OIDs of this cluster: their text (a name) is what
        # must survive, and the rows above compare it
        attnums = [r[0] for r in c.sql(
            "SELECT attnum FROM pg_attribute WHERE attrelid = %s::regclass AND attnum > 0 "
            "AND NOT attisdropped AND atttypid NOT IN ('regclass'::regtype, 'regrole'::regtype, "
            "'regproc'::regtype, 'regprocedure'::regtype, 'regtype'::regtype, "
            "'regnamespace'::regtype) AND attname <> %s ORDER BY attnum",
            (rel, local[0] if local else ""), dbname=db)]
        # only tuples the table shows (no dead versions), by their ctid
        got = c.sql(f"""
            SELECT fp_inspect.tuple_data_split(%s::regclass, p.t_data, p.t_infomask,
                                               p.t_infomask2, p.t_bits, true)
              FROM (SELECT DISTINCT (ctid::text::point)[0]::int AS blk FROM {rel}) b,
                   LATERAL fp_inspect.heap_page_items(fp_inspect.get_raw_page(%s, b.blk)) p
             WHERE format('(%%s,%%s)', b.blk, p.lp)::tid IN (SELECT ctid FROM {rel})""",
                    (rel, rel), dbname=db)
        for (attrs,) in got:
            h = hashlib.sha256()
            for n in attnums:
                v = attrs[n - 1]
                h.update(b"N" if v is None else b"V%d:" % len(v) + bytes(v))
            images.append(h.hexdigest())
        images.sort()
    return {"rows": rows, "images": images}


def fingerprint(c, db):
    c.sql("CREATE SCHEMA IF NOT EXISTS fp_inspect; "
          "CREATE EXTENSION IF NOT EXISTS pageinspect SCHEMA fp_inspect", dbname=db)
    # A column added with a default leaves the older rows without a stored
    # value (the catalog supplies it): rewrite such tables so that every
    # value has its bytes, as a restored table has.
    for (rel,) in c.sql("SELECT DISTINCT attrelid::regclass::text FROM pg_attribute a "
                        "JOIN pg_class c ON c.oid = a.attrelid "
                        "WHERE a.atthasmissing AND c.relkind = 'r'", dbname=db):
        c.sql(f"VACUUM FULL {rel}", dbname=db)
    fp = {}
    for rel, kind, ext, dumped in relations(c, db):
        if ext == "pageinspect" or not dumped:
            continue
        fp[rel] = table_fingerprint(c, db, rel, kind)
    # registrations in the catalogs: extensions and versions, the triggers,
    # policies and publications users' tables carry
    fp["catalog:extensions"] = c.sql(
        "SELECT extname, extversion FROM pg_extension WHERE extname <> 'pageinspect' ORDER BY 1",
        dbname=db)
    fp["catalog:triggers"] = c.sql(
        "SELECT tgrelid::regclass::text, tgname, tgfoid::regproc::text, tgenabled, "
        "encode(tgargs, 'hex') FROM pg_trigger WHERE NOT tgisinternal "
        "AND NOT EXISTS (SELECT 1 FROM pg_depend d WHERE d.classid = 'pg_class'::regclass "
        "AND d.objid = tgrelid AND d.deptype = 'e') ORDER BY 1, 2", dbname=db)
    fp["catalog:policies"] = c.sql(
        "SELECT schemaname, tablename, policyname, qual FROM pg_policies ORDER BY 1, 2, 3",
        dbname=db)
    fp["catalog:publications"] = c.sql(
        "SELECT pubname, schemaname, tablename FROM pg_publication_tables ORDER BY 1, 2, 3",
        dbname=db)
    return fp


def compare(want, got, where):
    problems = []
    for k in sorted(set(want) | set(got)):
        if k not in got:
            problems.append(f"{k}: missing after restore")
        elif k not in want:
            problems.append(f"{k}: appeared after restore")
        elif want[k] != got[k]:
            w, g = want[k], got[k]
            if isinstance(w, dict):
                detail = (f"rows {len(w['rows'])} -> {len(g['rows'])}"
                          if w["rows"] != g["rows"] else "same rows, other stored bytes")
                lost = [r for r in w["rows"] if r not in g["rows"]][:3]
                new = [r for r in g["rows"] if r not in w["rows"]][:3]
                problems.append(f"{k}: {detail}; before only {lost}; after only {new}")
            else:
                problems.append(f"{k}: {w!r:.300} -> {g!r:.300}")
    assert not problems, f"{where}:\n  " + "\n  ".join(problems)


# -- the clusters --------------------------------------------------------

def make_cluster(stage, preload, conf=None):
    c = pgcluster.Cluster(stage, preload, dict({
        "wal_level": "logical",
        "sealkeep.passphrase": PASSPHRASE,
        "max_connections": 60,
        "wirehall.port": pgcluster.free_port(),
        "wirehall.listen_address": "127.0.0.1",
    }, **(conf or {}))).init()
    c.start()
    return c


@pytest.fixture(scope="module")
def world(stage, tmp_path_factory):
    exts, preload = build_extensions(stage)
    missing = sorted(set(suite_extensions()) - set(exts))
    if missing:
        missing_dependency("needs every extension built and staged; missing: " + ", ".join(missing))
    src = make_cluster(stage, preload)
    tmp = tmp_path_factory.mktemp("dump")
    pgcluster._chown_for_server(str(tmp))
    try:
        src.sql(f"CREATE DATABASE {SRC}")
        src.sql("CREATE ROLE alice LOGIN")
        for e in exts:
            src.sql(f"CREATE EXTENSION IF NOT EXISTS {e} CASCADE", dbname=SRC)
        src.sql("CREATE SCHEMA functions; CREATE PUBLICATION norvane_realtime", dbname=SRC)
        src.sql("GRANT USAGE ON SCHEMA functions TO anon, authenticated", dbname=SRC)
        src.sql("GRANT ALL ON SCHEMA public TO alice", dbname=SRC)
        # what the README has operators grant a role that schedules jobs and runs pipelines
        src.sql("GRANT EXECUTE ON FUNCTION cron_schedule(text, text), "
                "cron_schedule_named(text, text, text) TO alice; "
                "GRANT INSERT, UPDATE, DELETE ON ticktable_jobs, pipeline_tasks, pipeline_task_deps, "
                "pipeline_task_runs TO alice; "
                "GRANT USAGE ON SEQUENCE ticktable_jobs_jobid_seq, pipeline_tasks_task_id_seq, "
                "pipeline_task_runs_task_run_id_seq TO alice", dbname=SRC)
        for ext, fill, _ in CASES:
            for stmt in fill:
                try:
                    run_stmt(src, SRC, stmt)
                except Exception as e:
                    raise AssertionError(f"{ext}: filling failed at {stmt!r}: {e}") from e
        src.sql("ALTER PUBLICATION norvane_realtime ADD TABLE t_feed", dbname=SRC)
        before = fingerprint(src, SRC)
        custom = str(tmp / "src.dump")
        plain = str(tmp / "src.sql")
        r = tool(src, "pg_dump", "-Fc", "-f", custom, SRC)
        assert b"warning" not in r.stderr.lower(), r.stderr
        tool(src, "pg_dump", "-Fp", "-f", plain, SRC)
        directory = str(tmp / "src.dir")
        tool(src, "pg_dump", "-Fd", "-f", directory, SRC)
        roles = tool(src, "pg_dumpall", "--roles-only").stdout
        # the original's answers, taken once its dump exists
        want = {ext: [run_stmt(src, SRC, p) for p in probes] for ext, _, probes in CASES}
        yield {"src": src, "exts": exts, "preload": preload, "before": before,
               "custom": custom, "plain": plain, "directory": directory, "roles": roles,
               "want": want, "stage": stage}
    finally:
        src.destroy()


@pytest.fixture(scope="module")
def restored(world):
    """The dump restored into new databases of the same cluster."""
    src = world["src"]
    tool(src, "createdb", "r_custom")
    tool(src, "pg_restore", "--exit-on-error", "--single-transaction", "-d", "r_custom",
         world["custom"])
    tool(src, "createdb", "r_plain")
    tool(src, "psql", "-X", "-q", "-v", "ON_ERROR_STOP=1", "--single-transaction",
         "-d", "r_plain", "-f", world["plain"])
    # parallel restores load the tables side by side, a table's rows before
    # or beside the rows they refer to
    tool(src, "createdb", "r_dir_j4")
    tool(src, "pg_restore", "--exit-on-error", "-j", "4", "-d", "r_dir_j4", world["directory"])
    tool(src, "createdb", "r_custom_j2")
    tool(src, "pg_restore", "--exit-on-error", "-j", "2", "-d", "r_custom_j2", world["custom"])
    return {fmt: fingerprint(src, db) for fmt, db in FORMATS}


FORMATS = [("custom", "r_custom"), ("plain", "r_plain"), ("directory -j 4", "r_dir_j4"),
           ("custom -j 2", "r_custom_j2")]


@pytest.mark.parametrize("fmt,db", FORMATS, ids=[f[0] for f in FORMATS])
def test_restore_keeps_every_row_and_value(world, restored, fmt, db):
    compare(world["before"], restored[fmt], f"{fmt} dump restored into {db}")


@pytest.mark.parametrize("fmt,db", FORMATS, ids=[f[0] for f in FORMATS])
def test_functions_answer_as_before(world, restored, fmt, db):
    problems = []
    for ext, _, probes in CASES:
        for probe, want in zip(probes, world["want"][ext]):
            try:
                got = run_stmt(world["src"], db, probe)
            except Exception as e:
                problems.append(f"{ext}: {probe!r}: {e}")
                break
            if got != want:
                problems.append(f"{ext}: {probe!r}: {want!r:.300} -> {got!r:.300}")
                break
    assert not problems, "\n  ".join([f"{fmt} restore:"] + problems)


def test_every_extension_table_is_dumped_or_listed(world):
    c = world["src"]
    undumped = {rel for rel, kind, ext, dumped in relations(c, SRC)
                if ext and not dumped and ext != "pageinspect"}
    assert undumped == NOT_DUMPED
    # and every extension has a case or keeps nothing in the database
    covered = {ext for ext, _, _ in CASES} | STATELESS
    assert covered == set(world["exts"])


def wait_for(what, fn, timeout=300):
    deadline = time.monotonic() + timeout
    while True:
        got = fn()
        if got:
            return got
        assert time.monotonic() < deadline, f"never saw {what}"
        time.sleep(0.5)


def test_second_cluster_with_roles_restored_first(world):
    """Roles come from pg_dumpall --roles-only into a cluster where other
    roles already took OIDs; the jobs and tasks keep their roles by name and
    the workers run them as those roles."""
    other = make_cluster(world["stage"], world["preload"])
    try:
        other.sql("CREATE ROLE earlier_1; CREATE ROLE earlier_2; CREATE ROLE earlier_3")
        # the existing superuser's CREATE ROLE fails; the rest goes on
        tool(other, "psql", "-X", "-q", "-d", "postgres", input=world["roles"])
        assert other.sql("SELECT 'alice'::regrole::oid")[0][0] != \
            world["src"].sql("SELECT 'alice'::regrole::oid")[0][0]
        # the same database name: a job names the database it runs in
        tool(other, "createdb", SRC)
        other.stop()
        other.set_conf({"ticktable.database": SRC, "ticktable.check_interval": 10,
                        "dagrunner.database": SRC, "dagrunner.check_interval": 1})
        other.start()
        tool(other, "pg_restore", "--exit-on-error", "--single-transaction", "-d", SRC,
             world["custom"])
        compare(world["before"], fingerprint(other, SRC),
                "restored into a second cluster")
        problems = []
        for ext, _, probes in CASES:
            for probe, want in zip(probes, world["want"][ext]):
                got = run_stmt(other, SRC, probe)
                if got != want:
                    problems.append(f"{ext}: {probe!r}: {want!r:.300} -> {got!r:.300}")
                    break
        assert not problems, "\n  ".join(["second cluster:"] + problems)
        # the job scheduled by alice runs as alice; the pipeline runs as its owner
        other.sql("CREATE TABLE tick_out (who text); GRANT INSERT ON tick_out TO alice",
                  dbname=SRC)
        assert wait_for("alice's job run", lambda: other.sql(
            "SELECT who FROM tick_out", dbname=SRC))[0] == ("alice",)
        other.sql("INSERT INTO pipeline_task_runs (run_id, task_id) "
                  "SELECT 1, task_id FROM pipeline_tasks WHERE task_name IN ('extract', 'load')",
                  dbname=SRC)
        assert wait_for("the pipeline's runs", lambda: other.sql(
            "SELECT who, task FROM dag_out ORDER BY task", dbname=SRC)
            if len(other.sql("SELECT 1 FROM dag_out", dbname=SRC)) == 2 else None) == \
            [("alice", "extract"), ("alice", "load")]
    finally:
        other.destroy()


def role_cluster(stage):
    return make_cluster(stage, ["ticktable", "dagrunner"])


def point_workers(c, db):
    """Restarts the cluster with its scheduler and pipeline workers in db."""
    c.stop()
    c.set_conf({"ticktable.database": db, "ticktable.check_interval": 10,
                "dagrunner.database": db, "dagrunner.check_interval": 1})
    c.start()


ROLE_SETUP = """
    CREATE EXTENSION ticktable; CREATE EXTENSION dagrunner;
    CREATE TABLE ran (who text, what text); GRANT INSERT ON ran TO PUBLIC;
    GRANT EXECUTE ON FUNCTION cron_schedule_named(text, text, text) TO PUBLIC;
    GRANT INSERT, UPDATE, DELETE ON ticktable_jobs, pipeline_tasks, pipeline_task_runs TO PUBLIC;
    GRANT USAGE ON SEQUENCE ticktable_jobs_jobid_seq, pipeline_tasks_task_id_seq,
        pipeline_task_runs_task_run_id_seq TO PUBLIC"""


def schedule_as(c, db, role):
    c.sql("SELECT cron_schedule_named(%s, '* * * * *', %s)",
          (f"{role}-job", f"INSERT INTO ran VALUES (current_user, 'job of {role}')"),
          dbname=db, user=role)
    c.sql("INSERT INTO pipeline_tasks (task_name, command) VALUES (%s, %s)",
          (f"{role}-task", f"INSERT INTO ran VALUES (current_user, 'task of {role}')"),
          dbname=db, user=role)


def binding(c, db):
    """Each job's and task's role name and whether it is bound to it."""
    return c.sql("""
        SELECT 'job', jobname, scheduled_by::text, CASE WHEN scheduled_by_oid = 0 THEN 'refused'
               WHEN EXISTS (SELECT 1 FROM pg_roles r WHERE r.oid = scheduled_by_oid
                            AND r.rolname = scheduled_by) THEN 'bound' ELSE 'dangling' END
          FROM ticktable_jobs
        UNION ALL
        SELECT 'task', task_name, owner::text, CASE WHEN owner_oid = 0 THEN 'refused'
               WHEN EXISTS (SELECT 1 FROM pg_roles r WHERE r.oid = owner_oid
                            AND r.rolname = owner) THEN 'bound' ELSE 'dangling' END
          FROM pipeline_tasks ORDER BY 1, 2""", dbname=db)


def test_a_dropped_roles_jobs_never_run_as_another_role(stage, tmp_path):
    """A role schedules a job and defines a task, then is dropped. Restored
    into a cluster where an unrelated role took its OID, the rows stay
    refused and never run as that role, while another role's rows run; and
    restored with --no-owner --no-privileges into a cluster that lacks a
    scheduling role, the restore succeeds, that role's rows are refused and
    the others' rows are whole."""
    db = "roles_src"
    pgcluster._chown_for_server(str(tmp_path))
    dump = str(tmp_path / "roles.dump")
    src = role_cluster(stage)
    try:
        # the first role of a cluster made from the same template: another
        # cluster's first role gets the same OID
        src.sql("CREATE ROLE ghost LOGIN")
        ghost_oid = src.sql("SELECT 'ghost'::regrole::oid")[0][0]
        src.sql("CREATE ROLE keeper LOGIN; CREATE ROLE temp_sched LOGIN")
        tool(src, "createdb", db)
        src.sql(ROLE_SETUP, dbname=db)
        for role in ("ghost", "keeper", "temp_sched"):
            schedule_as(src, db, role)
        src.sql("DROP OWNED BY ghost", dbname=db)
        src.sql("DROP ROLE ghost")
        before = binding(src, db)
        tool(src, "pg_dump", "-Fc", "-f", dump, db)
        roles = tool(src, "pg_dumpall", "--roles-only").stdout
    finally:
        src.destroy()
    assert [r[2:] for r in before if r[1].startswith("ghost")] == [("ghost", "dangling")] * 2

    other = role_cluster(stage)
    try:
        other.sql("CREATE ROLE dba_admin LOGIN; GRANT pg_write_all_data TO dba_admin")
        assert other.sql("SELECT 'dba_admin'::regrole::oid")[0][0] == ghost_oid
        tool(other, "psql", "-X", "-q", "-d", "postgres", input=roles)
        tool(other, "createdb", db)
        point_workers(other, db)
        tool(other, "pg_restore", "--exit-on-error", "--single-transaction", "-d", db, dump)
        assert binding(other, db) == [
            ("job", "ghost-job", "ghost", "refused"), ("job", "keeper-job", "keeper", "bound"),
            ("job", "temp_sched-job", "temp_sched", "bound"),
            ("task", "ghost-task", "ghost", "refused"), ("task", "keeper-task", "keeper", "bound"),
            ("task", "temp_sched-task", "temp_sched", "bound")]
        other.sql("INSERT INTO pipeline_task_runs (run_id, task_id) SELECT 1, task_id "
                  "FROM pipeline_tasks", dbname=db)
        wait_for("every task's outcome", lambda: not other.sql(
            "SELECT 1 FROM pipeline_task_runs WHERE status IN ('waiting', 'ready', 'running')",
            dbname=db))
        wait_for("the jobs' runs", lambda: len(other.sql(
            "SELECT DISTINCT jobid FROM ticktable_job_run_details", dbname=db)) == 3)
        assert sorted(other.sql("SELECT who, what FROM ran", dbname=db)) == [
            ("keeper", "job of keeper"), ("keeper", "task of keeper"),
            ("temp_sched", "job of temp_sched"), ("temp_sched", "task of temp_sched")]
        assert other.sql("SELECT DISTINCT d.status, d.return_message FROM ticktable_job_run_details d "
                         "JOIN ticktable_jobs j USING (jobid) WHERE j.jobname = 'ghost-job'",
                         dbname=db) == [("failed", "the role that scheduled job %d no longer exists"
                                         % other.sql("SELECT jobid FROM ticktable_jobs WHERE "
                                                     "jobname = 'ghost-job'", dbname=db)[0][0])]
        assert other.sql("SELECT r.status FROM pipeline_task_runs r JOIN pipeline_tasks t "
                         "USING (task_id) WHERE t.task_name = 'ghost-task'",
                         dbname=db) == [("failed",)]
    finally:
        other.destroy()

    bare = role_cluster(stage)
    try:
        bare.sql("CREATE ROLE keeper LOGIN")
        tool(bare, "createdb", db)
        tool(bare, "pg_restore", "--no-owner", "--no-privileges", "--exit-on-error",
             "--single-transaction", "-d", db, dump)
        assert [r[1:] for r in binding(bare, db)] == [
            ("ghost-job", "ghost", "refused"), ("keeper-job", "keeper", "bound"),
            ("temp_sched-job", "temp_sched", "refused"),
            ("ghost-task", "ghost", "refused"), ("keeper-task", "keeper", "bound"),
            ("temp_sched-task", "temp_sched", "refused")]
        # a role of the same name created later is not the role that scheduled them
        bare.sql("CREATE ROLE temp_sched LOGIN")
        assert [r[3] for r in binding(bare, db) if r[1].startswith("temp_sched")] == \
            ["refused"] * 2
    finally:
        bare.destroy()


def test_partial_restores_with_a_subscribed_table(world, tmp_path):
    """A table with a livefeed subscription, dumped alone (-n) and restored
    into a database with every extension, and dumped as schema and data
    restored one after the other: both restores finish and the table stays
    writable; where its subscription came along, it records again."""
    src, db = world["src"], "feed_src"
    pgcluster._chown_for_server(str(tmp_path))
    tool(src, "createdb", db)
    src.sql("CREATE EXTENSION livefeed; CREATE SCHEMA app; "
            "CREATE TABLE app.feed (id int PRIMARY KEY, v text); "
            "SELECT livefeed_subscribe('app.feed'); "
            "INSERT INTO app.feed VALUES (1, 'one'), (2, 'two')", dbname=db)
    dumps = {}
    for name, opts in [("app", ["-n", "app"]), ("noext", ["--exclude-extension=livefeed"]),
                       ("schema", ["--schema-only"]), ("data", ["--data-only"])]:
        dumps[name] = str(tmp_path / f"{name}.dump")
        tool(src, "pg_dump", "-Fc", "-f", dumps[name], *opts, db)
    want = src.sql("SELECT id, v FROM app.feed ORDER BY id", dbname=db)

    for part, target in [("app", "feed_n"), ("noext", "feed_x")]:
        tool(src, "createdb", target)
        for e in world["exts"]:
            src.sql(f"CREATE EXTENSION IF NOT EXISTS {e} CASCADE", dbname=target)
        tool(src, "pg_restore", "--exit-on-error", "--single-transaction", "-d", target,
             dumps[part])
        src.sql("INSERT INTO app.feed VALUES (3, 'three'); UPDATE app.feed SET v = v || '!'",
                dbname=target)
        assert src.sql("SELECT count(*) FROM app.feed WHERE v LIKE '%!'", dbname=target) == \
            [(3,)], part
        assert src.sql("SELECT count(*) FROM livefeed_events", dbname=target) == [(0,)], part

    tool(src, "createdb", "feed_sd")
    for part in ("schema", "data"):
        tool(src, "pg_restore", "--exit-on-error", "--single-transaction", "-d", "feed_sd",
             dumps[part])
    assert src.sql("SELECT id, v FROM app.feed ORDER BY id", dbname="feed_sd") == want
    assert src.sql("SELECT id, table_name::text FROM livefeed_subscriptions",
                   dbname="feed_sd") == src.sql("SELECT id, table_name::text "
                                                "FROM livefeed_subscriptions", dbname=db)
    src.sql("INSERT INTO app.feed VALUES (4, 'four')", dbname="feed_sd")
    assert src.sql("SELECT row_data->>'v' FROM livefeed_events ORDER BY event_id DESC LIMIT 1",
                   dbname="feed_sd") == [("four",)]


def test_keys_between_extension_tables_hold_outside_a_restore(stage):
    """The keys a parallel restore may load out of order still hold for
    every write but a restore's: a key to an empty table is taken only from
    a role with the tables' owner's rights, one to a table with rows from
    nobody, and a deleted row takes the rows referring to it along."""
    c = make_cluster(stage, [])
    try:
        c.sql("CREATE EXTENSION edgeweave; CREATE ROLE writer LOGIN; "
              "GRANT INSERT, DELETE ON edgeweave_graphs, edgeweave_vertex_labels TO writer; "
              "CREATE TABLE town (id int8); GRANT SELECT ON town TO writer")
        label = "INSERT INTO edgeweave_vertex_labels VALUES (%s, 'Town', 'town', 'id')"
        cases = [  # (writer, graph the label names, graphs there, refused)
            ("writer", "g", [], True),
            ("postgres", "g", [], False),
            ("postgres", "nowhere", ["h"], True),
            ("writer", "h", ["h"], False),
        ]
        for who, graph, graphs, refused in cases:
            c.sql("DELETE FROM edgeweave_graphs; DELETE FROM edgeweave_vertex_labels")
            for g in graphs:
                c.sql("INSERT INTO edgeweave_graphs VALUES (%s)", (g,))
            if refused:
                with pytest.raises(Exception) as e:
                    c.sql(label, (graph,), user=who)
                assert e.value.pgcode == "23503", (who, graph)
                assert e.value.diag.constraint_name == "edgeweave_vertex_labels_graph_name_fkey"
            else:
                c.sql(label, (graph,), user=who)
        c.sql("DELETE FROM edgeweave_graphs WHERE graph_name = 'h'", user="writer")
        assert c.sql("SELECT count(*) FROM edgeweave_vertex_labels") == [(0,)]
    finally:
        c.destroy()
