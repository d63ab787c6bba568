-- tesselbin: chunked N-dimensional arrays kept in tables

\echo Use "CREATE EXTENSION tesselbin" to load this file. \quit

-- One row per array. The unique name decides between concurrent creators.
CREATE TABLE ndarray (
  array_id    bigint GENERATED ALWAYS AS IDENTITY PRIMARY KEY,
  name        text NOT NULL UNIQUE,
  dtype       text NOT NULL CHECK (dtype IN ('float32', 'float64', 'int32', 'int64')),
  shape       int8[] NOT NULL,
  chunk_shape int4[] NOT NULL,
  codec       text NOT NULL CHECK (codec IN ('zstd', 'none')),
  fill_value  float8 NOT NULL,
  attrs       jsonb NOT NULL DEFAULT '{}',
  created_at  timestamptz NOT NULL DEFAULT now()
);

-- One row per written chunk; payloads are compressed already (or raw on
-- purpose), so the server does not try to compress them again.
CREATE TABLE ndarray_chunk (
  array_id  bigint NOT NULL REFERENCES ndarray (array_id) ON DELETE CASCADE NOT ENFORCED,
  chunk_idx bigint NOT NULL,
  raw_bytes int4 NOT NULL,
  data      bytea NOT NULL,
  PRIMARY KEY (array_id, chunk_idx)
);
ALTER TABLE ndarray_chunk ALTER COLUMN data SET STORAGE EXTERNAL;

SELECT pg_catalog.pg_extension_config_dump('ndarray', '');
SELECT pg_catalog.pg_extension_config_dump('ndarray_array_id_seq', '');
SELECT pg_catalog.pg_extension_config_dump('ndarray_chunk', '');

CREATE FUNCTION ndarray_create(name text, dtype text, shape int8[], chunk_shape int8[],
                               codec text DEFAULT 'zstd', fill_value float8 DEFAULT 0,
                               attrs jsonb DEFAULT NULL) RETURNS int8
  AS 'MODULE_PATHNAME' LANGUAGE C VOLATILE;
CREATE FUNCTION ndarray_write(name text, start int8[], "values" float8[]) RETURNS int8
  AS 'MODULE_PATHNAME' LANGUAGE C VOLATILE STRICT;
CREATE FUNCTION ndarray_read(name text, start int8[], stop int8[], step int8[] DEFAULT NULL)
  RETURNS float8[] AS 'MODULE_PATHNAME' LANGUAGE C STABLE;
CREATE FUNCTION ndarray_get(name text, idx int8[]) RETURNS float8
  AS 'MODULE_PATHNAME' LANGUAGE C STABLE STRICT;

CREATE FUNCTION ndarray_reduce(name text, op text, start int8[] DEFAULT NULL, stop int8[] DEFAULT NULL)
  RETURNS float8 AS 'MODULE_PATHNAME' LANGUAGE C STABLE;
CREATE FUNCTION ndarray_reduce_axis(name text, op text, axis int4) RETURNS float8[]
  AS 'MODULE_PATHNAME' LANGUAGE C STABLE STRICT;
CREATE FUNCTION ndarray_map(src text, dst text, op text, scalar float8 DEFAULT NULL,
                            scalar2 float8 DEFAULT NULL, dtype text DEFAULT NULL) RETURNS int8
  AS 'MODULE_PATHNAME' LANGUAGE C VOLATILE;
CREATE FUNCTION ndarray_binary(a text, b text, dst text, op text, dtype text DEFAULT NULL)
  RETURNS int8 AS 'MODULE_PATHNAME' LANGUAGE C VOLATILE;
CREATE FUNCTION ndarray_matmul(a text, b text, dst text) RETURNS int8
  AS 'MODULE_PATHNAME' LANGUAGE C VOLATILE STRICT;

-- The tensor functions take the server's tensor type: pg_catalog.tensor
-- where the server builds it in, else the stand-in of norvane_types.
DO $do$
DECLARE
  t text;
