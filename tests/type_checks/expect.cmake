# SPDX-License-Identifier: GPL-2.0-or-later
# Compiles misuse.cpp for one case (CASE; "accepted" for none) with the
# build's compiler: the case passes when the compiler refuses it, and its
# message matches MATCH where one is given; "accepted" when it compiles.
set(args -std=gnu++20 -fsyntax-only -Wall -Wextra -Werror -I${INCLUDE} ${SRC})
if(NOT CASE STREQUAL "accepted")
  list(APPEND args -DCASE_${CASE})
endif()
execute_process(COMMAND ${CXX} ${args} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
if(CASE STREQUAL "accepted")
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "correct uses do not compile:\n${out}")
  endif()
elseif(rc EQUAL 0)
  message(FATAL_ERROR "${CASE}: compiled, but must not")
elseif(MATCH AND NOT out MATCHES "${MATCH}")
  message(FATAL_ERROR "${CASE}: refused for another reason than '${MATCH}':\n${out}")
endif()
