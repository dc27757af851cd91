# External functions through the whole road under Wine: the real add-in in our
# host with the test worker started from runtime.json, and a test add-in that
# carries the Python worker package, run with the python.exe stand-in.
# (Included by tests/wine/CMakeLists.txt once ombrel_addin exists.)
ombrel_python_zip(ombrel_python_road_zip ENTRY ${CMAKE_CURRENT_SOURCE_DIR}/python/road_functions.py
  OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/python_road_package.zip WHEELS test)
ombrel_add_addin(ombrel_addin_python SCRIPT_DIRS ${PROJECT_SOURCE_DIR}/addin/luau/scripts
  PYTHON_PACKAGE ombrel_python_road_zip)

add_executable(addin_external_wine_tests addin_copy.cpp addin_external_test.cpp addin_python_test.cpp
  worker_processes.cpp ${PROJECT_SOURCE_DIR}/tests/rtd_server/shared/protocol_client.cpp)
target_link_libraries(addin_external_wine_tests PRIVATE ombrel_excel_host ombrel::zmq GTest::gtest_main GTest::gtest)
target_compile_definitions(addin_external_wine_tests PRIVATE OMBREL_ADDIN_XLL="$<TARGET_FILE:ombrel_addin>"
  OMBREL_PYTHON_XLL="$<TARGET_FILE:ombrel_addin_python>" OMBREL_TEST_WORKER="$<TARGET_FILE:ombrel_test_worker>"
  PYTHON_SHIM="$<TARGET_FILE:python_shim>")
add_dependencies(addin_external_wine_tests ombrel_addin ombrel_addin_python ombrel_test_worker python_shim)

# The shipped add-in built as a user builds it with a folder of Python
# functions (kept in the build folder for the test below that loads it).
set(_user_python_build ${CMAKE_CURRENT_BINARY_DIR}/user_python_build)
add_test(NAME user_python_build
  COMMAND ${CMAKE_COMMAND} -DSOURCE_DIR=${PROJECT_SOURCE_DIR} -DWORK_DIR=${_user_python_build}
    -DFIXTURES=${CMAKE_CURRENT_SOURCE_DIR}/python -P ${CMAKE_CURRENT_SOURCE_DIR}/user_python_build.cmake)
set_tests_properties(user_python_build PROPERTIES LABELS "wine" TIMEOUT 900 FIXTURES_SETUP ombrel_user_python_addin)
# That add-in carries the wheels for Windows; the stand-in interpreter
# installs the ones of the test set beside them.
file(STRINGS ${PROJECT_SOURCE_DIR}/deps/python-wheels.txt _test_wheels REGEX "^test ")
set(_linux_wheels ${CMAKE_CURRENT_BINARY_DIR}/linux_wheels)
foreach(_line ${_test_wheels})
  string(REGEX REPLACE "^test ([^ ]+) .*" "\\1" _wheel "${_line}")
  configure_file(${OMBREL_PYTHON_WHEEL_DIR}/${_wheel} ${_linux_wheels}/${_wheel} COPYONLY)
endforeach()
target_compile_definitions(addin_external_wine_tests PRIVATE
  OMBREL_USER_PYTHON_XLL="${_user_python_build}/build/addin/ombrel_addin.xll" OMBREL_LINUX_WHEELS="${_linux_wheels}")
add_test(NAME addin_external_wine_tests.AddinUserPython COMMAND addin_external_wine_tests --gtest_filter=AddinUserPython.*)
set_tests_properties(addin_external_wine_tests.AddinUserPython PROPERTIES LABELS "wine" TIMEOUT 600
  ENVIRONMENT "${_rtd_env}" RESOURCE_LOCK "${OMBREL_COM_KEYS_LOCK};ombrel_broker_ports"
  FIXTURES_REQUIRED ombrel_user_python_addin)

# One mode of Excel's callback is enough here (the callback is the shell's,
# tested in both); the RTD server's and the broker's fixed ports are taken in turn.
foreach(suite Orders/AddinExternal Orders/AddinExternalLongPass InRtdCall/AddinExternalRoad AddinPython AddinPythonSetUp)
  string(REPLACE "/" "." name "addin_external_wine_tests.${suite}")
  add_test(NAME ${name} COMMAND addin_external_wine_tests --gtest_filter=${suite}.*)
  set_tests_properties(${name} PROPERTIES LABELS "wine" TIMEOUT 600 ENVIRONMENT "${_rtd_env}"
    RESOURCE_LOCK "${OMBREL_COM_KEYS_LOCK};ombrel_broker_ports")
endforeach()
