# velmo_exe_resources(TARGET): Velmo.exe's resources (velmo.rc.in): the
# manifest (velmo.manifest.in), the version information from
# src/desktop/core/version.h and the icon that icon.py draws from the page's mark
# (a checkout without frontend/index.html gets no icon); and Microsoft's
# WebView2 bootstrapper when VELMO_WEBVIEW2_SETUP names the file (the
# repository carries no Microsoft binary; without it the program looks for
# the file beside itself).
set(VELMO_WEBVIEW2_SETUP "" CACHE FILEPATH
  "MicrosoftEdgeWebview2Setup.exe to carry inside Velmo.exe (empty: none; the program then looks beside itself)")
# The bootstrapper's resource number, as app/velmo/bootstrapper_windows.h
# reads it.
set(VELMO_BOOTSTRAPPER_RESOURCE 201)
function(velmo_exe_resources target)
  enable_language(RC)
  file(STRINGS "${PROJECT_SOURCE_DIR}/src/desktop/core/version.h" line REGEX "kVersion = \"")
  if(NOT line MATCHES "\"([0-9]+)\\.([0-9]+)\\.([0-9]+)\"")
    message(FATAL_ERROR "no version in src/desktop/core/version.h")
  endif()
  set(VELMO_VERSION "${CMAKE_MATCH_1}.${CMAKE_MATCH_2}.${CMAKE_MATCH_3}")
  set(VELMO_VERSION4 "${VELMO_VERSION}.0")
  set(VELMO_VERSION_COMMAS "${CMAKE_MATCH_1},${CMAKE_MATCH_2},${CMAKE_MATCH_3},0")
  set(dir "${CMAKE_CURRENT_BINARY_DIR}")
  set(VELMO_MANIFEST "${dir}/velmo.manifest")
  configure_file("${CMAKE_CURRENT_FUNCTION_LIST_DIR}/velmo.manifest.in" "${VELMO_MANIFEST}" @ONLY)
  set(page "${PROJECT_SOURCE_DIR}/frontend/index.html")
  set(css "${PROJECT_SOURCE_DIR}/frontend/css/style.css")
  set(deps "${VELMO_MANIFEST}")
  set(VELMO_ICON_LINE "")
  if(EXISTS "${page}" AND EXISTS "${css}")
    find_program(VELMO_PYTHON python3 REQUIRED)
    set(icon "${dir}/velmo.ico")
    add_custom_command(OUTPUT "${icon}"
      COMMAND "${VELMO_PYTHON}" "${CMAKE_CURRENT_FUNCTION_LIST_DIR}/icon.py" "${page}" "${css}" "${icon}"
      DEPENDS "${CMAKE_CURRENT_FUNCTION_LIST_DIR}/icon.py" "${page}" "${css}"
      COMMENT "Drawing Velmo.exe's icon from the page's mark" VERBATIM)
    add_custom_target(${target}_icon DEPENDS "${icon}")
    add_dependencies(${target} ${target}_icon)
    set(VELMO_ICON_LINE "1 ICON \"${icon}\"")
    list(APPEND deps "${icon}")
  endif()
  set(VELMO_BOOTSTRAPPER_LINE "")
  if(VELMO_WEBVIEW2_SETUP)
    if(NOT EXISTS "${VELMO_WEBVIEW2_SETUP}")
      message(FATAL_ERROR "VELMO_WEBVIEW2_SETUP: no file ${VELMO_WEBVIEW2_SETUP}")
    endif()
    set(VELMO_BOOTSTRAPPER_LINE "${VELMO_BOOTSTRAPPER_RESOURCE} RCDATA \"${VELMO_WEBVIEW2_SETUP}\"")
    list(APPEND deps "${VELMO_WEBVIEW2_SETUP}")
  endif()
  configure_file("${CMAKE_CURRENT_FUNCTION_LIST_DIR}/velmo.rc.in" "${dir}/velmo.rc" @ONLY)
  set_source_files_properties("${dir}/velmo.rc" PROPERTIES OBJECT_DEPENDS "${deps}")
  target_sources(${target} PRIVATE "${dir}/velmo.rc")
endfunction()
