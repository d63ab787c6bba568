# Locates the PostgreSQL server to build against (PG_CONFIG) and declares
# server extensions in a few lines:
#
#   norvane_pg_extension(wirehall
#     MODULE_VERSION 1.0            # the magic block's version
#     EXT_VERSION 1.0               # the control file's default_version
#     COMMENT "..."
#     SOURCES a.cpp b.cpp
#     SQL wirehall--1.0.sql
#     LIBRARIES OpenSSL::SSL
#     REGRESS setup load            # pg_regress tests under sql/ and expected/
#     PRELOAD                       # tests need shared_preload_libraries
#     EXPORTS worker_main           # entry points the server looks up by name
#     SUPERUSER | TRUSTED)
#
# Builds <name>.so (none when SOURCES is empty: an SQL-only extension),
# generates <name>.control and installs library, control file and scripts
# into the server's directories under the install component <name>, and
# records the deliverable in the manifest read by the harness.
#
# Libraries export only what the server looks up: the magic block, _PG_init,
# SQL-callable functions with their info records and the EXPORTS entry
# points; the harness checks that with nm.
#
# module_pathname carries no $libdir: the library is found through
# dynamic_library_path, which lets the test harness run a server against a
# staged copy of the build without touching the installed server.

if(NOT PG_CONFIG)
  find_program(PG_CONFIG pg_config REQUIRED)
endif()

