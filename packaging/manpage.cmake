# Writes the manual page torvik.1 from the program's own --help texts, so
# the page says what the program says: the main help, then each subcommand's
# and each of theirs, as the help lists them.
#   cmake -DTORVIK=path/to/torvik -DOUTPUT=torvik.1 -DVERSION=x.y.z -P manpage.cmake

function(help_of out)
  execute_process(COMMAND ${TORVIK} ${ARGN} --help OUTPUT_VARIABLE text RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "torvik ${ARGN} --help failed: ${status}")
  endif()
  # The usage line names the program by the path it was run from.
  string(REPLACE "${TORVIK}" "torvik" text "${text}")
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

# The names in the "Subcommands:" block of a help text.
function(subcommands_of out text)
  set(names "")
  set(inside FALSE)
  string(REPLACE "\n" ";" lines "${text}")
  foreach(line IN LISTS lines)
    if(line STREQUAL "Subcommands:")
      set(inside TRUE)
    elseif(inside AND line MATCHES "^  ([a-z][a-z-]*) ")
      list(APPEND names ${CMAKE_MATCH_1})
    elseif(inside)
      set(inside FALSE)
    endif()
  endforeach()
  set(${out} "${names}" PARENT_SCOPE)
endfunction()

# Preformatted roff: backslashes doubled as \e, and a line starting with a
# control character kept as text.
function(roff_block out text)
  string(REPLACE "\\" "\\e" text "${text}")
  string(REGEX REPLACE "(^|\n)([.'])" "\\1\\\\&\\2" text "${text}")
  set(${out} ".nf\n${text}\n.fi\n" PARENT_SCOPE)
endfunction()

help_of(main_help)
roff_block(main_block "${main_help}")
set(page ".TH TORVIK 1 \"\" \"torvik ${VERSION}\" \"User Commands\"\n")
string(APPEND page ".SH NAME\ntorvik \\- driver, Alpaca server and simulator for the network-controlled telescope mount\n")
string(APPEND page ".SH DESCRIPTION\n${main_block}")
string(APPEND page ".SH COMMANDS\n")
subcommands_of(commands "${main_help}")
foreach(command IN LISTS commands)
  help_of(help ${command})
  roff_block(block "${help}")
  string(APPEND page ".SS \"torvik ${command}\"\n${block}")
  subcommands_of(nested "${help}")
  foreach(sub IN LISTS nested)
    help_of(sub_help ${command} ${sub})
    roff_block(sub_block "${sub_help}")
    string(APPEND page ".SS \"torvik ${command} ${sub}\"\n${sub_block}")
  endforeach()
endforeach()
string(APPEND page ".SH FILES\n.TP\n~/.config/torvik/profile.toml\nThe settings ($TORVIK_PROFILE or --profile FILE name another file).\n")
string(APPEND page ".SH SEE ALSO\n/usr/share/doc/torvik/alpaca.md\n")
file(WRITE ${OUTPUT} "${page}")
