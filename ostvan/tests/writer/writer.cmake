# The independent container writer's own checks (bool encoder vectors and round trip, scan
# re-creation over the fixture set's baseline files, header round trips). The fixture set comes
# from ostvan/tests/writer/make_fixtures.sh, which scripts/test runs first; the check fails
# without it (ZARN_OSTVAN_FIXTURES points elsewhere).
find_package(Python3 COMPONENTS Interpreter REQUIRED)
get_filename_component(ZARN_OSTVAN_REPO "${CMAKE_CURRENT_LIST_DIR}/../../.." ABSOLUTE)
set(ZARN_OSTVAN_FIXTURES "${ZARN_OSTVAN_REPO}/build-fixtures/ostvan-writer" CACHE PATH
  "Fixture set written by ostvan/tests/writer/make_fixtures.sh")
# The Release run also re-creates the scans of the JPEG codec's producer corpus
# (tests/jpeg/fixtures.sh); the Python decoder is the same in every build, so the
# sanitized run skips the half minute it takes.
set(ZARN_OSTVAN_WRITER_JPEGS)
if(NOT ZARN_SANITIZE)
  set(ZARN_OSTVAN_WRITER_JPEGS --jpegs ${ZARN_OSTVAN_REPO}/build-fixtures/jpeg/accept)
endif()
add_test(NAME ostvan_writer_selfcheck
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_LIST_DIR}/selfcheck.py ${ZARN_OSTVAN_FIXTURES} ${ZARN_OSTVAN_WRITER_JPEGS})
set_tests_properties(ostvan_writer_selfcheck PROPERTIES TIMEOUT 600)
