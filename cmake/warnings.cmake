# Warnings and sanitizers reach every target through one INTERFACE library.
add_library(vireon_warnings INTERFACE)
target_compile_options(vireon_warnings INTERFACE -Wall -Wextra -Wpedantic -Wshadow)
if(VIREON_WERROR)
  target_compile_options(vireon_warnings INTERFACE -Werror)
endif()

if(VIREON_SANITIZE STREQUAL "address")
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
elseif(VIREON_SANITIZE STREQUAL "thread")
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
endif()

if(VIREON_FROZEN)
  add_compile_definitions(VIREON_FROZEN=1)
endif()

# vireon_module(<name> SOURCES ... DEPS ...): the static library of one module.
function(vireon_module name)
  cmake_parse_arguments(M "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} STATIC ${M_SOURCES})
  target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR}/src)
  target_link_libraries(${name} PUBLIC ${M_DEPS} PRIVATE vireon_warnings)
endfunction()

# vireon_test(<name> SOURCES ... DEPS ...): one GoogleTest executable registered with CTest.
function(vireon_test name)
  cmake_parse_arguments(T "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  # Test code includes its helpers from the top of the tree: "tests/support/...".
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR})
  target_link_libraries(${name} PRIVATE ${T_DEPS} GTest::gtest GTest::gmock GTest::gtest_main vireon_warnings)
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES ENVIRONMENT "VIREON_BIN_DIR=${VIREON_BIN_DIR}")
endfunction()
