"""Tables with deferred constraints and deferred constraint triggers are
writable through the data API and /rpc: a valid row commits, an invalid one
answers the constraint's error, as the request's role."""
import json

import pytest

from httpwire import call, gateway

SETUP = r"""
CREATE ROLE anon;
CREATE SCHEMA api;
GRANT USAGE ON SCHEMA api TO anon;
CREATE TABLE api.parents (id int PRIMARY KEY);
INSERT INTO api.parents VALUES (1);
CREATE TABLE api.children (
    id int PRIMARY KEY,
    parent int REFERENCES api.parents DEFERRABLE INITIALLY DEFERRED);
CREATE TABLE api.slots (n int UNIQUE DEFERRABLE INITIALLY DEFERRED);
INSERT INTO api.slots VALUES (1);
CREATE TABLE api.checked (v int);
CREATE FUNCTION api.no_negatives() RETURNS trigger LANGUAGE plpgsql AS $$
BEGIN
    IF NEW.v < 0 THEN
        RAISE EXCEPTION 'negative as %', current_user USING ERRCODE = 'check_violation';
    END IF;
    RETURN NULL;
END $$;
CREATE CONSTRAINT TRIGGER no_negatives AFTER INSERT ON api.checked
    DEFERRABLE INITIALLY DEFERRED FOR EACH ROW EXECUTE FUNCTION api.no_negatives();
GRANT SELECT, INSERT ON api.parents, api.children, api.slots, api.checked TO anon;
CREATE FUNCTION api.add_child(id int, parent int) RETURNS int LANGUAGE sql
    AS 'INSERT INTO api.children VALUES (id, parent) RETURNING id';
GRANT EXECUTE ON FUNCTION api.add_child(int, int) TO anon;
-- the child is written before its parent: valid only when checked at the end
CREATE FUNCTION api.add_family(id int, parent int, make_parent int) RETURNS int
    LANGUAGE plpgsql AS $$
BEGIN
    INSERT INTO api.children VALUES (id, parent);
    INSERT INTO api.parents VALUES (make_parent);
    RETURN id;
END $$;
GRANT EXECUTE ON FUNCTION api.add_family(int, int, int) TO anon;
CREATE TABLE api.owners (id int PRIMARY KEY);
CREATE TABLE api.pets (
    id int PRIMARY KEY,
    owner int REFERENCES api.owners DEFERRABLE INITIALLY IMMEDIATE);
GRANT SELECT, INSERT ON api.owners, api.pets TO anon;
CREATE FUNCTION api.add_pet(id int, owner int, make_owner int) RETURNS int
    LANGUAGE plpgsql AS $$
BEGIN
    SET CONSTRAINTS ALL DEFERRED;
    INSERT INTO api.pets VALUES (id, owner);
    INSERT INTO api.owners VALUES (make_owner);
    RETURN id;
END $$;
GRANT EXECUTE ON FUNCTION api.add_pet(int, int, int) TO anon;
-- a procedure's statements, run by CALL from a function, defer like the function's own
CREATE PROCEDURE api.pet_proc(id int, owner int, make_owner int) LANGUAGE plpgsql AS $$
BEGIN
    SET CONSTRAINTS api.pets_owner_fkey DEFERRED;
    INSERT INTO api.pets VALUES (id, owner);
    INSERT INTO api.owners VALUES (make_owner);
END $$;
CREATE FUNCTION api.call_pet(id int, owner int, make_owner int) RETURNS int
    LANGUAGE plpgsql AS $$
BEGIN
    CALL api.pet_proc(id, owner, make_owner);
    RETURN id;
END $$;
GRANT EXECUTE ON FUNCTION api.call_pet(int, int, int) TO anon;
"""


@pytest.fixture(scope="module")
def gw(stage):
    c = gateway(stage, {"wirehall.rest_schemas": "api", "wirehall.rpc_schemas": "api",
                        "wirehall.default_role": "anon"})
    c.sql(SETUP)
    yield c
    c.destroy()


