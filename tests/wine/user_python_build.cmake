# cmake -DSOURCE_DIR=<project> -DWORK_DIR=<scratch> -DFIXTURES=<folders> -P user_python_build.cmake
# The Windows build configured as a user does, with OMBREL_USER_PYTHON_ENTRY,
# and ombrel_addin built (in WORK_DIR/build, kept for the test that loads it):
# the add-in's Python archive holds the worker package, the wheels for Windows
# and, of the user's folder, exactly the entry script and its modules. Refused
# when configured: a module named like the worker package, a requirements file
# without an entry script. Cleared with -U, the add-in carries no Python.
cmake_minimum_required(VERSION 3.20)

set(failures)
set(user ${FIXTURES}/user_package)

function(configure dir result output)
  execute_process(COMMAND ${CMAKE_COMMAND} -S ${SOURCE_DIR} --preset mingw -B ${dir} ${ARGN}
    RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
  set(${result} ${rc} PARENT_SCOPE)
  # CMake wraps the message's lines.
  string(REGEX REPLACE "[ \n]+" " " out "${out}")
  set(${output} "${out}" PARENT_SCOPE)
endfunction()

# The add-in, built as a user builds it.
set(build ${WORK_DIR}/build)
set(zip ${build}/addin/ombrel_addin_user_python.zip)
file(REMOVE ${zip} ${build}/addin/ombrel_addin.xll)
configure(${build} rc out -DOMBREL_USER_PYTHON_ENTRY=${user}/main.py -UOMBREL_USER_PYTHON_REQUIREMENTS)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "the configuration with OMBREL_USER_PYTHON_ENTRY failed (${rc}):\n${out}")
endif()
execute_process(COMMAND ${CMAKE_COMMAND} --build ${build} --target ombrel_addin --parallel 4
  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
if(NOT rc EQUAL 0 OR NOT EXISTS ${build}/addin/ombrel_addin.xll)
  message(FATAL_ERROR "building ombrel_addin failed (${rc}):\n${out}")
endif()

execute_process(COMMAND ${CMAKE_COMMAND} -E tar tf ${zip} OUTPUT_VARIABLE listing RESULT_VARIABLE rc)
string(REPLACE "\n" ";" entries "${listing}")
list(FILTER entries EXCLUDE REGEX "^$")
set(users ${entries})
list(FILTER users EXCLUDE REGEX "^(ombrel/|_build/|wheels/|pyproject\\.toml$)")
set(expected helper.py main.py tools/__init__.py tools/scale.py)
list(SORT users)
if(NOT users STREQUAL expected)
  string(APPEND failures "the archive's files of the user's folder are not exactly ${expected}: ${users}\n")
endif()
foreach(file ombrel/__main__.py _build/ombrel_build.py pyproject.toml)
  if(NOT file IN_LIST entries)
    string(APPEND failures "the archive lacks the worker package's ${file}\n")
  endif()
endforeach()
set(wheels ${entries})
list(FILTER wheels INCLUDE REGEX "^wheels/")
file(STRINGS ${SOURCE_DIR}/deps/python-wheels.txt windows REGEX "^windows ")
list(TRANSFORM windows REPLACE "^windows ([^ ]+) .*" "wheels/\\1")
list(SORT wheels)
list(SORT windows)
if(NOT wheels STREQUAL windows)
  string(APPEND failures "the archive's wheels are not the pinned set for Windows (${windows}): ${wheels}\n")
endif()
file(READ ${build}/addin/ombrel_addin_rtd_server/ombrel_python_package.rc resources)
if(NOT resources MATCHES "PYTHON_ZIP RCDATA \"${zip}\"" OR NOT resources MATCHES "PYTHON_ENTRYPOINT RCDATA")
  string(APPEND failures "the add-in's resources do not carry the archive:\n${resources}\n")
endif()
file(READ ${build}/addin/ombrel_addin_rtd_server/python_entrypoint.txt entry)
if(NOT entry STREQUAL "main.py")
  string(APPEND failures "the entry point is '${entry}', not main.py\n")
endif()

# Refused when configured.
set(other ${WORK_DIR}/refused)
file(REMOVE_RECURSE ${other})
configure(${other} rc out -DOMBREL_USER_PYTHON_ENTRY=${FIXTURES}/user_package_taken/main.py)
if(rc EQUAL 0 OR NOT out MATCHES "user_package_taken/ombrel.py: the name ombrel.py is the worker package's own")
  string(APPEND failures "a module named ombrel.py was not refused (${rc}):\n${out}\n")
endif()
configure(${other} rc out -UOMBREL_USER_PYTHON_ENTRY -DOMBREL_USER_PYTHON_REQUIREMENTS=${user}/README.txt)
if(rc EQUAL 0 OR NOT out MATCHES "OMBREL_USER_PYTHON_REQUIREMENTS needs OMBREL_USER_PYTHON_ENTRY")
  string(APPEND failures "requirements without an entry script were not refused (${rc}):\n${out}\n")
endif()

# Kept in the cache until cleared.
configure(${other} rc out -DOMBREL_USER_PYTHON_ENTRY=${user}/main.py -UOMBREL_USER_PYTHON_REQUIREMENTS)
configure(${other} rc out)
file(READ ${other}/addin/ombrel_addin_rtd_server/ombrel_python_package.rc kept)
configure(${other} rc out -UOMBREL_USER_PYTHON_ENTRY)
file(READ ${other}/addin/ombrel_addin_rtd_server/ombrel_python_package.rc cleared)
if(NOT kept MATCHES "PYTHON_ZIP" OR NOT cleared STREQUAL "")
  string(APPEND failures "the entry script is not kept until cleared with -U:\nkept: ${kept}\ncleared: ${cleared}\n")
endif()
file(REMOVE_RECURSE ${other})

if(failures)
  message(FATAL_ERROR "${failures}")
endif()
