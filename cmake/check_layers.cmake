# Checks that every project include of a layer names a file of that layer or
# of a layer below it (base <- platform <- shell <- updater_plugin, app), the
# generated build settings only from the core, and nothing of tests/.
# Inside the core, the floors of app/ as well: the ground floor (the files
# directly in app/) includes no file of a folder below app/; a subsystem
# folder (app/login/, app/updater/, app/launcher/) includes nothing of the
# other two nor of app/program/; app/program/ may include every floor.
#   cmake -DROOT=<source folder> -P cmake/check_layers.cmake
set(allowed_base "base/")
set(allowed_platform "base/;platform/")
set(allowed_shell "base/;platform/;shell/")
set(allowed_updater_plugin "base/;platform/;shell/;updater_plugin/")
set(allowed_app "base/;platform/;shell/;updater_plugin/;app/;launcher/build_settings.hpp")

set(faults)
foreach(layer base platform shell updater_plugin app)
  file(GLOB_RECURSE files "${ROOT}/${layer}/*.hpp" "${ROOT}/${layer}/*.cpp")
  foreach(file ${files})
    file(RELATIVE_PATH rel "${ROOT}" "${file}")
    # The file's floor inside the core: "" for the ground floor of app/, else its folder.
    set(floor "")
    if(rel MATCHES "^app/([^/]+)/")
      set(floor "${CMAKE_MATCH_1}")
    endif()
    file(STRINGS "${file}" includes REGEX "^[ \t]*#[ \t]*include[ \t]*\"")
    foreach(line ${includes})
      string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*\"([^\"]*)\".*$" "\\1" target "${line}")
      set(ok FALSE)
      foreach(prefix ${allowed_${layer}})
        string(FIND "${target}" "${prefix}" at)
        if(at EQUAL 0)
          set(ok TRUE)
        endif()
      endforeach()
      if(NOT ok)
        list(APPEND faults "${rel} includes \"${target}\"")
      elseif(layer STREQUAL "app" AND target MATCHES "^app/([^/]+)/")
        set(to "${CMAKE_MATCH_1}")
        if(floor STREQUAL "")
          list(APPEND faults "${rel} includes \"${target}\" (the ground floor of app/ includes only its own files)")
        elseif(NOT floor STREQUAL "program" AND NOT to STREQUAL floor)
          list(APPEND faults "${rel} includes \"${target}\" (app/${floor}/ includes none of app/${to}/)")
        endif()
      endif()
    endforeach()
  endforeach()
endforeach()

if(faults)
  list(JOIN faults "\n  " text)
  message(FATAL_ERROR "includes that leave their layer or floor:\n  ${text}")
endif()
