# Runs a test program as by hand: from an empty folder, without the
# variables ctest sets. It must pass, finding its data by itself, and leave
# the folder as it found it (it writes only below its temporary or build
# folder).
#   cmake -DPROGRAM=<test program> -DDIR=<scratch folder> -P unaided_run.cmake
file(REMOVE_RECURSE "${DIR}")
file(MAKE_DIRECTORY "${DIR}")
execute_process(COMMAND "${CMAKE_COMMAND}" -E env --unset=CWENT_SOURCE_DIR --unset=CWENT_BINARY_DIR
                        "${PROGRAM}" --gtest_brief=1
                WORKING_DIRECTORY "${DIR}" RESULT_VARIABLE rc)
file(GLOB_RECURSE left LIST_DIRECTORIES true "${DIR}/*")
file(REMOVE_RECURSE "${DIR}")
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${PROGRAM} failed (${rc}) when run by hand from an empty folder")
endif()
if(left)
  message(FATAL_ERROR "${PROGRAM} wrote into the folder it was started in: ${left}")
endif()
