# Makes the self-update test's key pair with minisign (no password) in DIR and
# the header with its public key's base64 for the launcher's test build.
#   cmake -DMINISIGN=<program> -DDIR=<folder> -P make_update_test_key.cmake
file(MAKE_DIRECTORY "${DIR}")
execute_process(COMMAND "${MINISIGN}" -G -W -f -p "${DIR}/test.pub" -s "${DIR}/test.key"
                RESULT_VARIABLE rc OUTPUT_QUIET ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "minisign could not make the test key pair: ${err}")
endif()
execute_process(COMMAND base64 -w0 "${DIR}/test.pub" OUTPUT_VARIABLE key RESULT_VARIABLE rc)
if(NOT rc EQUAL 0 OR key STREQUAL "")
  message(FATAL_ERROR "cannot encode the test public key")
endif()
file(WRITE "${DIR}/updater_test_key.hpp"
  "// Made by the build for the self-update test; the key pair lies beside it.\n"
  "#pragma once\n"
  "inline constexpr const char kTestUpdaterPubkey[] = \"${key}\";\n")
