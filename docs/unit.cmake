# unit.cmake: writes the systemd unit at install time, once the prefix is known. Included by the
# install step with UNIT_IN, UNIT_OUT, TRAFCAST_BINDIR and TRAFCAST_LIBEXECDIR (absolute) and
# TRAFCAST_MAC set (the unit names the built-in address in its comments).
#
# The programs' paths stand in double quotes in the Exec lines. Inside them systemd still reads a
# backslash as an escape, a quote as the end of the word and % as a specifier, so each of these
# is escaped; a $ is left alone, as the program's path is never searched for variables. Any
# prefix works, spaces included.
foreach(dir TRAFCAST_BINDIR TRAFCAST_LIBEXECDIR)
  string(REPLACE "\\" "\\\\" ${dir} "${${dir}}")
  string(REPLACE "\"" "\\\"" ${dir} "${${dir}}")
  string(REPLACE "%" "%%" ${dir} "${${dir}}")
endforeach()
configure_file("${UNIT_IN}" "${UNIT_OUT}" @ONLY)
