# For the Windows cross build: the code generators run on the build machine, so they are the build
# root's protoc and grpc_cpp_plugin (Debian's protobuf-compiler and protobuf-compiler-grpc, the
# same versions as the cross-built libraries in $MIVO_WIN_DEPS, which have no generators of their
# own).
# Defines protobuf::protoc and gRPC::grpc_cpp_plugin where the packages found did not. Include it
# after find_package(Protobuf) and find_package(gRPC), or name it in CMAKE_PROJECT_INCLUDE on the
# command line, without touching the project: the targets then exist first, and FindProtobuf and
# gRPC's package leave them as they are.
if(NOT TARGET protobuf::protoc)
    find_program(MIVO_HOST_PROTOC protoc REQUIRED NO_CMAKE_FIND_ROOT_PATH)
    add_executable(protobuf::protoc IMPORTED)
    set_target_properties(protobuf::protoc PROPERTIES IMPORTED_LOCATION "${MIVO_HOST_PROTOC}")
    set(Protobuf_PROTOC_EXECUTABLE "${MIVO_HOST_PROTOC}")
endif()
if(NOT TARGET gRPC::grpc_cpp_plugin)
    find_program(MIVO_HOST_GRPC_CPP_PLUGIN grpc_cpp_plugin REQUIRED NO_CMAKE_FIND_ROOT_PATH)
    add_executable(gRPC::grpc_cpp_plugin IMPORTED)
    set_target_properties(gRPC::grpc_cpp_plugin PROPERTIES
        IMPORTED_LOCATION "${MIVO_HOST_GRPC_CPP_PLUGIN}")
endif()
