# The installed package: the exported targets with WagerinConfig.cmake and
# its version file under <libdir>/cmake/Wagerin, and wagerin.pc. Each folder
# installs its own targets, headers and files into the export set
# WagerinTargets.
include(CMakePackageConfigHelpers)
set(WAGERIN_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/Wagerin)

install(EXPORT WagerinTargets NAMESPACE Wagerin:: DESTINATION ${WAGERIN_CMAKE_DIR})
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/WagerinConfig.cmake.in
  ${PROJECT_BINARY_DIR}/package/WagerinConfig.cmake
  INSTALL_DESTINATION ${WAGERIN_CMAKE_DIR}
  PATH_VARS CMAKE_INSTALL_DATADIR)
write_basic_package_version_file(${PROJECT_BINARY_DIR}/package/WagerinConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/package/WagerinConfig.cmake
  ${PROJECT_BINARY_DIR}/package/WagerinConfigVersion.cmake DESTINATION ${WAGERIN_CMAKE_DIR})

# wagerin.pc names its prefix relative to its own place, so the installed
# tree may be moved.
file(RELATIVE_PATH WAGERIN_PC_TO_PREFIX ${CMAKE_INSTALL_FULL_LIBDIR}/pkgconfig ${CMAKE_INSTALL_PREFIX})
string(REGEX REPLACE "/$" "" WAGERIN_PC_TO_PREFIX "${WAGERIN_PC_TO_PREFIX}")
configure_file(${CMAKE_CURRENT_LIST_DIR}/wagerin.pc.in ${PROJECT_BINARY_DIR}/package/wagerin.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/package/wagerin.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
