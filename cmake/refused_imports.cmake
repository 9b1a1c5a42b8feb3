# A shipped exe is built without exceptions, and its link fails when it imports
# the unwinder or a thread start all the same: a throw point of the library
# that no hook in library_hooks_win.cpp replaces (an empty std::function, a
# system_error, ...) links the exception runtime back in. The check names the
# import and, from the link map, the archive member that pulled it in.
find_program(FR_LINK_CHECK_PYTHON3 NAMES python3 python REQUIRED)
set(FR_REFUSED_IMPORTS_SCRIPT "${CMAKE_CURRENT_LIST_DIR}/../tools/refused_imports.py")

# Links `target` with a map beside it (also read by the release archive's
# notices) and checks its imports after every link.
function(fr_refuse_exception_runtime target)
  set(map "${CMAKE_CURRENT_BINARY_DIR}/${target}.map")
  target_link_options(${target} PRIVATE "-Wl,-Map=${map}")
  set_property(TARGET ${target} APPEND PROPERTY ADDITIONAL_CLEAN_FILES "${map}")
  # A changed check links again, and so checks again.
  get_filename_component(tools "${FR_REFUSED_IMPORTS_SCRIPT}" DIRECTORY)
  set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS
    "${FR_REFUSED_IMPORTS_SCRIPT}" "${tools}/pe_image.py")
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND "${FR_LINK_CHECK_PYTHON3}" "${FR_REFUSED_IMPORTS_SCRIPT}" --map "${map}"
            "$<TARGET_FILE:${target}>"
    VERBATIM)
endfunction()
