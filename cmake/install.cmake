# cmake --install: the exchange library for C++ programs, with no Python in
# it. Installs
#   lib/libriraro.a
#   include/riraro/*.h                 every header of exchange/
#   lib/cmake/riraro/                  find_package(riraro) -> riraro::exchange
#   lib/pkgconfig/riraro.pc            pkg-config --cflags --libs riraro
# Programs include the headers by their directory, <riraro/RS485ImplFactory.h>,
# so generic names such as Signal.h never sit straight on an include path.
include(CMakePackageConfigHelpers)

set(riraro_cmake_dir ${CMAKE_INSTALL_LIBDIR}/cmake/riraro)
set(riraro_pkgconfig_dir ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

install(TARGETS riraro_exchange EXPORT riraroTargets
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR})
file(GLOB riraro_headers CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/exchange/*.h)
install(FILES ${riraro_headers} DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/riraro)

install(EXPORT riraroTargets NAMESPACE riraro:: DESTINATION ${riraro_cmake_dir})
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/riraroConfig.cmake.in
  ${CMAKE_CURRENT_BINARY_DIR}/riraroConfig.cmake INSTALL_DESTINATION ${riraro_cmake_dir})
# 0.x: a new minor version may change the interface.
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/riraroConfigVersion.cmake
  COMPATIBILITY SameMinorVersion)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/riraroConfig.cmake
              ${CMAKE_CURRENT_BINARY_DIR}/riraroConfigVersion.cmake
        DESTINATION ${riraro_cmake_dir})

# riraro.pc finds the prefix from its own place, so the installed tree can
# be moved (into a target's root file system, for one).
foreach(dir LIBDIR INCLUDEDIR)
  if(IS_ABSOLUTE "${CMAKE_INSTALL_${dir}}")
    message(FATAL_ERROR "riraro.pc: CMAKE_INSTALL_${dir} must be relative to the prefix")
  endif()
endforeach()
file(RELATIVE_PATH riraro_pc_to_prefix "/prefix/${riraro_pkgconfig_dir}" "/prefix")
string(REGEX REPLACE "/$" "" riraro_pc_to_prefix "${riraro_pc_to_prefix}")
set(riraro_pc_libs "-L\${libdir} -lriraro")
if(MATH_LIBRARY)
  string(APPEND riraro_pc_libs " -lm")
endif()
configure_file(${CMAKE_CURRENT_LIST_DIR}/riraro.pc.in ${CMAKE_CURRENT_BINARY_DIR}/riraro.pc @ONLY)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/riraro.pc DESTINATION ${riraro_pkgconfig_dir})
