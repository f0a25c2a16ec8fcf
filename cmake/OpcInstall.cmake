# `cmake --install` lays out what a host and its users need:
#   include/          the host header and the standard constants
#   lib/              the import library, and the CMake package OpcHda
#                     (find_package(OpcHda) gives the target OpcHda::opchda)
#                     with the mingw-w64 toolchain file hosts build with
#   bin/              opchda.dll, the proxy/stub opchda_ps.dll and the client
# The DLL's own rules (src/dll) put it into the export set written here.
include(CMakePackageConfigHelpers)

set(OPC_PACKAGE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/OpcHda)

install(FILES ${PROJECT_SOURCE_DIR}/include/OpcHdaServer.h ${PROJECT_SOURCE_DIR}/include/OpcHdaDefs.h
    DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(TARGETS opchda_ps opchda_client RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

install(EXPORT OpcHdaTargets NAMESPACE OpcHda:: DESTINATION ${OPC_PACKAGE_DIR})
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/OpcHdaConfig.cmake.in
    ${CMAKE_BINARY_DIR}/package/OpcHdaConfig.cmake
    INSTALL_DESTINATION ${OPC_PACKAGE_DIR}
    PATH_VARS CMAKE_INSTALL_BINDIR)
# The host interface only grows: a host built against 1.x runs with any later 1.y.
write_basic_package_version_file(${CMAKE_BINARY_DIR}/package/OpcHdaConfigVersion.cmake
    VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_BINARY_DIR}/package/OpcHdaConfig.cmake ${CMAKE_BINARY_DIR}/package/OpcHdaConfigVersion.cmake
    ${PROJECT_SOURCE_DIR}/cmake/toolchain-mingw32.cmake
    DESTINATION ${OPC_PACKAGE_DIR})
