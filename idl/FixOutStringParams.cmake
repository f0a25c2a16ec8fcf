# Corrects widl's stubless proxy code for [out] parameters that return strings
# (LPWSTR*, and LPWSTR** arrays declared [string]). widl describes such a
# parameter by the type of its pointee, skipping the top-level reference
# pointer, but does not flag it as a simple reference; the NDR engine then
# stores the returned pointer in its own copy of the argument and the caller
# receives nothing. Pointing the parameter at its reference pointer gives the
# standard description (the one every other out-pointer parameter has); the
# wire format does not change.
#
# Usage: cmake -DFILE=<name>_p.c -P FixOutStringParams.cmake

cmake_minimum_required(VERSION 3.20)

file(READ "${FILE}" code)

# Type offsets of "FC_RP [allocated_on_stack] [pointer_deref]" records whose
# pointee follows directly (relative offset 2), and of unique/object pointer
# records that do the same.
set(ref_pointers)
string(REGEX MATCHALL "/\\* [0-9]+ [^\n]*\n[ \t]*0x11, 0x14,[^\n]*\n[ \t]*NdrFcShort\\(0x2\\)" records "${code}")
foreach(record ${records})
    string(REGEX MATCH "^/\\* ([0-9]+)" _ "${record}")
    list(APPEND ref_pointers ${CMAKE_MATCH_1})
endforeach()
set(inner_pointers)
string(REGEX MATCHALL "/\\* [0-9]+ [^\n]*\n[ \t]*0x1[23], 0x0,[^\n]*\n[ \t]*NdrFcShort\\(0x2\\)" records "${code}")
foreach(record ${records})
    string(REGEX MATCH "^/\\* ([0-9]+)" _ "${record}")
    list(APPEND inner_pointers ${CMAKE_MATCH_1})
endforeach()

# Out parameters (not simple references) that point past their reference pointer.
string(REGEX MATCHALL
    "NdrFcShort\\(0x[0-9a-f]+\\),\t/\\* flags: [^*]*out[^*]*\\*/\n[ \t]*NdrFcShort\\(0x[0-9a-f]+\\),\t/\\* stack offset = [0-9]+ \\*/\n[ \t]*NdrFcShort\\(0x[0-9a-f]+\\),\t/\\* type offset = [0-9]+ \\*/"
    params "${code}")
set(fixed 0)
foreach(param ${params})
    if(param MATCHES "simple ref|return|base type")
        continue()
    endif()
    string(REGEX MATCH "type offset = ([0-9]+)" _ "${param}")
    set(offset ${CMAKE_MATCH_1})
    math(EXPR one_up "${offset} - 4")
    math(EXPR two_up "${offset} - 8")
    set(target "")
    if(one_up IN_LIST ref_pointers)
        set(target ${one_up})
    elseif(one_up IN_LIST inner_pointers AND two_up IN_LIST ref_pointers)
        set(target ${two_up})
    endif()
    if(NOT target STREQUAL "")
        math(EXPR target_hex "${target}" OUTPUT_FORMAT HEXADECIMAL)
        string(REGEX REPLACE "NdrFcShort\\(0x[0-9a-f]+\\),\t/\\* type offset = [0-9]+ \\*/$"
            "NdrFcShort(${target_hex}),\t/* type offset = ${target} */" corrected "${param}")
        string(REPLACE "${param}" "${corrected}" code "${code}")
        math(EXPR fixed "${fixed} + 1")
    endif()
endforeach()

file(WRITE "${FILE}" "${code}")
message(STATUS "${FILE}: ${fixed} out-string parameter descriptions corrected")