function(_pg_config_var out flag)
  execute_process(COMMAND ${PG_CONFIG} ${flag} OUTPUT_VARIABLE v
                  OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
  set(${out} "${v}" PARENT_SCOPE)
endfunction()

_pg_config_var(PG_INCLUDEDIR_SERVER --includedir-server)
_pg_config_var(PG_INCLUDEDIR --includedir)
_pg_config_var(PG_PKGLIBDIR --pkglibdir)
_pg_config_var(PG_SHAREDIR --sharedir)
_pg_config_var(PG_LIBDIR --libdir)
_pg_config_var(PG_BINDIR --bindir)
_pg_config_var(PG_VERSION_STRING --version)
message(STATUS "Building against ${PG_VERSION_STRING} (${PG_CONFIG})")

# The Norvane server builds `vector` (OID 8800) and `tensor` into its catalog;
# stock PostgreSQL has neither, and there the norvane_types extension provides
# them. Extensions whose scripts take those types declare it as a requirement
# on a stock server only (REQUIRES ${NORVANE_PLATFORM_TYPES}), so that
# CREATE EXTENSION ... CASCADE and pg_dump's restore order create it first.
set(NORVANE_PLATFORM_TYPES norvane_types)
if(EXISTS ${PG_INCLUDEDIR_SERVER}/catalog/pg_type_d.h)
  file(STRINGS ${PG_INCLUDEDIR_SERVER}/catalog/pg_type_d.h _builtin_platform_types
       REGEX "^#define (VECTOR|TENSOR)OID ")
  list(LENGTH _builtin_platform_types _n_builtin_platform_types)
  if(_n_builtin_platform_types EQUAL 2)
    set(NORVANE_PLATFORM_TYPES "")
  endif()
endif()
if(NORVANE_PLATFORM_TYPES)
  message(STATUS "vector and tensor come from the ${NORVANE_PLATFORM_TYPES} extension")
else()
  message(STATUS "vector and tensor are built into the server")
endif()

# Server headers for code that runs inside the server.
add_library(pg_server INTERFACE)
target_include_directories(pg_server SYSTEM INTERFACE ${PG_INCLUDEDIR_SERVER})
# The server's headers are C; a few of their idioms trip C++ warnings that
# say nothing about our own code.
target_compile_options(pg_server INTERFACE
  $<$<COMPILE_LANGUAGE:CXX>:-Wno-missing-field-initializers -Wno-register>
  -fno-strict-aliasing -fwrapv)

# Frontend libraries (palloc, StringInfo, ...) for code that is unit-tested
# outside the server with FRONTEND defined.
add_library(pg_frontend INTERFACE)
target_include_directories(pg_frontend SYSTEM INTERFACE ${PG_INCLUDEDIR_SERVER} ${PG_INCLUDEDIR})
target_compile_definitions(pg_frontend INTERFACE FRONTEND)
target_link_libraries(pg_frontend INTERFACE
  ${PG_LIBDIR}/libpgcommon.a ${PG_LIBDIR}/libpgport.a m)

# One line per deliverable: kind, name, source dir, preload, regress tests,
# extra exported entry points. Read by test/run_all and tools/run-local.
set(NORVANE_MANIFEST ${CMAKE_BINARY_DIR}/norvane-manifest.txt)
file(WRITE ${NORVANE_MANIFEST} "")

function(_norvane_manifest kind name preload tests exports)
  list(JOIN tests "," t)
  list(JOIN exports "," e)
  file(APPEND ${NORVANE_MANIFEST}
       "${kind}\t${name}\t${CMAKE_CURRENT_SOURCE_DIR}\t${preload}\t${t}\t${e}\n")
endfunction()

# Settings shared by every loadable module: server headers, the suite's own
# headers and core helpers, symbols resolved against the server at load time,
# and static libraries' symbols kept out of the dynamic symbol table.
function(_norvane_module_target name)
  set_target_properties(${name} PROPERTIES PREFIX "" OUTPUT_NAME ${name})
  target_link_libraries(${name} PRIVATE pg_server norvane_headers norvane_common)
  # The server loads libraries with RTLD_GLOBAL: without -Bsymbolic-functions
  # a call inside one library to an exported name that another loaded library
  # also defines (two vector types' vector_in) would bind to whichever came first.
  target_link_options(${name} PRIVATE -Wl,--unresolved-symbols=ignore-all -Wl,--exclude-libs,ALL
                      -Wl,-Bsymbolic-functions)
endfunction()

function(norvane_pg_extension name)
  cmake_parse_arguments(X "PRELOAD;SUPERUSER;TRUSTED" "MODULE_VERSION;EXT_VERSION;COMMENT"
                        "SOURCES;SQL;LIBRARIES;REGRESS;REQUIRES;EXPORTS" ${ARGN})
  if(X_SOURCES)
    add_library(${name} MODULE ${X_SOURCES})
    _norvane_module_target(${name})
    target_link_libraries(${name} PRIVATE ${X_LIBRARIES})
    target_compile_definitions(${name} PRIVATE
      NORVANE_MODULE_NAME="${name}" NORVANE_MODULE_VERSION="${X_MODULE_VERSION}")
    install(TARGETS ${name} LIBRARY DESTINATION ${PG_PKGLIBDIR} COMPONENT ${name})
    set(module_line "module_pathname = '${name}'\n")
  else()
    set(module_line "")
  endif()

  set(superuser true)
  if(NOT X_SUPERUSER)
    set(superuser false)
  endif()
  set(trusted false)
  if(X_TRUSTED)
    set(trusted true)
  endif()
  set(requires "")
  if(X_REQUIRES)
    list(JOIN X_REQUIRES ", " req)
    set(requires "requires = '${req}'\n")
  endif()
  set(control ${CMAKE_CURRENT_BINARY_DIR}/${name}.control)
  file(WRITE ${control}
    "# ${name} extension (generated by the build)\n"
    "comment = '${X_COMMENT}'\n"
    "default_version = '${X_EXT_VERSION}'\n"
    "${module_line}"
    "relocatable = false\n"
    "superuser = ${superuser}\n"
    "trusted = ${trusted}\n"
    "${requires}")

  install(FILES ${control} DESTINATION ${PG_SHAREDIR}/extension COMPONENT ${name})
  foreach(s ${X_SQL})
    install(FILES ${CMAKE_CURRENT_SOURCE_DIR}/${s} DESTINATION ${PG_SHAREDIR}/extension
            COMPONENT ${name})
  endforeach()

  set(preload 0)
  if(X_PRELOAD)
    set(preload 1)
  endif()
  set(kind extension)
  if(NOT X_SOURCES)
    set(kind sql-extension)
  endif()
  _norvane_manifest(${kind} ${name} ${preload} "${X_REGRESS}" "${X_EXPORTS}")
endfunction()

# A server-loadable module used only by tests (never part of an extension's
# install): built and staged for the test server by the harness.
function(norvane_pg_test_module name)
  cmake_parse_arguments(X "" "" "SOURCES;SQL;LIBRARIES" ${ARGN})
  add_library(${name} MODULE ${X_SOURCES})
  _norvane_module_target(${name})
  target_link_libraries(${name} PRIVATE ${X_LIBRARIES})
  target_compile_definitions(${name} PRIVATE
    NORVANE_MODULE_NAME="${name}" NORVANE_MODULE_VERSION="1.0")
  install(TARGETS ${name} LIBRARY DESTINATION ${PG_PKGLIBDIR} COMPONENT tests EXCLUDE_FROM_ALL)
  foreach(s ${X_SQL})
    install(FILES ${CMAKE_CURRENT_SOURCE_DIR}/${s} DESTINATION ${PG_SHAREDIR}/extension
            COMPONENT tests EXCLUDE_FROM_ALL)
  endforeach()
endfunction()

# A static library of code shared by several deliverables (src/common/...).
# Built only when something links it; compiled as server code.
function(norvane_common_library name)
  cmake_parse_arguments(X "" "" "SOURCES;LIBRARIES" ${ARGN})
  add_library(${name} STATIC EXCLUDE_FROM_ALL ${X_SOURCES})
  target_link_libraries(${name} PUBLIC pg_server norvane_headers ${X_LIBRARIES})
endfunction()

# A command-line program installed beside the server's own programs, under
# the install component <name>; its tests live in <dir>/tests/.
function(norvane_program name)
  cmake_parse_arguments(X "" "" "SOURCES;LIBRARIES" ${ARGN})
  add_executable(${name} ${X_SOURCES})
  target_link_libraries(${name} PRIVATE norvane_headers ${X_LIBRARIES})
  install(TARGETS ${name} RUNTIME DESTINATION ${PG_BINDIR} COMPONENT ${name})
  _norvane_manifest(program ${name} 0 "" "")
endfunction()
