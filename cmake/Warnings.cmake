add_compile_options(-Wall -Wextra -Wno-unused-parameter)
if(WIN32)
  # Unicode Win32 API, no min/max macros, Windows 10 API level.
  add_compile_definitions(UNICODE _UNICODE NOMINMAX WIN32_LEAN_AND_MEAN _WIN32_WINNT=0x0A00)
  # The game host and the DLLs it loads share the DLL forms of libstdc++, libgcc and
  # winpthread, shipped beside them in bin; the launcher links them statically; msvcrt is
  # always dynamic.
else()
  option(QZ7_SANITIZE "Build with AddressSanitizer and UndefinedBehaviorSanitizer" ON)
  option(QZ7_FUZZ "Build the libFuzzer targets (clang)" OFF)
  if(QZ7_SANITIZE)
    add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=all)
    add_link_options(-fsanitize=address,undefined)
  endif()
  if(QZ7_FUZZ)
    add_compile_options(-fsanitize=fuzzer-no-link)
  endif()
endif()
