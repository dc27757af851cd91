# Luau scripts carried by an add-in: each `name.luau` with its `name.json` is
# compiled at build time by our own tool (ombrel_luau_bytecode, on Luau's
# in-process compiler of the same Luau build) and embedded as the RCDATA pair
# "LUAU_<NAME>_BYTECODE" / "LUAU_<NAME>_METADATA".
#
#   ombrel_luau_scripts(<prefix> DIRS <dir>...)
#     Compiles the scripts of the folders (a later folder's script replaces an
#     earlier one of the same name) and sets in the caller's scope:
#       <prefix>_NAMES      script names, lower case
#       <prefix>_BYTECODE   the compiled files, in the order of the names
#       <prefix>_METADATA   the metadata files, in the same order
#       <prefix>_RC         a resource script embedding them (cross builds)
#       <prefix>_TARGET     a target that builds the bytecode
#   ombrel_embed_luau_scripts(<target> DIRS <dir>...)
#     The same, added to an add-in target.
include_guard(GLOBAL)

if(CMAKE_CROSSCOMPILING)
  # The tool runs on the build machine: a native sub-build inside this build
  # folder, against the native Luau libraries of the same version.
  include(ExternalProject)
  ombrel_require_dir(_ombrel_luau_native_dir
    ${OMBREL_CACHE_DIR}/luau-${LUAU_CRATE_VERSION}-native-${CACHE_LAYOUT})
  find_program(OMBREL_NATIVE_CXX NAMES c++ g++ clang++ REQUIRED)
  set(_tool_dir ${CMAKE_BINARY_DIR}/native-tools/luau_bytecode)
  set(_tool ${_tool_dir}/ombrel_luau_bytecode)
  ExternalProject_Add(ombrel_luau_bytecode_build
    SOURCE_DIR ${PROJECT_SOURCE_DIR}/tools/luau_bytecode
    BINARY_DIR ${_tool_dir}
    CMAKE_ARGS
      -DLUAU_DIR=${_ombrel_luau_native_dir}
      -DCMAKE_BUILD_TYPE=Release
      -DCMAKE_CXX_COMPILER=${OMBREL_NATIVE_CXX}
    INSTALL_COMMAND ""
    BUILD_ALWAYS ON
    BUILD_BYPRODUCTS ${_tool}
    USES_TERMINAL_BUILD OFF)
  set_property(GLOBAL PROPERTY OMBREL_LUAU_BYTECODE_TOOL ${_tool})
  set_property(GLOBAL PROPERTY OMBREL_LUAU_BYTECODE_TOOL_TARGET ombrel_luau_bytecode_build)
else()
  add_subdirectory(${PROJECT_SOURCE_DIR}/tools/luau_bytecode ${CMAKE_BINARY_DIR}/tools/luau_bytecode)
  set_property(GLOBAL PROPERTY OMBREL_LUAU_BYTECODE_TOOL $<TARGET_FILE:ombrel_luau_bytecode>)
  set_property(GLOBAL PROPERTY OMBREL_LUAU_BYTECODE_TOOL_TARGET ombrel_luau_bytecode)
endif()

function(ombrel_luau_scripts prefix)
  cmake_parse_arguments(S "" "" "DIRS" ${ARGN})
  get_property(tool GLOBAL PROPERTY OMBREL_LUAU_BYTECODE_TOOL)
  get_property(tool_target GLOBAL PROPERTY OMBREL_LUAU_BYTECODE_TOOL_TARGET)

  # Upper-case name -> source; a later folder wins.
  set(upper_names)
  foreach(dir ${S_DIRS})
    get_filename_component(dir ${dir} ABSOLUTE)
    if(NOT IS_DIRECTORY ${dir})
      message(FATAL_ERROR "Luau scripts folder ${dir} does not exist")
    endif()
    file(GLOB sources CONFIGURE_DEPENDS ${dir}/*.luau)
    list(SORT sources)
    foreach(source ${sources})
      get_filename_component(name ${source} NAME_WE)
      get_filename_component(file_name ${source} NAME)
      if(NOT file_name STREQUAL "${name}.luau" OR NOT name MATCHES "^[A-Za-z0-9_]+$")
        message(FATAL_ERROR "Luau script ${source}: the name may hold only letters, digits and underscores")
      endif()
      if(NOT EXISTS ${dir}/${name}.json)
        message(FATAL_ERROR "Luau script ${source} has no metadata file ${name}.json beside it")
      endif()
      string(TOUPPER ${name} upper)
      list(REMOVE_ITEM upper_names ${upper})
      list(APPEND upper_names ${upper})
      set(source_${upper} ${source})
      set(metadata_${upper} ${dir}/${name}.json)
    endforeach()
  endforeach()
  list(SORT upper_names)

  set(out_dir ${CMAKE_CURRENT_BINARY_DIR}/luau_scripts/${prefix})
  file(MAKE_DIRECTORY ${out_dir})
  set(names)
  set(bytecodes)
  set(metadatas)
  set(rc "// Generated: the Luau scripts of ${prefix}.\n")
  foreach(upper ${upper_names})
    string(TOLOWER ${upper} lower)
    set(bytecode ${out_dir}/${lower}.luauc)
    add_custom_command(OUTPUT ${bytecode}
      COMMAND ${tool} ${source_${upper}} ${bytecode}
      DEPENDS ${source_${upper}} ${tool} ${tool_target}
      COMMENT "Compiling Luau script ${lower}"
      VERBATIM)
    list(APPEND names ${lower})
    list(APPEND bytecodes ${bytecode})
    list(APPEND metadatas ${metadata_${upper}})
    string(APPEND rc "LUAU_${upper}_BYTECODE RCDATA \"${bytecode}\"\n")
    string(APPEND rc "LUAU_${upper}_METADATA RCDATA \"${metadata_${upper}}\"\n")
  endforeach()
  add_custom_target(${prefix}_luau_bytecode DEPENDS ${bytecodes})

  set(rc_file ${out_dir}/luau_scripts.rc)
  file(CONFIGURE OUTPUT ${rc_file} CONTENT "${rc}" @ONLY)
  set_source_files_properties(${rc_file} PROPERTIES OBJECT_DEPENDS "${bytecodes};${metadatas}")

  set(${prefix}_NAMES ${names} PARENT_SCOPE)
  set(${prefix}_BYTECODE ${bytecodes} PARENT_SCOPE)
  set(${prefix}_METADATA ${metadatas} PARENT_SCOPE)
  set(${prefix}_RC ${rc_file} PARENT_SCOPE)
  set(${prefix}_TARGET ${prefix}_luau_bytecode PARENT_SCOPE)
endfunction()

function(ombrel_embed_luau_scripts target)
  ombrel_luau_scripts(${target} ${ARGN})
  target_sources(${target} PRIVATE ${${target}_RC})
  add_dependencies(${target} ${${target}_TARGET})
endfunction()
