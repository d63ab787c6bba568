"""A table with everything that can hang on one (identity and serial
columns, a generated column, checks, foreign keys out, in and to itself,
custom index and statistics names, triggers one disabled, row security and
a policy, table and column grants with a grant made by another role, an
owner other than the caller, reloptions, comments, replica identity), for
the tools that rebuild tables (livealter, shardnet): run ROLES and FUNCS
once per cluster, then rich_table() for each table."""


ROLES = "CREATE ROLE app; CREATE ROLE r1; CREATE ROLE r2; CREATE ROLE r3"

FUNCS = """CREATE TABLE cust (id int PRIMARY KEY);
INSERT INTO cust SELECT generate_series(1, 3);
CREATE FUNCTION touch() RETURNS trigger LANGUAGE plpgsql AS
  $$BEGIN NEW.qty := coalesce(NEW.qty, 7); RETURN NEW; END$$"""


def rich_table(c, schema, name, code_unique=True):
    """Creates the table (in the search path's first schema when `schema` is
    None); returns its quoted name and the name of the table whose foreign
    key points at it. `code_unique=False` leaves out the one unique key
    that does not hold the primary key's column (a hash-partitioned table
    cannot keep it)."""
    at = f'"{schema}".' if schema else ""
    t = f'{at}"{name}"'
    line = f'{at}"{name}_line"'
    if schema:
        c.sql(f'CREATE SCHEMA IF NOT EXISTS "{schema}"; GRANT USAGE ON SCHEMA "{schema}" TO r2, app')
    code = "serial UNIQUE" if code_unique else "serial"
    c.sql(f"""
        CREATE TABLE {t} (
          id bigint GENERATED ALWAYS AS IDENTITY PRIMARY KEY,
          code {code},
          cust_id int REFERENCES cust (id),
          name text NOT NULL DEFAULT 'x',
          qty int CONSTRAINT qty_nonneg CHECK (qty >= 0),
          note text,
          parent_id bigint,
          total int GENERATED ALWAYS AS (qty * 2) STORED
        ) WITH (fillfactor = 70);
        ALTER TABLE {t} ADD CONSTRAINT self_fk FOREIGN KEY (parent_id) REFERENCES {t} (id);
        CREATE INDEX "{name}_by_name" ON {t} (name);
        CREATE STATISTICS {at}"{name}_st" ON qty, cust_id FROM {t};
        COMMENT ON TABLE {t} IS 'orders';
        COMMENT ON COLUMN {t}.note IS 'free text';
        INSERT INTO {t} (cust_id, name, qty, note)
          SELECT g % 3 + 1, 'n' || g, g, CASE WHEN g % 2 = 0 THEN 'note ' || g END
          FROM generate_series(1, 60) g;
        UPDATE {t} SET parent_id = id - 1 WHERE id > 1;
        DELETE FROM {t} WHERE id > 50;
        CREATE TABLE {line} (id int, t_id bigint REFERENCES {t} (id) ON DELETE CASCADE);
        INSERT INTO {line} SELECT g, g FROM generate_series(1, 10) g;
        CREATE TRIGGER touch_ins BEFORE INSERT ON {t} FOR EACH ROW EXECUTE FUNCTION public.touch();
        CREATE TRIGGER touch_off BEFORE UPDATE ON {t} FOR EACH ROW EXECUTE FUNCTION public.touch();
        ALTER TABLE {t} DISABLE TRIGGER touch_off;
        ALTER TABLE {t} ENABLE ROW LEVEL SECURITY;
        CREATE POLICY few ON {t} FOR SELECT TO r1 USING (qty < 40);
        GRANT SELECT ON {t} TO r1;
        GRANT USAGE ON SEQUENCE {at}"{name}_id_seq" TO r1;
        GRANT UPDATE (note) ON {t} TO r1;
        GRANT INSERT ON {t} TO r2 WITH GRANT OPTION;
        ALTER TABLE {t} REPLICA IDENTITY FULL;
        COMMENT ON CONSTRAINT "{name}_pkey" ON {t} IS 'the key';
        COMMENT ON INDEX {at}"{name}_by_name" IS 'by name';
        COMMENT ON CONSTRAINT self_fk ON {t} IS 'parent row';
        COMMENT ON CONSTRAINT "{name}_line_t_id_fkey" ON {line} IS 'lines of a row';
        COMMENT ON TRIGGER touch_ins ON {t} IS 'fills qty';
        COMMENT ON POLICY few ON {t} IS 'small ones';
        ALTER TABLE {t} OWNER TO app;
        ALTER TABLE {line} OWNER TO app;
        SET ROLE r2; GRANT INSERT ON {t} TO r3; RESET ROLE""")
    return t, line


ROW_COLUMNS = ["id", "code", "cust_id", "name", "qty", "note", "parent_id", "total"]
