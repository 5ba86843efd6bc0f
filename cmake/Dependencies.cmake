# Third-party code, all from Debian's packages (Dear ImGui, FreeType and Nettle from their
# Debian source packages, unpacked into .cache/ by tools/bootstrap). Heavy headers are
# compiled once here.

set(QZ7_IMGUI_DIR "${PROJECT_SOURCE_DIR}/.cache/imgui" CACHE PATH "Dear ImGui 1.86 source folder")
set(QZ7_FREETYPE_DIR "${PROJECT_SOURCE_DIR}/.cache/freetype" CACHE PATH "FreeType source folder")
set(QZ7_NETTLE_DIR "${PROJECT_SOURCE_DIR}/.cache/nettle" CACHE PATH "Nettle source folder")
set(QZ7_GTEST_DIR "/usr/src/googletest" CACHE PATH "GoogleTest source folder")

# Only these headers of the Linux include tree reach the Windows build.
set(QZ7_STAGED_INCLUDE "${CMAKE_BINARY_DIR}/staged-include")
file(MAKE_DIRECTORY "${QZ7_STAGED_INCLUDE}")
foreach(dir spdlog fmt nlohmann stb)
  if(NOT EXISTS "${QZ7_STAGED_INCLUDE}/${dir}")
    file(CREATE_LINK "/usr/include/${dir}" "${QZ7_STAGED_INCLUDE}/${dir}" SYMBOLIC)
  endif()
endforeach()

add_library(qz7_third_party_headers INTERFACE)
target_include_directories(qz7_third_party_headers SYSTEM INTERFACE "${QZ7_STAGED_INCLUDE}")

# stb: the stb_image decoder (PNG, zlib inflate) compiled once.
add_library(qz7_stb STATIC EXCLUDE_FROM_ALL cmake/deps/stb_impl.c)
target_link_libraries(qz7_stb PUBLIC qz7_third_party_headers)

# FreeType for TrueType fonts drawn in grey levels, nothing else: no compressed, SVG,
# bitmap-only or PostScript fonts, no zlib, PNG, bzip2, Brotli or HarfBuzz.
if(NOT EXISTS "${QZ7_FREETYPE_DIR}/include/ft2build.h")
  message(FATAL_ERROR "FreeType source missing in ${QZ7_FREETYPE_DIR}: run tools/bootstrap")
endif()
set(QZ7_FREETYPE_SOURCES
  base/ftbase.c base/ftbitmap.c base/ftdebug.c base/ftinit.c base/ftsynth.c base/ftsystem.c
  sfnt/sfnt.c smooth/smooth.c truetype/truetype.c)
list(TRANSFORM QZ7_FREETYPE_SOURCES PREPEND "${QZ7_FREETYPE_DIR}/src/")
add_library(qz7_freetype STATIC EXCLUDE_FROM_ALL ${QZ7_FREETYPE_SOURCES})
target_include_directories(qz7_freetype SYSTEM PUBLIC "${PROJECT_SOURCE_DIR}/cmake/deps/freetype" "${QZ7_FREETYPE_DIR}/include")
target_compile_definitions(qz7_freetype PUBLIC "FT_CONFIG_OPTIONS_H=\"qz7_ftoption.h\""
                           PRIVATE FT2_BUILD_LIBRARY "FT_CONFIG_MODULES_H=\"qz7_ftmodule.h\"")
target_compile_options(qz7_freetype PRIVATE -w)
set_target_properties(qz7_freetype PROPERTIES COMPILE_WARNING_AS_ERROR OFF)

# Nettle's SHA-1 and nothing else of Nettle, for the content package's block hashes: its C
# front end and portable compression, and the compression of the SHA extensions (its
# x86-64 assembly through m4), taken at run time where the processor has them
# (cmake/deps/nettle/qz7_sha1_compress.cpp).
if(NOT EXISTS "${QZ7_NETTLE_DIR}/sha1.h")
  message(FATAL_ERROR "Nettle source missing in ${QZ7_NETTLE_DIR}: run tools/bootstrap")
endif()
find_program(QZ7_M4 m4 REQUIRED)
enable_language(ASM)
set(QZ7_NETTLE_BUILD "${CMAKE_BINARY_DIR}/nettle")
if(WIN32)
  set(QZ7_NETTLE_ELF no)
  set(QZ7_NETTLE_COFF yes)
  set(QZ7_NETTLE_STACK_NOTE "")
else()
  set(QZ7_NETTLE_ELF yes)
  set(QZ7_NETTLE_COFF no)
  set(QZ7_NETTLE_STACK_NOTE ".section .note.GNU-stack,\"\",%progbits")
endif()
configure_file(cmake/deps/nettle/config.m4.in "${QZ7_NETTLE_BUILD}/config.m4" @ONLY)
set(QZ7_NETTLE_SHA_NI_ASM "${QZ7_NETTLE_BUILD}/sha1-compress-sha_ni.s")
set(QZ7_NETTLE_M4_INPUTS "${QZ7_NETTLE_DIR}/asm.m4" "${QZ7_NETTLE_BUILD}/config.m4"
    "${QZ7_NETTLE_DIR}/x86_64/machine.m4" "${QZ7_NETTLE_DIR}/x86_64/fat/sha1-compress-2.asm")
