# vireon_fuzz_target(<name> DEPS <libraries>... SEEDS <files or folders>...): one fuzz target from
# tests/fuzz/fuzz_<name>.cpp in one line. With VIREON_FUZZ (a clang build whose flags carry
# -fsanitize=fuzzer-no-link, as `scripts/vr fuzz` configures it) it is the libFuzzer executable
# fuzz-<name>; in every other build it is fuzz-<name>-replay, which feeds the seeds to the same
# entry as a CTest test, so each target builds and runs its seeds everywhere. The seeds are also
# written to <build>/fuzz/<name>.seeds (one path a line) for `scripts/vr fuzz`.
option(VIREON_FUZZ "Build the libFuzzer targets (clang, -fsanitize=fuzzer-no-link)" OFF)

function(vireon_fuzz_target name)
  cmake_parse_arguments(F "" "" "DEPS;SEEDS" ${ARGN})
  set(src ${CMAKE_CURRENT_SOURCE_DIR}/fuzz_${name}.cpp)
  string(REPLACE ";" "\n" seed_lines "${F_SEEDS}")
  file(WRITE ${CMAKE_BINARY_DIR}/fuzz/${name}.seeds "${seed_lines}\n")
  if(VIREON_FUZZ)
    set(target fuzz-${name})
    add_executable(${target} ${src})
    target_link_options(${target} PRIVATE -fsanitize=fuzzer)
    set_property(GLOBAL APPEND PROPERTY VIREON_FUZZ_TARGETS ${target})
  else()
    set(target fuzz-${name}-replay)
    add_executable(${target} ${src} ${CMAKE_CURRENT_SOURCE_DIR}/replay_main.cpp)
    add_test(NAME ${target} COMMAND ${target} ${F_SEEDS})
  endif()
  set_target_properties(${target} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fuzz)
  target_include_directories(${target} PRIVATE ${CMAKE_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
  target_link_libraries(${target} PRIVATE ${F_DEPS} vireon_warnings)
endfunction()
