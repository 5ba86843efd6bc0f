# Debug information of the Windows build: function names and line tables (level 1) in
# DWARF 4. Wine's dbghelp, which names the frames of the abort-stack log and of winedbg's
# backtraces, reads DWARF up to version 4 only, and crashes on the full type information
# of some of our code (nlohmann::json::parse); level 1 carries no types.
if(WIN32)
  add_compile_options("$<$<CONFIG:Debug,RelWithDebInfo>:-gdwarf-4;-g1>")
endif()
