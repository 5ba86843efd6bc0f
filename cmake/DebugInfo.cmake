# Debug information of the Windows build: function names and line tables (level 1) in
# DWARF 4. Wine's dbghelp, which names the frames of the abort-stack log and of winedbg's
# backtraces, reads DWARF up to version 4 only, and crashes on the full type information
# of some of our code (nlohmann::json::parse); level 1 carries no types.
if(WIN32)
  add_compile_options("$<$<CONFIG:Debug,RelWithDebInfo>:-gdwarf-4;-g1>")
endif()

# Shipped binaries carry no DWARF debug information. Each one's is kept in debug/ of the
# build folder, under the binary's path in an installation with ".debug" appended
# (debug/bin/qz7_main_native.dll.debug), and the binary names that file in its
# .gnu_debuglink section: gdb and Wine's dbghelp read it when it lies beside the binary or
# in a ".debug" folder beside it. The binary keeps its COFF symbol table.
set(QZ7_DEBUG_DIR "${CMAKE_BINARY_DIR}/debug")

# qz7_split_debug_info(<target> <folder>): strips the target's binary after each link,
# keeping its debug information in debug/<folder> ("" for the installation root, "bin/").
function(qz7_split_debug_info target folder)
  set(debug_file "${QZ7_DEBUG_DIR}/${folder}$<TARGET_FILE_NAME:${target}>.debug")
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND "${CMAKE_COMMAND}" -E make_directory "${QZ7_DEBUG_DIR}/${folder}"
    COMMAND "${CMAKE_OBJCOPY}" --only-keep-debug "$<TARGET_FILE:${target}>" "${debug_file}"
    COMMAND "${CMAKE_OBJCOPY}" --strip-debug "--add-gnu-debuglink=${debug_file}" "$<TARGET_FILE:${target}>"
    VERBATIM)
endfunction()
