# Small helpers that keep each folder's CMakeLists.txt to a few lines.

# Adds each listed folder that has a CMakeLists.txt of its own.
function(orvex_subdirs)
  foreach(dir ${ARGN})
    if(EXISTS ${CMAKE_SOURCE_DIR}/${dir}/CMakeLists.txt)
      add_subdirectory(${CMAKE_SOURCE_DIR}/${dir} ${CMAKE_BINARY_DIR}/${dir})
    endif()
  endforeach()
endfunction()

# orvex_library(NAME [DEPS ...]): one static library made of every .cpp of the
# calling folder. Headers are included as "folder/file.h" from the tree's top.
function(orvex_library name)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  if(NOT sources)
    # A folder whose sources are still to come: headers only.
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${CMAKE_SOURCE_DIR})
    target_link_libraries(${name} INTERFACE ${ARG_DEPS})
    return()
  endif()
  add_library(${name} STATIC ${sources})
  target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC ${ARG_DEPS})
  target_compile_definitions(${name} PRIVATE ORVEX_VERSION="${PROJECT_VERSION}")
endfunction()

# orvex_program(NAME SOURCES ... DEPS ...): a program in build/bin.
function(orvex_program name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS})
endfunction()

# orvex_tests(DEPS ...): one test executable per *_test.cpp of the calling
# folder, each registered with CTest under "<folder>.<file>". Tests find the
# programs through ORVEX_BIN_DIR and fixtures through ORVEX_SOURCE_DIR.
function(orvex_tests)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR}/tests ${CMAKE_CURRENT_SOURCE_DIR})
  string(REPLACE "/" "_" prefix ${rel})
  foreach(src ${tests})
    get_filename_component(base ${src} NAME_WE)
    set(target ${prefix}_${base})
    add_executable(${target} ${src})
    set_target_properties(${target} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
    target_link_libraries(${target} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
    target_compile_definitions(${target} PRIVATE
      ORVEX_BIN_DIR="${ORVEX_BIN_DIR}" ORVEX_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
    add_test(NAME ${rel}.${base} COMMAND ${target})
    set_tests_properties(${rel}.${base} PROPERTIES TIMEOUT 600)
  endforeach()
endfunction()

# orvex_benchmarks(DEPS ...): one benchmark program per *_bench.cpp.
function(orvex_benchmarks)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB benches CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_bench.cpp)
  foreach(src ${benches})
    get_filename_component(base ${src} NAME_WE)
    add_executable(bench_${base} ${src})
    set_target_properties(bench_${base} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
    target_link_libraries(bench_${base} PRIVATE ${ARG_DEPS} benchmark::benchmark benchmark::benchmark_main)
    target_compile_definitions(bench_${base} PRIVATE
      ORVEX_BIN_DIR="${ORVEX_BIN_DIR}" ORVEX_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
  endforeach()
endfunction()
