# Run by `cmake --install` and by CPack: writes share/applications/vashelo.desktop from
# VASHELO_DESKTOP_TEMPLATE with Exec= and TryExec= naming the launcher in this prefix, so the
# menu starts the program whether or not the prefix's bin/ is on PATH.
# `cmake --install --prefix` takes a relative prefix as it is, from the current directory.
get_filename_component(_prefix "${CMAKE_INSTALL_PREFIX}" ABSOLUTE)
set(_launcher "${_prefix}/bin/vashelo-launcher")
if(_launcher MATCHES "[\n\r]")
    message(FATAL_ERROR "A desktop entry cannot name a path with a line break: ${_launcher}")
endif()

# Exec= takes a quoted argument when the path has characters the desktop entry format
# reserves; inside the quotes ", `, $ and \ are escaped with a backslash.
set(_exec "${_launcher}")
if(NOT _exec MATCHES "^[A-Za-z0-9/._+-]+$")
    string(REPLACE "\\" "\\\\" _exec "${_exec}")
    string(REPLACE "\"" "\\\"" _exec "${_exec}")
    string(REPLACE "`" "\\`" _exec "${_exec}")
    string(REPLACE "$" "\\$" _exec "${_exec}")
    set(_exec "\"${_exec}\"")
endif()
# Then both are string values, where a backslash is escaped once more; a % in Exec= would
# start a field code.
string(REPLACE "\\" "\\\\" VASHELO_DESKTOP_EXEC "${_exec}")
string(REPLACE "%" "%%" VASHELO_DESKTOP_EXEC "${VASHELO_DESKTOP_EXEC}")
string(REPLACE "\\" "\\\\" VASHELO_DESKTOP_TRYEXEC "${_launcher}")

set(_dir "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}/share/applications")
set(_entry "${_dir}/vashelo.desktop")
message(STATUS "Installing: ${_entry}")
file(READ "${VASHELO_DESKTOP_TEMPLATE}" _template)
file(MAKE_DIRECTORY "${_dir}")
file(CONFIGURE OUTPUT "${_entry}" CONTENT "${_template}" @ONLY)
file(CHMOD "${_entry}" PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
list(APPEND CMAKE_INSTALL_MANIFEST_FILES "${_entry}")
