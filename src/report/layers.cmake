# The NAT layers module of the report library: the hop walk, the gateway queries and the verdicts.
# A library made of its objects links natreport_layers_libraries for the libraries they need;
# natreport_layers_internal is the module alone, for its tests.
include_guard(GLOBAL)

set(NATPROBE_WITH_NATPMP AUTO CACHE STRING "Ask the gateway through NAT-PMP (libnatpmp): AUTO, ON or OFF")
set(NATPROBE_WITH_UPNP AUTO CACHE STRING "Ask the gateway through UPnP-IGD (libminiupnpc): AUTO, ON or OFF")
set_property(CACHE NATPROBE_WITH_NATPMP PROPERTY STRINGS AUTO ON OFF)
set_property(CACHE NATPROBE_WITH_UPNP PROPERTY STRINGS AUTO ON OFF)

add_library(natreport_layers_objects OBJECT
  ${CMAKE_CURRENT_LIST_DIR}/clock.cpp
  ${CMAKE_CURRENT_LIST_DIR}/layers.cpp
  ${CMAKE_CURRENT_LIST_DIR}/hops.cpp
  ${CMAKE_CURRENT_LIST_DIR}/gateway.cpp)
natprobe_module_view(natreport_layers_objects runtime proto report)
target_compile_definitions(natreport_layers_objects PRIVATE NATREPORT_BUILDING)
find_package(Threads REQUIRED)
add_library(natreport_layers_libraries INTERFACE)
target_link_libraries(natreport_layers_libraries INTERFACE Threads::Threads)

# libnatpmp ships no pkg-config file.
set(natprobe_have_natpmp 0)
if(NOT NATPROBE_WITH_NATPMP STREQUAL "OFF")
  find_path(NATPMP_INCLUDE_DIR natpmp.h)
  find_library(NATPMP_LIBRARY natpmp)
  if(NATPMP_INCLUDE_DIR AND NATPMP_LIBRARY)
    set(natprobe_have_natpmp 1)
    target_include_directories(natreport_layers_objects PRIVATE ${NATPMP_INCLUDE_DIR})
    target_link_libraries(natreport_layers_libraries INTERFACE ${NATPMP_LIBRARY})
  elseif(NATPROBE_WITH_NATPMP STREQUAL "ON")
    message(FATAL_ERROR "NATPROBE_WITH_NATPMP is ON but libnatpmp was not found (apt-get install libnatpmp-dev)")
  else()
    message(STATUS "libnatpmp not found: the report is built without NAT-PMP gateway queries (apt-get install libnatpmp-dev)")
  endif()
else()
  message(STATUS "NATPROBE_WITH_NATPMP is OFF: the report is built without NAT-PMP gateway queries")
endif()

set(natprobe_have_miniupnpc 0)
if(NOT NATPROBE_WITH_UPNP STREQUAL "OFF")
  find_package(PkgConfig QUIET)
  if(PKG_CONFIG_FOUND)
    pkg_check_modules(MINIUPNPC QUIET IMPORTED_TARGET miniupnpc)
  endif()
  if(MINIUPNPC_FOUND)
    set(natprobe_have_miniupnpc 1)
    target_include_directories(natreport_layers_objects PRIVATE ${MINIUPNPC_INCLUDE_DIRS})
    target_link_libraries(natreport_layers_libraries INTERFACE PkgConfig::MINIUPNPC)
  elseif(NATPROBE_WITH_UPNP STREQUAL "ON")
    message(FATAL_ERROR "NATPROBE_WITH_UPNP is ON but libminiupnpc was not found (apt-get install libminiupnpc-dev)")
  else()
    message(STATUS "libminiupnpc not found: the report is built without UPnP-IGD gateway queries (apt-get install libminiupnpc-dev)")
  endif()
else()
  message(STATUS "NATPROBE_WITH_UPNP is OFF: the report is built without UPnP-IGD gateway queries")
endif()
target_compile_definitions(natreport_layers_objects PRIVATE
  NATPROBE_HAVE_NATPMP=${natprobe_have_natpmp} NATPROBE_HAVE_MINIUPNPC=${natprobe_have_miniupnpc})

add_library(natreport_layers_internal STATIC $<TARGET_OBJECTS:natreport_layers_objects>)
target_include_directories(natreport_layers_internal PUBLIC ${PROJECT_SOURCE_DIR}/include
  ${PROJECT_SOURCE_DIR}/src)
target_link_libraries(natreport_layers_internal PUBLIC natreport_layers_libraries
  natprobe_proto_internal)
