# Installs the agent's systemd user unit. Runs at install time, when the
# prefix is final (cmake --install --prefix, or the package's /usr), so that
# the unit starts the agent from that prefix's bin directory.
# Set by the caller: QS_UNIT_TEMPLATE, QS_UNIT_STAGING, QS_BINDIR, QS_DOCDIR,
# QS_UNIT_DIR (the last three relative to the prefix, or absolute).
cmake_policy(PUSH)
cmake_policy(VERSION 3.25)
foreach(var QS_BINDIR QS_DOCDIR QS_UNIT_DIR)
  if(IS_ABSOLUTE "${${var}}")
    set(full_${var} "${${var}}")
  else()
    set(full_${var} "${CMAKE_INSTALL_PREFIX}/${${var}}")
  endif()
endforeach()
# A unit's command line is quoted C-style, and % starts a specifier.
set(exec "${full_QS_BINDIR}/quillstar-server")
string(REPLACE "\\" "\\\\" exec "${exec}")
string(REPLACE "\"" "\\\"" exec "${exec}")
string(REPLACE "%" "%%" exec "${exec}")
set(QS_EXEC_START "\"${exec}\"")
# Documentation= is a list of URLs separated by blanks.
string(REPLACE "%" "%25" doc "${full_QS_DOCDIR}")
string(REPLACE " " "%20" doc "${doc}")
string(REPLACE "%" "%%" QS_DOC_DIR "${doc}")
configure_file("${QS_UNIT_TEMPLATE}" "${QS_UNIT_STAGING}/quillstar-server.service" @ONLY)
file(INSTALL "${QS_UNIT_STAGING}/quillstar-server.service" DESTINATION "${full_QS_UNIT_DIR}"
     PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
cmake_policy(POP)