add_custom_command(OUTPUT "${QZ7_NETTLE_SHA_NI_ASM}"
  COMMAND "${CMAKE_COMMAND}" "-DM4=${QZ7_M4}" "-DOUTPUT=${QZ7_NETTLE_SHA_NI_ASM}"
          "-DINPUTS=${QZ7_NETTLE_M4_INPUTS}" -P "${PROJECT_SOURCE_DIR}/cmake/deps/nettle/m4_asm.cmake"
  DEPENDS ${QZ7_NETTLE_M4_INPUTS} "${QZ7_NETTLE_DIR}/x86_64/sha_ni/sha1-compress.asm"
          "${PROJECT_SOURCE_DIR}/cmake/deps/nettle/m4_asm.cmake"
  VERBATIM)
set(QZ7_NETTLE_SOURCES "${QZ7_NETTLE_DIR}/sha1.c" "${QZ7_NETTLE_DIR}/sha1-compress.c" "${QZ7_NETTLE_DIR}/write-be32.c"
    "${QZ7_NETTLE_SHA_NI_ASM}")
set_source_files_properties(${QZ7_NETTLE_SOURCES} PROPERTIES COMPILE_OPTIONS -w)
# The headers are included as <nettle/...>, as an installed Nettle's are.
file(MAKE_DIRECTORY "${QZ7_NETTLE_BUILD}/include")
if(NOT EXISTS "${QZ7_NETTLE_BUILD}/include/nettle")
  file(CREATE_LINK "${QZ7_NETTLE_DIR}" "${QZ7_NETTLE_BUILD}/include/nettle" SYMBOLIC)
endif()
add_library(qz7_sha1 STATIC EXCLUDE_FROM_ALL ${QZ7_NETTLE_SOURCES} cmake/deps/nettle/qz7_sha1_compress.cpp)
target_include_directories(qz7_sha1 SYSTEM PUBLIC "${QZ7_NETTLE_BUILD}/include")
target_include_directories(qz7_sha1 PRIVATE "${PROJECT_SOURCE_DIR}/cmake/deps/nettle")
target_compile_definitions(qz7_sha1 PRIVATE HAVE_CONFIG_H)

# Every build of Dear ImGui draws its fonts with its FreeType font builder, not with
# stb_truetype, which trusts the offsets inside a font's tables.
set(QZ7_IMGUI_SOURCES
  "${QZ7_IMGUI_DIR}/imgui.cpp" "${QZ7_IMGUI_DIR}/imgui_draw.cpp"
  "${QZ7_IMGUI_DIR}/imgui_tables.cpp" "${QZ7_IMGUI_DIR}/imgui_widgets.cpp"
  "${QZ7_IMGUI_DIR}/misc/freetype/imgui_freetype.cpp")
add_library(qz7_imgui_freetype INTERFACE)
target_include_directories(qz7_imgui_freetype SYSTEM INTERFACE "${QZ7_IMGUI_DIR}/misc/freetype")
target_compile_definitions(qz7_imgui_freetype INTERFACE IMGUI_ENABLE_FREETYPE)
target_link_libraries(qz7_imgui_freetype INTERFACE qz7_freetype)

if(NOT EXISTS "${QZ7_IMGUI_DIR}/imgui.h")
  message(FATAL_ERROR "Dear ImGui source missing in ${QZ7_IMGUI_DIR}: run tools/bootstrap")
endif()

if(NOT WIN32)
  # Dear ImGui's core for the portable tests and fuzz targets.
  add_library(qz7_imgui_core STATIC EXCLUDE_FROM_ALL ${QZ7_IMGUI_SOURCES})
  target_include_directories(qz7_imgui_core SYSTEM PUBLIC "${QZ7_IMGUI_DIR}")
  target_compile_options(qz7_imgui_core PRIVATE -w)
  target_link_libraries(qz7_imgui_core PUBLIC qz7_imgui_freetype)
  set_target_properties(qz7_imgui_core PROPERTIES COMPILE_WARNING_AS_ERROR OFF)
endif()

if(WIN32)
  # fmt and spdlog compiled once into one static library. File sinks take UTF-16 paths
  # and open them with the wide-character file functions (any installation path).
  add_library(qz7_logging STATIC EXCLUDE_FROM_ALL cmake/deps/fmt_impl.cpp cmake/deps/spdlog_impl.cpp)
  target_compile_definitions(qz7_logging PUBLIC SPDLOG_COMPILED_LIB SPDLOG_WCHAR_FILENAMES)
  target_link_libraries(qz7_logging PUBLIC qz7_third_party_headers)

  # Dear ImGui core with the Win32 and Direct3D 11 back-ends.
  set(QZ7_IMGUI_BACKEND_SOURCES
    "${QZ7_IMGUI_DIR}/backends/imgui_impl_win32.cpp" "${QZ7_IMGUI_DIR}/backends/imgui_impl_dx11.cpp")
  add_library(qz7_imgui STATIC EXCLUDE_FROM_ALL ${QZ7_IMGUI_SOURCES} ${QZ7_IMGUI_BACKEND_SOURCES})
  target_include_directories(qz7_imgui SYSTEM PUBLIC "${QZ7_IMGUI_DIR}" "${QZ7_IMGUI_DIR}/backends")
  target_compile_options(qz7_imgui PRIVATE -w)
  target_link_libraries(qz7_imgui PUBLIC qz7_imgui_freetype d3d11 d3dcompiler dxgi dwmapi imm32 gdi32)
endif()

# GoogleTest, built for the current toolchain.
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
add_subdirectory("${QZ7_GTEST_DIR}" "${CMAKE_BINARY_DIR}/googletest" EXCLUDE_FROM_ALL SYSTEM)
# Warnings in third-party sources never fail the build (the presets make ours errors).
set_target_properties(gtest gtest_main gmock gmock_main PROPERTIES COMPILE_WARNING_AS_ERROR OFF)
