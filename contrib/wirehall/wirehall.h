/*
 * wirehall.h: the base every source file of the gateway starts from: the
 * server's core headers and the suite's common helpers. Declarations live
 * in the narrow header of the part that defines them (restapi_*.h).
 *
 * Included inside no extern "C" block: it opens its own around the server
 * headers.
 */
#pragma once

extern "C" {
#include "postgres.h"

#include "datatype/timestamp.h"
#include "lib/stringinfo.h"
#include "nodes/pg_list.h"
#include "utils/elog.h"
#include "utils/palloc.h"
}

#include "norvane/common.h"

#include <climits>
