# Each shipped exe is linked through tools/checked_link.py, which holds its
# imports to a reviewed list (imports/<exe>.txt): the link fails on any import
# not listed for this Debian release, naming it and, from the link map, the
# archive member that pulled it in. Built without exceptions, the exes list
# neither the unwinder nor a thread start, so a throw point of the library that
# no hook in library_hooks_win.cpp replaces fails the link too, and so does a
# throw point whose library member defines a hooked one again. The list's
# `@runtime` lines are held, both ways, to what the helper in
# src/win32/module_function.h loads in the sources linked into the exe.
find_program(FR_LINK_CHECK_PYTHON3 NAMES python3 python REQUIRED)
set(FR_CHECKED_LINK "${CMAKE_CURRENT_LIST_DIR}/../tools/checked_link.py")

# Links `target` with a map beside it (also read by the release archive's
# notices) and holds its imports and run-time loads to `list`. IMPORTS_ONLY
# leaves the loads out, for a target linked with another build's objects.
function(fr_check_imports target list)
  cmake_parse_arguments(PARSE_ARGV 2 arg "IMPORTS_ONLY" "" "")
  set(sources --sources "${CMAKE_SOURCE_DIR}" "${CMAKE_BINARY_DIR}")
  if(arg_IMPORTS_ONLY)
    set(sources)
  endif()
  if(TARGET runtime_loads)
    # The tree's own check first: a call outside the helper is named there.
    add_dependencies(${target} runtime_loads)
  endif()
  set(map "${CMAKE_CURRENT_BINARY_DIR}/${target}.map")
  target_link_options(${target} PRIVATE "-Wl,-Map=${map}")
  set_property(TARGET ${target} APPEND PROPERTY ADDITIONAL_CLEAN_FILES "${map}")
  # A changed list or check links again, and so checks again.
  get_filename_component(tools "${FR_CHECKED_LINK}" DIRECTORY)
  set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS "${list}" "${FR_CHECKED_LINK}"
    "${tools}/import_list.py" "${tools}/link_map.py" "${tools}/pe_image.py" "${tools}/runtime_loads.py")
  # -B: no __pycache__ written into the source tree.
  set_property(TARGET ${target} PROPERTY CXX_LINKER_LAUNCHER
    "${FR_LINK_CHECK_PYTHON3}" -B "${FR_CHECKED_LINK}" --list "${list}" ${sources} --)
endfunction()
