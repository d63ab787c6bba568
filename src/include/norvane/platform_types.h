/*
 * platform_types.h: where the suite finds the types that the Norvane server
 * builds in but stock PostgreSQL lacks (`vector` and `tensor`).
 *
 * On the Norvane server they are catalog types (`vector` with a fixed OID,
 * `tensor` found by name in pg_catalog); on a stock server the suite's own
 * norvane_types extension provides stand-ins with the same layouts. Every caller asks here, so the rest of the code is
 * the same on both. Never cache the answer across transactions: the stand-in
 * can be dropped and created again with a new OID.
 */
#pragma once

extern "C" {
#include "postgres.h"
#include "access/htup_details.h"
#include "catalog/pg_namespace_d.h"
#include "catalog/pg_type.h"
#include "commands/extension.h"
#include "utils/syscache.h"
}

namespace norvane {

/* The built-in vector's OID on the Norvane server. */
constexpr Oid SERVER_VECTOR_OID = 8800;

/* The stand-in's extension name on servers without a built-in vector. */
constexpr const char *PLATFORM_TYPES_EXTENSION = "norvane_types";

/*
 * Layout shared by the built-in vector and the stand-in: varlena length word,
 * unsigned 16-bit dimension count, 16-bit reserved field, float4 elements.
 */
struct PlatformVector
{
    int32       vl_len_;
    uint16      dim;
    int16       reserved;
    float4      x[FLEXIBLE_ARRAY_MEMBER];
};

constexpr Size PLATFORM_VECTOR_HEADER = offsetof(PlatformVector, x);

/*
 * OID of the server's vector type, or InvalidOid when this database has none
 * (stock server without the stand-in extension). Needs catalog access, so
 * call it inside a transaction (logical decoding's historic snapshot is fine).
 */
inline Oid
vector_type_oid(void)
{
    HeapTuple   tup = SearchSysCache1(TYPEOID, ObjectIdGetDatum(SERVER_VECTOR_OID));

    if (HeapTupleIsValid(tup))
    {
        Form_pg_type t = (Form_pg_type) GETSTRUCT(tup);
        bool        builtin = t->typnamespace == PG_CATALOG_NAMESPACE &&
            strcmp(NameStr(t->typname), "vector") == 0;

        ReleaseSysCache(tup);
        if (builtin)
            return SERVER_VECTOR_OID;
    }

    Oid         ext = get_extension_oid(PLATFORM_TYPES_EXTENSION, true);

    if (!OidIsValid(ext))
        return InvalidOid;
    Oid         nsp = get_extension_schema(ext);

    if (!OidIsValid(nsp))
        return InvalidOid;
    return GetSysCacheOid2(TYPENAMENSP, Anum_pg_type_oid,
                           CStringGetDatum("vector"), ObjectIdGetDatum(nsp));
}

/*
 * Layout shared by the built-in tensor and the stand-in: varlena length
 * word, dimension count (1..8), a zero byte, eight unsigned 16-bit extents
 * (unused ones 0) and the float4 elements in row-major order from byte 24.
 */
struct PlatformTensor
{
    int32       vl_len_;
    uint8       ndim;
    uint8       unused;
    uint16      shape[8];
    float4      data[FLEXIBLE_ARRAY_MEMBER];
};

constexpr Size PLATFORM_TENSOR_HEADER = offsetof(PlatformTensor, data);
constexpr int PLATFORM_TENSOR_MAX_DIM = 8;

static_assert(PLATFORM_TENSOR_HEADER == 24, "tensor elements start at byte 24");

/*
 * OID of the server's tensor type: pg_catalog.tensor when the server builds
 * it in, else the stand-in's, else InvalidOid. Needs catalog access.
 */
inline Oid
tensor_type_oid(void)
{
    Oid         oid = GetSysCacheOid2(TYPENAMENSP, Anum_pg_type_oid,
                                      CStringGetDatum("tensor"),
                                      ObjectIdGetDatum(PG_CATALOG_NAMESPACE));

    if (OidIsValid(oid))
        return oid;

    Oid         ext = get_extension_oid(PLATFORM_TYPES_EXTENSION, true);

    if (!OidIsValid(ext))
        return InvalidOid;
    Oid         nsp = get_extension_schema(ext);

    if (!OidIsValid(nsp))
        return InvalidOid;
    return GetSysCacheOid2(TYPENAMENSP, Anum_pg_type_oid,
                           CStringGetDatum("tensor"), ObjectIdGetDatum(nsp));
}

} // namespace norvane
