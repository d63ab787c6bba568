-- latticeseal: post-quantum key encapsulation, signatures and sealed envelopes

\echo Use "CREATE EXTENSION latticeseal" to load this file. \quit

CREATE FUNCTION pq_available() RETURNS boolean
  AS 'MODULE_PATHNAME' LANGUAGE C STABLE STRICT PARALLEL SAFE;

CREATE FUNCTION pq_kem_keypair(alg text, OUT public_key bytea, OUT private_key bytea)
  AS 'MODULE_PATHNAME' LANGUAGE C VOLATILE STRICT PARALLEL SAFE;
CREATE FUNCTION pq_sign_keypair(alg text, OUT public_key bytea, OUT private_key bytea)
  AS 'MODULE_PATHNAME' LANGUAGE C VOLATILE STRICT PARALLEL SAFE;

CREATE FUNCTION pq_kem_encapsulate(public_key bytea, alg text, OUT ciphertext bytea, OUT shared_secret bytea)
  AS 'MODULE_PATHNAME' LANGUAGE C VOLATILE STRICT PARALLEL SAFE;
CREATE FUNCTION pq_kem_decapsulate(private_key bytea, ciphertext bytea, alg text) RETURNS bytea
  AS 'MODULE_PATHNAME' LANGUAGE C IMMUTABLE STRICT PARALLEL SAFE;

CREATE FUNCTION pq_sign(message bytea, private_key bytea, alg text) RETURNS bytea
  AS 'MODULE_PATHNAME' LANGUAGE C VOLATILE STRICT PARALLEL SAFE;
CREATE FUNCTION pq_verify(message bytea, signature bytea, public_key bytea, alg text) RETURNS boolean
  AS 'MODULE_PATHNAME' LANGUAGE C IMMUTABLE STRICT PARALLEL SAFE;

CREATE FUNCTION pq_public_key(private_key bytea, alg text) RETURNS bytea
  AS 'MODULE_PATHNAME' LANGUAGE C IMMUTABLE STRICT PARALLEL SAFE;

CREATE FUNCTION pq_encrypt(data bytea, public_key bytea) RETURNS bytea
  AS 'MODULE_PATHNAME' LANGUAGE C VOLATILE STRICT PARALLEL SAFE;
CREATE FUNCTION pq_decrypt(envelope bytea, private_key bytea) RETURNS bytea
  AS 'MODULE_PATHNAME' LANGUAGE C IMMUTABLE STRICT PARALLEL SAFE;
