# Fails when a file of the core, the platform layer or the command-line tools
# includes a header of Qt Gui or Qt Widgets: those run without a display and
# link neither. The platform layer, at the bottom, includes nothing of the
# project's from above it either. Run as a test:
#   cmake -DSOURCE_DIR=<top> -DQT_GUI_HEADERS=<dir;dir> -P check_core_includes.cmake
# QT_GUI_HEADERS are the include folders of the two modules; every file in
# them (QWidget, qwidget.h, ...) is a forbidden name.
cmake_policy(SET CMP0007 NEW)
set(forbidden "")
foreach(dir IN LISTS QT_GUI_HEADERS)
  get_filename_component(module "${dir}" NAME)
  # The modules' include lists name Qt Core's folder and the common root too.
  if(NOT module STREQUAL "QtGui" AND NOT module STREQUAL "QtWidgets")
    continue()
  endif()
  file(GLOB headers RELATIVE "${dir}" "${dir}/*")
  foreach(header IN LISTS headers)
    list(APPEND forbidden "${header}" "${module}/${header}")
  endforeach()
  list(APPEND forbidden "${module}")
endforeach()
list(LENGTH forbidden count)
if(count LESS 100)
  message(FATAL_ERROR "Too few Qt Gui and Widgets headers found (${count}) in: ${QT_GUI_HEADERS}")
endif()

file(GLOB_RECURSE sources
  "${SOURCE_DIR}/core/*.h" "${SOURCE_DIR}/core/*.cpp"
  "${SOURCE_DIR}/platform/*.h" "${SOURCE_DIR}/platform/*.cpp"
  "${SOURCE_DIR}/tools/update/*.h" "${SOURCE_DIR}/tools/update/*.cpp"
  "${SOURCE_DIR}/tools/probe/*.h" "${SOURCE_DIR}/tools/probe/*.cpp")
set(found "")
foreach(source IN LISTS sources)
  file(STRINGS "${source}" includes REGEX "^[ \t]*#[ \t]*include[ \t]*[<\"]")
  foreach(line IN LISTS includes)
    string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*[<\"]([^>\"]*)[>\"].*$" "\\1" name "${line}")
    list(FIND forbidden "${name}" at)
    # The window's own folder is as out of bounds as Qt's window modules.
    file(RELATIVE_PATH where "${SOURCE_DIR}" "${source}")
    if(at GREATER -1 OR name MATCHES "^gui/" OR name MATCHES "^ui_")
      list(APPEND found "${where}: ${name}")
    elseif(where MATCHES "^platform/" AND name MATCHES "^(core|gui|app|tools|sim)/")
      list(APPEND found "${where}: ${name} (the platform layer uses nothing above it)")
    endif()
  endforeach()
endforeach()
list(LENGTH sources scanned)
if(found)
  string(REPLACE ";" "\n  " lines "${found}")
  message(FATAL_ERROR "Files without a window include window headers:\n  ${lines}")
endif()
message(STATUS "${scanned} files of the core and the command-line tools include no Qt Gui or Widgets header")