BEGIN
  IF to_regtype('pg_catalog.tensor') IS NOT NULL THEN
    t := 'pg_catalog.tensor';
  ELSE
    SELECT format('%I.tensor', n.nspname) INTO t
      FROM pg_catalog.pg_extension e JOIN pg_catalog.pg_namespace n ON n.oid = e.extnamespace
     WHERE e.extname = 'norvane_types';
  END IF;
  IF t IS NULL OR to_regtype(t) IS NULL THEN
    RAISE EXCEPTION 'tesselbin needs the tensor type'
      USING HINT = 'On a server without a built-in tensor type, run CREATE EXTENSION norvane_types first.';
  END IF;
  EXECUTE format($f$
    CREATE FUNCTION ndarray_write_tensor(name text, start int8[], t %1$s) RETURNS int8
      AS 'MODULE_PATHNAME' LANGUAGE C VOLATILE STRICT;
    CREATE FUNCTION ndarray_read_tensor(name text, start int8[], stop int8[], step int8[] DEFAULT NULL)
      RETURNS %1$s AS 'MODULE_PATHNAME' LANGUAGE C STABLE;
    CREATE FUNCTION nd_tensor_slice(t %1$s, start int8[], stop int8[], step int8[] DEFAULT NULL)
      RETURNS %1$s AS 'MODULE_PATHNAME' LANGUAGE C IMMUTABLE PARALLEL SAFE;
    CREATE FUNCTION nd_tensor_index(t %1$s, idx int8[]) RETURNS float4
      AS 'MODULE_PATHNAME' LANGUAGE C IMMUTABLE STRICT PARALLEL SAFE;
  $f$, t);
END
$do$;

-- The foreign keys between this extension's tables are kept in the catalog
-- only (NOT ENFORCED) and checked by the triggers below. Enforced by the
-- server, they are checked while pg_restore -j loads a table's rows beside,
-- or before, the rows they refer to: an extension's tables exist, keys and
-- all, before any row is loaded, and pg_dump orders their data for a serial
-- restore only. The triggers check what the server would, as the tables'
-- owner, and a restore in progress satisfies them: while the referenced
-- table is still empty, a role with the owner's rights (the one restoring)
-- may write a row whose key is not there yet.
CREATE FUNCTION tesselbin_reference_check() RETURNS trigger
LANGUAGE plpgsql SECURITY DEFINER SET search_path = pg_catalog, pg_temp AS $$
DECLARE
    con record;
    missing boolean;
    writer text;
    val text;
    n bigint;
BEGIN
    -- only on this extension's own tables, for their own keys
    SELECT c.conname, c.confrelid::pg_catalog.regclass AS parent, pc.relname AS parent_name,
           a.attname AS fk, pa.attname AS pk, cl.relowner
      INTO con
      FROM pg_catalog.pg_constraint c
      JOIN pg_catalog.pg_attribute a ON a.attrelid = c.conrelid AND a.attnum = c.conkey[1]
      JOIN pg_catalog.pg_attribute pa ON pa.attrelid = c.confrelid AND pa.attnum = c.confkey[1]
      JOIN pg_catalog.pg_class cl ON cl.oid = c.conrelid
      JOIN pg_catalog.pg_class pc ON pc.oid = c.confrelid
     WHERE c.conrelid = TG_RELID AND c.conname = TG_ARGV[0] AND c.contype = 'f'
       AND EXISTS (SELECT 1 FROM pg_catalog.pg_depend d JOIN pg_catalog.pg_extension e
                          ON e.oid = d.refobjid AND e.extname = 'tesselbin'
                    WHERE d.classid = 'pg_catalog.pg_class'::pg_catalog.regclass
                      AND d.objid = c.conrelid AND d.deptype = 'e'
                      AND d.refclassid = 'pg_catalog.pg_extension'::pg_catalog.regclass);
    IF NOT FOUND THEN
        RAISE EXCEPTION 'tesselbin: "%" is not a foreign key of one of its tables', TG_ARGV[0]
            USING ERRCODE = '42704';
    END IF;
    EXECUTE pg_catalog.format('SELECT ($1).%I IS NULL OR ($2).%I IS NOT DISTINCT FROM ($1).%I',
                              con.fk, con.fk, con.fk)
        INTO missing USING NEW, CASE WHEN TG_OP = 'UPDATE' THEN OLD END;
    IF missing THEN
        RETURN NEW;                     -- no key, or one already checked
    END IF;
    EXECUTE pg_catalog.format('SELECT 1 FROM ONLY %s p WHERE p.%I = ($1).%I FOR KEY SHARE OF p',
                              con.parent, con.pk, con.fk) USING NEW;
    GET DIAGNOSTICS n = ROW_COUNT;
    IF n > 0 THEN
        RETURN NEW;
    END IF;
    -- the role the write is for: inside this function the current user is
    -- the owner, so the session's own role (or the one it SET ROLE to)
    writer := pg_catalog.current_setting('role');
    IF writer = 'none' THEN
        writer := SESSION_USER;
    END IF;
    EXECUTE pg_catalog.format('SELECT NOT EXISTS (SELECT 1 FROM ONLY %s)', con.parent) INTO missing;
    IF missing AND pg_catalog.pg_has_role(writer::pg_catalog.name, con.relowner, 'USAGE') THEN
        RETURN NEW;
    END IF;
    EXECUTE pg_catalog.format('SELECT ($1).%I::pg_catalog.text', con.fk) INTO val USING NEW;
    RAISE EXCEPTION 'insert or update on table "%" violates foreign key constraint "%"',
        TG_TABLE_NAME, con.conname
        USING ERRCODE = '23503', SCHEMA = TG_TABLE_SCHEMA, TABLE = TG_TABLE_NAME,
              CONSTRAINT = con.conname,
              DETAIL = pg_catalog.format('Key (%s)=(%s) is not present in table "%s".', con.fk,
                                         val, con.parent_name);
