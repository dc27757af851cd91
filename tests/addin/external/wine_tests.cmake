# Under Wine: worker processes in the job object, program resolution, and the
# Python road through the python.exe stand-in.
if(NOT WIN32)
  return()
endif()

add_subdirectory(${PROJECT_SOURCE_DIR}/test_support/python_shim ${CMAKE_BINARY_DIR}/test_support/python_shim)

add_executable(external_job_parent external_job_parent.cpp)
target_link_libraries(external_job_parent PRIVATE ombrel_external)

add_executable(external_process_wine_tests external_process_wine_test.cpp)
target_link_libraries(external_process_wine_tests PRIVATE ombrel_external ombrel_external_test_support
  GTest::gtest_main GTest::gtest)
target_compile_definitions(external_process_wine_tests PRIVATE
  PROCESS_PROBE="$<TARGET_FILE:process_probe>" JOB_PARENT="$<TARGET_FILE:external_job_parent>")
add_dependencies(external_process_wine_tests process_probe external_job_parent)
add_test(NAME external_process_wine_tests COMMAND external_process_wine_tests)
set_tests_properties(external_process_wine_tests PROPERTIES LABELS "wine" TIMEOUT 300)

# The test program carries a Python package as the add-in would: the
# stand-in's files and the worker package's build backend.
set(_road ${CMAKE_CURRENT_SOURCE_DIR}/python_road)
set(_road_files pyproject.toml main.py ombrel/__init__.py ombrel/__main__.py)
set(_road_zip ${CMAKE_CURRENT_BINARY_DIR}/python_road.zip)
set(_road_stage ${CMAKE_CURRENT_BINARY_DIR}/python_road_files)
set(_road_backend ${OMBREL_PYTHON_PACKAGE_DIR}/_build/ombrel_build.py)
list(TRANSFORM _road_files PREPEND ${_road}/ OUTPUT_VARIABLE _road_paths)
add_custom_command(OUTPUT ${_road_zip}
  COMMAND ${CMAKE_COMMAND} -E rm -rf ${_road_stage}
  COMMAND ${CMAKE_COMMAND} -E copy_directory ${_road} ${_road_stage}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${_road_stage}/_build
  COMMAND ${CMAKE_COMMAND} -E copy ${_road_backend} ${_road_stage}/_build/ombrel_build.py
  COMMAND ${CMAKE_COMMAND} -E chdir ${_road_stage}
          ${CMAKE_COMMAND} -E tar cf ${_road_zip} --format=zip ${_road_files} _build/ombrel_build.py
  DEPENDS ${_road_paths} ${_road_backend}
  COMMENT "Zipping the Python road test package"
  VERBATIM)
set(_road_rc ${CMAKE_CURRENT_BINARY_DIR}/python_road.rc)
file(CONFIGURE OUTPUT ${_road_rc} CONTENT
  "PYTHON_ZIP RCDATA \"${_road_zip}\"\nPYTHON_ENTRYPOINT RCDATA \"${_road}/entrypoint.txt\"\n")
set_source_files_properties(${_road_rc} PROPERTIES OBJECT_DEPENDS "${_road_zip};${_road}/entrypoint.txt")

add_executable(external_python_wine_tests python_road_wine_test.cpp ${_road_rc}
  ${PROJECT_SOURCE_DIR}/tests/addin/shell/fake_excel.cpp)
target_include_directories(external_python_wine_tests PRIVATE ${PROJECT_SOURCE_DIR}/tests/addin/shell)
target_link_libraries(external_python_wine_tests PRIVATE ombrel_external ombrel_external_test_support
  GTest::gtest_main GTest::gtest)
target_compile_definitions(external_python_wine_tests PRIVATE PYTHON_SHIM="$<TARGET_FILE:python_shim>")
add_dependencies(external_python_wine_tests python_shim)
add_test(NAME external_python_wine_tests COMMAND external_python_wine_tests)
set_tests_properties(external_python_wine_tests PROPERTIES LABELS "wine" TIMEOUT 600)
