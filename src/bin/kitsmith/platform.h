/*
 * platform.h: every fact about the platform and the server that kitsmith is
 * built for, in one place.
 *
 * The product ships for 64-bit Windows and the Norvane 21 server, whose
 * native libraries carry the "norvane-21" ABI and which loads PostgreSQL 18
 * libraries only when extension_abi_compat = 'pg18'. This build runs on
 * Linux x86_64 against a stock PostgreSQL 18 server: its native ABI is
 * "postgresql-18", and the other ABI ("norvane-21") is the one a server
 * would have to accept explicitly. Stock PostgreSQL has no
 * extension_abi_compat; a custom setting of the same meaning stands in for
 * it so that the acceptance test runs against a real server.
 *
 * Nothing else in the program may name a suffix, a platform tag, a server
 * major version or the compatibility setting.
 */
#ifndef KITSMITH_PLATFORM_H
#define KITSMITH_PLATFORM_H

/* Shared libraries and programs. */
#define KS_LIB_SUFFIX ".so"					/* shipped: ".dll" */
#define KS_EXE_SUFFIX ""					/* shipped: ".exe" */

/* The platform tag packages use for this machine and its CPU's name. */
#define KS_PLATFORM "linux-x86_64"			/* shipped: "windows-x86_64" */
#define KS_CPU_NAME "x86_64"

/* The server this installation belongs to. */
#define KS_SERVER_PRODUCT "PostgreSQL"		/* shipped: "Norvane" */
#define KS_SERVER_MAJOR 18					/* shipped: 21 */
#define KS_SERVER_MAJOR_STR "18"			/* shipped: "21" */
#define KS_VERSION_STRING PG_VERSION		/* shipped: "21.11" */

/*
 * The two ABIs a package may declare. The native one loads as it is; the
 * foreign one only when the server's compatibility setting has the value
 * below.
 */
#define KS_ABI_NORVANE "norvane-21"
#define KS_ABI_PG18 "postgresql-18"
#define KS_NATIVE_ABI KS_ABI_PG18			/* shipped: KS_ABI_NORVANE */
#define KS_FOREIGN_ABI KS_ABI_NORVANE		/* shipped: KS_ABI_PG18 */

/*
 * Whether the server knows extension_abi_compat. When it does not, the
 * custom setting named below stands in for it (set it in postgresql.conf or
 * with ALTER SYSTEM like any other setting).
 */
#define KS_SERVER_HAS_ABI_COMPAT 0			/* shipped: 1 */
#if KS_SERVER_HAS_ABI_COMPAT
#define KS_ABI_COMPAT_SETTING "extension_abi_compat"
#else
#define KS_ABI_COMPAT_SETTING "kitsmith.extension_abi_compat"
#endif
#define KS_ABI_COMPAT_VALUE "norvane21"		/* shipped: "pg18" */

/* The command interpreter of the build mode. */
#define KS_POSIX_SHELL 1					/* shipped: 0 (cmd.exe) */

#endif
