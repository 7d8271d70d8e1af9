# Every outside library, found once, as imported targets the modules link to.
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(nlohmann_json REQUIRED)
find_package(fmt REQUIRED)
find_package(spdlog REQUIRED)
find_package(GTest REQUIRED)
find_package(benchmark REQUIRED)

pkg_check_modules(GTK3 REQUIRED IMPORTED_TARGET gtk+-3.0)
pkg_check_modules(WEBKIT REQUIRED IMPORTED_TARGET webkit2gtk-4.1)
pkg_check_modules(APPINDICATOR REQUIRED IMPORTED_TARGET ayatana-appindicator3-0.1)
pkg_check_modules(CURL REQUIRED IMPORTED_TARGET libcurl)
pkg_check_modules(GNUTLS REQUIRED IMPORTED_TARGET gnutls)
pkg_check_modules(PCRE2 REQUIRED IMPORTED_TARGET libpcre2-8)
pkg_check_modules(SQLITE3 REQUIRED IMPORTED_TARGET sqlite3)
pkg_check_modules(GMIME REQUIRED IMPORTED_TARGET gmime-3.0)
pkg_check_modules(ETPAN REQUIRED IMPORTED_TARGET libetpan)
# Debian's libetpan.pc passes on its own build's "-specs=.../no-pie-link.specs", which would
# link the program as a position-dependent executable: drop it.
foreach(property INTERFACE_LINK_OPTIONS INTERFACE_LINK_LIBRARIES)
  get_target_property(etpan_flags PkgConfig::ETPAN ${property})
  if(etpan_flags)
    list(FILTER etpan_flags EXCLUDE REGEX "no-pie-link\\.specs")
    set_target_properties(PkgConfig::ETPAN PROPERTIES ${property} "${etpan_flags}")
  endif()
endforeach()
pkg_check_modules(SECRET REQUIRED IMPORTED_TARGET libsecret-1)
pkg_check_modules(GIO REQUIRED IMPORTED_TARGET gio-2.0)
pkg_check_modules(SODIUM REQUIRED IMPORTED_TARGET libsodium)
pkg_check_modules(OPENSSL REQUIRED IMPORTED_TARGET openssl)

# Standalone Asio is header-only. Whether it allocates aligned memory with std::aligned_alloc
# depends, unless set here, on whether a standard header came before Asio's in the translation
# unit: two units could then pair one unit's allocation with the other's release.
add_library(asio INTERFACE)
target_compile_definitions(asio INTERFACE ASIO_STANDALONE ASIO_NO_DEPRECATED ASIO_HAS_STD_ALIGNED_ALLOC=1)
target_link_libraries(asio INTERFACE Threads::Threads)
# Asio 1.22 looks for clang's coroutines under <experimental/coroutine>, which libstdc++ lacks;
# the standard ones are there (the fuzz targets are built with clang).
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  target_compile_definitions(asio INTERFACE ASIO_HAS_CO_AWAIT=1 ASIO_HAS_STD_COROUTINE=1)
endif()

