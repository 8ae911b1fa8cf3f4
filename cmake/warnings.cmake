# Warnings and sanitizers reach every target through one INTERFACE library.
add_library(vireon_warnings INTERFACE)
# Records, tuples and counts are aggregates whose later members have defaults: brace lists that
# leave those members out are meant, so the warning about missing initialisers is off.
target_compile_options(vireon_warnings INTERFACE -Wall -Wextra -Wpedantic -Wshadow -Wno-missing-field-initializers)
if(VIREON_WERROR)
  target_compile_options(vireon_warnings INTERFACE -Werror)
  # GCC 12's optimised builds report false overlaps and uninitialised reads through std::optional
  # and string concatenation: still shown there, never fatal.
  if(CMAKE_BUILD_TYPE STREQUAL "Release")
    target_compile_options(vireon_warnings INTERFACE -Wno-error=maybe-uninitialized -Wno-error=restrict)
  endif()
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

# vireon_test(<name> SOURCES ... DEPS ... [LABELS ...]): one GoogleTest executable registered with
# CTest, every test case carrying the labels.
function(vireon_test name)
  cmake_parse_arguments(T "" "" "SOURCES;DEPS;LABELS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  # Test code includes its helpers from the top of the tree: "tests/support/...".
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR})
  target_link_libraries(${name} PRIVATE ${T_DEPS} GTest::gtest GTest::gmock GTest::gtest_main vireon_warnings)
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES ENVIRONMENT "VIREON_BIN_DIR=${VIREON_BIN_DIR}"
                                                             LABELS "${T_LABELS}")
endfunction()

# vireon_test_folder(<prefix> DEPS ... [FILES ...] [RUNNER <script>] [SLOW <name>...]): the one way a test folder
# registers its tests. Every test_<name>.cpp of the calling folder (or the FILES given) becomes its
# own executable <prefix>_<name>, so one unfinished file never blocks the others. Without RUNNER each
# test case is its own CTest entry; with RUNNER the executable is one CTest entry started through
# that script (the desktop tests' private X server) and run alone. What a single file needs beyond
# DEPS is added afterwards on its target (target_link_libraries, add_dependencies,
# target_compile_definitions). The tests of the files named in SLOW (test_<name>.cpp) carry the
# label slow: `scripts/vr test` leaves them out outside CI.
function(vireon_test_folder prefix)
  cmake_parse_arguments(F "" "RUNNER" "DEPS;FILES;SLOW" ${ARGN})
  if(F_FILES)
    set(files ${F_FILES})
  else()
    file(GLOB files CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/test_*.cpp)
    list(SORT files)
  endif()
  foreach(src IN LISTS files)
    get_filename_component(stem ${src} NAME_WE)
    string(REGEX REPLACE "^test_" "" stem ${stem})
    set(name ${prefix}_${stem})
    set(labels "")
    if(stem IN_LIST F_SLOW)
      set(labels slow)
    endif()
    if(F_RUNNER)
      add_executable(${name} ${src})
      set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
      target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR})
      target_link_libraries(${name} PRIVATE ${F_DEPS} GTest::gtest GTest::gmock GTest::gtest_main vireon_warnings)
      add_test(NAME ${name} COMMAND ${F_RUNNER} $<TARGET_FILE:${name}>)
      # Alone: a web engine starved by a full parallel run (sanitizer builds above all) paints too
      # late for the hang guards of these tests.
      set_tests_properties(${name} PROPERTIES ENVIRONMENT "VIREON_BIN_DIR=${VIREON_BIN_DIR}" TIMEOUT 600
                                              RUN_SERIAL TRUE LABELS "${labels}")
    else()
      vireon_test(${name} SOURCES ${src} DEPS ${F_DEPS} LABELS ${labels})
    endif()
  endforeach()
endfunction()
