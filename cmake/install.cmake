# Install rules: the libraries and headers, the CMake package and the pkg-config file, and the tools
# with their manual pages and systemd unit where those are part of the build.
include(CMakePackageConfigHelpers)

set(NATPROBE_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/natprobe CACHE STRING
    "Where the CMake package files go, relative to the prefix")
set(NATPROBE_SYSTEMD_UNITDIR lib/systemd/system CACHE STRING
    "Where the systemd unit goes, relative to the prefix")

# libnatprobe finds libzep beside it, wherever the tree was installed.
set_target_properties(natprobe PROPERTIES EXPORT_NAME natprobe INSTALL_RPATH "$ORIGIN")
set_target_properties(natprobe_runtime PROPERTIES EXPORT_NAME runtime)
set_target_properties(natreport PROPERTIES EXPORT_NAME natreport INSTALL_RPATH "$ORIGIN")
install(TARGETS natprobe natprobe_runtime natreport EXPORT natprobeTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT runtime
          NAMELINK_COMPONENT development
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT development
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT runtime)
install(FILES ${PROJECT_SOURCE_DIR}/include/natprobe.h ${PROJECT_SOURCE_DIR}/include/zep.h
  ${PROJECT_SOURCE_DIR}/include/natreport.h
  ${PROJECT_SOURCE_DIR}/include/natpair.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT development)

# find_package(natprobe): natprobe::natprobe and natprobe::natreport, which bring
# natprobe::runtime.
set(NATPROBE_PACKAGE_STATIC OFF)
if(NOT BUILD_SHARED_LIBS)
  set(NATPROBE_PACKAGE_STATIC ON)
endif()
install(EXPORT natprobeTargets NAMESPACE natprobe:: DESTINATION ${NATPROBE_CMAKE_DIR}
  COMPONENT development)
# The same targets as built, beside the configuration file in the build tree, so that a program
# finds them with natprobe_DIR set to the build directory, before anything is installed.
export(EXPORT natprobeTargets NAMESPACE natprobe:: FILE ${PROJECT_BINARY_DIR}/natprobeTargets.cmake)
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/natprobeConfig.cmake.in
  ${PROJECT_BINARY_DIR}/natprobeConfig.cmake INSTALL_DESTINATION ${NATPROBE_CMAKE_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/natprobeConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/natprobeConfig.cmake
  ${PROJECT_BINARY_DIR}/natprobeConfigVersion.cmake
  DESTINATION ${NATPROBE_CMAKE_DIR} COMPONENT development)

# natprobe.pc and the systemd unit are written at install time, so that they name the prefix given
# to cmake --install. Each snippet is configured here (@VAR@) and runs at install time (${VAR}).
set(natprobe_full_path [==[
function(natprobe_full_path var dir)
  if(IS_ABSOLUTE "${dir}")
    set(${var} "${dir}" PARENT_SCOPE)
  else()
    set(${var} "${CMAKE_INSTALL_PREFIX}/${dir}" PARENT_SCOPE)
  endif()
endfunction()
]==])

# A static build lists pugixml and the C++ library among its public requirements, so that a
# plain "pkg-config --libs" links a program.
if(BUILD_SHARED_LIBS)
  set(NATPROBE_PC_REQUIRES "Requires.private: pugixml")
  set(NATPROBE_PC_CFLAGS "")
  set(NATPROBE_PC_LIBS "-lnatprobe -lzep")
  set(NATREPORT_PC_LIBS "-lnatreport -lzep")
else()
  set(NATPROBE_PC_REQUIRES "Requires: pugixml")
  set(NATPROBE_PC_CFLAGS " -DNATPROBE_STATIC")
  set(NATPROBE_PC_LIBS "-lnatprobe -lzep -l${NATPROBE_CXX_RUNTIME}")
  get_target_property(natreport_gateway_libraries natreport NATREPORT_GATEWAY_LIBRARIES)
  if(NOT natreport_gateway_libraries)
    set(natreport_gateway_libraries)
  endif()
  set(NATREPORT_PC_LIBS "-lnatreport -lzep")
  foreach(library IN LISTS natreport_gateway_libraries)
    string(APPEND NATREPORT_PC_LIBS " -l${library}")
  endforeach()
  string(APPEND NATREPORT_PC_LIBS " -l${NATPROBE_CXX_RUNTIME}")
