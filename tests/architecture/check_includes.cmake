# Fails when a part includes a header of a part it may not stand on, so the
# dependencies keep running one way: automation, platform, diag, link,
# driver; alpaca and sim on automation and platform; indi on the driver
# and sim (its SIMULATION switch runs the simulator); the command line on
# everything.
set(allowed_automation automation)
set(allowed_platform automation platform)
set(allowed_diag automation platform diag)
set(allowed_link automation platform diag link)
set(allowed_driver automation platform diag link driver)
set(allowed_alpaca automation platform alpaca)
set(allowed_sim automation platform sim)
set(allowed_indi automation platform diag link driver sim indi)
set(allowed_cli automation platform diag link driver alpaca sim indi cli)

cmake_policy(SET CMP0057 NEW)
set(problems "")
foreach(part automation platform diag link driver alpaca sim indi cli)
  file(GLOB_RECURSE sources "${SOURCE_DIR}/src/${part}/*.hpp" "${SOURCE_DIR}/src/${part}/*.cpp")
  foreach(source ${sources})
    file(STRINGS ${source} includes REGEX "^#include \"[a-z_]+/")
    foreach(line ${includes})
      string(REGEX MATCH "^#include \"([a-z_]+)/" _ "${line}")
      set(included ${CMAKE_MATCH_1})
      if(included STREQUAL "torvik")  # the build's version header
        continue()
      endif()
      if(NOT included IN_LIST allowed_${part})
        file(RELATIVE_PATH shown ${SOURCE_DIR} ${source})
        string(APPEND problems "  ${shown}: ${line}\n")
      endif()
    endforeach()
  endforeach()
endforeach()
if(problems)
  message(FATAL_ERROR "includes that run against the parts' order:\n${problems}")
endif()
