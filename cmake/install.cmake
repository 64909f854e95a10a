# What `cmake --install` puts under the prefix: libzarn (and libzarn_store
# when the store is built) with their soname links, every public header, a
# pkg-config file per library and the CMake package `zarn`
# (find_package(zarn) gives zarn::zarn and zarn::zarn_store).
include(CMakePackageConfigHelpers)

set(ZARN_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/zarn)
set(ZARN_PKGCONFIG_DIR ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

set(ZARN_INSTALLED zarn)
if(TARGET zarn_store)
  # The store's own include path names the source tree; installed, its
  # users find the headers under the prefix.
  set_target_properties(zarn_store PROPERTIES INTERFACE_INCLUDE_DIRECTORIES
    "$<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}/include>;$<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>")
  if(NOT TARGET zarn::zarn_store)
    add_library(zarn::zarn_store ALIAS zarn_store)
  endif()
  list(APPEND ZARN_INSTALLED zarn_store)
endif()

install(TARGETS ${ZARN_INSTALLED} EXPORT zarnTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(DIRECTORY ${PROJECT_SOURCE_DIR}/include/ DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}
  FILES_MATCHING PATTERN "*.h")

install(EXPORT zarnTargets NAMESPACE zarn:: DESTINATION ${ZARN_CMAKE_DIR})
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/zarnConfig.cmake.in
  ${PROJECT_BINARY_DIR}/zarnConfig.cmake INSTALL_DESTINATION ${ZARN_CMAKE_DIR})
# 0.x releases promise nothing across minor versions.
write_basic_package_version_file(${PROJECT_BINARY_DIR}/zarnConfigVersion.cmake
  COMPATIBILITY SameMinorVersion)
install(FILES ${PROJECT_BINARY_DIR}/zarnConfig.cmake ${PROJECT_BINARY_DIR}/zarnConfigVersion.cmake
  DESTINATION ${ZARN_CMAKE_DIR})

# pkg-config files name their prefix relative to themselves, so an install
# tree moved elsewhere (or installed with --prefix) still resolves.
if(IS_ABSOLUTE "${ZARN_PKGCONFIG_DIR}")
  set(ZARN_PC_PREFIX "${CMAKE_INSTALL_PREFIX}")
else()
  file(RELATIVE_PATH ZARN_PC_UP "/${ZARN_PKGCONFIG_DIR}" "/")
  string(REGEX REPLACE "/$" "" ZARN_PC_UP "${ZARN_PC_UP}")
  set(ZARN_PC_PREFIX "\${pcfiledir}/${ZARN_PC_UP}")
endif()
foreach(dir LIBDIR INCLUDEDIR)
  if(IS_ABSOLUTE "${CMAKE_INSTALL_${dir}}")
    set(ZARN_PC_${dir} "${CMAKE_INSTALL_${dir}}")
  else()
    set(ZARN_PC_${dir} "\${prefix}/${CMAKE_INSTALL_${dir}}")
  endif()
endforeach()

foreach(lib IN LISTS ZARN_INSTALLED)
  string(REPLACE "_" "-" pc_name ${lib})
  configure_file(${CMAKE_CURRENT_LIST_DIR}/${pc_name}.pc.in ${PROJECT_BINARY_DIR}/${pc_name}.pc @ONLY)
  install(FILES ${PROJECT_BINARY_DIR}/${pc_name}.pc DESTINATION ${ZARN_PKGCONFIG_DIR})
endforeach()
