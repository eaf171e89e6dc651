# Every test has a deadline (CTest's TIMEOUT), so that a hang fails that
# test instead of stopping the suite. Each is generous for a busy 2-core
# machine under AddressSanitizer, where tests run many times slower than
# in the optimised build; the tests that take seconds even on an idle
# machine have larger deadlines of their own instead of one huge default.
# The times in the comments are the sanitizer build's on an idle machine.

set(QI_TEST_DEADLINE 120)       # a GoogleTest case; the others take 4 s at most
set(QI_SLOW_TEST_DEADLINE 600)  # the cases listed below
set(QI_SCRIPT_DEADLINE 300)     # a script: end to end, a check; 11 s at most
set(QI_FUZZ_DEADLINE 600)       # a fuzzer's short run; 24 s at most

# The slow GoogleTest cases of each test program, as a --gtest_filter.
set(QI_SLOW_TESTS_package "ImplodeBest.NoStreamTheFormatAllowsIsSmaller")  # 26 s
set(QI_SLOW_TESTS_hardening "TwoInstallers.*:Signals.*")  # 12 s, 7 s each
# 9 s; the round trip packs with --best (21 s on two cores, 56 s on a loaded machine)
set(QI_SLOW_TESTS_tools "JobsTest.PackWritesTheSameArchiveWhateverTheJobs:Options/RoundTripTest.*")

# Scripts and fuzzers that take long in every build.
set(QI_DEADLINE_fuzz.extract_archive 1800)  # 144 s

# The deadline of the script or fuzzer `test`, `default` when not above.
function(qi_deadline test default out)
  if(DEFINED QI_DEADLINE_${test})
    set(${out} ${QI_DEADLINE_${test}} PARENT_SCOPE)
  else()
    set(${out} ${default} PARENT_SCOPE)
  endif()
endfunction()

# gtest_discover_tests for the program `target`, named `area` above, with
# the deadlines: its slow cases discovered apart, with theirs.
#   qi_discover_tests(target area PREFIX prefix [PROPERTIES name value...])
function(qi_discover_tests target area)
  cmake_parse_arguments(PARSE_ARGV 2 arg "" "PREFIX" "PROPERTIES")
  set(slow "${QI_SLOW_TESTS_${area}}")
  set(filter "*")
  if(slow)
    set(filter "-${slow}")
    gtest_discover_tests(${target} TEST_PREFIX "${arg_PREFIX}" DISCOVERY_TIMEOUT 60
                         TEST_FILTER "${slow}"
                         PROPERTIES TIMEOUT ${QI_SLOW_TEST_DEADLINE} ${arg_PROPERTIES})
  endif()
  gtest_discover_tests(${target} TEST_PREFIX "${arg_PREFIX}" DISCOVERY_TIMEOUT 60
                       TEST_FILTER "${filter}"
                       PROPERTIES TIMEOUT ${QI_TEST_DEADLINE} ${arg_PROPERTIES})
endfunction()
