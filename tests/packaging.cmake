# Tests of what is installed: the install-and-consume test, the package of the build tree and, in a
# static build, the names that the archives leave global.

# natprobe_on_off(VAR CONDITION...): VAR is ON when the condition holds, OFF otherwise.
function(natprobe_on_off var)
  if(${ARGN})
    set(${var} ON PARENT_SCOPE)
  else()
    set(${var} OFF PARENT_SCOPE)
  endif()
endfunction()

# Installs into a temporary prefix and builds and runs the examples against it. The examples are
# built for the host, so not in a cross build.
if(NOT CMAKE_CROSSCOMPILING)
  natprobe_on_off(shared BUILD_SHARED_LIBS)
  natprobe_on_off(daemon TARGET natprobed)
  natprobe_on_off(cli TARGET natprobe_cli)
  set(example_flags "")
  if(NATPROBE_SANITIZE)
    set(example_flags "-fsanitize=${NATPROBE_SANITIZE}")
  endif()
  add_test(NAME install_test
    COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/install_test.sh ${PROJECT_SOURCE_DIR}
            ${PROJECT_BINARY_DIR} ${PROJECT_VERSION} ${CMAKE_INSTALL_LIBDIR} ${shared} ${daemon}
            ${cli} ${CMAKE_GENERATOR} ${CMAKE_C_COMPILER} ${CMAKE_CXX_COMPILER} "${example_flags}")
  set_tests_properties(install_test PROPERTIES LABELS "install" TIMEOUT 600)
  # find_package(natprobe) with natprobe_DIR set to the build tree.
  add_test(NAME build_tree_package_test
    COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/build_tree_test.sh ${PROJECT_SOURCE_DIR}
            ${PROJECT_BINARY_DIR} ${CMAKE_GENERATOR} ${CMAKE_C_COMPILER} "${example_flags}")
  set_tests_properties(build_tree_package_test PROPERTIES LABELS "install" TIMEOUT 300)
endif()

# A static archive keeps global only the public functions and the inline members of the runtime's
# public classes; the runtime's test seams share its prefix and must stay hidden all the same.
if(NOT BUILD_SHARED_LIBS)
  set(public_names
      "^(Stun_[A-Za-z]+|NatReport_[A-Za-z]+|ZEP_[A-Za-z]+|(ZEP_[A-Za-z_]+|zep::[a-z_]+)::.*|(typeinfo|typeinfo name|vtable) for zep::[a-z_]+)$")
  foreach(archive natprobe natprobe_runtime natreport)
    set(required "Stun_Init;Stun_Finit;Stun_GetNATIP;Stun_GetNATType")
    if(archive STREQUAL natprobe_runtime)
      set(required "ZEP_InitEx;ZEP_Mutex::Lock()")
    elseif(archive STREQUAL natreport)
      set(required "NatReport_RunSized;NatReport_CheckServers;NatReport_InitOptions")
    endif()
    add_test(NAME static_names_${archive}_test
      COMMAND ${CMAKE_COMMAND} -DARCHIVE=$<TARGET_FILE:${archive}> -DNM=${CMAKE_NM}
              "-DALLOWED=${public_names}" -DFORBIDDEN=^ZEP_Test "-DREQUIRED=${required}"
              -P ${CMAKE_CURRENT_SOURCE_DIR}/static_names_test.cmake)
    set_tests_properties(static_names_${archive}_test PROPERTIES LABELS "unit")
  endforeach()
endif()
