/*
 * edgescript_edge_response.h: the edge-response record through which a
 * JavaScript function called by the gateway's /functions/v1/ route answers
 * with a whole HTTP response (status, content type, header lines, bytes)
 * instead of a value of its declared SQL result type.
 *
 * The gateway owns the record: it creates it on its stack, publishes its
 * address in the rendezvous variable named below for the duration of one
 * call of a function of language "js", and clears the slot afterwards, also
 * when the call fails. edgescript only reads the slot, and fills a record
 * only when its version is the one below, it is not filled yet and its
 * fn_oid is the function being called (outermost JavaScript call only).
 *
 * Plain C, no functions: included by C and C++ sources after postgres.h.
 */
#ifndef EDGESCRIPT_EDGE_RESPONSE_H
#define EDGESCRIPT_EDGE_RESPONSE_H

/* Name of the process-local slot (find_rendezvous_variable). */
#define EDGESCRIPT_EDGE_RESPONSE_VAR "edgescript_edge_response"

/* Layout version; a record of another version is never filled. */
#define EDGESCRIPT_EDGE_RESPONSE_VERSION 1

typedef struct EdgescriptEdgeResponse
{
    int         version;        /* EDGESCRIPT_EDGE_RESPONSE_VERSION */
    Oid         fn_oid;         /* the function whose response is wanted */
    MemoryContext mcxt;         /* where edgescript allocates the strings below */
    bool        filled;         /* set by edgescript once the record holds a response */
    int         status;         /* HTTP status, 200 to 599 */
    char       *content_type;   /* or NULL */
    char       *headers;        /* "Name: value\r\n" lines, or NULL */
    char       *body;           /* body_len bytes and a NUL, or NULL */
    int         body_len;
} EdgescriptEdgeResponse;

#endif                          /* EDGESCRIPT_EDGE_RESPONSE_H */
