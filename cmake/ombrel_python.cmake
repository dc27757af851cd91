# The Python worker package (addin/external/python), zipped at build time for
# an add-in to carry as its PYTHON_ZIP resource.
set(OMBREL_PYTHON_PACKAGE_DIR ${PROJECT_SOURCE_DIR}/addin/external/python)

# Any python3 can zip (zipfile is in its standard library).
find_program(OMBREL_BUILD_PYTHON NAMES python3 HINTS /usr/bin NO_CMAKE_FIND_ROOT_PATH REQUIRED)

# The pinned wheels of the package's dependencies (fetched by scripts/deps.sh).
set(OMBREL_PYTHON_WHEEL_TABLE ${PROJECT_SOURCE_DIR}/deps/python-wheels.txt)
set(OMBREL_PYTHON_WHEEL_DIR ${OMBREL_CACHE_DIR}/python-wheels-${CACHE_LAYOUT})

# ombrel_python_zip(<target> ENTRY <script.py> OUTPUT <file.zip> [WHEELS <set>]
#                   [MODULES <file>...])
# Builds <file.zip> (part of ALL) from the package folder and the entry script,
# which lands at the archive's root under its own file name: that name is the
# add-in's PYTHON_ENTRYPOINT. MODULES are further files, each carried under its
# path relative to the entry script's folder. The archive carries the
# dependency wheels of <set> in deps/python-wheels.txt: "windows" (the
# default, for users' add-ins) or "test" (for the test interpreter). <target>
# carries the archive's path in its property OMBREL_PYTHON_ZIP and the entry's
# name in OMBREL_PYTHON_ENTRY.
function(ombrel_python_zip target)
  cmake_parse_arguments(Z "" "ENTRY;OUTPUT;WHEELS" "MODULES" ${ARGN})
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
  set(_modules)
  foreach(_module ${Z_MODULES})
    list(APPEND _modules --module ${_module})
  endforeach()
  add_custom_command(
    OUTPUT ${Z_OUTPUT}
    COMMAND ${OMBREL_BUILD_PYTHON} -B ${_script}
            --package ${OMBREL_PYTHON_PACKAGE_DIR} --entry ${_entry} --output ${Z_OUTPUT}
            --wheels ${OMBREL_PYTHON_WHEEL_TABLE} --wheel-dir ${OMBREL_PYTHON_WHEEL_DIR} --wheel-set ${Z_WHEELS}
            ${_modules}
    DEPENDS ${_package_files} ${_entry} ${Z_MODULES} ${_script} ${OMBREL_PYTHON_WHEEL_TABLE}
    COMMENT "Python package ${_entry_name} -> ${Z_OUTPUT}"
    VERBATIM)
  add_custom_target(${target} ALL DEPENDS ${Z_OUTPUT})
  set_target_properties(${target} PROPERTIES OMBREL_PYTHON_ZIP ${Z_OUTPUT} OMBREL_PYTHON_ENTRY ${_entry_name})
endfunction()

# Names at the top of the archive that the worker package takes.
set(OMBREL_PYTHON_PACKAGE_NAMES ombrel _build wheels pyproject.toml requirements.txt)

# The Python files of a package folder (one holding __init__.py), its
# subpackages' included, appended to <var>.
function(_ombrel_python_package_files var folder)
  file(GLOB _files CONFIGURE_DEPENDS ${folder}/*.py)
  file(GLOB _inits CONFIGURE_DEPENDS ${folder}/*/__init__.py)
  set(_all ${${var}} ${_files})
  foreach(_init ${_inits})
    get_filename_component(_sub ${_init} DIRECTORY)
    _ombrel_python_package_files(_all ${_sub})
  endforeach()
  set(${var} ${_all} PARENT_SCOPE)
endfunction()

# ombrel_python_user_modules(<var> <entry script>)
# The modules beside a user's entry script that its add-in carries with it:
# every other *.py file of its folder and the packages there (folders holding
# __init__.py, with their *.py files and subpackages). Refuses, at configure
# time, an entry that is missing or no .py file and a module whose name the
# worker package takes.
function(ombrel_python_user_modules var entry)
  get_filename_component(entry ${entry} ABSOLUTE)
  get_filename_component(name ${entry} NAME)
  get_filename_component(folder ${entry} DIRECTORY)
  if(NOT EXISTS ${entry} OR IS_DIRECTORY ${entry})
    message(FATAL_ERROR "Python entry script ${entry} does not exist")
  endif()
  if(NOT name MATCHES "^[^-\"][^\"]*\\.py$")
    message(FATAL_ERROR "Python entry script ${entry}: the name must end in .py, hold no quote and not begin with '-'")
  endif()
  file(GLOB modules CONFIGURE_DEPENDS ${folder}/*.py)
  list(REMOVE_ITEM modules ${entry})
  file(GLOB inits CONFIGURE_DEPENDS ${folder}/*/__init__.py)
  foreach(init ${inits})
    get_filename_component(package ${init} DIRECTORY)
    _ombrel_python_package_files(modules ${package})
  endforeach()
  list(SORT modules)
  foreach(module ${entry} ${modules})
    file(RELATIVE_PATH relative ${folder} ${module})
    string(REGEX REPLACE "/.*" "" top ${relative})
    string(REGEX REPLACE "\\.py$" "" top_name ${top})
    if(top IN_LIST OMBREL_PYTHON_PACKAGE_NAMES OR top_name STREQUAL "ombrel")
      message(FATAL_ERROR "${module}: the name ${top} is the worker package's own; rename it")
    endif()
  endforeach()
  set(${var} ${modules} PARENT_SCOPE)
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
