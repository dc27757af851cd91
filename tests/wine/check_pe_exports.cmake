# Checks a Windows binary with objdump -p: every name in EXPORTS, and every
# name a module-definition file DEF_FILE lists, is exported by name, and every
# imported DLL is a Windows system DLL (no MinGW runtime DLLs).
# Usage: cmake -DOBJDUMP=... -DBINARY=... [-DEXPORTS=a;b] [-DDEF_FILE=x.def] -P check_pe_exports.cmake
cmake_minimum_required(VERSION 3.20)
if(DEF_FILE)
  file(STRINGS ${DEF_FILE} def_lines)
  set(listing FALSE)
  foreach(line IN LISTS def_lines)
    string(STRIP "${line}" line)
    if(listing AND NOT line STREQUAL "")
      list(APPEND EXPORTS ${line})
    elseif(line STREQUAL "EXPORTS")
      set(listing TRUE)
    endif()
  endforeach()
endif()
execute_process(COMMAND ${OBJDUMP} -p ${BINARY} OUTPUT_VARIABLE dump RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "objdump -p ${BINARY} failed: ${rc}")
endif()

# Exported names appear in the name pointer table as "[ n] name".
string(REGEX MATCH "\\[Ordinal/Name Pointer\\] Table[^\n]*\n(.*)" _ "${dump}")
set(table "${CMAKE_MATCH_1}")
foreach(name ${EXPORTS})
  if(NOT table MATCHES "\\][ \t]+${name}\n")
    message(FATAL_ERROR "${BINARY} does not export ${name} by name")
  endif()
endforeach()

set(system_dlls
  advapi32 bcrypt comctl32 comdlg32 crypt32 dbghelp gdi32 iphlpapi kernel32 msvcrt mswsock ntdll
  ole32 oleaut32 psapi rpcrt4 secur32 shell32 shlwapi ucrtbase user32 userenv version winhttp
  wininet winmm ws2_32)
string(REGEX MATCHALL "DLL Name: [^\n]+" imports "${dump}")
if(NOT imports)
  message(FATAL_ERROR "no imports found in ${BINARY}")
endif()
foreach(line ${imports})
  string(REGEX REPLACE "DLL Name: ([^\n]+)" "\\1" dll "${line}")
  string(STRIP "${dll}" dll)
  string(TOLOWER "${dll}" lower)
  string(REGEX REPLACE "\\.dll$" "" base "${lower}")
  if(base MATCHES "^(libgcc|libstdc|libwinpthread)")
    message(FATAL_ERROR "${BINARY} imports the MinGW runtime DLL ${dll}")
  endif()
  if(NOT base IN_LIST system_dlls AND NOT base MATCHES "^api-ms-win-")
    message(FATAL_ERROR "${BINARY} imports ${dll}, which is not a Windows system DLL")
  endif()
  message(STATUS "imports ${dll}")
endforeach()
message(STATUS "${BINARY}: exports ${EXPORTS}")
