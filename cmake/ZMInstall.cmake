# `cmake --install` puts the library (static, or shared with its soname links), its headers, a
# CMake package and a pkg-config file under the prefix, so that a host does
#   find_package(ZumbrilTrackeriOS)  and links  ZumbrilTrackeriOS::ZumbrilTrackeriOS
# or builds with `pkg-config --cflags --libs ZumbrilTrackeriOS`.
include(CMakePackageConfigHelpers)

set(ZM_INSTALL_CMAKEDIR ${CMAKE_INSTALL_LIBDIR}/cmake/ZumbrilTrackeriOS)

install(TARGETS ZumbrilTrackeriOS EXPORT ZumbrilTrackeriOSTargets
        ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
# Every layer's headers: the public ones include the layers below them.
foreach(layer platform core net tracker)
  install(DIRECTORY ${PROJECT_SOURCE_DIR}/${layer}/ DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/ZumbrilTrackeriOS/${layer}
          FILES_MATCHING PATTERN "*.hpp")
endforeach()
install(FILES ${ZM_GENERATED_INCLUDE_DIR}/tracker/ZumbrilTrackeriOSVersion.hpp
        DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/ZumbrilTrackeriOS/tracker)
install(EXPORT ZumbrilTrackeriOSTargets NAMESPACE ZumbrilTrackeriOS:: DESTINATION ${ZM_INSTALL_CMAKEDIR})

# A static library's host links what it is built on too; a shared one carries it.
get_target_property(ZM_LIBRARY_TYPE ZumbrilTrackeriOS TYPE)
if(ZM_LIBRARY_TYPE STREQUAL "SHARED_LIBRARY")
  set(ZM_BUILT_SHARED ON)
  set(ZM_PKG_CONFIG_REQUIRES "Requires.private")
else()
  set(ZM_BUILT_SHARED OFF)
  set(ZM_PKG_CONFIG_REQUIRES "Requires")
endif()

configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/ZumbrilTrackeriOSConfig.cmake.in
                              ${PROJECT_BINARY_DIR}/ZumbrilTrackeriOSConfig.cmake
                              INSTALL_DESTINATION ${ZM_INSTALL_CMAKEDIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/ZumbrilTrackeriOSConfigVersion.cmake
                                 COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/ZumbrilTrackeriOSConfig.cmake ${PROJECT_BINARY_DIR}/ZumbrilTrackeriOSConfigVersion.cmake
        DESTINATION ${ZM_INSTALL_CMAKEDIR})

configure_file(${PROJECT_SOURCE_DIR}/cmake/ZumbrilTrackeriOS.pc.in ${PROJECT_BINARY_DIR}/ZumbrilTrackeriOS.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/ZumbrilTrackeriOS.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
