# Build helpers shared by every folder.

# opc_add_subsystem(<name> [DEPENDS <targets>...])
# One static library per subsystem folder of src/, built from every .cpp in it,
# so that the DLL, the tests and the benchmarks all link the same code.
function(opc_add_subsystem name)
    cmake_parse_arguments(ARG "" "" "DEPENDS" ${ARGN})
    file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${name}/*.cpp)
    set(target opc_${name})
    if(sources)
        add_library(${target} STATIC ${sources})
        target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/include)
        target_link_libraries(${target} PUBLIC ${ARG_DEPENDS})
    else()
        # A folder without code yet still gives a library, so link lines stay uniform.
        set(empty ${CMAKE_CURRENT_BINARY_DIR}/${target}_empty.cpp)
        file(WRITE ${empty} "")
        add_library(${target} STATIC ${empty})
        target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/include)
        target_link_libraries(${target} PUBLIC ${ARG_DEPENDS})
    endif()
endfunction()

# opc_add_test(<name> SOURCES_DIR <dir> [LIBS <targets>...] [TIMEOUT <s>])
# One test executable per folder of tests/, many cases each: a wine process
# start is expensive, so cases are grouped rather than split per process.
function(opc_add_test name)
    cmake_parse_arguments(ARG "" "SOURCES_DIR;TIMEOUT" "LIBS" ${ARGN})
    file(GLOB sources CONFIGURE_DEPENDS ${ARG_SOURCES_DIR}/*.cpp)
    if(NOT sources)
        return()
    endif()
    if(NOT ARG_TIMEOUT)
        set(ARG_TIMEOUT 300)
    endif()
    add_executable(${name} ${sources})
    target_link_libraries(${name} PRIVATE ${ARG_LIBS} gtest gmock)
    add_test(NAME ${name} COMMAND ${name} --gtest_color=no)
    opc_gtest_properties(${name} ${ARG_TIMEOUT})
endfunction()

# A GoogleTest run passes only when the framework reports its end and no failed
# test: a process that dies on the way (a crash may exit 0 under wine) or skips
# the rest of its tests cannot pass on its exit code alone.
function(opc_gtest_properties name timeout)
    set_tests_properties(${name} PROPERTIES TIMEOUT ${timeout}
        PASS_REGULAR_EXPRESSION "\\[  PASSED  \\] [0-9]+ tests?\\."
        FAIL_REGULAR_EXPRESSION "\\[  FAILED  \\];test process crashed")
endfunction()

# Windows libraries every layer of the library may use.
set(OPC_SYSTEM_LIBS ole32 oleaut32 uuid advapi32 version rpcrt4 user32 kernel32)
