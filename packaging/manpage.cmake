# Writes the manual page torvik.1 from the program's own --help texts, so
# the page says what the program says: the main help, then each subcommand's
# and each of theirs, as the help lists them.
# FILES, ENVIRONMENT, EXIT STATUS and SEE ALSO follow, written here.
#   cmake -DTORVIK=path/to/torvik -DOUTPUT=torvik.1 -DVERSION=x.y.z [-DEMULATOR=qemu-...] -P manpage.cmake
# EMULATOR runs a program built for another machine (the cross build's).

function(help_of out)
  execute_process(COMMAND ${EMULATOR} ${TORVIK} ${ARGN} --help OUTPUT_VARIABLE text RESULT_VARIABLE status)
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
# A list of .TP entries from "TAG|TEXT" pairs.
function(tagged out)
  set(text "")
  foreach(entry IN LISTS ARGN)
    string(FIND "${entry}" "|" bar)
    string(SUBSTRING "${entry}" 0 ${bar} tag)
    math(EXPR bar "${bar} + 1")
    string(SUBSTRING "${entry}" ${bar} -1 body)
    string(APPEND text ".TP\n${tag}\n${body}\n")
  endforeach()
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

tagged(files
  "\\fI~/.config/torvik/profile.toml\\fR|The settings of the driver and the server, one section per mount (\\fB$TORVIK_PROFILE\\fR, \\fB--profile\\fR \\fIFILE\\fR or \\fBprofile --system\\fR name another file). \\fBtorvik profile path\\fR prints the one in use."
  "\\fIPROFILE\\fB.server\\fR|Left beside the profile while \\fBtorvik serve\\fR runs on it: the server's address, through which the other commands on the same profile reach the mount."
  "\\fI/var/lib/torvik/profile.toml\\fR|The profile of the \\fBtorvik-alpaca\\fR service, set with \\fBtorvik profile --system\\fR."
  "\\fI/usr/lib/systemd/system/torvik-alpaca.service\\fR|The service that runs \\fBtorvik serve\\fR on that profile, installed but not enabled."
  "\\fI~/.local/state/torvik/torvik.debug\\fR|The trace log, written while the hidden trace switch is on (the setting \\fBLog File\\fR names another), which \\fBtorvik log decode\\fR reads."
  "\\fI/usr/share/torvik/www/\\fR|The setup, log and control-panel pages the server serves.")
tagged(environment
  "\\fBTORVIK_PROFILE\\fR|The profile file, when \\fB--profile\\fR is not given."
  "\\fBXDG_CONFIG_HOME\\fR|An absolute path: the profile is \\fI$XDG_CONFIG_HOME/torvik/profile.toml\\fR."
  "\\fBXDG_STATE_HOME\\fR|An absolute path: the trace log is \\fI$XDG_STATE_HOME/torvik/torvik.debug\\fR."
  "\\fBHOME\\fR|Where the two above are when those variables are unset."
  "\\fBBROWSER\\fR|The program that opens the setup page (else xdg-open)."
  "\\fBTERM\\fR|\\fBdumb\\fR, or output that is not a terminal, keeps the refreshed lines of \\fBstatus --watch\\fR and of a slew's progress to plain lines, one after another.")
tagged(status
  "\\fB0\\fR|Done."
  "\\fB1\\fR|Any other error."
  "\\fB2\\fR|The command line is wrong (an unknown member, a bad argument)."
  "\\fB3\\fR|Not connected (0x80040404, Alpaca 0x407)."
  "\\fB4\\fR|Invalid value (0x80040401, Alpaca 0x401)."
  "\\fB5\\fR|Not implemented (0x80040400, Alpaca 0x400)."
  "\\fB6\\fR|The mount stopped short: a slew ended more than 2 arcminutes from its target, or homing short of home."
  "\\fB130\\fR|Stopped by Ctrl-C.")
string(APPEND page ".SH FILES\n${files}")
string(APPEND page ".SH ENVIRONMENT\n${environment}")
string(APPEND page ".SH EXIT STATUS\n${status}")
string(APPEND page ".SH SEE ALSO\n\\fBindi_torvik_telescope\\fR(1), \\fBindiserver\\fR, \\fBsystemctl\\fR(1)\n.PP\n\\fI/usr/share/doc/torvik/alpaca.md\\fR: the Alpaca API as this server answers it.\n")
file(WRITE ${OUTPUT} "${page}")
