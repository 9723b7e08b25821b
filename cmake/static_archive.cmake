# natprobe_hide_internals(TARGET): after a static library is archived, links its members into one
# relocatable object and makes every symbol of hidden visibility local to it, so that a static
# archive exports what the shared library exports and its internals cannot clash with the names
# of the program that links it. Section groups are resolved within the object, so that inline
# functions with hidden visibility keep one private copy instead of joining the program's.
function(natprobe_hide_internals target)
  set(merged ${CMAKE_CURRENT_BINARY_DIR}/${target}_merged.o)
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND ${CMAKE_LINKER} -r --force-group-allocation -o ${merged}
            --whole-archive $<TARGET_FILE:${target}>
    COMMAND ${CMAKE_OBJCOPY} --localize-hidden ${merged}
    COMMAND ${CMAKE_COMMAND} -E rm -f $<TARGET_FILE:${target}>
    COMMAND ${CMAKE_AR} qc $<TARGET_FILE:${target}> ${merged}
    COMMAND ${CMAKE_RANLIB} $<TARGET_FILE:${target}>
    COMMAND ${CMAKE_COMMAND} -E rm -f ${merged}
    VERBATIM)
endfunction()

# The C++ library the archives need when a program is linked by the C compiler ("stdc++" for g++).
list(GET CMAKE_CXX_IMPLICIT_LINK_LIBRARIES 0 NATPROBE_CXX_RUNTIME)
