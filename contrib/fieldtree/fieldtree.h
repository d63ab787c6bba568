/*
 * fieldtree.h: the GraphQL document tree shared by the parser
 * (graphql_parser.cpp) and the resolver (graphql_resolver.cpp).
 *
 * Argument values are kept as JSON text, correctly escaped, so that the
 * resolver reads them with the server's JSON parser and nothing else.
 */
#pragma once

extern "C" {
#include "postgres.h"
}

enum GqlTokenType
{
    TOK_LBRACE,
    TOK_RBRACE,
    TOK_LPAREN,
    TOK_RPAREN,
    TOK_LBRACKET,
    TOK_RBRACKET,
    TOK_COLON,
    TOK_COMMA,
    TOK_NAME,
    TOK_STRING,
    TOK_INT,
    TOK_FLOAT,
    TOK_TRUE,
    TOK_FALSE,
    TOK_NULL,
    TOK_EOF
};

enum GqlNodeType
{
    GQL_QUERY,
    GQL_MUTATION,
    GQL_FIELD,
    GQL_ARGUMENT
};

/* fieldtree.max_answer_size, in kB */
extern int  fieldtree_max_answer_kb;

struct GqlNode
{
    GqlNodeType type;
    char       *name;           /* operation (may be NULL), field or argument name */
    GqlNode    *args;           /* first argument of a field */
    GqlNode    *children;       /* root: top-level fields; field: its selection set */
    GqlNode    *next;           /* next sibling, in document order */
    char       *value;          /* argument: the value as JSON text */
};

constexpr int GQL_MAX_QUERY_LENGTH = 1048576;
constexpr int GQL_MAX_TOKEN_LENGTH = 255;

/* Parses one document into a tree in the current memory context; raises ERROR on any fault. */
GqlNode    *gql_parse(const char *query);
void        gql_free(GqlNode *node);