# (case, path, body, status, SQLSTATE of the error or None, (query, count) after)
CASES = [
    ("deferred foreign key, valid", "/rest/v1/children", {"id": 1, "parent": 1}, 201, None,
     ("SELECT count(*) FROM api.children WHERE id = 1", 1)),
    ("deferred foreign key, invalid", "/rest/v1/children", {"id": 2, "parent": 9}, 409, "23503",
     ("SELECT count(*) FROM api.children WHERE id = 2", 0)),
    ("deferred foreign key through rpc", "/rest/v1/rpc/add_child", {"id": 3, "parent": 1}, 200, None,
     ("SELECT count(*) FROM api.children WHERE id = 3", 1)),
    ("deferred foreign key through rpc, invalid", "/rest/v1/rpc/add_child", {"id": 4, "parent": 9},
     409, "23503", ("SELECT count(*) FROM api.children WHERE id = 4", 0)),
    ("child before its parent in a function", "/rest/v1/rpc/add_family",
     {"id": 5, "parent": 50, "make_parent": 50}, 200, None,
     ("SELECT count(*) FROM api.children c JOIN api.parents p ON p.id = c.parent "
      "WHERE c.id = 5", 1)),
    ("child without its parent in a function", "/rest/v1/rpc/add_family",
     {"id": 6, "parent": 60, "make_parent": 61}, 409, "23503",
     ("SELECT count(*) FROM api.parents WHERE id = 61", 0)),
    ("SET CONSTRAINTS ALL DEFERRED in a function", "/rest/v1/rpc/add_pet",
     {"id": 1, "owner": 10, "make_owner": 10}, 200, None,
     ("SELECT count(*) FROM api.pets WHERE id = 1", 1)),
    ("SET CONSTRAINTS ALL DEFERRED in a function, invalid", "/rest/v1/rpc/add_pet",
     {"id": 2, "owner": 20, "make_owner": 21}, 409, "23503",
     ("SELECT count(*) FROM api.owners WHERE id = 21", 0)),
    ("deferred in a procedure called by a function", "/rest/v1/rpc/call_pet",
     {"id": 3, "owner": 30, "make_owner": 30}, 200, None,
     ("SELECT count(*) FROM api.pets WHERE id = 3", 1)),
    ("deferred in a procedure called by a function, invalid", "/rest/v1/rpc/call_pet",
     {"id": 4, "owner": 40, "make_owner": 41}, 409, "23503",
     ("SELECT count(*) FROM api.pets WHERE id = 4", 0)),
    ("deferred unique, valid", "/rest/v1/slots", {"n": 2}, 201, None,
     ("SELECT count(*) FROM api.slots WHERE n = 2", 1)),
    ("deferred unique, invalid", "/rest/v1/slots", {"n": 1}, 409, "23505",
     ("SELECT count(*) FROM api.slots WHERE n = 1", 1)),
    ("deferred constraint trigger, valid", "/rest/v1/checked", {"v": 1}, 201, None,
     ("SELECT count(*) FROM api.checked WHERE v = 1", 1)),
    ("deferred constraint trigger, invalid", "/rest/v1/checked", {"v": -1}, 400, "23514",
     ("SELECT count(*) FROM api.checked WHERE v = -1", 0)),
]


@pytest.mark.parametrize("path, body, status, code, after", [c[1:] for c in CASES],
                         ids=[c[0] for c in CASES])
def test_deferred_checks_fire_for_the_request(gw, path, body, status, code, after):
    st, _, resp = call(gw, "POST", path, None, body)
    assert st == status, resp
    if code is not None:
        assert json.loads(resp)["code"] == code, resp
    assert gw.sql(after[0])[0][0] == after[1]


def test_deferred_trigger_runs_as_the_request_role(gw):
    st, _, resp = call(gw, "POST", "/rest/v1/checked", None, {"v": -2})
    assert json.loads(resp)["message"] == "negative as anon", resp
