# Build-time embedding of the page files, the bridge scripts and the icon.
add_executable(launcher_embed_tool "${CMAKE_SOURCE_DIR}/tools/embed.cpp")
set_target_properties(launcher_embed_tool PROPERTIES CXX_STANDARD 20)

# Bridge and plug-in page scripts: every *.js file under shell/js, app and updater_plugin,
# keyed by its path below the source folder (for example "shell/js/bridge.js").
function(launcher_embed_scripts name out)
  file(GLOB_RECURSE scripts CONFIGURE_DEPENDS
    "${CMAKE_SOURCE_DIR}/shell/js/*.js" "${CMAKE_SOURCE_DIR}/app/*.js" "${CMAKE_SOURCE_DIR}/updater_plugin/*.js")
  set(args)
  foreach(f ${scripts})
    file(RELATIVE_PATH key "${CMAKE_SOURCE_DIR}" "${f}")
    list(APPEND args --file "${key}" "${f}")
  endforeach()
  add_custom_command(OUTPUT "${out}"
    COMMAND launcher_embed_tool "${out}" "${name}" ${args}
    DEPENDS launcher_embed_tool ${scripts}
    COMMENT "Embedding bridge scripts" VERBATIM)
endfunction()

# The page: every file under src/, keyed "/" + its path below src/. The theme style
# sheet gets the base style rules of normalize.css at its head. The default window
# icon (256 x 256 raw RGBA) comes from icons/icon.rgba.
function(launcher_embed_page target)
  set(out "${LAUNCHER_GENERATED_DIR}/page_files.cpp")
  set(normalize "${CMAKE_SOURCE_DIR}/node_modules/normalize.css/normalize.css")
  # The page is never built without its base styles.
  if(NOT EXISTS "${normalize}")
    message(FATAL_ERROR "The page's base style sheet is missing: ${normalize} is not installed.\n"
      "Run `npm ci` in ${CMAKE_SOURCE_DIR} (scripts/run and scripts/test do it), then configure again.")
  endif()
  file(GLOB_RECURSE page CONFIGURE_DEPENDS "${CMAKE_SOURCE_DIR}/src/*")
  set(args)
  set(deps)
  foreach(f ${page})
    file(RELATIVE_PATH rel "${CMAKE_SOURCE_DIR}/src" "${f}")
    if(rel STREQUAL "css/theme.css")
      list(APPEND args --concat "/css/theme.css" "${normalize}" "${f}" --end)
      list(APPEND deps "${normalize}")
    else()
      list(APPEND args --file "/${rel}" "${f}")
    endif()
    list(APPEND deps "${f}")
  endforeach()
  # The page's build settings, generated at configure time (CMakeLists.txt).
  set(page_settings "${LAUNCHER_GENERATED_DIR}/page/build_settings.js")
  list(APPEND args --file "/build_settings.js" "${page_settings}")
  list(APPEND deps "${page_settings}")
  set(icon_out "${LAUNCHER_GENERATED_DIR}/window_icon.cpp")
  set(icon "${CMAKE_SOURCE_DIR}/icons/icon.rgba")
  add_custom_command(OUTPUT "${out}"
    COMMAND launcher_embed_tool "${out}" launcher_page_files ${args}
    DEPENDS launcher_embed_tool ${deps}
    COMMENT "Embedding page files" VERBATIM)
  add_custom_command(OUTPUT "${icon_out}"
    COMMAND launcher_embed_tool "${icon_out}" launcher_icon_files --file "icon.rgba" "${icon}"
    DEPENDS launcher_embed_tool "${icon}"
    COMMENT "Embedding window icon" VERBATIM)
  add_library(${target} STATIC "${out}" "${icon_out}")
  target_include_directories(${target} PUBLIC "${CMAKE_SOURCE_DIR}")
endfunction()
