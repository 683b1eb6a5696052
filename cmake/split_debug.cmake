# kestrune_split_debug(TARGET...): what lands in bin/ is what players and publishers are given,
# stripped; its debug information is kept beside it as NAME.debug (Updater.debug,
# Updater.exe.debug), and a debug link in the program leads debuggers there. The build type
# stays RelWithDebInfo, so the split-off file holds full debug information.
function(kestrune_split_debug)
  if(NOT CMAKE_OBJCOPY)
    message(FATAL_ERROR "objcopy was not found; it splits the debug information off the programs")
  endif()
  foreach(target IN LISTS ARGN)
    get_target_property(type ${target} TYPE)
    # A module keeps the symbols it is loaded by; a program needs none.
    if(type STREQUAL "EXECUTABLE")
      set(strip --strip-all)
    else()
      set(strip --strip-unneeded)
    endif()
    set(file $<TARGET_FILE:${target}>)
    add_custom_command(TARGET ${target} POST_BUILD
      COMMAND ${CMAKE_OBJCOPY} --only-keep-debug ${file} ${file}.debug
      COMMAND ${CMAKE_OBJCOPY} ${strip} --remove-section=.comment --remove-section=.note
              --add-gnu-debuglink=${file}.debug ${file}
      COMMENT "Splitting the debug information off ${target}"
      VERBATIM)
  endforeach()
endfunction()
