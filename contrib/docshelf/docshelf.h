/*
 * docshelf.h: what the collection functions call of the filter translator.
 */
#pragma once

extern "C" {
#include "postgres.h"
#include "lib/stringinfo.h"
#include "utils/jsonb.h"
}

/* Appends the SQL condition on `data` for a filter given as JSON text; nothing for NULL, "" or {}. */
void nosql_filter_to_where(StringInfo buf, const char *filter_text);
/* The same for a filter already read as jsonb (NULL: nothing). */
void nosql_jsonb_filter_to_where(StringInfo buf, Jsonb *filter);
/* Text of a scalar: "null", the string, the numeric text, "true"/"false"; "" otherwise. */
char *jsonbvalue_to_cstring(const JsonbValue *value);
/* JSON text of any value, containers included. */
char *jsonbvalue_to_json(JsonbValue *value);
