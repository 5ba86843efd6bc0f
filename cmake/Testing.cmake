# Test registration. Windows test programs run under Wine in one prefix inside the
# build folder, created and held by a ctest fixture before any test starts and stopped
# once every program in it has ended; a program that opens windows runs in a prefix of
# its own (wine-window-run). A test's result is its program's own exit code.
enable_testing()

if(WIN32)
  set(QZ7_OUT_DIR "${CMAKE_BINARY_DIR}/out")
  set(QZ7_DIST_DIR "${CMAKE_BINARY_DIR}/dist")
  set(QZ7_DIST_MANIFEST "${CMAKE_BINARY_DIR}/dist-manifest.txt")
  set(QZ7_WINEPREFIX "${CMAKE_BINARY_DIR}/wineprefix")
  # Runs a program and writes its exit code down before Wine can lose it (tests/runner).
  set(QZ7_EXIT_RECORDER "${QZ7_OUT_DIR}/exit_code_record.exe")
  configure_file("${PROJECT_SOURCE_DIR}/cmake/wine-run.in" "${CMAKE_BINARY_DIR}/wine-run"
                 @ONLY FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ
                 GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
  set(CMAKE_CROSSCOMPILING_EMULATOR "${CMAKE_BINARY_DIR}/wine-run")
  configure_file("${PROJECT_SOURCE_DIR}/cmake/wine-window-run.in" "${CMAKE_BINARY_DIR}/wine-window-run"
                 @ONLY FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ
                 GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

  # The C++ run-time DLLs lie beside the test programs (the distribution's copies are
  # made by qz7_add_distribution).
  set(QZ7_RUNTIME_DLLS "")
  foreach(dll libstdc++-6.dll libgcc_s_seh-1.dll libwinpthread-1.dll)
    execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=${dll}
                    OUTPUT_VARIABLE found OUTPUT_STRIP_TRAILING_WHITESPACE)
    if(NOT IS_ABSOLUTE "${found}")
      find_file(found_${dll} ${dll} PATHS /usr/x86_64-w64-mingw32/lib NO_DEFAULT_PATH REQUIRED)
      set(found "${found_${dll}}")
    endif()
    list(APPEND QZ7_RUNTIME_DLLS "${found}")
  endforeach()
  file(COPY ${QZ7_RUNTIME_DLLS} DESTINATION "${QZ7_OUT_DIR}")
  set(CMAKE_RUNTIME_OUTPUT_DIRECTORY "${QZ7_OUT_DIR}")

  # qz7_product_binary(<target>): built into the distribution's bin folder without its
  # debug information (kept in debug/bin); a DLL is also copied beside the test programs,
  # which load it from there.
  function(qz7_product_binary target)
    set_target_properties(${target} PROPERTIES RUNTIME_OUTPUT_DIRECTORY "${QZ7_DIST_DIR}/bin")
    set_property(GLOBAL APPEND PROPERTY QZ7_PRODUCT_BINARIES ${target})
    qz7_split_debug_info(${target} bin/)
    get_target_property(type ${target} TYPE)
    if(type STREQUAL "SHARED_LIBRARY")
      set_target_properties(${target} PROPERTIES PREFIX "")
      add_custom_command(TARGET ${target} POST_BUILD
                         COMMAND "${CMAKE_COMMAND}" -E copy_if_different "$<TARGET_FILE:${target}>" "${QZ7_OUT_DIR}")
    endif()
  endfunction()

  add_test(NAME wine_prefix_setup
           COMMAND "${PROJECT_SOURCE_DIR}/cmake/wine-prefix" "${QZ7_WINEPREFIX}" hold)
  set_tests_properties(wine_prefix_setup PROPERTIES FIXTURES_SETUP wine)
  add_test(NAME wine_prefix_cleanup
           COMMAND "${PROJECT_SOURCE_DIR}/cmake/wine-prefix" "${QZ7_WINEPREFIX}" stop)
  set_tests_properties(wine_prefix_cleanup PROPERTIES FIXTURES_CLEANUP wine)
endif()

# qz7_use_test_header(<target>): on Windows the test program takes GoogleTest, windows.h
# and the common standard headers from the tests' one precompiled header.
function(qz7_use_test_header target)
  if(WIN32)
    target_link_libraries(${target} PRIVATE GTest::gmock)
    target_precompile_headers(${target} REUSE_FROM qz7_test_header)
  endif()
endfunction()

# qz7_leave_end_mark(<target>...): the programs import qz7_end_mark.dll (tests/runner),
# which leaves the mark of a program's own end that the exit code recorder asks for
# beside an exit code 0.
function(qz7_leave_end_mark)
  foreach(target IN LISTS ARGN)
    target_link_libraries(${target} PRIVATE qz7_end_mark)
    target_link_options(${target} PRIVATE -Wl,--undefined=EndMarkImported)
  endforeach()
endfunction()

# qz7_leave_end_marks_here([EXCEPT <target>...]): qz7_leave_end_mark for every program
# the calling folder defines up to here.
function(qz7_leave_end_marks_here)
  cmake_parse_arguments(arg "" "" "EXCEPT" ${ARGN})
  get_directory_property(targets BUILDSYSTEM_TARGETS)
  foreach(target IN LISTS targets)
    get_target_property(type ${target} TYPE)
    if(type STREQUAL "EXECUTABLE" AND NOT target IN_LIST arg_EXCEPT)
      qz7_leave_end_mark(${target})
    endif()
  endforeach()
endfunction()

# qz7_add_gtest(<name> SOURCES ... LIBS ... [ENV VAR=VALUE ...])
# One test program per area, run as one ctest entry.
function(qz7_add_gtest name)
  cmake_parse_arguments(arg "" "" "SOURCES;LIBS;ENV" ${ARGN})
  add_executable(${name} ${arg_SOURCES})
  target_link_libraries(${name} PRIVATE ${arg_LIBS} GTest::gmock GTest::gtest_main)
  qz7_use_test_header(${name})
  qz7_register_test(${name} ${name} ENV ${arg_ENV})
endfunction()

# qz7_register_test(<test name> <target> [ENV VAR=VALUE ...] [ARGS ...])
function(qz7_register_test test target)
  cmake_parse_arguments(arg "" "" "ENV;ARGS" ${ARGN})
  add_test(NAME ${test} COMMAND ${target} ${arg_ARGS})
  set(env "QZ7_TEST_SOURCE_DIR=${PROJECT_SOURCE_DIR}" "QZ7_TEST_DIST_MANIFEST=${QZ7_DIST_MANIFEST}" ${arg_ENV})
  set_tests_properties(${test} PROPERTIES ENVIRONMENT "${env}" TIMEOUT 600)
  if(WIN32)
    set_tests_properties(${test} PROPERTIES FIXTURES_REQUIRED wine)
  endif()
endfunction()

# qz7_register_window_test(<target>): a Windows test program that opens windows, run
# under an Xvfb display and a Wine prefix of its own.
function(qz7_register_window_test target)
  add_test(NAME ${target} COMMAND "${CMAKE_BINARY_DIR}/wine-window-run" "$<TARGET_FILE:${target}>")
  set_tests_properties(${target} PROPERTIES
                       ENVIRONMENT "QZ7_TEST_SOURCE_DIR=${PROJECT_SOURCE_DIR};QZ7_TEST_DIST_MANIFEST=${QZ7_DIST_MANIFEST}"
                       TIMEOUT 600)
endfunction()

# qz7_register_script_test(<name> <script> [ARGS ...]): a test script that runs Windows
# programs under Wine itself (wine_recorded of tools/lib/recorded_run.sh).
function(qz7_register_script_test name script)
  cmake_parse_arguments(arg "" "" "ARGS" ${ARGN})
  add_test(NAME ${name} COMMAND bash "${script}" ${arg_ARGS})
  set_tests_properties(${name} PROPERTIES ENVIRONMENT "QZ7_EXIT_RECORDER=${QZ7_EXIT_RECORDER}" TIMEOUT 600)
endfunction()

# qz7_add_fuzz_target(<name> SOURCES ... LIBS ... [SEEDS <python script>])
# A libFuzzer program (fuzz preset only), run by ctest for QZ7_FUZZ_SECONDS with its
# corpus kept in the build folder; the seed script writes seed inputs into the corpus.
set(QZ7_FUZZ_SECONDS 30 CACHE STRING "Seconds each fuzz target runs under ctest")
function(qz7_add_fuzz_target name)
  if(NOT QZ7_FUZZ)
    return()
  endif()
  cmake_parse_arguments(arg "" "SEEDS" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${arg_SOURCES})
  target_link_libraries(${name} PRIVATE ${arg_LIBS})
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  set(corpus "${CMAKE_BINARY_DIR}/fuzz-corpus/${name}")
  file(MAKE_DIRECTORY "${corpus}")
  if(arg_SEEDS)
    add_custom_command(TARGET ${name} POST_BUILD COMMAND python3 "${arg_SEEDS}" "${corpus}")
  endif()
  add_test(NAME ${name} COMMAND ${name} -max_total_time=${QZ7_FUZZ_SECONDS} -timeout=10 -rss_limit_mb=4096
                                -print_final_stats=1 "${corpus}")
  set_tests_properties(${name} PROPERTIES LABELS fuzz TIMEOUT 900)
endfunction()
