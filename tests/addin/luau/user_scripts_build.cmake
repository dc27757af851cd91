# cmake -DSOURCE_DIR=<project> -DWORK_DIR=<scratch> -DFIXTURES=<folders> -P user_scripts_build.cmake
# The Windows build configured as a user does, with OMBREL_USER_SCRIPTS_DIR,
# and the add-in's scripts built, for three folders of FIXTURES: "own" (a
# boot of its own and one more script), "bad_name" and "syntax_error".
cmake_minimum_required(VERSION 3.20)

# Configures a build of the add-in with `folder` as the user's scripts and,
# when that succeeds, builds its scripts; `result` is 0 only when both did.
function(build_with folder result output)
  set(dir ${WORK_DIR}/${folder})
  file(REMOVE_RECURSE ${dir})
  execute_process(COMMAND ${CMAKE_COMMAND} -S ${SOURCE_DIR} --preset mingw -B ${dir}
      -DOMBREL_USER_SCRIPTS_DIR=${FIXTURES}/${folder}
    RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(rc EQUAL 0)
    execute_process(COMMAND ${CMAKE_COMMAND} --build ${dir} --target ombrel_addin_luau_bytecode
      RESULT_VARIABLE rc OUTPUT_VARIABLE build_out ERROR_VARIABLE build_out)
    string(APPEND out "${build_out}")
  endif()
  set(${result} ${rc} PARENT_SCOPE)
  set(${output} "${out}" PARENT_SCOPE)
endfunction()

set(failures)

# Carried: the user's boot in place of the shipped one, and the user's script.
build_with(own rc out)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "the build with a folder of scripts failed (${rc}):\n${out}")
endif()
set(scripts ${WORK_DIR}/own/addin/luau_scripts/ombrel_addin)
set(own ${FIXTURES}/own)
file(STRINGS ${scripts}/luau_scripts.rc rc_lines)
foreach(line
    "LUAU_BOOT_BYTECODE RCDATA \"${scripts}/boot.luauc\""
    "LUAU_BOOT_METADATA RCDATA \"${own}/boot.json\""
    "LUAU_MINE_BYTECODE RCDATA \"${scripts}/mine.luauc\""
    "LUAU_MINE_METADATA RCDATA \"${own}/mine.json\"")
  if(NOT line IN_LIST rc_lines)
    string(APPEND failures "the add-in's resources lack: ${line}\n")
  endif()
endforeach()
list(LENGTH rc_lines count)
if(NOT count EQUAL 5)
  string(APPEND failures "the add-in's resources are not the two scripts' alone:\n${rc_lines}\n")
endif()
file(READ ${scripts}/boot.luauc boot)
string(FIND "${boot}" "User.Boot" user_boot)
string(FIND "${boot}" "ombrel.Version" shipped_boot)
if(user_boot EQUAL -1 OR NOT shipped_boot EQUAL -1)
  string(APPEND failures "the boot script's bytecode is not the user's\n")
endif()

# Refused when configured: a script name other than letters, digits and underscores.
build_with(bad_name rc out)
# CMake wraps the message's lines.
string(REGEX REPLACE "[ \n]+" " " out_line "${out}")
if(rc EQUAL 0 OR NOT out_line MATCHES "my-script.luau: the name may hold only letters, digits and underscores")
  string(APPEND failures "a script named my-script was not refused (${rc}):\n${out}\n")
endif()

# A syntax error fails the build with the file and the line.
build_with(syntax_error rc out)
if(rc EQUAL 0 OR NOT out MATCHES "syntax_error/broken.luau:2: ")
  string(APPEND failures "a syntax error on line 2 of broken.luau was not reported so (${rc}):\n${out}\n")
endif()

if(failures)
  message(FATAL_ERROR "${failures}")
endif()
