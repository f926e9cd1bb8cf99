# The Windows build (mingw-w64 under cmake/mingw-w64-x86_64.cmake, driven by
# scripts/build-windows.sh): the program, zivra.exe, and the test programs
# that run under Wine. No toolkit window, no dev server, fuzz targets or
# benchmarks. ZIVRA_WINDOWS_DEPS is the folder the build script fills with
# what Debian has no mingw package of: cpp-httplib's header, a folder that
# shows mingw nlohmann/json and nothing else of /usr/include, and googletest.

set(ZIVRA_WINDOWS_DEPS "${CMAKE_BINARY_DIR}/deps" CACHE PATH "Headers and googletest for the Windows build")

# Windows 10 APIs; UNICODE makes every Win32 macro its wide form.
add_compile_definitions(_WIN32_WINNT=0x0A00 WINVER=0x0A00 UNICODE _UNICODE NOMINMAX WIN32_LEAN_AND_MEAN)
# The C++ runtime goes in statically where it can; the build script still
# copies whatever DLL a program imports.
add_link_options(-static-libgcc -static-libstdc++)

# Every program carries the manifest that makes UTF-8 its ANSI code page.
enable_language(RC)
set(ZIVRA_MANIFEST_RC ${CMAKE_SOURCE_DIR}/cmake/zivra.rc)

add_library(zivra_windows_headers INTERFACE)
target_include_directories(zivra_windows_headers SYSTEM INTERFACE ${ZIVRA_WINDOWS_DEPS}/include)

# The platform layer alone: what the platform tests link, and the bottom of
# everything else.
add_library(zivra_platform STATIC
  ${CMAKE_SOURCE_DIR}/src/platform/platform_windows.cpp
  ${CMAKE_SOURCE_DIR}/src/platform/platform_windows_tray.cpp
  ${CMAKE_SOURCE_DIR}/src/platform/platform_windows_dialogs.cpp
  ${CMAKE_SOURCE_DIR}/src/platform/platform_portable.cpp
  ${CMAKE_SOURCE_DIR}/src/platform/platform_socket.cpp
  ${CMAKE_SOURCE_DIR}/src/platform/platform_common.cpp)
# Quoted includes only: Windows's own headers include <rpc.h>, which our
# src/bridge/rpc.h must not stand in for.
target_compile_options(zivra_platform PUBLIC "SHELL:-iquote ${CMAKE_SOURCE_DIR}/src")
target_link_libraries(zivra_platform PUBLIC shell32 ole32 uuid advapi32 crypt32 ws2_32 bcrypt user32)

enable_testing()
find_package(GTest REQUIRED)

# The platform layer's own tests. The second process of the mutex and
# process tests is the test program itself, started with a helper argument.
# The data folders (and the log their moves write to) come along: they sit
# in the platform layer's folder but build with the core library.
add_executable(platform_windows_test ${CMAKE_SOURCE_DIR}/tests/windows/platform_windows_test.cpp ${ZIVRA_MANIFEST_RC}
  ${CMAKE_SOURCE_DIR}/src/platform/data_folder.cpp ${CMAKE_SOURCE_DIR}/src/platform/log.cpp)
target_link_libraries(platform_windows_test PRIVATE zivra_platform GTest::gtest)
add_test(NAME platform_windows_test COMMAND platform_windows_test)
# What holds a file as a scanner does, for the tests of saves over a held
# file; the platform tests start it from their own folder.
add_executable(hold_file ${CMAKE_SOURCE_DIR}/tests/windows/hold_file.cpp)
target_link_options(hold_file PRIVATE -municode -static)
add_dependencies(platform_windows_test hold_file)
# One file dialog and its answer, for the test that drives the dialogs
# (tests/windows/run_file_dialog_check.sh).
add_executable(file_dialog_check ${CMAKE_SOURCE_DIR}/tests/windows/file_dialog_check.cpp ${ZIVRA_MANIFEST_RC})
target_link_libraries(file_dialog_check PRIVATE zivra_platform)

# The rest of the program needs the libgcrypt primitives and the WinHTTP
# transport; it is built once they are in the tree.
if(NOT EXISTS ${CMAKE_SOURCE_DIR}/src/crypto/crypto_prims_gcrypt.cpp OR
   NOT EXISTS ${CMAKE_SOURCE_DIR}/src/server/http_transport_winhttp.cpp)
  message(STATUS "Windows build: the platform layer and its tests only")
  return()
endif()

find_library(ZIVRA_GCRYPT gcrypt REQUIRED)
find_library(ZIVRA_GPG_ERROR gpg-error REQUIRED)