endif()
string(CONFIGURE [==[
@natprobe_full_path@
natprobe_full_path(NATPROBE_PC_LIBDIR_FULL "@CMAKE_INSTALL_LIBDIR@")
natprobe_full_path(NATPROBE_PC_INCLUDEDIR_FULL "@CMAKE_INSTALL_INCLUDEDIR@")
set(NATPROBE_PC_PREFIX "${CMAKE_INSTALL_PREFIX}")
string(REPLACE "${CMAKE_INSTALL_PREFIX}/" "\${prefix}/" NATPROBE_PC_LIBDIR "${NATPROBE_PC_LIBDIR_FULL}")
string(REPLACE "${CMAKE_INSTALL_PREFIX}/" "\${prefix}/" NATPROBE_PC_INCLUDEDIR
       "${NATPROBE_PC_INCLUDEDIR_FULL}")
set(NATPROBE_PC_DESCRIPTION "@PROJECT_DESCRIPTION@")
set(NATPROBE_PC_VERSION "@PROJECT_VERSION@")
set(NATPROBE_PC_REQUIRES "@NATPROBE_PC_REQUIRES@")
set(NATPROBE_PC_CFLAGS "@NATPROBE_PC_CFLAGS@")
set(NATPROBE_PC_LIBS "@NATPROBE_PC_LIBS@")
configure_file("@CMAKE_CURRENT_LIST_DIR@/natprobe.pc.in" "@PROJECT_BINARY_DIR@/install/natprobe.pc"
               @ONLY)
set(NATPROBE_PC_LIBS "@NATREPORT_PC_LIBS@")
configure_file("@CMAKE_CURRENT_LIST_DIR@/natreport.pc.in"
               "@PROJECT_BINARY_DIR@/install/natreport.pc" @ONLY)
file(INSTALL "@PROJECT_BINARY_DIR@/install/natprobe.pc" "@PROJECT_BINARY_DIR@/install/natreport.pc"
     DESTINATION "${NATPROBE_PC_LIBDIR_FULL}/pkgconfig")
]==] natprobe_pc_code @ONLY)
install(CODE "${natprobe_pc_code}" COMPONENT development)

# The tools, once they are part of the build. The installed tools find the libraries relative to
# themselves (bin/ and sbin/ sit beside the library directory), so an installed tree can be moved;
# packagers who install into the system's library directory set CMAKE_SKIP_INSTALL_RPATH=ON.
if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}")
  set(natprobe_tool_rpath "${CMAKE_INSTALL_LIBDIR}")
else()
  set(natprobe_tool_rpath "$ORIGIN/../${CMAKE_INSTALL_LIBDIR}")
endif()
if(TARGET natprobed)
  set_target_properties(natprobed PROPERTIES INSTALL_RPATH "${natprobe_tool_rpath}")
  install(TARGETS natprobed RUNTIME DESTINATION ${CMAKE_INSTALL_SBINDIR} COMPONENT tools)
  install(FILES ${PROJECT_SOURCE_DIR}/docs/natprobed.8 DESTINATION ${CMAKE_INSTALL_MANDIR}/man8
    COMPONENT tools)
  # The unit starts the daemon where this install put it, with the configuration files of this
  # install's configuration directory (/etc for the prefix /usr). An installed configuration file
  # is the operator's: an install never replaces it.
  string(CONFIGURE [==[
@natprobe_full_path@
natprobe_full_path(sbindir "@CMAKE_INSTALL_SBINDIR@")
natprobe_full_path(unitdir "@NATPROBE_SYSTEMD_UNITDIR@")
set(sysconfdir "@CMAKE_INSTALL_FULL_SYSCONFDIR@")
file(READ "@PROJECT_SOURCE_DIR@/dist/natprobed.service" unit)
string(REGEX REPLACE "ExecStart=[^ \n]*/natprobed" "ExecStart=${sbindir}/natprobed" unit "${unit}")
string(REPLACE "/etc/" "${sysconfdir}/" unit "${unit}")
file(WRITE "@PROJECT_BINARY_DIR@/install/natprobed.service" "${unit}")
file(INSTALL "@PROJECT_BINARY_DIR@/install/natprobed.service" DESTINATION "${unitdir}")
if(NOT EXISTS "$ENV{DESTDIR}${sysconfdir}/natprobed.conf")
  file(INSTALL "@PROJECT_SOURCE_DIR@/dist/natprobed.conf" DESTINATION "${sysconfdir}")
endif()
if(NOT EXISTS "$ENV{DESTDIR}${sysconfdir}/default/natprobed")
  file(INSTALL "@PROJECT_SOURCE_DIR@/dist/natprobed.default" DESTINATION "${sysconfdir}/default"
       RENAME natprobed)
endif()
]==] natprobe_unit_code @ONLY)
  install(CODE "${natprobe_unit_code}" COMPONENT tools)
endif()
if(TARGET natprobe_cli)
  set_target_properties(natprobe_cli PROPERTIES INSTALL_RPATH "${natprobe_tool_rpath}")
  install(TARGETS natprobe_cli RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT tools)
  install(FILES ${PROJECT_SOURCE_DIR}/docs/natprobe.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1
    COMPONENT tools)
endif()
