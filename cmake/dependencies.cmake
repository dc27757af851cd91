# Locates the dependencies that scripts/deps.sh installed or built into the cache.
file(STRINGS ${CMAKE_SOURCE_DIR}/deps/versions.env _version_lines REGEX "^[A-Z_]+=")
foreach(line ${_version_lines})
  string(REGEX MATCH "^([A-Z_]+)=(.*)$" _ ${line})
  set(${CMAKE_MATCH_1} ${CMAKE_MATCH_2})
endforeach()

if(DEFINED ENV{OMBREL_CACHE})
  set(OMBREL_CACHE_DIR $ENV{OMBREL_CACHE} CACHE PATH "Dependency cache")
else()
  set(OMBREL_CACHE_DIR $ENV{HOME}/.cache/ombrel CACHE PATH "Dependency cache")
endif()

function(ombrel_require_dir var dir)
  if(NOT EXISTS ${dir}/.done)
    message(FATAL_ERROR "${dir} is missing: run scripts/deps.sh first")
  endif()
  set(${var} ${dir} PARENT_SCOPE)
endfunction()

if(WIN32)
  set(_flavour mingw)
else()
  set(_flavour native)
endif()

# Luau (static, from the crate's sources).
ombrel_require_dir(LUAU_DIR ${OMBREL_CACHE_DIR}/luau-${LUAU_CRATE_VERSION}-${_flavour}-${CACHE_LAYOUT})
foreach(part vm ast compiler common)
  add_library(luau::${part} STATIC IMPORTED GLOBAL)
  set_target_properties(luau::${part} PROPERTIES
    IMPORTED_LOCATION ${LUAU_DIR}/lib/libluau_${part}.a
    INTERFACE_INCLUDE_DIRECTORIES ${LUAU_DIR}/include
    INTERFACE_COMPILE_DEFINITIONS LUA_VECTOR_SIZE=3)
endforeach()
target_link_libraries(luau::compiler INTERFACE luau::ast luau::common)
target_link_libraries(luau::ast INTERFACE luau::common)
target_link_libraries(luau::vm INTERFACE luau::common)

if(WIN32)
  ombrel_require_dir(MINGW_HEADERS ${OMBREL_CACHE_DIR}/mingw-headers-${CACHE_LAYOUT})
  ombrel_require_dir(ZMQ_DIR ${OMBREL_CACHE_DIR}/zmq-mingw-${ZMQ_DEB_VERSION}-${CACHE_LAYOUT})
  ombrel_require_dir(GTEST_DIR ${OMBREL_CACHE_DIR}/gtest-mingw-${GTEST_DEB_VERSION}-${CACHE_LAYOUT})

  add_library(ombrel_headers INTERFACE)
  target_include_directories(ombrel_headers SYSTEM INTERFACE ${MINGW_HEADERS})

  add_library(ombrel::spdlog INTERFACE IMPORTED GLOBAL)
  target_link_libraries(ombrel::spdlog INTERFACE ombrel_headers)
  target_compile_definitions(ombrel::spdlog INTERFACE FMT_HEADER_ONLY SPDLOG_FMT_EXTERNAL SPDLOG_WCHAR_FILENAMES)

  add_library(ombrel::json INTERFACE IMPORTED GLOBAL)
  target_link_libraries(ombrel::json INTERFACE ombrel_headers)

  add_library(ombrel::zmq STATIC IMPORTED GLOBAL)
  set_target_properties(ombrel::zmq PROPERTIES
    IMPORTED_LOCATION ${ZMQ_DIR}/lib/libzmq.a
    INTERFACE_INCLUDE_DIRECTORIES ${ZMQ_DIR}/include
    INTERFACE_COMPILE_DEFINITIONS ZMQ_STATIC
    INTERFACE_LINK_LIBRARIES "ombrel_headers;ws2_32;iphlpapi;rpcrt4")

  # minizip's reader over MinGW's own zlib.
  ombrel_require_dir(MINIZIP_DIR ${OMBREL_CACHE_DIR}/minizip-mingw-${MINIZIP_DEB_VERSION}-${CACHE_LAYOUT})
  add_library(ombrel::minizip STATIC IMPORTED GLOBAL)
  set_target_properties(ombrel::minizip PROPERTIES
    IMPORTED_LOCATION ${MINIZIP_DIR}/lib/libminizip.a
    INTERFACE_INCLUDE_DIRECTORIES ${MINIZIP_DIR}/include
    INTERFACE_LINK_LIBRARIES z)

  add_library(GTest::gtest STATIC IMPORTED GLOBAL)
  set_target_properties(GTest::gtest PROPERTIES
    IMPORTED_LOCATION ${GTEST_DIR}/lib/libgtest.a
    INTERFACE_INCLUDE_DIRECTORIES ${GTEST_DIR}/include)
  add_library(GTest::gtest_main STATIC IMPORTED GLOBAL)
  set_target_properties(GTest::gtest_main PROPERTIES
    IMPORTED_LOCATION ${GTEST_DIR}/lib/libgtest_main.a
    INTERFACE_LINK_LIBRARIES GTest::gtest)
  add_library(GTest::gmock STATIC IMPORTED GLOBAL)
  set_target_properties(GTest::gmock PROPERTIES
    IMPORTED_LOCATION ${GTEST_DIR}/lib/libgmock.a
    INTERFACE_LINK_LIBRARIES GTest::gtest)
else()
  find_package(spdlog REQUIRED)
  find_package(nlohmann_json REQUIRED)
  find_package(GTest REQUIRED)
  find_package(PkgConfig REQUIRED)
  pkg_check_modules(ZMQ REQUIRED IMPORTED_TARGET libzmq)
  add_library(ombrel::spdlog INTERFACE IMPORTED GLOBAL)
  target_link_libraries(ombrel::spdlog INTERFACE spdlog::spdlog)
  add_library(ombrel::json INTERFACE IMPORTED GLOBAL)
  target_link_libraries(ombrel::json INTERFACE nlohmann_json::nlohmann_json)
  add_library(ombrel::zmq INTERFACE IMPORTED GLOBAL)
  target_link_libraries(ombrel::zmq INTERFACE PkgConfig::ZMQ)
  pkg_check_modules(MINIZIP REQUIRED IMPORTED_TARGET minizip)
  add_library(ombrel::minizip INTERFACE IMPORTED GLOBAL)
  target_link_libraries(ombrel::minizip INTERFACE PkgConfig::MINIZIP)
endif()
