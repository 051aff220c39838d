# cpp-httplib for a cross build: Debian's libcpp-httplib-dev is a split header
# with a shared library built for this host, so the board's mivo-scope
# compiles the library's own header (header-only, as its authors ship it)
# from Debian's source package instead, fetched once into the build tree at
# configure time (apt-get source; it needs a deb-src entry, which
# scripts/board-toolchain.sh adds). Defines the target mivo_httplib, or
# leaves it undefined with a message.
set(mivo_httplib_dir ${CMAKE_BINARY_DIR}/cpp-httplib-source)
file(GLOB mivo_httplib_header ${mivo_httplib_dir}/cpp-httplib-*/httplib.h)
if(NOT mivo_httplib_header)
  file(MAKE_DIRECTORY ${mivo_httplib_dir})
  execute_process(COMMAND apt-get source cpp-httplib WORKING_DIRECTORY ${mivo_httplib_dir}
    RESULT_VARIABLE result OUTPUT_QUIET ERROR_VARIABLE error)
  file(GLOB mivo_httplib_header ${mivo_httplib_dir}/cpp-httplib-*/httplib.h)
endif()
if(NOT mivo_httplib_header)
  message(STATUS "mivo-scope not built for the board: apt-get source cpp-httplib gave no httplib.h (${error})")
  return()
endif()
# Only the header on the compiler's path, not the rest of the source tree.
set(mivo_httplib_include ${mivo_httplib_dir}/include)
file(MAKE_DIRECTORY ${mivo_httplib_include})
file(COPY_FILE ${mivo_httplib_header} ${mivo_httplib_include}/httplib.h ONLY_IF_DIFFERENT)
add_library(mivo_httplib INTERFACE)
target_include_directories(mivo_httplib SYSTEM INTERFACE ${mivo_httplib_include})
# poll() rather than select(): no limit on the descriptor's number.
target_compile_definitions(mivo_httplib INTERFACE CPPHTTPLIB_USE_POLL)
find_package(Threads REQUIRED)
target_link_libraries(mivo_httplib INTERFACE Threads::Threads)
