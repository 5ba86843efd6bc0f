# The distribution folder as one target, and its manifest: every file of an installation
# with the build output or source file it comes from, so tests can assemble installations
# of their own instead of using the folder a user runs.
#
# Manifest lines, tab-separated: "folder <relative path>" or
# "file <relative path> <absolute source path>".

function(qz7_add_distribution)
  get_property(binaries GLOBAL PROPERTY QZ7_PRODUCT_BINARIES)

  # The C++ run-time DLLs, once, in bin beside the host and the modules that share them
  # (the launcher links them statically), stripped like the product's binaries.
  set(runtime_outputs "")
  foreach(dll ${QZ7_RUNTIME_DLLS})
    get_filename_component(name "${dll}" NAME)
    set(shipped "${QZ7_DIST_DIR}/bin/${name}")
    set(debug_file "${QZ7_DEBUG_DIR}/bin/${name}.debug")
    add_custom_command(OUTPUT "${shipped}" "${debug_file}"
      COMMAND "${CMAKE_COMMAND}" -E make_directory "${QZ7_DIST_DIR}/bin" "${QZ7_DEBUG_DIR}/bin"
      COMMAND "${CMAKE_OBJCOPY}" --only-keep-debug "${dll}" "${debug_file}"
      COMMAND "${CMAKE_OBJCOPY}" --strip-debug "--add-gnu-debuglink=${debug_file}" "${dll}" "${shipped}"
      DEPENDS "${dll}"
      COMMENT "Copying ${name} into the distribution folder"
      VERBATIM)
    list(APPEND runtime_outputs "${shipped}")
  endforeach()
  add_custom_target(qz7_dist_runtime ALL DEPENDS ${runtime_outputs})

  add_custom_target(qz7_dist)
  add_dependencies(qz7_dist QZ7Launcher qz7_dist_files qz7_dist_folders qz7_dist_runtime ${binaries})

  set(lines "")
  foreach(folder ${QZ7_DIST_FOLDERS})
    list(APPEND lines "folder\t${folder}")
  endforeach()
  list(APPEND lines "file\tQZ7Launcher.exe\t$<TARGET_FILE:QZ7Launcher>")
  foreach(target ${binaries})
    list(APPEND lines "file\tbin/$<TARGET_FILE_NAME:${target}>\t$<TARGET_FILE:${target}>")
  endforeach()
  foreach(dll ${QZ7_RUNTIME_DLLS})
    get_filename_component(name "${dll}" NAME)
    list(APPEND lines "file\tbin/${name}\t${QZ7_DIST_DIR}/bin/${name}")
  endforeach()
  foreach(file ${QZ7_DIST_FILES})
    list(APPEND lines "file\t${file}\t${QZ7_DIST_SOURCE_DIR}/${file}")
  endforeach()
  list(JOIN lines "\n" content)
  file(GENERATE OUTPUT "${QZ7_DIST_MANIFEST}" CONTENT "${content}\n")
endfunction()
