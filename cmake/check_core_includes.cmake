# Fails when a file of the core, the platform layer or the command-line tools
# includes a header of Qt Gui or Qt Widgets: those run without a display and
# link neither. The layers hold: the platform layer, at the bottom, includes
# nothing of the project's from above it; each folder of the core includes
# only its own headers and those of the folders below it (base, disk,
# download, image, install, custody, update, in this order); and the front
# ends (the window, the command-line tools, the application) only show and
# ask: none includes the core's downloader or installer run, nor starts a
# process or a network request of its own. Run as a test:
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

# The core's folders from the bottom up.
set(core_layers base disk download image install custody update)
# What only the engine starts: the update's download and installer run, and
# the processes and network requests they are made of.
set(engine_only
  "core/download/release_download.h" "core/download/download_class.h" "core/download/manifest_fetcher.h"
  "core/download/cache_fetcher.h" "core/install/installer_run.h"
  "QProcess" "QtCore/QProcess" "qprocess.h" "QNetworkAccessManager" "QtNetwork/QNetworkAccessManager"
  "QNetworkReply" "QtNetwork/QNetworkReply" "QNetworkRequest" "QtNetwork/QNetworkRequest" "QtNetwork")

file(GLOB_RECURSE front_ends
  "${SOURCE_DIR}/gui/*.h" "${SOURCE_DIR}/gui/*.cpp" "${SOURCE_DIR}/app/*.h" "${SOURCE_DIR}/app/*.cpp"
  "${SOURCE_DIR}/tools/update/*.h" "${SOURCE_DIR}/tools/update/*.cpp"
  "${SOURCE_DIR}/tools/probe/*.h" "${SOURCE_DIR}/tools/probe/*.cpp")
set(front_found "")
foreach(source IN LISTS front_ends)
  file(STRINGS "${source}" includes REGEX "^[ \t]*#[ \t]*include[ \t]*[<\"]")
  file(RELATIVE_PATH where "${SOURCE_DIR}" "${source}")
  foreach(line IN LISTS includes)
    string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*[<\"]([^>\"]*)[>\"].*$" "\\1" name "${line}")
    list(FIND engine_only "${name}" at)
    if(at GREATER -1)
      list(APPEND front_found "${where}: ${name}")
    endif()
  endforeach()
endforeach()
if(front_found)
  string(REPLACE ";" "\n  " lines "${front_found}")
  message(FATAL_ERROR "Front ends that would do the engine's work (a download, the installer, a process or a "
                      "network request of their own):\n  ${lines}")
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
    elseif(where MATCHES "^core/" AND name MATCHES "^(gui|app|tools|sim)/")
      list(APPEND found "${where}: ${name} (the core uses nothing of the front ends)")
    elseif(where MATCHES "^core/([a-z_]+)/" AND name MATCHES "^core/([a-z_]+)/")
      string(REGEX REPLACE "^core/([a-z_]+)/.*$" "\\1" from "${where}")
      string(REGEX REPLACE "^core/([a-z_]+)/.*$" "\\1" to "${name}")
      list(FIND core_layers "${from}" from_rank)
      list(FIND core_layers "${to}" to_rank)
      if(from_rank EQUAL -1 OR to_rank EQUAL -1)
        list(APPEND found "${where}: ${name} (a folder of the core the layers do not name)")
      elseif(to_rank GREATER from_rank)
        list(APPEND found "${where}: ${name} (core/${from} lies below core/${to})")
      endif()
    endif()
  endforeach()
endforeach()
list(LENGTH sources scanned)
if(found)
  string(REPLACE ";" "\n  " lines "${found}")
  message(FATAL_ERROR "Files that break the layers (window headers where there is no window, or a header of a "
                      "folder above):\n  ${lines}")
endif()
message(STATUS "${scanned} files of the core and the command-line tools include no Qt Gui or Widgets header")
