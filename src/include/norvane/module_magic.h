/*
 * module_magic.h: the magic block of a suite library, named and versioned
 * from its build declaration so the two can never disagree.
 *
 * Use once per library, at file scope, after including postgres.h/fmgr.h
 * inside extern "C":  NORVANE_MODULE_MAGIC;
 */
#pragma once

#if !defined(NORVANE_MODULE_NAME) || !defined(NORVANE_MODULE_VERSION)
#error "NORVANE_MODULE_NAME and NORVANE_MODULE_VERSION come from the build declaration"
#endif

#define NORVANE_MODULE_MAGIC \
    PG_MODULE_MAGIC_EXT(.name = NORVANE_MODULE_NAME, .version = NORVANE_MODULE_VERSION)
