# The independent container writer's own checks (bool encoder vectors and round trip, scan
# re-creation over the fixture set's baseline files, header round trips). The fixture set comes
# from ostvan/tests/writer/make_fixtures.sh, which scripts/test runs first; the check fails
# without it (ZARN_OSTVAN_FIXTURES points elsewhere).
find_package(Python3 COMPONENTS Interpreter REQUIRED)
get_filename_component(ZARN_OSTVAN_REPO "${CMAKE_CURRENT_LIST_DIR}/../../.." ABSOLUTE)
set(ZARN_OSTVAN_FIXTURES "${ZARN_OSTVAN_REPO}/build-fixtures/ostvan-writer" CACHE PATH
  "Fixture set written by ostvan/tests/writer/make_fixtures.sh")
# It also re-creates the scans of the JPEG codec's producer corpus
# (tests/jpeg/fixtures.sh). The check is Python alone and runs no code of this
# tree's builds, so only the Release run has it: under the sanitizers it would
# check the same thing again.
if(NOT ZARN_SANITIZE)
  add_test(NAME ostvan_writer_selfcheck
    COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_LIST_DIR}/selfcheck.py ${ZARN_OSTVAN_FIXTURES}
    --jpegs ${ZARN_OSTVAN_REPO}/build-fixtures/jpeg/accept)
  set_tests_properties(ostvan_writer_selfcheck PROPERTIES TIMEOUT 600)
endif()