END
$$;

-- The referenced side: a deleted row takes the rows referring to it along
-- (ON DELETE CASCADE) or is refused while they exist, and so is a change of
-- its key.
CREATE FUNCTION tesselbin_reference_parent() RETURNS trigger
LANGUAGE plpgsql SECURITY DEFINER SET search_path = pg_catalog, pg_temp AS $$
DECLARE
    con record;
    same boolean;
    val text;
    n bigint;
BEGIN
    SELECT c.conname, c.conrelid::pg_catalog.regclass AS child, cc.relname AS child_name,
           c.confdeltype, a.attname AS fk, pa.attname AS pk
      INTO con
      FROM pg_catalog.pg_constraint c
      JOIN pg_catalog.pg_attribute a ON a.attrelid = c.conrelid AND a.attnum = c.conkey[1]
      JOIN pg_catalog.pg_attribute pa ON pa.attrelid = c.confrelid AND pa.attnum = c.confkey[1]
      JOIN pg_catalog.pg_class cc ON cc.oid = c.conrelid
     WHERE c.confrelid = TG_RELID AND c.conname = TG_ARGV[0] AND c.contype = 'f'
       AND EXISTS (SELECT 1 FROM pg_catalog.pg_depend d JOIN pg_catalog.pg_extension e
                          ON e.oid = d.refobjid AND e.extname = 'tesselbin'
                    WHERE d.classid = 'pg_catalog.pg_class'::pg_catalog.regclass
                      AND d.objid = c.conrelid AND d.deptype = 'e'
                      AND d.refclassid = 'pg_catalog.pg_extension'::pg_catalog.regclass);
    IF NOT FOUND THEN
        RAISE EXCEPTION 'tesselbin: "%" is not a foreign key of one of its tables', TG_ARGV[0]
            USING ERRCODE = '42704';
    END IF;
    IF TG_OP = 'UPDATE' THEN
        EXECUTE pg_catalog.format('SELECT ($1).%I IS NOT DISTINCT FROM ($2).%I', con.pk, con.pk)
            INTO same USING NEW, OLD;
        IF same THEN
            RETURN NULL;
        END IF;
    ELSIF con.confdeltype = 'c' THEN
        EXECUTE pg_catalog.format('DELETE FROM ONLY %s c WHERE c.%I = ($1).%I',
                                  con.child, con.fk, con.pk) USING OLD;
        RETURN NULL;
    END IF;
    EXECUTE pg_catalog.format('SELECT 1 FROM ONLY %s c WHERE c.%I = ($1).%I LIMIT 1 FOR KEY SHARE OF c',
                              con.child, con.fk, con.pk) USING OLD;
    GET DIAGNOSTICS n = ROW_COUNT;
    IF n > 0 THEN
        EXECUTE pg_catalog.format('SELECT ($1).%I::pg_catalog.text', con.pk) INTO val USING OLD;
        RAISE EXCEPTION 'update or delete on table "%" violates foreign key constraint "%" on table "%"',
            TG_TABLE_NAME, con.conname, con.child_name
            USING ERRCODE = '23503', SCHEMA = TG_TABLE_SCHEMA, TABLE = TG_TABLE_NAME,
                  CONSTRAINT = con.conname,
                  DETAIL = pg_catalog.format('Key (%s)=(%s) is still referenced from table "%s".',
                                             con.pk, val, con.child_name);
    END IF;
    RETURN NULL;
END
$$;
CREATE TRIGGER ndarray_chunk_array_id_fkey_check BEFORE INSERT OR UPDATE ON ndarray_chunk
    FOR EACH ROW EXECUTE FUNCTION tesselbin_reference_check('ndarray_chunk_array_id_fkey');
CREATE TRIGGER ndarray_chunk_array_id_fkey_parent AFTER DELETE OR UPDATE ON ndarray
    FOR EACH ROW EXECUTE FUNCTION tesselbin_reference_parent('ndarray_chunk_array_id_fkey');
