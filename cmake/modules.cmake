# One static library per source folder: tv_<folder>, built from every .cpp in it.
function(tavrinco_module name)
  cmake_parse_arguments(M "" "" "DEPS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  add_library(tv_${name} STATIC ${sources})
  target_include_directories(tv_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src ${PROJECT_BINARY_DIR}/generated)
  target_link_libraries(tv_${name} PUBLIC ${M_DEPS})
endfunction()

# One test program per folder under tests/<kind>/<name>: it links the module named by the
# folder's name up to its first "-" (tests/unit/citius-html links tv_citius), or the whole
# core when no such module exists, and registers its cases with the label <kind>.
function(tavrinco_test_folder kind dir)
  get_filename_component(name ${dir} NAME)
  string(REGEX REPLACE "-.*$" "" module ${name})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${dir}/*.cpp)
  if(NOT sources)
    return()
  endif()
  set(exe ${kind}_${name})
  add_executable(${exe} ${sources})
  if(TARGET tv_${module})
    target_link_libraries(${exe} PRIVATE tv_${module})
  else()
    target_link_libraries(${exe} PRIVATE tavrinco_core)
  endif()
  target_link_libraries(${exe} PRIVATE tv_testsupport GTest::gmock GTest::gtest_main)
  target_compile_definitions(${exe} PRIVATE
    TAVRINCO_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
    TAVRINCO_FIXTURES="${PROJECT_SOURCE_DIR}/tests/fixtures"
    TAVRINCO_BINARY="$<TARGET_FILE:tavrinco>")
  set(properties LABELS ${kind} TIMEOUT 300)
  if(kind STREQUAL "slow")
    # They build release packages of the program: scripts/test --slow runs them.
    set(properties LABELS ${kind} TIMEOUT 3600)
  endif()
  if(kind STREQUAL "e2e")
    # These drive the built program: build it with them.
    add_dependencies(${exe} tavrinco)
    # One program instance at a time: the machine's memory and processors are shared by the
    # web views of all that run at once, and an ordinary user's share the development port.
    list(APPEND properties RESOURCE_LOCK tavrinco_e2e)
  endif()
  gtest_discover_tests(${exe} PROPERTIES ${properties} DISCOVERY_TIMEOUT 60 DISCOVERY_MODE PRE_TEST)
endfunction()

# Compiles the text file INPUT (SQL, JavaScript) into TARGET: the generated file
# tavrinco/<OUTPUT_NAME> holds it as one raw string literal, for a source to #include.
function(tavrinco_embed_text target input output_name)
  set(output ${PROJECT_BINARY_DIR}/generated/tavrinco/${output_name})
  add_custom_command(
    OUTPUT ${output}
    COMMAND ${CMAKE_COMMAND} -DINPUT=${input} -DOUTPUT=${output} -P ${PROJECT_SOURCE_DIR}/cmake/embed_text.cmake
    DEPENDS ${input} ${PROJECT_SOURCE_DIR}/cmake/embed_text.cmake
    COMMENT "Compiling in ${output_name}"
    VERBATIM)
  target_sources(${target} PRIVATE ${output})
endfunction()
