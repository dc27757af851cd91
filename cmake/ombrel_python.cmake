# The Python worker package (addin/external/python), zipped at build time for
# an add-in to carry as its PYTHON_ZIP resource.
set(OMBREL_PYTHON_PACKAGE_DIR ${PROJECT_SOURCE_DIR}/addin/external/python)

# Any python3 can zip (zipfile is in its standard library).
find_program(OMBREL_BUILD_PYTHON NAMES python3 HINTS /usr/bin NO_CMAKE_FIND_ROOT_PATH REQUIRED)

# The pinned wheels of the package's dependencies (fetched by scripts/deps.sh).
set(OMBREL_PYTHON_WHEEL_TABLE ${PROJECT_SOURCE_DIR}/deps/python-wheels.txt)
set(OMBREL_PYTHON_WHEEL_DIR ${OMBREL_CACHE_DIR}/python-wheels-${CACHE_LAYOUT})

# ombrel_python_zip(<target> ENTRY <script.py> OUTPUT <file.zip> [WHEELS <set>])
# Builds <file.zip> (part of ALL) from the package folder and the entry script,
# which lands at the archive's root under its own file name: that name is the
# add-in's PYTHON_ENTRYPOINT. The archive carries the dependency wheels of
# <set> in deps/python-wheels.txt: "windows" (the default, for users' add-ins)
# or "test" (for the test interpreter). <target> carries the archive's path in its
# property OMBREL_PYTHON_ZIP and the entry's name in OMBREL_PYTHON_ENTRY.
function(ombrel_python_zip target)
  cmake_parse_arguments(Z "" "ENTRY;OUTPUT;WHEELS" "" ${ARGN})
  if(NOT Z_WHEELS)
    set(Z_WHEELS windows)
  endif()
  if(NOT Z_ENTRY OR NOT Z_OUTPUT)
    message(FATAL_ERROR "ombrel_python_zip(${target}): ENTRY and OUTPUT are required")
  endif()
  get_filename_component(_entry ${Z_ENTRY} ABSOLUTE)
  get_filename_component(_entry_name ${_entry} NAME)
  file(GLOB_RECURSE _package_files CONFIGURE_DEPENDS
    ${OMBREL_PYTHON_PACKAGE_DIR}/*.py ${OMBREL_PYTHON_PACKAGE_DIR}/*.toml)
  set(_script ${PROJECT_SOURCE_DIR}/cmake/ombrel_python_zip.py)
  add_custom_command(
    OUTPUT ${Z_OUTPUT}
    COMMAND ${OMBREL_BUILD_PYTHON} -B ${_script}
            --package ${OMBREL_PYTHON_PACKAGE_DIR} --entry ${_entry} --output ${Z_OUTPUT}
            --wheels ${OMBREL_PYTHON_WHEEL_TABLE} --wheel-dir ${OMBREL_PYTHON_WHEEL_DIR} --wheel-set ${Z_WHEELS}
    DEPENDS ${_package_files} ${_entry} ${_script} ${OMBREL_PYTHON_WHEEL_TABLE}
    COMMENT "Python package ${_entry_name} -> ${Z_OUTPUT}"
    VERBATIM)
  add_custom_target(${target} ALL DEPENDS ${Z_OUTPUT})
  set_target_properties(${target} PROPERTIES OMBREL_PYTHON_ZIP ${Z_OUTPUT} OMBREL_PYTHON_ENTRY ${_entry_name})
endfunction()

# Debian's interpreter with pyzmq, for the tests of the Python worker (native only).
if(NOT WIN32)
  find_program(OMBREL_TEST_PYTHON NAMES python3 PATHS /usr/bin NO_DEFAULT_PATH)
  if(OMBREL_TEST_PYTHON)
    execute_process(COMMAND ${OMBREL_TEST_PYTHON} -c "import zmq" RESULT_VARIABLE _zmq_missing OUTPUT_QUIET ERROR_QUIET)
    if(_zmq_missing)
      message(WARNING "${OMBREL_TEST_PYTHON} has no zmq module (Debian: python3-zmq): the Python worker is not tested")
      set(OMBREL_TEST_PYTHON "" CACHE FILEPATH "" FORCE)
    endif()
  endif()
endif()
