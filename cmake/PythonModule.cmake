# Python native modules: built against one interpreter (Debian's by default,
# not whatever python3 comes first on PATH), laid out in the build tree as an
# importable package (<build>/python/<package>/) and installed into that
# interpreter's site directory under the install component <package>.
#
# norvane_python_package(<package> FILES <pure python files>) records the
# package in the manifest (kind "python"); its tests live in
# <dir>/tests/integration/. norvane_python_module(<package> <module> SOURCES ...)
# adds one extension module to it.

set(NORVANE_PYTHON /usr/bin/python3 CACHE FILEPATH "the interpreter the Python modules are built for")
if(NOT DEFINED Python3_EXECUTABLE AND EXISTS ${NORVANE_PYTHON})
  set(Python3_EXECUTABLE ${NORVANE_PYTHON})
endif()
find_package(Python3 3.11 COMPONENTS Interpreter Development.Module)
if(Python3_FOUND)
  execute_process(COMMAND ${Python3_EXECUTABLE} -c "import sysconfig; print(sysconfig.get_paths()['platlib'])"
                  OUTPUT_VARIABLE _norvane_platlib OUTPUT_STRIP_TRAILING_WHITESPACE)
  set(NORVANE_PYTHON_SITEDIR ${_norvane_platlib} CACHE PATH "where Python packages are installed")
endif()

function(norvane_python_package package)
  cmake_parse_arguments(X "" "" "FILES" ${ARGN})
  foreach(f ${X_FILES})
    get_filename_component(fname ${f} NAME)
    configure_file(${f} ${CMAKE_BINARY_DIR}/python/${package}/${fname} COPYONLY)
    install(FILES ${f} DESTINATION ${NORVANE_PYTHON_SITEDIR}/${package} COMPONENT ${package})
  endforeach()
  _norvane_manifest(python ${package} 0 "" "")
endfunction()

function(norvane_python_module package module)
  cmake_parse_arguments(X "" "" "SOURCES;LIBRARIES" ${ARGN})
  Python3_add_library(${module} MODULE WITH_SOABI ${X_SOURCES})
  set_target_properties(${module} PROPERTIES
    LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/python/${package})
  target_link_libraries(${module} PRIVATE ${X_LIBRARIES})
  install(TARGETS ${module} LIBRARY DESTINATION ${NORVANE_PYTHON_SITEDIR}/${package}
          COMPONENT ${package})
endfunction()