# Everything of src/ but the entry, the platform layer (built above), the
# Linux forms (platform_linux*.cpp: any Linux-only part goes in a file of that
# name), the toolkit window, libcurl and OpenSSL.
file(GLOB_RECURSE ZIVRA_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/src/*.cpp)
list(FILTER ZIVRA_SOURCES EXCLUDE REGEX
  "/(app/main|platform/platform_[a-z_]*|ui/webview_gtk|server/http_transport_curl|crypto/crypto_prims)\\.cpp$")
add_library(zivra_core STATIC ${ZIVRA_SOURCES})
target_compile_definitions(zivra_core PUBLIC
  ZIVRA_DEFAULT_SERVER="${ZIVRA_DEFAULT_SERVER}"
  ZIVRA_WEBVIEW2_DOWNLOAD_URL="${ZIVRA_WEBVIEW2_DOWNLOAD_URL}")
target_link_libraries(zivra_core PUBLIC zivra_platform zivra_windows_headers
  ${ZIVRA_GCRYPT} ${ZIVRA_GPG_ERROR} winhttp)

file(GLOB ZIVRA_PAGE_FILES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/page/*)
set(ZIVRA_PAGE_CPP ${CMAKE_BINARY_DIR}/page_files.cpp)
add_custom_command(
  OUTPUT ${ZIVRA_PAGE_CPP}
  COMMAND ${CMAKE_COMMAND} -DOUT=${ZIVRA_PAGE_CPP} -DDIR=${CMAKE_SOURCE_DIR}/page
          -P ${CMAKE_SOURCE_DIR}/cmake/embed_page.cmake
  DEPENDS ${ZIVRA_PAGE_FILES} ${CMAKE_SOURCE_DIR}/cmake/embed_page.cmake)
target_sources(zivra_core PRIVATE ${ZIVRA_PAGE_CPP})

# A windowed program: started from Explorer it opens no console; started
# from one, it writes there (platform::attachConsole).
add_executable(zivra WIN32 ${CMAKE_SOURCE_DIR}/src/app/main.cpp ${ZIVRA_MANIFEST_RC})
target_link_libraries(zivra PRIVATE zivra_core)
# zivra.com beside it: what a command prompt runs for "zivra", a console
# program that waits for zivra.exe and ends with its exit code. Static, so
# it needs no DLL of its own.
add_executable(zivra_console ${CMAKE_SOURCE_DIR}/packaging/windows/console_launcher.cpp)
set_target_properties(zivra_console PROPERTIES OUTPUT_NAME zivra SUFFIX .com)
target_link_options(zivra_console PRIVATE -municode -static -s)

# The platform-independent unit and golden tests, in one program. The list
# is the one place that says which of tests/ run on Windows: those that need
# no POSIX call, dev server or window.
set(ZIVRA_WINDOWS_TESTS base64 text media crypto_prims x3dh ratchet envelope payload vault_json rpc safety_number)
set(ZIVRA_WINDOWS_TEST_SOURCES)
foreach(name ${ZIVRA_WINDOWS_TESTS})
  list(APPEND ZIVRA_WINDOWS_TEST_SOURCES ${CMAKE_SOURCE_DIR}/tests/${name}_test.cpp)
endforeach()
add_executable(unit_windows_test ${ZIVRA_WINDOWS_TEST_SOURCES} ${ZIVRA_MANIFEST_RC}
  ${CMAKE_SOURCE_DIR}/tests/support/hex.cpp
  ${CMAKE_SOURCE_DIR}/tests/support/std_b64.cpp
  ${CMAKE_SOURCE_DIR}/tests/support/temp_dir.cpp)
target_compile_options(unit_windows_test PRIVATE "SHELL:-iquote ${CMAKE_SOURCE_DIR}/tests/support")
# As in the Linux build: the tests' own code, mostly GoogleTest's templates,
# is not worth -O3's compile time.
target_compile_options(unit_windows_test PRIVATE -O1)
target_link_libraries(unit_windows_test PRIVATE zivra_core GTest::gtest GTest::gtest_main)
add_test(NAME unit_windows_test COMMAND unit_windows_test)

# What the end-to-end test installs at a browser's place inside its Wine
# prefix: it records its arguments and stays until killed.
# Wholly static: it runs from a folder with no DLL of ours beside it.
add_executable(stand_in_browser ${CMAKE_SOURCE_DIR}/tests/windows/stand_in_browser.cpp)
target_link_options(stand_in_browser PRIVATE -municode -static)
