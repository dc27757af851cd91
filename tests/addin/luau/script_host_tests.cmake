# Tests of script discovery, registration with Excel, the HTTP request and the
# bytecode tool; and, for Windows, the add-in built from the test scripts with
# its end-to-end tests under our Excel host.
add_library(ombrel_http_test_server STATIC ${CMAKE_CURRENT_LIST_DIR}/http_test_server.cpp)
target_include_directories(ombrel_http_test_server PUBLIC ${PROJECT_SOURCE_DIR})
if(WIN32)
  target_link_libraries(ombrel_http_test_server PUBLIC ws2_32)
else()
  find_package(Threads REQUIRED)
  target_link_libraries(ombrel_http_test_server PUBLIC Threads::Threads)
endif()

ombrel_add_gtest(luau_host_io_tests
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/luau_resources_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/http_request_test.cpp
  LIBS ombrel_luau ombrel_http_test_server
  LABELS "native;tsan;wine")

if(NOT WIN32)
  get_property(boot_bytecode GLOBAL PROPERTY OMBREL_BOOT_BYTECODE)
  get_property(boot_metadata GLOBAL PROPERTY OMBREL_BOOT_METADATA)
  get_property(boot_target GLOBAL PROPERTY OMBREL_BOOT_TARGET)

  ombrel_add_gtest(luau_registration_tests
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/luau_registration_test.cpp
    LIBS ombrel_luau_test_support
    LABELS "native;tsan")
  target_compile_definitions(luau_registration_tests PRIVATE
    OMBREL_BOOT_BYTECODE_FILE="${boot_bytecode}" OMBREL_BOOT_METADATA_FILE="${boot_metadata}")
  add_dependencies(luau_registration_tests ${boot_target})

  # The test scripts through the engine and the synchronous stubs.
  ombrel_luau_scripts(native_test_scripts DIRS ${CMAKE_CURRENT_LIST_DIR}/scripts)
  ombrel_add_gtest(luau_test_scripts_tests
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/luau_test_scripts_test.cpp
    LIBS ombrel_luau_test_support ombrel_http_test_server
    LABELS "native;tsan")
  get_filename_component(test_bytecode_dir "${native_test_scripts_RC}" DIRECTORY)
  target_compile_definitions(luau_test_scripts_tests PRIVATE
    OMBREL_TEST_BYTECODE_DIR="${test_bytecode_dir}"
    OMBREL_TEST_SCRIPTS_DIR="${CMAKE_CURRENT_LIST_DIR}/scripts")
  add_dependencies(luau_test_scripts_tests ${native_test_scripts_TARGET})

  ombrel_add_gtest(luau_bytecode_tests
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/luau_bytecode_test.cpp
    LABELS "native")
  target_compile_definitions(luau_bytecode_tests PRIVATE
    OMBREL_BOOT_BYTECODE_FILE="${boot_bytecode}"
    OMBREL_LUAU_BYTECODE_TOOL="$<TARGET_FILE:ombrel_luau_bytecode>")
  add_dependencies(luau_bytecode_tests ${boot_target} ombrel_luau_bytecode)
endif()

if(WIN32)
  # An add-in built from the test scripts, as a user builds theirs.
  ombrel_add_addin(ombrel_test_scripts SCRIPT_DIRS ${CMAKE_CURRENT_LIST_DIR}/scripts)

  # Builds of their own configured with OMBREL_USER_SCRIPTS_DIR: a folder's
  # scripts carried with its boot in place of the shipped one, a bad script
  # name refused, a syntax error reported with its line.
  add_test(NAME user_scripts_build
    COMMAND ${CMAKE_COMMAND} -DSOURCE_DIR=${PROJECT_SOURCE_DIR}
      -DWORK_DIR=${CMAKE_CURRENT_BINARY_DIR}/user_scripts_build -DFIXTURES=${CMAKE_CURRENT_LIST_DIR}/user_scripts
      -P ${CMAKE_CURRENT_LIST_DIR}/user_scripts_build.cmake)
  set_tests_properties(user_scripts_build PROPERTIES LABELS "wine" TIMEOUT 300)

  # End to end under our Excel host: both add-ins loaded, opened, calculated.
  ombrel_add_gtest(luau_addin_tests
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/luau_addin_test.cpp
    LIBS ombrel_excel_host ombrel_http_test_server ombrel_luau
    LABELS "wine")
  add_dependencies(luau_addin_tests ombrel_addin ombrel_test_scripts)
  target_compile_definitions(luau_addin_tests PRIVATE
    OMBREL_ADDIN_XLL="$<TARGET_FILE:ombrel_addin>"
    OMBREL_TEST_SCRIPTS_XLL="$<TARGET_FILE:ombrel_test_scripts>"
    OMBREL_BOOT_METADATA_FILE="${PROJECT_SOURCE_DIR}/addin/luau/scripts/boot.json")
  set_tests_properties(luau_addin_tests PROPERTIES TIMEOUT 300 RESOURCE_LOCK ${OMBREL_COM_KEYS_LOCK})
endif()
