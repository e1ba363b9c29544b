# The program (PROGRAM) must not load gRPC, Protobuf or Abseil before sign-in: none of them is
# among the libraries it loads at start, by ldd. The Firestore module (MODULE), which does load
# them, shows that the check sees them where they are.
function(loaded_libraries file out)
    execute_process(COMMAND ldd ${file} RESULT_VARIABLE code OUTPUT_VARIABLE text
                    ERROR_VARIABLE error)
    if(NOT code EQUAL 0)
        message(FATAL_ERROR "ldd ${file} failed (${code}): ${error}")
    endif()
    if(NOT text MATCHES "libQt6Core")
        message(FATAL_ERROR "ldd ${file} does not list Qt: ${text}")
    endif()
    string(TOLOWER "${text}" text)
    set(${out} "${text}" PARENT_SCOPE)
endfunction()

set(pattern "lib(grpc|gpr|protobuf|absl)[^ \t\n]*")

loaded_libraries(${MODULE} module)
if(NOT module MATCHES "${pattern}")
    message(FATAL_ERROR "the check does not see gRPC where it is, in ${MODULE}:\n${module}")
endif()

loaded_libraries(${PROGRAM} program)
string(REGEX MATCHALL "${pattern}" found "${program}")
if(found)
    list(REMOVE_DUPLICATES found)
    message(FATAL_ERROR "${PROGRAM} loads at start: ${found}")
endif()
message(STATUS "no gRPC, Protobuf or Abseil in what the program loads at start")
