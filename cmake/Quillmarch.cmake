# Project-wide compile options and the helpers every folder uses.

set(QM_WARNINGS -Wall -Wextra -Wpedantic -Wno-missing-field-initializers)
if(QM_WERROR)
  list(APPEND QM_WARNINGS -Werror)
endif()

if(QM_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()
if(QM_TSAN)
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
endif()

# Asio is used standalone and without exceptions crossing our modules.
add_compile_definitions(ASIO_STANDALONE ASIO_NO_DEPRECATED)

# Adds every direct subfolder of DIR that has its own CMakeLists.txt, in name order.
function(qm_add_subdirectories dir)
  file(GLOB children LIST_DIRECTORIES true RELATIVE ${CMAKE_CURRENT_SOURCE_DIR}/${dir}
       ${CMAKE_CURRENT_SOURCE_DIR}/${dir}/*)
  list(SORT children)
  foreach(child ${children})
    if(IS_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/${dir}/${child}
       AND EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${dir}/${child}/CMakeLists.txt)
      add_subdirectory(${dir}/${child})
    endif()
  endforeach()
endfunction()

# qm_library(NAME SOURCES a.cpp ... DEPS target ...)
# One library target per source folder; DEPS are the only targets it may use.
function(qm_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  if(NOT ARG_SOURCES)
    # A folder whose sources are still to come: headers only.
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR})
    target_link_libraries(${name} INTERFACE ${ARG_DEPS})
    return()
  endif()
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR})
  target_compile_options(${name} PRIVATE ${QM_WARNINGS})
  target_link_libraries(${name} PUBLIC ${ARG_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
endfunction()

# qm_test(NAME SOURCES a_test.cpp ... DEPS target ... [LABELS l ...] [TIMEOUT s] [X11]
#         [ENVIRONMENT VAR=value ...])
# A GoogleTest program whose cases become separate CTest tests, so ctest -j runs them in parallel.
# A test labelled "tsan" also runs in the ThreadSanitizer build (scripts/test builds it).
# X11: every test case runs with an X server of its own (scripts/lib/with-xvfb).
function(qm_test name)
  cmake_parse_arguments(ARG "X11" "TIMEOUT" "SOURCES;DEPS;LABELS;ENVIRONMENT" ${ARGN})
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 120)
  endif()
  # The ThreadSanitizer build runs only the tests that carry its label; the others stay targets
  # (so their folders configure alike) but are neither built by default nor registered.
  if(QM_TSAN AND NOT "tsan" IN_LIST ARG_LABELS)
    add_executable(${name} EXCLUDE_FROM_ALL ${ARG_SOURCES})
    target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests)
    target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
    return()
  endif()
  add_executable(${name} ${ARG_SOURCES})
  set_property(GLOBAL APPEND PROPERTY QM_TEST_TARGETS ${name})
  target_compile_options(${name} PRIVATE ${QM_WARNINGS})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  if(ARG_X11)
    set_target_properties(${name} PROPERTIES
      CROSSCOMPILING_EMULATOR ${PROJECT_SOURCE_DIR}/scripts/lib/with-xvfb)
  endif()
  set(test_properties LABELS "${ARG_LABELS}" TIMEOUT ${ARG_TIMEOUT})
  if(ARG_ENVIRONMENT)
    list(APPEND test_properties ENVIRONMENT "${ARG_ENVIRONMENT}")
  endif()
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    PROPERTIES ${test_properties}
    TEST_PREFIX "${name}.")
endfunction()

# qm_bench(NAME SOURCES a.cpp ... DEPS target ...): a Google Benchmark program.
function(qm_bench name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_compile_options(${name} PRIVATE ${QM_WARNINGS})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} benchmark::benchmark)
endfunction()