# cpp-httplib with TLS, for the test servers only. Debian ships it as a compiled library
# (built with OpenSSL, zlib and brotli): its pkg-config flags must match the header's.
pkg_check_modules(HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
add_library(httplib_tls INTERFACE)
target_compile_definitions(httplib_tls INTERFACE CPPHTTPLIB_OPENSSL_SUPPORT)
target_link_libraries(httplib_tls INTERFACE PkgConfig::HTTPLIB PkgConfig::OPENSSL Threads::Threads)

# The HTML parser: Nokogiri's maintained fork of gumbo (Apache-2.0), which stops a tree at a
# depth of our choosing (GumboOptions::max_tree_depth) instead of slowing down with it, built
# here as a static library from the sources of Debian's package ruby-nokogiri, which
# scripts/install-deps fetches into this folder.
if(DEFINED ENV{TAVRINCO_DEPS_DIR})
  set(deps_default "$ENV{TAVRINCO_DEPS_DIR}")
elseif(DEFINED ENV{XDG_CACHE_HOME})
  set(deps_default "$ENV{XDG_CACHE_HOME}/tavrinco-build-deps")
else()
  set(deps_default "$ENV{HOME}/.cache/tavrinco-build-deps")
endif()
set(TAVRINCO_DEPS_DIR "${deps_default}" CACHE PATH "Folder of the sources scripts/install-deps fetches (outside the tree)")
# Keep in step with scripts/install-deps.
set(TAVRINCO_GUMBO_PACKAGE ruby-nokogiri-1.13.10+dfsg)
set(gumbo_dir "${TAVRINCO_DEPS_DIR}/${TAVRINCO_GUMBO_PACKAGE}/gumbo-parser/src")
if(NOT EXISTS "${gumbo_dir}/parser.c")
  message(FATAL_ERROR "The HTML parser's sources are missing from ${gumbo_dir}: run scripts/install-deps "
                      "(or set TAVRINCO_DEPS_DIR to the folder it fetched them into)")
endif()
# The object list of the fork's own Makefile.
set(gumbo_sources ascii attribute char_ref error foreign_attrs parser string_buffer string_piece svg_attrs
    svg_tags tag tag_lookup token_buffer tokenizer utf8 util vector)
list(REMOVE_ITEM gumbo_sources tokenizer)
list(TRANSFORM gumbo_sources PREPEND "${gumbo_dir}/")
list(TRANSFORM gumbo_sources APPEND ".c")
# One fix to the tokenizer: a tag cut off by the end of the text (`<x-y a=b` at the end) is
# abandoned without freeing its name when the name is not a known tag's, and a name can be as
# long as the text. The copy in the build folder frees it.
file(READ "${gumbo_dir}/tokenizer.c" tokenizer_text)
set(abandon_before "  gumbo_free(tag_state->_attributes.data);\n  mark_tag_state_as_empty(tag_state);\n")
set(abandon_after "  gumbo_free(tag_state->_attributes.data);\n  gumbo_free((void*) tag_state->_name);\n  mark_tag_state_as_empty(tag_state);\n")
string(FIND "${tokenizer_text}" "${abandon_before}" abandon_at)
if(abandon_at EQUAL -1)
  message(FATAL_ERROR "${gumbo_dir}/tokenizer.c is not the one the fix to abandon_current_tag was made for")
endif()
string(REPLACE "${abandon_before}" "${abandon_after}" tokenizer_text "${tokenizer_text}")
file(WRITE "${PROJECT_BINARY_DIR}/gumbo-src/tokenizer.c.new" "${tokenizer_text}")
configure_file("${PROJECT_BINARY_DIR}/gumbo-src/tokenizer.c.new" "${PROJECT_BINARY_DIR}/gumbo-src/tokenizer.c" COPYONLY)
list(APPEND gumbo_sources "${PROJECT_BINARY_DIR}/gumbo-src/tokenizer.c")
add_library(gumbo STATIC ${gumbo_sources})
target_include_directories(gumbo PRIVATE "${gumbo_dir}")
set_target_properties(gumbo PROPERTIES C_STANDARD 99 C_EXTENSIONS OFF POSITION_INDEPENDENT_CODE ON)
# Its assertions stay on in every build type, as upstream runs and fuzzes it: a broken invariant
# stops the parse rather than letting it go on in a state nobody has tested.
target_compile_options(gumbo PRIVATE -UNDEBUG -w)
# Only the public header is seen by our code, from a folder of its own (the sources' folder
# also holds headers named like ours: util.h, utf8.h, error.h).
configure_file("${gumbo_dir}/gumbo.h" "${PROJECT_BINARY_DIR}/gumbo-include/gumbo.h" COPYONLY)
target_include_directories(gumbo SYSTEM INTERFACE "${PROJECT_BINARY_DIR}/gumbo-include")
