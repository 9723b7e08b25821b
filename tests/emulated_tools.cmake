# The paths by which tests start natprobed, natprobe and the sequence helper: NATPROBED_PROGRAM,
# NATPROBE_CLI_PROGRAM and NATPROBE_SEQ_AT_LOAD_PROGRAM. In a cross build they are wrappers that
# exec the program in the emulator that runs the tests, so that a test still stops the program by
# the PID it started.
set(NATPROBED_PROGRAM $<TARGET_FILE:natprobed>)
set(NATPROBE_CLI_PROGRAM $<TARGET_FILE:natprobe_cli>)
set(NATPROBE_SEQ_AT_LOAD_PROGRAM $<TARGET_FILE:natprobe_seq_at_load>)
if(CMAKE_CROSSCOMPILING_EMULATOR)
  list(JOIN CMAKE_CROSSCOMPILING_EMULATOR " " natprobe_emulator)
  foreach(tool natprobed natprobe_cli natprobe_seq_at_load)
    set(wrapper ${CMAKE_CURRENT_BINARY_DIR}/emulated/${tool})
    file(GENERATE OUTPUT ${wrapper}
      CONTENT "#!/bin/sh\nexec ${natprobe_emulator} $<TARGET_FILE:${tool}> \"$@\"\n"
      FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ
                       WORLD_EXECUTE)
  endforeach()
  set(NATPROBED_PROGRAM ${CMAKE_CURRENT_BINARY_DIR}/emulated/natprobed)
  set(NATPROBE_CLI_PROGRAM ${CMAKE_CURRENT_BINARY_DIR}/emulated/natprobe_cli)
  set(NATPROBE_SEQ_AT_LOAD_PROGRAM ${CMAKE_CURRENT_BINARY_DIR}/emulated/natprobe_seq_at_load)
endif()
