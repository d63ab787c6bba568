/*
 * cypher_fe_support.h: what a program running the Cypher lexer and parser
 * outside the server sees of their errors.
 */
#pragma once

#include <string>

#include "cypher_parse.h"

/* A Cypher user error: SQLSTATE, 1-based character position, message. */
struct CyError
{
    std::string sqlstate;
    int         position;
    std::string message;
};

/* Stack depth is measured from here; call first in the outermost frame. */
void        cypher_fe_set_stack_base(char *base);
